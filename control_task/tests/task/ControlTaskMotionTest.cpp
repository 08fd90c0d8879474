// Task moves from the pendant and the direct-control protocol, each a client
// written from its wire format on a loopback connection, on the control task
// in lock-step on the simulated bus: the drives of a run moving the arm as
// built (with its joints' friction), with the controller set up from the
// robot-spec folder as at start-up. From the home position a relative move
// that only translates keeps the tool's orientation and goes the commanded
// distance; one that only turns keeps the TCP where it is. The TCP is the
// simulated arm's, from its forward kinematics built in KDL.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <memory>

#include "DcpClient.h"
#include "KdlArm.h"
#include "PendantClient.h"
#include "control_task/tests/task/TaskRig.h"
#include "services/dcp/DedicatedCommTypes.h"
#include "simulation/devices/SimulatedSuperIO.h"

using ZorvTesting::TaskRig;

namespace {

constexpr double kDeg = M_PI / 180.0;
constexpr double kFlange = 0.061;  // m, the default TCP on body 6's z axis
// On the drives (encoder steps, torque units, a cycle's delay) the arm follows
// its plan to a fraction of these.
constexpr double kAngleBound = 0.05 * kDeg;
constexpr double kDistanceBound = 3e-4;

struct Pose {
  Eigen::Matrix3d R;
  Eigen::Vector3d p;
};

/// What a move did to the TCP from its command to rest.
struct Track {
  double maxTurn = 0.0;     // rad, from the start orientation
  double maxMoved = 0.0;    // m, from the start position
  double maxOffLine = 0.0;  // m, from the line of the commanded displacement
  Pose end;
  bool finished = false;
};

class ControlTaskMotion : public ::testing::Test {
 protected:
  void SetUp() override {
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    rig = std::make_unique<TaskRig>();
    rig->scriptTools();
    rig->setUserConfig(R"({"onStart": {"autoServoOn": false}})");
    ASSERT_TRUE(rig->start());
    rig->tick(20);
    for (int j = 0; j < 6; ++j) controller().robot.servo[j] = 2;
    ASSERT_TRUE(rig->tickUntil([&] { return rig->allServos(1); }, 1.0));
    // Moves are taken once the robot is ready: every servo on and 15 s of
    // task time.
    rig->tickTo(15.1);
    ASSERT_TRUE(rig->task().controlEnabled.load());
  }
  void TearDown() override { rig.reset(); }

  TOLMZorv::ZorvController& controller() { return rig->task().controller; }
  bool idle(double seconds) {
    return rig->tickUntil([&] { return !controller().moving.load() && controller().cmode.load() == 0; }, seconds);
  }
  Pose tcp() {
    const Eigen::Matrix4d T = kdl.pose(rig->bus().arm().q, 6);
    return {T.topLeftCorner<3, 3>(),
            T.topLeftCorner<3, 3>() * Eigen::Vector3d(0, 0, kFlange) + T.topRightCorner<3, 1>()};
  }
  /// Runs the commanded move to rest, following the TCP from `start`;
  /// `line` is the direction of a translation (zero for a rotation).
  Track follow(const Pose& start, const Eigen::Vector3d& line) {
    Track t;
    t.finished = rig->tickUntil(
        [&] {
          const Pose now = tcp();
          const Eigen::Vector3d d = now.p - start.p;
          t.maxTurn = std::max(t.maxTurn, Eigen::AngleAxisd(start.R.transpose() * now.R).angle());
          t.maxMoved = std::max(t.maxMoved, d.norm());
          t.maxOffLine = std::max(t.maxOffLine, (d - d.dot(line) * line).norm());
          return !controller().moving.load() && controller().cmode.load() == 0;
        },
        5.0);
    rig->tick(400);  // 0.1 s at rest
    t.end = tcp();
    return t;
  }

