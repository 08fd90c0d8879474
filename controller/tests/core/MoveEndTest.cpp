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
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

// The friction model is the arm's own file, and a real arm's friction drifts
// from it (a warm gear has a fraction of its cold friction). On an arm with
// half, as much and one and a half times the model's friction, every kind of
// move is within 0.001 rad of where its plan ended and slower than 0.01 rad/s
// when it reports itself finished, every stop and jog stop has the arm slower
// than 0.01 rad/s when it ends, and jogs keep their speed within 1 %. (The
// finish used to come 0.1 s after the plan's end, wherever the arm was: with
// half the friction 0.004 rad off and at 0.03 rad/s.)
class FrictionRobustness : public ControllerTest {
 protected:
  void scaled(double f) {
    arm->setStandardFriction();
    arm->coulombFriction *= f;
    arm->viscousFriction *= f;
  }
  /// Ticks until the motion's end (mode 0 again); the largest joint error
  /// against `goal` (the held position when null) and speed then.
  void untilFinished(const Vector6d* goal, double& error, double& speed) {
    ZorvController& c = *controller;
    loop->tick();
    ASSERT_TRUE(loop->runUntil([&] { return c.cmode == CMODE_HOLD && !c.moving; }, 6.0));
    const Vector6d target = goal ? *goal : Vector6d(Eigen::Map<const Vector6d>(c.qhold));
    error = (c.robot.q - target).cwiseAbs().maxCoeff();
    speed = c.robot.qdot.cwiseAbs().maxCoeff();
  }
  static void show(double f, const std::string& what, double error, double speed) {
    std::printf("friction x%.1f, %-22s at its end: %.6f rad off, %.5f rad/s\n", f, what.c_str(), error, speed);
  }
};

TEST_F(FrictionRobustness, MovesAreOnTargetAndStopsAtRestWhenTheyEnd) {
  ZorvController& c = *controller;
  constexpr double kOnTarget = 0.001;  // rad
  constexpr double kAtRest = 0.01;     // rad/s
  Vector6d delta;
  delta << 0.3, -0.2, 0.25, 0.4, -0.3, 0.5;
  for (const double f : {0.5, 1.0, 1.5}) {
    SCOPED_TRACE("friction " + std::to_string(f) + " times the model's");
    double error = 0.0, speed = 0.0;
    const auto start = [&] {
      teleport(startPose());
      scaled(f);
      loop->run(0.2);
    };
    // Joint moves: time-based and blended.
    for (const int mode : {0, 1}) {
      start();
      const Vector6d target = measuredQ() + delta;
      ASSERT_EQ(c.jointMoveBy(delta.data(), 2.0, mode), CMD_ACCEPTED);
      untilFinished(&target, error, speed);
      show(f, mode ? "blended joint move" : "timed joint move", error, speed);
      EXPECT_LE(error, kOnTarget) << "joint move, mode " << mode;
      EXPECT_LE(speed, kAtRest) << "joint move, mode " << mode;
    }
    // Task moves: blended and time-based, held on where their plan ended.
    for (const int mode : {1, 0}) {
      start();
      const double d[6] = {0.05, -0.03, 0.04, 0, 0, 0};
      ASSERT_EQ(c.taskMoveBy(d, 2.0, mode, 0), CMD_ACCEPTED);
      untilFinished(nullptr, error, speed);
      show(f, mode ? "blended task move" : "timed task move", error, speed);
      EXPECT_LE(error, kOnTarget) << "task move, mode " << mode;
      EXPECT_LE(speed, kAtRest) << "task move, mode " << mode;
    }
    // An external joint trajectory.
    {
      start();
      const Vector6d from = measuredQ(), target = from + 0.6 * delta;
      const auto data = cosineJointTrajectory(from, 0.6 * delta, 4000);
      ASSERT_EQ(c.extJointMove(data.get()), CMD_ACCEPTED);
      untilFinished(&target, error, speed);
      show(f, "external trajectory", error, speed);
      EXPECT_LE(error, kOnTarget) << "external trajectory";
      EXPECT_LE(speed, kAtRest) << "external trajectory";
    }
    // A slow stop and a safe stop in a move.
    for (const bool safe : {false, true}) {
      start();
      const Vector6d far = 2.0 * delta;
      ASSERT_EQ(c.jointMoveBy(far.data(), 2.0, 0), CMD_ACCEPTED);
      loop->run(0.8);
      ASSERT_EQ(safe ? c.stopSafe() : c.stopSlow(), CMD_ACCEPTED);
      untilFinished(nullptr, error, speed);
      show(f, safe ? "safe stop" : "slow stop", error, speed);
      EXPECT_LE(speed, kAtRest) << (safe ? "safe stop" : "slow stop");
    }
    // Jogs, in joint and in task space: their speed, then their stop.
    for (const bool task : {false, true}) {
      start();
      const double v[6] = {0.2, -0.15, 0.1, 0.3, -0.25, 0.35};
      const double vt[6] = {0.05, 0.0, -0.03, 0, 0, 0};
      const auto jog = [&] { task ? c.taskJogMove(vt, 0.2, 0) : c.jointJogMove(v, 0.2); };
      for (int k = 0; k < 8; ++k) jog(), loop->run(0.05);
      const Vector6d q0 = measuredQ();
      const Eigen::Vector3d p0 = c.taskCurrentPose.p;
      for (int k = 0; k < 30; ++k) jog(), loop->run(0.05);  // 1.5 s at its speed
      double off = 0.0;
      if (task) {
        off = std::fabs((c.taskCurrentPose.p - p0).norm() / 1.5 / std::hypot(vt[0], vt[2]) - 1.0);
      } else {
        for (int i = 0; i < 6; ++i) off = std::max(off, std::fabs((measuredQ()[i] - q0[i]) / 1.5 / v[i] - 1.0));
      }
      std::printf("friction x%.1f, %s jog: speed %.3f %% off\n", f, task ? "task" : "joint", 100.0 * off);
      EXPECT_LE(off, 0.01) << (task ? "task" : "joint") << " jog's speed";
      task ? c.taskJogStop(0.2) : c.jointJogStop(0.2);
      untilFinished(nullptr, error, speed);
      show(f, task ? "task jog's stop" : "joint jog's stop", error, speed);
      EXPECT_LE(speed, kAtRest) << (task ? "task" : "joint") << " jog's stop";
    }
  }
}

}  // namespace
}  // namespace ZorvTesting
