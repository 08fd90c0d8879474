// The real-time cycle samples the interpolators: no sample may allocate or
// take a blocking lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "foundation/paths/CheckConstVelocityTaskmoveInterpolator.h"
#include "foundation/paths/ConstVelocityTaskmoveInterpolator.h"
#include "foundation/paths/PathLengthInterpolator.h"
#include "foundation/paths/TaskmovePathLengthInterpolator.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/RealtimeWindow.h"

using namespace TOLMFoundation;

namespace {

// Allocations of this thread since the counter was made.
struct Counting {
  // Taken when the counter is created, so earlier allocations of the thread are left out.
  long base = ZorvTesting::threadAllocations();
  long count() const { return ZorvTesting::threadAllocations() - base; }
};

CompositeHTransformTaskPosition pose(double x, double y, double z, double u, double v, double w) {
  // fromZYX gets the angles in reverse order, u last: pose(0.45, 0, 0.3, 0.2, 0, 0.1) passes (0.1,
  // 0, 0.2).
  return CompositeHTransformTaskPosition(LieGroup::Rotation::fromZYX(Eigen::Vector3d(w, v, u)),
                                         Eigen::Vector3d(x, y, z));
}

const CompositeHTransformTaskPosition kPoses[4] = {pose(0.3, 0, 0.3, 0, 0, 0), pose(0.45, 0, 0.3, 0.2, 0, 0.1),
                                                   pose(0.5, 0.15, 0.35, 0.2, 0.3, 0.1),
                                                   pose(0.4, 0.3, 0.35, 0, 0.3, 0.6)};
const double kRadii[4] = {0, 0.04, 0.04, 0};

}  // namespace

TEST(RealTimeSampling, NoAllocationWhileSampling) {
  // The four interpolators are created and given their paths before the counter exists, so what
  // the setup allocates does not count. A failed ASSERT ends the test before an unprepared object
  // is sampled.
  auto joint = std::make_unique<PathLengthInterpolator>();
  joint->pathVelocityLimit = 1.0;
  joint->pathAccelerationLimit = 2.0;
  for (double& v : joint->jointVelocityLimits) v = 1.0;
  joint->period = 0.001;
  Eigen::Matrix<double, 6, 1> pts[3];
  pts[0].setZero();
  pts[1] << 0.5, 0.2, 0, 0, 0, 0.1;
  pts[2] << 0.5, 0.6, 0.3, 0, 0, 0.1;
  ASSERT_TRUE(joint->setPath(pts, 3, kRadii));
  ASSERT_TRUE(joint->setTraj(0.0));

  auto task = std::make_unique<TaskmovePathLengthInterpolator>();
  task->linearVelocityLimit = 0.2;
  task->angularVelocityLimit = 1.0;
  task->linearAccelerationLimit = 1.0;
  task->angularAccelerationLimit = 2.0;
  task->period = 0.001;
  ASSERT_TRUE(task->setPath(kPoses, 4, kRadii));
  ASSERT_TRUE(task->setTraj(0.0));

  auto cv = std::make_unique<ConstVelocityTaskmoveInterpolator>();
  cv->setLimits(0.2, 1.0, 1.0, 3.0);
  ASSERT_TRUE(cv->setPath(kPoses, 4, kRadii));
  ASSERT_TRUE(cv->setTraj(0.0));

  auto check = std::make_unique<CheckConstVelocityTaskmoveInterpolator>();
  check->setLimits(0.2, 1.0, 1.0, 3.0);
  ASSERT_TRUE(check->checkPath(kPoses, 4, kRadii));

  Eigen::Matrix<double, 6, 1> q, qd, qdd;
  CompositeHTransformTaskPosition p;
  CompositeHTransformTaskVelocity v, a;
  int samples = 0;
  // Made before the window and read after it, so allocations by the window on this thread would
  // count as well.
  const Counting sampling;
  {
    ZorvTesting::RealtimeWindow rt;
    // Starts about ten cycles before time zero. The 30 s bound ends the loop if a trajectory does
    // not finish, and the expectation on the finished flags then fails.
    for (double t = -0.01; t < 30.0; t += 0.001, ++samples) {
      joint->traj(t, q, qd, qdd);
      task->traj(t, p, v, a);
      cv->traj(t, p, v, a);
      // Sampled one second ahead of the others, from 0.99 on, and not consulted for ending the
      // loop. It overwrites p, v and a like the calls before it; their values are not examined.
      check->checkTraj(t + 1.0, p, v, a);
      if (joint->finished && task->finished && cv->finished) break;
    }
    rt.close();
    // gtest evaluates the streamed report only on failure, so it cannot add allocations to a
    // passing run.
    EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  }
  EXPECT_TRUE(joint->finished && task->finished && cv->finished);
  // A loop that stopped almost at once would make the zero counts meaningless.
  EXPECT_GT(samples, 100);
  EXPECT_EQ(sampling.count(), 0);
  {
    const Counting c;  // the counter does see an allocation
    auto probe = std::make_unique<double[]>(3);
    EXPECT_EQ(c.count(), 1);
  }
}
