// Task moves on the simulated arm at seeded poses, followed tick by tick with
// the arm's forward kinematics built independently in KDL. The arm's joints
// have the friction of the arm as built, with the stiction and the
// transitions no controller's model carries exactly, so a task law that ran on
// feed-forward alone would drift off its path as on the drives:
// - a relative move that only translates (along the reference frame's axes or
//   the TCP's) keeps the tool's orientation and runs straight over the
//   commanded distance; one that only turns keeps the TCP where it is (poses
//   take the blended-path, time-based and constant-velocity planners in turn);
// - the pose the controller reports, given back to it as an absolute task
//   target from elsewhere, brings the arm back to the joint position it was
//   reported at.
// Size: ZORV_TASKMOVE_CASES poses (default 3), seed: ZORV_TASKMOVE_SEED
// (default fixed); both are printed. The first failing case is printed in
// full precision and belongs in the known cases below once understood.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "ControllerFixture.h"
#include "KdlArm.h"
#include "controller/PoseArrays.h"
#include "controller/SingularityMeasure.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

constexpr double kDeg = M_PI / 180.0;
constexpr double kFlange = 0.061;  // m, the default TCP on body 6's z axis
// Bounds of the property: the tool turns by less than 0.01°, the TCP leaves
// its line (or, turning, its place) by less than 0.1 mm.
constexpr double kAngleBound = 0.01 * kDeg;
constexpr double kDistanceBound = 1e-4;
// Sampled poses keep well clear of the singular poses (|jDet| in m³, against
// the task guard's 0.004) and of the joints' ends along the whole move.
constexpr double kDetMargin = 0.012;
constexpr double kJointMarginDeg[6] = {165, 165, 165, 165, 165, 205};

struct Pose {
  Eigen::Matrix3d R;
  Eigen::Vector3d p;
};

/// How a move is planned: a blended path (the one-target shortcut the
/// pendant and the direct-control protocol use), a time-based segment, or
/// constant velocity.
enum class Planner { BlendedPath, Timed, ConstantVelocity };

/// One relative move: the start posture, the six values of the waypoint, the
/// axes its displacement is given in and its planner.
struct MoveCase {
  Vector6d q0;
  Vector6d delta;  // x, y, z (m), u, v, w (rad)
  int frame;       // 0 reference frame, 1 TCP
  Planner planner = Planner::BlendedPath;
  std::string describe() const {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "q0 = {%.17g, %.17g, %.17g, %.17g, %.17g, %.17g} delta = {%.17g, %.17g, %.17g, %.17g, %.17g, "
                  "%.17g} frame %d planner %d",
                  q0[0], q0[1], q0[2], q0[3], q0[4], q0[5], delta[0], delta[1], delta[2], delta[3], delta[4], delta[5],
                  frame, static_cast<int>(planner));
    return buf;
  }
};

/// What a move did to the TCP, over every tick from the command to rest.
struct Track {
  double maxTurn = 0.0;       // rad: largest angle between the tool and its start orientation
  double maxOffLine = 0.0;    // m: largest distance from the commanded line (translations)
  double maxMoved = 0.0;      // m: largest distance from the start position (rotations)
  double along = 0.0;         // m: extent along the line, beyond either end
  double endError = 0.0;      // m: end position against the commanded one
  double endTurnError = 0.0;  // rad: end orientation against the commanded one
  bool finished = false;
};

long envLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

class TaskMovePropertyTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    seed = static_cast<uint64_t>(envLong("ZORV_TASKMOVE_SEED", 20260311));
    cases = envLong("ZORV_TASKMOVE_CASES", 3);
    std::printf("task-move property: seed %llu, %ld poses\n", static_cast<unsigned long long>(seed), cases);
  }

  /// TCP pose of the simulated arm (the reference frame is the base).
  Pose tcp() const {
    const Eigen::Matrix4d T = kdl.pose(arm->q, 6);
    return {T.topLeftCorner<3, 3>(),
            T.topLeftCorner<3, 3>() * Eigen::Vector3d(0, 0, kFlange) + T.topRightCorner<3, 1>()};
  }

  /// A posture well inside the joints' ranges and away from the singular poses.
  Vector6d randomPosture(std::mt19937_64& rng) {
    auto U = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto sign = [&] { return U(0, 1) < 0.5 ? -1.0 : 1.0; };
    for (;;) {
      Vector6d q;
      q << U(-150, 150), U(-40, 40), sign() * U(60, 140), U(-90, 90), sign() * U(40, 120), U(-150, 150);
      q *= kDeg;
      if (std::fabs(zorvJacobianDeterminant(q.data())) < 2.0 * kDetMargin) continue;
      return q;
    }
  }

  /// Whether the arm can follow the move's poses (each start to end in ten
  /// steps) while staying clear of the singular poses and the joints' ends.
  bool feasible(const Vector6d& q0, const Pose& from, const Eigen::Vector3d& dp, const Eigen::AngleAxisd& turn) {
    ZorvController& c = *controller;
    Vector6d q = q0;
    for (int k = 1; k <= 10; ++k) {
      const double s = k / 10.0;
      const Eigen::Matrix3d R = from.R * Eigen::AngleAxisd(s * turn.angle(), turn.axis()).toRotationMatrix();
      double target[6];
      PoseArrays::abcArray(R, from.p + s * dp, target);
      Vector6d next;
      if (!c.taskToJointPos(q.data(), target, next.data())) return false;
      if (std::fabs(zorvJacobianDeterminant(next.data())) < kDetMargin) return false;
      for (int i = 0; i < 6; ++i)
        if (std::fabs(next[i]) > kJointMarginDeg[i] * kDeg) return false;
      q = next;
    }
    return true;
  }

  /// Runs a relative move from rest at its start posture and follows the TCP.
  Track run(const MoveCase& m) {
    ZorvController& c = *controller;
    teleport(m.q0);
    loop->run(0.01);
    const Pose start = tcp();
    const Eigen::Matrix3d axes = m.frame == 1 ? start.R : Eigen::Matrix3d::Identity();
    const Eigen::Vector3d dp = axes * m.delta.head<3>();
    const Eigen::Matrix3d turn = PoseArrays::uvwRotation(m.delta[3], m.delta[4], m.delta[5]);
    const Eigen::Matrix3d R1 = start.R * turn;  // turned about the tool's own axes
    const double length = dp.norm();
    const Eigen::Vector3d u = length > 0.0 ? Eigen::Vector3d(dp / length) : Eigen::Vector3d::Zero();

    Track t;
    if (m.planner == Planner::BlendedPath) {
      EXPECT_EQ(c.taskMoveBy(m.delta.data(), 0.0, 1, m.frame), CMD_ACCEPTED) << m.describe();
    } else {
      TOLMMotion::WaypointRequest request(1);
      TOLMMotion::Waypoint& wp = request[0].first;
      for (int i = 0; i < 6; ++i) wp.p[i] = m.delta[i];
      wp.type = TOLMMotion::Waypoint::TASK_RELATIVE;
      wp.tBase = m.frame;
      wp.stopBlend = true;
      request[0].second.time = 1.0;
      const bool timed = m.planner == Planner::Timed;
      EXPECT_EQ(c.taskMove(request, timed ? 0 : 1, TOLMMotion::WaypointOffset{}, timed ? 0 : 2), CMD_ACCEPTED)
          << m.describe();
    }
    auto sample = [&] {
      const Pose now = tcp();
      const Eigen::Vector3d d = now.p - start.p;
      t.maxTurn = std::max(t.maxTurn, Eigen::AngleAxisd(start.R.transpose() * now.R).angle());
      t.maxMoved = std::max(t.maxMoved, d.norm());
      const double s = d.dot(u);
      t.maxOffLine = std::max(t.maxOffLine, (d - s * u).norm());
      t.along = std::max(t.along, std::max(-s, s - length));
    };
    t.finished = loop->runUntil(
        [&] {
          sample();
          return c.cmode == CMODE_HOLD && !c.moving;
        },
        5.0);
    const Pose end = tcp();
    t.endError = (end.p - (start.p + dp)).norm();
    t.endTurnError = Eigen::AngleAxisd(R1.transpose() * end.R).angle();
    return t;
  }

  /// Checks a translation; true when it held.
  bool checkTranslation(const MoveCase& m, const Track& t) {
    EXPECT_TRUE(t.finished) << m.describe();
    EXPECT_LT(t.maxTurn, kAngleBound) << m.describe();
    EXPECT_LT(t.maxOffLine, kDistanceBound) << m.describe();
    EXPECT_LT(t.along, kDistanceBound) << m.describe();
    EXPECT_LT(t.endError, kDistanceBound) << m.describe();
    return t.finished && t.maxTurn < kAngleBound && t.maxOffLine < kDistanceBound && t.along < kDistanceBound &&
           t.endError < kDistanceBound;
  }

  /// Checks a rotation; true when it held.
  bool checkRotation(const MoveCase& m, const Track& t) {
    EXPECT_TRUE(t.finished) << m.describe();
    EXPECT_LT(t.maxMoved, kDistanceBound) << m.describe();
    EXPECT_LT(t.endTurnError, kAngleBound) << m.describe();
    return t.finished && t.maxMoved < kDistanceBound && t.endTurnError < kAngleBound;
  }

  ZorvTesting::KdlArm kdl;
  uint64_t seed = 0;
  long cases = 0;
};

