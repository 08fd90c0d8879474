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
//
// The tables run every friction in the Release tree and one friction per row
// under the sanitizers (platform/testing/TestTables.h).
#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ControllerFixture.h"
#include "platform/testing/TestTables.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

constexpr double kDeg = M_PI / 180.0;
constexpr double kJointBound = 0.01 * kDeg;
constexpr double kDistanceBound = 1e-4;
constexpr double kTurnBound = 0.02 * kDeg;
constexpr double kStill = 0.002 * kDeg;

/// The arm a move is tried on: its friction times the arm as built, the time
/// after the finish event by which the move is within its bounds (s) and how
/// long the arm is then watched for stillness (s, 0: not).
struct Friction {
  double times, within, still;
};

struct EndCase {
  const char* name;
  Vector6d joint;              // rad, a joint move's displacement (zero: a task move)
  Eigen::Vector3d task;        // m, a task move's displacement in the reference frame
  std::vector<Friction> arms;  // the variants of the row (one of them in the sanitizer trees)
};

Vector6d jointStep(int j, double radians) {
  Vector6d d = Vector6d::Zero();
  d[j] = radians;
  return d;
}

TEST_F(ControllerTest, MovesEndOnTheirTargetsAndStay) {
  const Friction asBuilt{1.0, 2.0, 5.0};
  const EndCase cases[] = {
      {"joint 1 by 2 deg", jointStep(0, 2.0 * kDeg), Eigen::Vector3d::Zero(), {asBuilt}},
      {"10 mm down", Vector6d::Zero(), Eigen::Vector3d(0, 0, -0.01), {asBuilt}},
      {"20 mm in x", Vector6d::Zero(), Eigen::Vector3d(0.02, 0, 0), {asBuilt}},
      {"50 mm in y", Vector6d::Zero(), Eigen::Vector3d(0, 0.05, 0), {asBuilt, {0.5, 2.0, 0.0}, {1.5, 4.0, 0.0}}},
  };
  ZorvController& c = *controller;
  for (size_t row = 0; row < std::size(cases); ++row) {
    for (const Friction& f : variantsOfRow(cases[row].arms, row)) {
      const EndCase& m = cases[row];
      SCOPED_TRACE(std::string(m.name) + ", friction x" + std::to_string(f.times));
      teleport(startPose());
      arm->setStandardFriction();
      arm->coulombFriction *= f.times;
      arm->viscousFriction *= f.times;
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
      const long ticks = std::lround((f.within + f.still) / kPeriod);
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
        if (k * kPeriod <= f.within) qWithin = measuredQ();
        moved = std::max(moved, (measuredQ() - qWithin).cwiseAbs().maxCoeff());
      }
      EXPECT_LE((lastOutside + 1) * kPeriod, f.within)
          << "outside the bounds " << lastOutside * kPeriod << " s after the finish event: error " << outsideError
          << (joint ? " rad" : " m") << ", tool turned " << outsideTurn / kDeg << " deg";
      if (f.still > 0.0) {
        EXPECT_LE(moved, kStill) << "a joint moved " << moved / kDeg << " deg";
      }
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
  const double kFrictions[] = {0.5, 1.0, 1.5};
  Vector6d delta;
  delta << 0.3, -0.2, 0.25, 0.4, -0.3, 0.5;
  double error = 0.0, speed = 0.0;
  // Joint moves, time-based and blended.
  const auto jointMove = [&](double f, int mode) {
    const Vector6d target = measuredQ() + delta;
    ASSERT_EQ(c.jointMoveBy(delta.data(), 2.0, mode), CMD_ACCEPTED);
    untilFinished(&target, error, speed);
    show(f, mode ? "blended joint move" : "timed joint move", error, speed);
    EXPECT_LE(error, kOnTarget);
    EXPECT_LE(speed, kAtRest);
  };
  // Task moves, blended and time-based, held on where their plan ended.
  const auto taskMove = [&](double f, int mode) {
    const double d[6] = {0.05, -0.03, 0.04, 0, 0, 0};
    ASSERT_EQ(c.taskMoveBy(d, 2.0, mode, 0), CMD_ACCEPTED);
    untilFinished(nullptr, error, speed);
    show(f, mode ? "blended task move" : "timed task move", error, speed);
    EXPECT_LE(error, kOnTarget);
    EXPECT_LE(speed, kAtRest);
  };
  // An external joint trajectory.
  const auto external = [&](double f) {
    const Vector6d from = measuredQ(), target = from + 0.6 * delta;
    const auto data = cosineJointTrajectory(from, 0.6 * delta, 4000);
    ASSERT_EQ(c.extJointMove(data.get()), CMD_ACCEPTED);
    untilFinished(&target, error, speed);
    show(f, "external trajectory", error, speed);
    EXPECT_LE(error, kOnTarget);
    EXPECT_LE(speed, kAtRest);
  };
  // A slow stop and a safe stop in a move.
  const auto stop = [&](double f, bool safe) {
    const Vector6d far = 2.0 * delta;
    ASSERT_EQ(c.jointMoveBy(far.data(), 2.0, 0), CMD_ACCEPTED);
    loop->run(0.8);
    ASSERT_EQ(safe ? c.stopSafe() : c.stopSlow(), CMD_ACCEPTED);
    untilFinished(nullptr, error, speed);
    show(f, safe ? "safe stop" : "slow stop", error, speed);
    EXPECT_LE(speed, kAtRest);
  };
  // Jogs, in joint and in task space: their speed, then their stop.
  const auto jog = [&](double f, bool task) {
    const double v[6] = {0.2, -0.15, 0.1, 0.3, -0.25, 0.35};
    const double vt[6] = {0.05, 0.0, -0.03, 0, 0, 0};
    const auto renew = [&] { task ? c.taskJogMove(vt, 0.2, 0) : c.jointJogMove(v, 0.2); };
    for (int k = 0; k < 8; ++k) renew(), loop->run(0.05);
    const Vector6d q0 = measuredQ();
    const Eigen::Vector3d p0 = c.taskCurrentPose.p;
    for (int k = 0; k < 30; ++k) renew(), loop->run(0.05);  // 1.5 s at its speed
    double off = 0.0;
    if (task) {
      off = std::fabs((c.taskCurrentPose.p - p0).norm() / 1.5 / std::hypot(vt[0], vt[2]) - 1.0);
    } else {
      for (int i = 0; i < 6; ++i) off = std::max(off, std::fabs((measuredQ()[i] - q0[i]) / 1.5 / v[i] - 1.0));
    }
    std::printf("friction x%.1f, %s jog: speed %.3f %% off\n", f, task ? "task" : "joint", 100.0 * off);
    EXPECT_LE(off, 0.01) << "the jog's speed";
    task ? c.taskJogStop(0.2) : c.jointJogStop(0.2);
    untilFinished(nullptr, error, speed);
    show(f, task ? "task jog's stop" : "joint jog's stop", error, speed);
    EXPECT_LE(speed, kAtRest) << "the jog's stop";
  };
  const struct {
    const char* what;
    std::function<void(double)> run;
  } rows[] = {
      {"timed joint move", [&](double f) { jointMove(f, 0); }},
      {"blended joint move", [&](double f) { jointMove(f, 1); }},
      {"blended task move", [&](double f) { taskMove(f, 1); }},
      {"timed task move", [&](double f) { taskMove(f, 0); }},
      {"external trajectory", external},
      {"slow stop", [&](double f) { stop(f, false); }},
      {"safe stop", [&](double f) { stop(f, true); }},
      {"joint jog", [&](double f) { jog(f, false); }},
      {"task jog", [&](double f) { jog(f, true); }},
  };
  for (size_t row = 0; row < std::size(rows); ++row) {
    for (const double f : variantsOfRow(kFrictions, row)) {
      SCOPED_TRACE(std::string(rows[row].what) + ", friction " + std::to_string(f) + " times the model's");
      teleport(startPose());
      scaled(f);
      loop->run(0.2);
      rows[row].run(f);
    }
  }
}

}  // namespace
}  // namespace ZorvTesting