  std::unique_ptr<TaskRig> rig;
  ZorvTesting::KdlArm kdl;
};

/// Six doubles as a direct-control request's data.
DcpTesting::Bytes six(double x, double y, double z, double u, double v, double w) {
  const double values[6] = {x, y, z, u, v, w};
  DcpTesting::Bytes b(sizeof values);
  std::memcpy(b.data(), values, sizeof values);
  return b;
}

Json::Value numbers(double a, double b, double c) {
  Json::Value v(Json::arrayValue);
  v.append(a);
  v.append(b);
  v.append(c);
  return v;
}

Json::Value relative(const Eigen::Vector3d& pos, const Eigen::Vector3d& rotDeg, int tBase) {
  Json::Value p;
  p["pos"] = numbers(pos.x(), pos.y(), pos.z());
  p["rot"] = numbers(rotDeg.x(), rotDeg.y(), rotDeg.z());
  p["tBase"] = tBase;
  return p;
}

// The pendant's reproduction: home, 20 mm down, then 10° about the tool's
// own z axis; and the same along and about the TCP's axes.
TEST_F(ControlTaskMotion, PendantRelativeTaskMovesFromHome) {
  PendantTest::Client pendant;
  ASSERT_TRUE(pendant.connect(rig->task().druxoWorker.serverSocket().localPort()));
  pendant.readInBackground();  // its status pushes go on while the test ticks
  ASSERT_EQ(pendant.call("moveJointHome")["message"].asString(), "Success");
  ASSERT_TRUE(idle(6.0));
  rig->tick(400);

  for (int tBase : {0, 1}) {
    SCOPED_TRACE(tBase);
    const Pose start = tcp();
    const Eigen::Vector3d d(0.0, 0.0, -0.02);
    const Eigen::Vector3d dp = tBase == 1 ? Eigen::Vector3d(start.R * d) : d;
    ASSERT_EQ(pendant.call("moveTaskRel", relative(d, Eigen::Vector3d::Zero(), tBase))["message"].asString(),
              "Success");
    const Track moved = follow(start, dp.normalized());
    EXPECT_TRUE(moved.finished);
    EXPECT_LT(moved.maxTurn, kAngleBound);
    EXPECT_LT(moved.maxOffLine, kDistanceBound);
    EXPECT_LT((moved.end.p - (start.p + dp)).norm(), kDistanceBound);

    const Pose before = tcp();
    ASSERT_EQ(pendant.call("moveTaskRel", relative(Eigen::Vector3d::Zero(), {0, 0, 10}, tBase))["message"].asString(),
              "Success");
    const Track turned = follow(before, Eigen::Vector3d::Zero());
    EXPECT_TRUE(turned.finished);
    EXPECT_LT(turned.maxMoved, kDistanceBound);
    const Eigen::Matrix3d R1 = before.R * Eigen::AngleAxisd(10 * kDeg, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_LT(Eigen::AngleAxisd(R1.transpose() * turned.end.R).angle(), kAngleBound);
  }
}

// The same through the direct-control protocol (degrees on the wire; its
// relative moves take the axes of the jog frame, here the reference frame).
TEST_F(ControlTaskMotion, DirectControlRelativeTaskMovesFromHome) {
  using namespace TOLMZorv::Service;
  DcpTesting::Client dcp(rig->task().dcpServer.boundPort());
  auto ok = [](const DcpTesting::Answer& a) { return a.ok && !a.error(); };
  ASSERT_TRUE(ok(dcp.call(CMD_MOVE_HOME)));
  ASSERT_TRUE(idle(6.0));
  rig->tick(400);

  const Pose start = tcp();
  ASSERT_TRUE(ok(dcp.call(CMD_TASK_MOVE_BY, six(0.0, 0.0, -0.02, 0.0, 0.0, 0.0))));
  const Track moved = follow(start, Eigen::Vector3d(0, 0, -1));
  EXPECT_TRUE(moved.finished);
  EXPECT_LT(moved.maxTurn, kAngleBound);
  EXPECT_LT(moved.maxOffLine, kDistanceBound);
  EXPECT_LT((moved.end.p - (start.p + Eigen::Vector3d(0, 0, -0.02))).norm(), kDistanceBound);

  const Pose before = tcp();
  ASSERT_TRUE(ok(dcp.call(CMD_TASK_MOVE_BY, six(0.0, 0.0, 0.0, 0.0, 0.0, 10.0))));
  const Track turned = follow(before, Eigen::Vector3d::Zero());
  EXPECT_TRUE(turned.finished);
  EXPECT_LT(turned.maxMoved, kDistanceBound);
  const Eigen::Matrix3d R1 = before.R * Eigen::AngleAxisd(10 * kDeg, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  EXPECT_LT(Eigen::AngleAxisd(R1.transpose() * turned.end.R).angle(), kAngleBound);
}

// From home, as a user checking where the arm ends up would: a 2° joint move
// and task moves of 10 mm down, 20 mm in x and 50 mm in y, from the pendant,
// end within 0.01° and 0.1 mm (the tool within 0.02°) of their targets within
// 2 s of the finish event and never leave those bounds again; the arm then
// stays, no joint moving more than 0.002° over 5 s. The simulated arm's own
// joints and TCP are measured.
TEST_F(ControlTaskMotion, PendantMovesEndOnTheirTargetsAndStay) {
  PendantTest::Client pendant;
  ASSERT_TRUE(pendant.connect(rig->task().druxoWorker.serverSocket().localPort()));
  pendant.readInBackground();
  ASSERT_EQ(pendant.call("moveJointHome")["message"].asString(), "Success");
  ASSERT_TRUE(idle(6.0));
  rig->tick(400);

  const double jointBound = 0.01 * kDeg, distanceBound = 1e-4, turnBound = 0.02 * kDeg, still = 0.002 * kDeg;
  Json::Value joint;
  joint["qdes"] = Json::Value(Json::arrayValue);
  for (double d : {2.0, 0.0, 0.0, 0.0, 0.0, 0.0}) joint["qdes"].append(d);
  const struct {
    const char* name;
    Eigen::Vector3d task;  // m; zero: the joint move
  } moves[] = {{"joint 1 by 2 deg", Eigen::Vector3d::Zero()},
               {"10 mm down", {0, 0, -0.01}},
               {"20 mm in x", {0.02, 0, 0}},
               {"50 mm in y", {0, 0.05, 0}}};
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    const bool isJoint = m.task.isZero();
    // A relative joint move goes from where the arm is held (a few hundred
    // thousandths of a degree from where friction let it stop).
    ZorvSimulation::Vector6d q0 = rig->bus().arm().q;
    for (int j = 0; j < 6; ++j) q0[j] += controller().qhold[j] - controller().robot.q[j];
    const Pose start = tcp();
    const Json::Value answer = isJoint ? pendant.call("moveJointRel", joint)
                                       : pendant.call("moveTaskRel", relative(m.task, Eigen::Vector3d::Zero(), 0));
    ASSERT_EQ(answer["message"].asString(), "Success");
    ASSERT_TRUE(idle(5.0));

    ZorvSimulation::Vector6d target = q0;
    target[0] += 2.0 * kDeg;
    double error = 0.0, turn = 0.0, outsideError = 0.0, outsideTurn = 0.0;
    const auto within = [&] {
      if (isJoint) {
        error = (rig->bus().arm().q - target).cwiseAbs().maxCoeff();
        return error <= jointBound;
      }
      const Pose now = tcp();
      error = (now.p - (start.p + m.task)).norm();
      turn = Eigen::AngleAxisd(start.R.transpose() * now.R).angle();
      return error <= distanceBound && turn <= turnBound;
    };
    // Cycles of 2 s, then of 5 s more.
    const long settleTicks = 8000, stillTicks = 20000;
    long lastOutside = -1;
    ZorvSimulation::Vector6d qSettled = rig->bus().arm().q;
    double moved = 0.0;
    for (long k = 0; k <= settleTicks + stillTicks; ++k) {
      if (k > 0) rig->tick(1);
      if (!within()) {
        lastOutside = k;
        outsideError = error;
        outsideTurn = turn;
      }
      if (k <= settleTicks) qSettled = rig->bus().arm().q;
      moved = std::max(moved, (rig->bus().arm().q - qSettled).cwiseAbs().maxCoeff());
    }
    EXPECT_LT(lastOutside, settleTicks) << "outside the bounds " << lastOutside / 4000.0
                                        << " s after the finish event: error " << outsideError
                                        << (isJoint ? " rad" : " m") << ", tool turned " << outsideTurn / kDeg
                                        << " deg";
    EXPECT_LE(moved, still) << "a joint moved " << moved / kDeg << " deg";
  }
}

}  // namespace
