// Where moves end on the arm as built: the joints' friction stops a joint
// wherever the law's pull on it falls within the friction torque, and a
// finished move that then held the measured position stayed there (0.03° short
// of a 2° joint move, a millimetre off a 50 mm task move). A joint move of 2°
// and task moves of 10, 20 and 50 mm end within 0.01° and 0.1 mm (the tool
// within 0.02°) of their targets within 2 s of the finish event, never leave
// those bounds again (no overshoot, no stick-slip hunting), and the arm then
// stays: no joint moves more than 0.002° over 5 s. On an arm whose friction
// is half or one and a half times the controller's model of it the moves
// still end within the bounds and stay there, later.
#include <Eigen/Geometry>
#include <cmath>
#include <string>

#include "ControllerFixture.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

constexpr double kDeg = M_PI / 180.0;
constexpr double kJointBound = 0.01 * kDeg;
constexpr double kDistanceBound = 1e-4;
constexpr double kTurnBound = 0.02 * kDeg;
constexpr double kStill = 0.002 * kDeg;

struct EndCase {
  const char* name;
  Vector6d joint;        // rad, a joint move's displacement (zero: a task move)
  Eigen::Vector3d task;  // m, a task move's displacement in the reference frame
  double friction;       // the arm's friction, times the arm as built
  double within;         // s after the finish event by which the move is within its bounds
  double still;          // s over which the arm is then watched for stillness (0: not)
};

Vector6d jointStep(int j, double radians) {
  Vector6d d = Vector6d::Zero();
  d[j] = radians;
  return d;
}

TEST_F(ControllerTest, MovesEndOnTheirTargetsAndStay) {
  const EndCase cases[] = {
      {"joint 1 by 2 deg", jointStep(0, 2.0 * kDeg), Eigen::Vector3d::Zero(), 1.0, 2.0, 5.0},
      {"10 mm down", Vector6d::Zero(), Eigen::Vector3d(0, 0, -0.01), 1.0, 2.0, 5.0},
      {"20 mm in x", Vector6d::Zero(), Eigen::Vector3d(0.02, 0, 0), 1.0, 2.0, 5.0},
      {"50 mm in y", Vector6d::Zero(), Eigen::Vector3d(0, 0.05, 0), 1.0, 2.0, 5.0},
      {"50 mm in y, half the friction", Vector6d::Zero(), Eigen::Vector3d(0, 0.05, 0), 0.5, 2.0, 0.0},
      {"50 mm in y, 1.5 times the friction", Vector6d::Zero(), Eigen::Vector3d(0, 0.05, 0), 1.5, 4.0, 0.0},
  };
  ZorvController& c = *controller;
  for (const EndCase& m : cases) {
    SCOPED_TRACE(m.name);
    teleport(startPose());
    arm->setStandardFriction();
    arm->coulombFriction *= m.friction;
    arm->viscousFriction *= m.friction;
    loop->run(0.02);
    const Vector6d q0 = measuredQ();
    const TOLMFoundation::CompositeHTransformTaskPosition start = c.taskCurrentPose;
    const bool joint = !m.joint.isZero();
    if (joint) {
      ASSERT_EQ(c.jointMoveBy(m.joint.data(), 0.0, 1), CMD_ACCEPTED);
    } else {
      const double d[6] = {m.task.x(), m.task.y(), m.task.z(), 0.0, 0.0, 0.0};
      ASSERT_EQ(c.taskMoveBy(d, 0.0, 1, 0), CMD_ACCEPTED);
    }
    loop->tick();
    ASSERT_TRUE(runUntilIdle(5.0));

    // From the finish event on: the first tick after which the error stays
    // within its bounds, and the largest error after that.
    double error = 0.0, turn = 0.0;
    const auto measure = [&] {
      if (joint) {
        error = (measuredQ() - (q0 + m.joint)).cwiseAbs().maxCoeff();
        return error <= kJointBound;
      }
      error = (c.taskCurrentPose.p - (start.p + m.task)).norm();
      turn = Eigen::AngleAxisd(start.R.transpose() * c.taskCurrentPose.R).angle();
      return error <= kDistanceBound && turn <= kTurnBound;
    };
    const long ticks = std::lround((m.within + m.still) / kPeriod);
    long lastOutside = -1;
    double outsideError = 0.0, outsideTurn = 0.0;
    Vector6d qWithin = measuredQ();
    double moved = 0.0;
    for (long k = 0; k <= ticks; ++k) {
      if (k > 0) loop->tick();
      if (!measure()) {
        lastOutside = k;
        outsideError = error;
        outsideTurn = turn;
      }
      if (k * kPeriod <= m.within) qWithin = measuredQ();
      moved = std::max(moved, (measuredQ() - qWithin).cwiseAbs().maxCoeff());
    }
    EXPECT_LE((lastOutside + 1) * kPeriod, m.within)
        << "outside the bounds " << lastOutside * kPeriod << " s after the finish event: error " << outsideError
        << (joint ? " rad" : " m") << ", tool turned " << outsideTurn / kDeg << " deg";
    if (m.still > 0.0) {
      EXPECT_LE(moved, kStill) << "a joint moved " << moved / kDeg << " deg";
    }
  }
}

}  // namespace
}  // namespace ZorvTesting
