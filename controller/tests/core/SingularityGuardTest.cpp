// The singularity guards against the arm's own singular poses. The
// controller's measure is the determinant of the arm's Jacobian, checked at
// seeded poses against the arm built independently in KDL. A task move or a
// task jog begun a fraction of a degree from each singular family is stopped
// by the task law's guard; one begun tens of degrees away runs to its end, as
// does one that folds the elbow from near its stretched position (one that
// stretches it further is stopped). The run
// command's start pose lets task moves, task jogs and joint jogs go every way.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "ControllerFixture.h"
#include "KdlArm.h"
#include "controller/SingularityMeasure.h"
#include "foundation/model/Zorv7.h"
#include "simulation/simrobot/SimulatedRobot.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using ZorvSimulation::RecordedEvent;

constexpr double kDeg = M_PI / 180.0;
constexpr double kTaskGuard = 0.004;  // |jDet| below which the task law stops a move, m³

Vector6d degrees(std::initializer_list<double> values) {
  Vector6d q;
  int i = 0;
  for (double v : values) q[i++] = v * kDeg;
  return q;
}

/// Determinant of KDL's Jacobian of the flange body, linear rows first.
double kdlDeterminant(const ZorvTesting::KdlArm& kdl, const Vector6d& q) {
  return kdl.bodyJacobian(q, 6).determinant();
}

TEST(SingularityMeasure, IsTheDeterminantOfTheArmsJacobian) {
  const unsigned seed = 20260312;
  std::printf("singularity measure: seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  ZorvTesting::KdlArm kdl;
  TOLMZorv::Zorv7 model;
  double worst = 0.0;
  Vector6d worstQ = Vector6d::Zero();
  for (int k = 0; k < 500; ++k) {
    Vector6d q;
    for (int i = 0; i < 6; ++i) q[i] = angle(rng);
    for (int i = 0; i < 6; ++i) model.q[i] = q[i];
    model.update(true);
    model.updateJacobian(true);
    const double measure = zorvJacobianDeterminant(q.data());
    const double error =
        std::max(std::fabs(measure - kdlDeterminant(kdl, q)), std::fabs(measure - model.bodyJacobian[6].determinant()));
    if (error > worst) {
      worst = error;
      worstQ = q;
    }
  }
  EXPECT_LT(worst, 1e-12) << "at q = " << worstQ.transpose().format(Eigen::IOFormat(17));
}

class SingularityGuardTest : public ControllerTest {
 protected:
  /// From rest at q, starts a 1 mm task move (or a 2 cm/s task jog) along
  /// `direction` (the reference frame's axes; default towards the shoulder)
  /// and runs a few cycles; whether the task law's guard stopped it (event 14,
  /// value 4 for a move, 3 for a jog).
  bool guardStops(const Vector6d& q, bool jog = false, Eigen::Vector3d direction = Eigen::Vector3d::Zero()) {
    ZorvController& c = *controller;
    teleport(q);
    loop->run(0.01);
    recorder->settle();
    recorder->clear();
    if (direction.isZero()) direction = Eigen::Vector3d(0, 0, 0.25) - c.taskCurrentPose.p;
    const Eigen::Vector3d d = (jog ? 0.02 : 0.001) * direction.normalized();
    const double delta[6] = {d.x(), d.y(), d.z(), 0, 0, 0};
    EXPECT_EQ(jog ? c.taskJogMove(delta, 0.2, 0) : c.taskMoveBy(delta, 0.0, 1, 0), CMD_ACCEPTED);
    loop->run(0.005);
    recorder->settle();
    const auto singular = recorder->events(EVT_TYPE_SYNC, EVT_SINGULAR);
    const bool stopped = !singular.empty();
    if (stopped) {
      EXPECT_EQ(singular[0].value, jog ? 3 : 4);
      EXPECT_EQ(singular[0].sub, CMODE_SLOW_STOP);
    } else if (jog) {
      EXPECT_EQ(c.taskJogStop(0.2), CMD_ACCEPTED);
    }
    EXPECT_TRUE(runUntilIdle(3.0));
    return stopped;
  }
};

// Each family with joint 4 at 0 (wrist: joint 5 at 0; elbow: joint 3 at 0;
// shoulder: the wrist centre over the base axis), the wrist family with joint
// 4 across the forearm, and the family next to the old run pose
// (0, -30, 60, 0, 45, 0)°: each a near pose half a degree or less from it and
// a far pose 20° or more away.
TEST_F(SingularityGuardTest, AnswersNearAndFarFromEachSingularFamily) {
  struct Row {
    const char* family;
    Vector6d near, far;
  };
  const Row rows[] = {
      {"wrist", degrees({0, -20, -110, 0, 0.5, 0}), degrees({0, -20, -110, 0, 30, 0})},
      {"wrist, joint 4 across", degrees({0, -20, -110, 90, 0.5, 0}), degrees({0, -20, -110, 90, 30, 0})},
      {"elbow stretched", degrees({0, -30, 0.5, 0, 60, 0}), degrees({0, -30, -60, 0, 60, 0})},
      // Wrist centre over the base axis at joint 2 = atan(-0.35/0.45) = -37.87°.
      {"shoulder, elbow at 90°", degrees({0, -37.5, 90, 0, 60, 0}), degrees({0, -10, 90, 0, 60, 0})},
      // At joint 2 = -25.87°: the old run pose stood 4° from it.
      {"shoulder, elbow at 60°", degrees({0, -25.5, 60, 0, 45, 0}), degrees({0, 10, 60, 0, 45, 0})},
  };
  ZorvTesting::KdlArm kdl;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.family);
    std::printf("%-24s near |jDet| %.6f m³, far %.6f m³\n", r.family, std::fabs(zorvJacobianDeterminant(r.near.data())),
                std::fabs(zorvJacobianDeterminant(r.far.data())));
    // The rows stand where the arm's own Jacobian says they do.
    EXPECT_LT(std::fabs(kdlDeterminant(kdl, r.near)), kTaskGuard / 4);
    EXPECT_GT(std::fabs(kdlDeterminant(kdl, r.far)), kTaskGuard * 4);
    for (bool jog : {false, true}) {
      SCOPED_TRACE(jog ? "task jog" : "task move");
      EXPECT_TRUE(guardStops(r.near, jog));
      EXPECT_FALSE(guardStops(r.far, jog));
    }
  }
}