// Known cases: each failing case the seeded run finds goes here by its numbers.
TEST_F(TaskMovePropertyTest, KnownCases) {
  // From the arm's home position, 20 mm down along the reference frame, then
  // a 10° turn about the tool's own z axis.
  Vector6d home;
  home << 0.0, -21.36, -127.0, 0.0, 60.25, -30.0;
  home *= kDeg;
  MoveCase down{home, Vector6d::Zero(), 0};
  down.delta[2] = -0.02;
  checkTranslation(down, run(down));
  MoveCase turn{home, Vector6d::Zero(), 0};
  turn.delta[5] = 10.0 * kDeg;
  checkRotation(turn, run(turn));
}

TEST_F(TaskMovePropertyTest, TranslationsKeepTheToolAndRotationsKeepTheTcp) {
  std::mt19937_64 rng(seed);
  auto U = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto direction = [&] {
    Eigen::Vector3d v;
    do v = Eigen::Vector3d(U(-1, 1), U(-1, 1), U(-1, 1));
    while (v.norm() < 0.1 || v.norm() > 1.0);
    return Eigen::Vector3d(v.normalized());
  };
  int failures = 0;
  double worstTurn = 0.0, worstLine = 0.0, worstMoved = 0.0;
  const Planner planners[3] = {Planner::BlendedPath, Planner::Timed, Planner::ConstantVelocity};
  for (long n = 0; n < cases && failures == 0; ++n) {
    // A posture from which both moves of both bases stay clear.
    MoveCase moves[4];
    for (;;) {
      const Vector6d q0 = randomPosture(rng);
      TOLMFoundation::CompositeHTransformTaskPosition S;
      controller->jointToTaskPos(q0, S);
      const Pose from{S.R, S.p};
      const Eigen::Vector3d d = direction() * U(0.02, 0.05);
      const Eigen::AngleAxisd turn(U(5, 15) * kDeg, direction());
      const Eigen::Vector3d uvw = PoseArrays::uvwAngles(turn.toRotationMatrix());
      bool ok = true;
      for (int frame = 0; frame < 2 && ok; ++frame) {
        const Eigen::Vector3d dp = frame == 1 ? Eigen::Vector3d(S.R * d) : d;
        ok = feasible(q0, from, dp, Eigen::AngleAxisd(0.0, Eigen::Vector3d::UnitZ())) &&
             feasible(q0, from, Eigen::Vector3d::Zero(), turn);
        moves[2 * frame] = {q0, Vector6d::Zero(), frame};
        moves[2 * frame].delta.head<3>() = d;
        moves[2 * frame + 1] = {q0, Vector6d::Zero(), frame};
        moves[2 * frame + 1].delta.tail<3>() = uvw;
      }
      if (ok) break;
    }
    for (int k = 0; k < 4; ++k) {
      MoveCase& m = moves[k];
      m.planner = planners[n % 3];  // each pose its own planner, in turn
      const Track t = run(m);
      if (k % 2 == 0) {
        worstTurn = std::max(worstTurn, t.maxTurn);
        worstLine = std::max({worstLine, t.maxOffLine, t.along, t.endError});
      } else {
        worstMoved = std::max(worstMoved, t.maxMoved);
      }
      const bool held = k % 2 == 0 ? checkTranslation(m, t) : checkRotation(m, t);
      if (!held) {
        std::printf("first failing case: pose %ld, move %d: %s\n", n, k, m.describe().c_str());
        std::printf("  turn %.6g deg, off line %.6g m, along %.6g m, moved %.6g m, end %.6g m, end turn %.6g deg\n",
                    t.maxTurn / kDeg, t.maxOffLine, t.along, t.maxMoved, t.endError, t.endTurnError / kDeg);
        ++failures;
        break;
      }
    }
  }
  std::printf(
      "task-move property: translations turned the tool by %.4g deg and left the line by %.4g mm at most, "
      "rotations moved the TCP by %.4g mm at most\n",
      worstTurn / kDeg, worstLine * 1e3, worstMoved * 1e3);
}

