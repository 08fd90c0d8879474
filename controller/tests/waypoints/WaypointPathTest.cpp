// Blended joint and task path moves, the constant-velocity move, the joint
// range recovery and the tool re-orientation on the simulated arm.
#include <cmath>

#include "ControllerFixture.h"
#include "WaypointSupport.h"
#include "controller/MotionLimits.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using TOLMMotion::Waypoint;
using TOLMMotion::WaypointOffset;
using ZorvSimulation::RecordedEvent;

class WaypointPathTest : public ControllerTest {
 protected:
  void TearDown() override {
    controller->setBoundaryCondLevel(3, 3);
    ControllerTest::TearDown();
  }
  /// Phases (sub-codes) of the events of one code, in order.
  std::vector<int> phases(int code) {
    recorder->settle();
    std::vector<int> out;
    for (const auto& e : recorder->events(EVT_TYPE_CONTROL, code)) out.push_back(e.sub);
    return out;
  }
  /// A blended (flags 0) or constant-velocity (flags 2) task move through two
  /// relative waypoints from the start pose; sign -1 runs the offsets backwards.
  void taskPathMove(int flags, double sign = 1.0);
};

TEST_F(WaypointPathTest, BlendedJointMoveKeepsItsLevelLimitsAndReachesTheLastPoint) {
  ZorvController& c = *controller;
  // The path bounds follow the last level given, not the largest ever given.
  c.setJointBoundaryCondLevel(9, 9);
  c.setJointBoundaryCondLevel(4, 4);
  double vmax = 0.0, amax = 0.0;
  for (int i = 0; i < 6; ++i) {
    vmax = std::max(vmax, c.jointVelLimits[i]);
    amax = std::max(amax, c.jointAccLimits[i]);
  }
  EXPECT_DOUBLE_EQ(c.jointPathInterpolator.pathVelocityLimit, vmax);
  EXPECT_DOUBLE_EQ(c.jointPathInterpolator.pathAccelerationLimit, amax);

  const Vector6 start = measuredQ();
  Waypoint a = jointWaypoint(start + v6(0.25, -0.15, 0.1, 0.2, 0.0, 0.3));
  a.stopBlend = false;
  a.blendRadius = 0.05;
  Waypoint b = jointWaypoint(v6(-0.1, 0.1, -0.2, 0.0, 0.25, -0.1), Waypoint::JOINT_RELATIVE);
  ASSERT_EQ(c.jointMove(request({a, b}, 0.0), 1, 0), CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, CMODE_JOINT_PATH);
  EXPECT_DOUBLE_EQ(c.wpJointBlendRadii[1], 0.05);
  const Vector6 target = c.wpJointPoints[2];
  double excess = 0.0;
  ASSERT_TRUE(loop->runUntil(
      [&] {
        for (int i = 0; i < 6; ++i) excess = std::max(excess, std::fabs(c.qdotd[i]) - c.jointVelLimits[i]);
        return c.cmode == CMODE_HOLD && !c.moving;
      },
      6.0));
  EXPECT_LE(excess, 1e-6);
  EXPECT_LT((measuredQ() - target).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_EQ(phases(EVT_JOINT_MOVE), (std::vector<int>{PHASE_STARTED, PHASE_FINISHED}));
}

TEST_F(WaypointPathTest, BlendedTaskMoveReachesItsPose) { taskPathMove(0); }
TEST_F(WaypointPathTest, ConstantVelocityTaskMoveReachesItsPose) { taskPathMove(2); }

void WaypointPathTest::taskPathMove(int flags, double sign) {
  ZorvController& c = *controller;
  const TOLMFoundation::CompositeHTransformTaskPosition S = c.taskCurrentPose;
  Waypoint first = taskWaypoint(sign * v6(0.06, 0.0, 0.03, 0.0, 0.0, 0.1), Waypoint::TASK_RELATIVE);
  first.stopBlend = false;
  first.blendRadius = 0.02;
  const Waypoint second = taskWaypoint(sign * v6(0.0, 0.06, -0.02, 0.05, 0.0, 0.0), Waypoint::TASK_RELATIVE);
  ASSERT_EQ(c.taskMove(request({first, second}, 0.0), 1, WaypointOffset{}, flags), CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, flags ? CMODE_TASK_CONST_VEL : CMODE_TASK_PATH);
  EXPECT_EQ(c.targetKind, TARGET_TASK);
  const Eigen::Vector3d p = S.p + sign * Eigen::Vector3d(0.06, 0.06, 0.01);
  const Eigen::Matrix3d R = S.R * zyx(0, 0, sign * 0.1) * zyx(sign * 0.05, 0, 0);
  EXPECT_LT((c.taskTargetPose.p - p).norm(), 1e-12);
  ASSERT_TRUE(runUntilIdle(6.0));
  loop->tick();
  EXPECT_LT((c.taskCurrentPose.p - p).norm(), 1e-3);
  EXPECT_LT(angleBetween(c.taskCurrentPose.R, R), 2e-3);
  EXPECT_EQ(phases(EVT_TASK_MOVE), (std::vector<int>{PHASE_STARTED, PHASE_FINISHED}));
  recorder->clear();
}

// A constant-velocity move started where a blended task move ended, without
// the arm at rest in between: the plan starts from the desired pose the
// blended move left. (Repeating the same offsets forward instead leads the
// simulated arm into its wrist singularity, where both kinds of task move
// diverge alike.)
TEST_F(WaypointPathTest, ConstantVelocityMoveAfterABlendedTaskMove) {
  taskPathMove(0);
  recorder->settle();
  recorder->clear();
  taskPathMove(2, -1.0);
}

// Whatever the constant-velocity plan yields, a desired state that is not a
// number never reaches the control law: the last finite pose is held at rest
// and the move is stopped.
TEST_F(WaypointPathTest, ANonFiniteConstantVelocitySampleStopsTheMove) {
  ZorvController& c = *controller;
  Waypoint a = taskWaypoint(v6(0.06, 0.0, 0.03, 0.0, 0.0, 0.1), Waypoint::TASK_RELATIVE);
  a.stopBlend = false;
  a.blendRadius = 0.02;
  const Waypoint b = taskWaypoint(v6(0.0, 0.06, -0.02, 0.05, 0.0, 0.0), Waypoint::TASK_RELATIVE);
  ASSERT_EQ(c.taskMove(request({a, b}, 0.0), 1, WaypointOffset{}, 2), CMD_ACCEPTED);
  ASSERT_EQ(c.cmode, CMODE_TASK_CONST_VEL);
  loop->run(0.3);
  ASSERT_EQ(c.cmode, CMODE_TASK_CONST_VEL);
  const TOLMFoundation::CompositeHTransformTaskPosition before = c.taskStartPose;
  // The plan ends on a pose that is not a number.
  c.constVelInterpolator.planned = false;
  c.constVelInterpolator.holdPosition = Eigen::Vector3d::Constant(std::nan(""));
  loop->tick();
  EXPECT_EQ(c.cmode, CMODE_SLOW_STOP);
  EXPECT_EQ(c.taskStartPose.p, before.p);
  EXPECT_TRUE(c.taskStartVelocity.asVector().isZero());
  EXPECT_TRUE(c.taskStartAcceleration.asVector().isZero());
  ASSERT_TRUE(runUntilIdle(3.0));
  EXPECT_TRUE(measuredQ().allFinite());
  EXPECT_TRUE(c.taskCurrentPose.p.allFinite());
  EXPECT_LT((c.taskCurrentPose.p - before.p).norm(), 0.02);
}

TEST_F(WaypointPathTest, APlanThatCannotBeMadeIsRefusedAndNeverLeftMoving) {
  ZorvController& c = *controller;
  // A path without speed cannot be timed.
  c.jointPathInterpolator.pathVelocityLimit = 0.0;
  c.taskPathInterpolator.linearVelocityLimit = 0.0;
  c.wpCount = 5;
  EXPECT_EQ(c.jointMove(request({jointWaypoint(measuredQ() + v6(0.1, 0, 0, 0, 0, 0))}, 1.0), 1, 0),
            CMD_PLANNING_FAILED);
  EXPECT_EQ(c.wpCount, 0);
  Vector6 d = Vector6::Zero();
  d[0] = 0.02;
  EXPECT_EQ(c.taskMove(request({taskWaypoint(d, Waypoint::TASK_RELATIVE)}, 1.0), 1, WaypointOffset{}, 0),
            CMD_PLANNING_FAILED);
  EXPECT_LT((c.taskTargetPose.p - c.taskStartPose.p).norm(), 1e-15);
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  loop->run(0.05);
  EXPECT_FALSE(c.moving);
  recorder->settle();
  const auto joint = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  const auto task = recorder->events(EVT_TYPE_CONTROL, EVT_TASK_MOVE);
  ASSERT_EQ(joint.size(), 1u);
  ASSERT_EQ(task.size(), 1u);
  EXPECT_EQ(joint[0], (RecordedEvent{EVT_TYPE_CONTROL, EVT_JOINT_MOVE, PHASE_REFUSED, CMD_PLANNING_FAILED, 0, 0}));
  EXPECT_EQ(task[0], (RecordedEvent{EVT_TYPE_CONTROL, EVT_TASK_MOVE, PHASE_REFUSED, CMD_PLANNING_FAILED, 0, 0}));
  EXPECT_EQ(joint[0].third, 0);
}

TEST_F(WaypointPathTest, RecoveryBringsAJointBackInsideTheRange) {
  ZorvController& c = *controller;
  // Nothing to recover: held, accepted.
  EXPECT_EQ(c.recoverJointOverRange(), CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, CMODE_HOLD);

  Vector6 q = startPose();
  q[2] = 174.5 / ZORV_DEG_PER_RAD;
  teleport(q);
  loop->run(0.01);
  recorder->settle();
  recorder->clear();
  c.emergencyLatch = true;
  EXPECT_EQ(c.recoverJointOverRange(), CMD_EMERGENCY_LATCHED);
  c.emergencyLatch = false;
  ASSERT_EQ(c.recoverJointOverRange(), CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, CMODE_JOINT_RECOVERY);
  EXPECT_EQ(c.recoverJointOverRange(), CMD_ALREADY_DONE);
  EXPECT_DOUBLE_EQ(c.wpJointPoints[1][2], 3.01941960595019);
  ASSERT_TRUE(runUntilIdle(3.0));
  EXPECT_NEAR(measuredQ()[2], 3.01941960595019, 1e-3);
  EXPECT_LT((measuredQ() - q).cwiseAbs().head<2>().maxCoeff(), 1e-3);
  EXPECT_EQ(phases(EVT_JOINT_RECOVERY), (std::vector<int>{PHASE_STARTED, PHASE_FINISHED}));
  EXPECT_FALSE(c.isNeedRecoverJointOverRange());
}

TEST_F(WaypointPathTest, AlignTurnsTheToolInPlace) {
  ZorvController& c = *controller;
  // Start from a pose whose tool points nearly down already, so the turn is small.
  Vector6 q;
  q << 0.05, -0.3, 1.9, 0.1, 1.25, 0.1;
  teleport(q);
  loop->run(0.01);
  const TOLMFoundation::CompositeHTransformTaskPosition S = c.taskCurrentPose;
  Eigen::Matrix3d down;
  down << -1, 0, 0, 0, 1, 0, 0, 0, -1;
  ASSERT_LT(angleBetween(S.R, down), 0.6) << "start pose too far from the aligned one";
  recorder->settle();
  recorder->clear();

  c.targetKind = TARGET_HOME;
  c.emergencyLatch = true;
  EXPECT_EQ(c.alignToHorizontal(0.0), CMD_EMERGENCY_LATCHED);
  c.emergencyLatch = false;
  c.robot.servo[2] = 0;
  EXPECT_EQ(c.alignToHorizontal(0.0), CMD_SERVO_OFF);
  c.robot.servo[2] = 1;
  ASSERT_EQ(c.alignToHorizontal(0.0), CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, CMODE_TASK_PATH);
  EXPECT_EQ(c.targetKind, TARGET_HOME);  // kept
  ASSERT_TRUE(runUntilIdle(5.0));
  loop->tick();
  EXPECT_LT(angleBetween(c.taskCurrentPose.R, down), 2e-3);
  EXPECT_LT((c.taskCurrentPose.p - S.p).norm(), 1e-3);
  // The latch refusal (code 302) and the move; the servo refusal has no event.
  EXPECT_EQ(phases(EVT_TASK_MOVE), (std::vector<int>{PHASE_REFUSED, PHASE_STARTED, PHASE_FINISHED}));
}

TEST_F(WaypointPathTest, KeysStepTheSelectedJoint) {
  ZorvController& c = *controller;
  const Vector6 start = measuredQ();
  ASSERT_EQ(c.kbCommand('6'), CMD_ACCEPTED);
  ASSERT_EQ(c.kbCommand('k'), CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, CMODE_JOINT_PATH);
  EXPECT_EQ(c.selectedJoints, 1 << 5);  // a blended joint move keeps the selection
  ASSERT_TRUE(runUntilIdle(3.0));
  EXPECT_NEAR(measuredQ()[5], start[5] + 0.2617993877991494, 1e-3);
}

}  // namespace
}  // namespace ZorvTesting