// Joint 3 within 0.5 rad of its stretched position, far from every singular
// pose by the measure: a move that stretches the arm further is stopped, one
// that folds it runs. Outside 0.5 rad both run.
TEST_F(SingularityGuardTest, StopsTheElbowHeadingIntoItsStretchedPosition) {
  struct Row {
    const char* pose;
    Vector6d q;
    bool stretchingStops;
  };
  const Row rows[] = {
      {"joint 3 at -20°", degrees({0, -40, -20, 0, -60, 0}), true},
      {"joint 3 at -40°", degrees({0, -40, -40, 0, -60, 0}), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pose);
    std::printf("%s |jDet| %.6f m³\n", r.pose, std::fabs(zorvJacobianDeterminant(r.q.data())));
    EXPECT_GT(std::fabs(zorvJacobianDeterminant(r.q.data())), 4 * kTaskGuard);
    // Outwards from the shoulder stretches the arm, inwards folds it.
    teleport(r.q);
    loop->run(0.01);
    const Eigen::Vector3d out = controller->taskCurrentPose.p - Eigen::Vector3d(0, 0, 0.25);
    EXPECT_EQ(guardStops(r.q, false, out), r.stretchingStops);
    EXPECT_FALSE(guardStops(r.q, false, -out));
  }
}

/// The joint angles the run command starts the simulated arm at.
Vector6d runStartPose() {
  std::ifstream in(ZORV_RUN_ROBOT_FILE);
  std::stringstream text;
  text << in.rdbuf();
  ZorvSimulation::SimulatedRobot robot;
  std::string error;
  EXPECT_TRUE(ZorvSimulation::SimulatedRobot::parse(text.str(), robot, error)) << error;
  Vector6d q;
  for (int i = 0; i < 6; ++i) q[i] = robot.initialPosition[i];
  return q;
}

TEST_F(SingularityGuardTest, RunStartPoseMovesAndJogsEveryWay) {
  ZorvController& c = *controller;
  const Vector6d start = runStartPose();
  std::printf("run start pose |jDet| %.6f m³\n", std::fabs(zorvJacobianDeterminant(start.data())));
  EXPECT_GT(std::fabs(zorvJacobianDeterminant(start.data())), 10 * kTaskGuard);
  // Runs what `begin` commands, from rest at the start pose, and returns
  // whether it ended without a singular stop or a refusal.
  auto clear = [&](const char* what, int index, const std::function<int()>& begin, double jogSeconds) {
    SCOPED_TRACE(std::string(what) + " " + std::to_string(index));
    teleport(start);
    loop->run(0.01);
    recorder->settle();
    recorder->clear();
    EXPECT_EQ(begin(), CMD_ACCEPTED);
    for (double t = 0; t < jogSeconds; t += 0.1) {
      begin();  // a jog is kept alive by its commands
      loop->run(0.1);
    }
    if (jogSeconds > 0) c.cmode == CMODE_TASK_JOG ? c.taskJogStop(0.2) : c.jointJogStop(0.2);
    EXPECT_TRUE(runUntilIdle(5.0));
    recorder->settle();
    EXPECT_TRUE(recorder->events(EVT_TYPE_SYNC, EVT_SINGULAR).empty());
    EXPECT_EQ(c.emergencyLatch.load(), false);
  };
  for (int axis = 0; axis < 6; ++axis) {
    for (double sign : {1.0, -1.0}) {
      // 5 cm along each axis and 15° about each, in the reference frame and the TCP's.
      for (int frame : {0, 1}) {
        double delta[6] = {0, 0, 0, 0, 0, 0};
        delta[axis] = sign * (axis < 3 ? 0.05 : 15 * kDeg);
        clear(
            "task move", axis, [&] { return c.taskMoveBy(delta, 0.0, 1, frame); }, 0.0);
      }
      // A task jog at 5 cm/s or 12°/s for 0.6 s (0.2 s ramps).
      double v[6] = {0, 0, 0, 0, 0, 0};
      v[axis] = sign * (axis < 3 ? 0.05 : 12 * kDeg);
      clear(
          "task jog", axis, [&] { return c.taskJogMove(v, 0.2, 0); }, 0.6);
      // A joint jog at 10°/s for 0.6 s.
      double w[6] = {0, 0, 0, 0, 0, 0};
      w[axis] = sign * 10 * kDeg;
      clear(
          "joint jog", axis, [&] { return c.jointJogMove(w, 0.2); }, 0.6);
    }
  }
}

}  // namespace
}  // namespace ZorvTesting