// The pose the controller reports (its task vector: roll, pitch, yaw, x, y, z)
// is the pose an absolute task move plans to: joint position -> reported pose
// -> task move from elsewhere -> the same joint position.
TEST_F(TaskMovePropertyTest, ReportedPoseIsWhereAnAbsoluteTaskMoveGoes) {
  ZorvController& c = *controller;
  std::mt19937_64 rng(seed + 1);
  auto U = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  for (long n = 0; n < cases; ++n) {
    Vector6d qA, qB;
    for (;;) {
      qA = randomPosture(rng);
      qB = qA;
      for (int i = 0; i < 6; ++i) qB[i] += U(-5, 5) * kDeg;
      TOLMFoundation::CompositeHTransformTaskPosition A, B;
      c.jointToTaskPos(qA, A);
      c.jointToTaskPos(qB, B);
      if (feasible(qB, {B.R, B.p}, A.p - B.p, Eigen::AngleAxisd(B.R.transpose() * A.R))) break;
    }
    teleport(qA);
    loop->run(0.01);
    const Pose atA = tcp();
    double reported[6];
    for (int i = 0; i < 6; ++i) reported[i] = c.p[i];
    const double target[6] = {reported[3], reported[4], reported[5], reported[0], reported[1], reported[2]};

    teleport(qB);
    loop->run(0.01);
    ASSERT_EQ(c.taskMoveTo(target, 0.0, 1, 0), CMD_ACCEPTED);
    ASSERT_TRUE(runUntilIdle(5.0));
    const Pose end = tcp();
    EXPECT_LT((end.p - atA.p).norm(), kDistanceBound) << n;
    EXPECT_LT(Eigen::AngleAxisd(atA.R.transpose() * end.R).angle(), kAngleBound) << n;
    EXPECT_LT((arm->q - qA).cwiseAbs().maxCoeff(), 1e-3) << n << ": qA " << qA.transpose() / kDeg;
  }
}

}  // namespace
}  // namespace ZorvTesting
