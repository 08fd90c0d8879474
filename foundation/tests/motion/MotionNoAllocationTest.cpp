// Planning and sampling of the one-axis profiles, chains, timed moves and ramps
// use no heap and take no lock: everything lives in the objects. Counted
// through the global counting operator new (the motion code has no other way
// to allocate) and the lock detector.
#include "foundation/motion/JointMoveInterpolator.h"
#include "foundation/motion/MultiSegmentTraj.h"
#include "foundation/motion/RotationVelocityProfileInterpolator.h"
#include "foundation/motion/TaskMoveInterpolator.h"
#include "foundation/motion/TrapezoidalTraj.h"
#include "foundation/motion/VStopInterpolator.h"
#include "foundation/motion/VelocityProfileInterpolator.h"

#include <gtest/gtest.h>

#include "platform/testing/AllocationCounter.h"
#include "platform/testing/RealtimeWindow.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

using namespace TOLMMotion;
using namespace TOLMFoundation;

TEST(MotionNoAllocation, PlanningAndSamplingUseNoHeap) {
  // The big objects themselves live on the heap, made before counting (which
  // also shows that the counter sees them).
  const long start = ZorvTesting::threadAllocations();
  auto chain = std::make_unique<MultiSegmentTraj<500, TrajSegment>>();
  auto joint = std::make_unique<JointMoveInterpolator>();
  auto task = std::make_unique<TaskMoveInterpolator>();
  TrapezoidalTraj trap;
  VStopInterpolator<6> stop;
  RotationVelocityProfileInterpolator<VelocityProfileInterpolator<3>> jog;

  ASSERT_GE(ZorvTesting::threadAllocations() - start, 3);
  ZorvTesting::RealtimeWindow rt;
  chain->begin(0.0, 0.0, 0.0, 0.0);
  for (int i = 0; i < 20; ++i) {
    chain->segments[i].setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
    chain->setTargetTraj(0.2 * (i + 1) * ((i % 3) ? 1.0 : -1.0), 0.1 * (i % 4), 0.0);
  }
  chain->setupTraj(7);
  joint->wpCount = 3;
  joint->waypoints[1].setConstant(0.5);
  joint->waypoints[2].setConstant(-0.2);
  const double segTimes[2] = {1.0, 1.0};
  joint->setTraj(0.0, segTimes);
  task->wpCount = 2;
  task->waypoints[1].p.x() = 0.3;
  task->setTraj(0.0, segTimes);
  trap.setInitialTraj(0, 0, 0).setTargetTraj(2, 0, 0).setBoundaryCond(1, -1, 1, -1, 0, 0).setInitialTime(0);
  trap.setupTraj(1 | 2);
  const double zero[6] = {}, one[6] = {1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 6; ++i) stop.startVel[i] = one[i];
  stop.setTargetTraj(0.5, zero, zero);
  jog.ramp.setRamp(0.0, zero, zero, zero, 0.2, one);

  double p, v, a, q6[6], v6[6], a6[6];
  Eigen::Matrix<double, 6, 1> q, qd, qdd;
  CompositeHTransformTaskPosition pose;
  CompositeHTransformTaskVelocity vel, acc;
  LieGroup::Rotation R;
  LieGroup::Vector3D w, al;
  for (double t = 0.0; t < 3.0; t += 0.00025) {
    chain->traj(t, p, v, a);
    joint->traj(t, q, qd, qdd);
    task->traj(t, pose, vel, acc);
    trap.traj(t, p, v, a);
    stop.traj(t, q6, v6, a6);
    jog.traj(t, R, w, al);
  }
  rt.close();
  EXPECT_EQ(rt.allocations(), 0);
  EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  EXPECT_FALSE(chain->failed);
}
