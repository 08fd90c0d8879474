// Waypoint moves on the simulated arm: the path points they resolve (checked
// against an independent pose arithmetic), the targets they reach tick by
// tick, their events, and the one-target shortcuts.
#include <cmath>

#include "ControllerFixture.h"
#include "WaypointSupport.h"
#include "controller/MotionLimits.h"
#include "controller/tests/ControllerTestAccess.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using TOLMMotion::Waypoint;
using TOLMMotion::WaypointOffset;
using ZorvSimulation::RecordedEvent;

constexpr double kDeg = M_PI / 180.0;

class WaypointMoveTest : public ControllerTest {
 protected:
  /// Runs the move to its end and returns its motion events (type 4, code).
  std::vector<RecordedEvent> runToEnd(int code, double maxSeconds) {
    EXPECT_TRUE(runUntilIdle(maxSeconds));
    recorder->settle();
    return recorder->events(EVT_TYPE_CONTROL, code);
  }
  /// Drops a plan that was only made to look at its path points.
  void dropPlan() {
    controller->stopException();
    loop->run(0.01);
    recorder->settle();
    recorder->clear();
  }
};

TEST_F(WaypointMoveTest, TimedJointMoveThroughAbsoluteAndRelativeWaypoints) {
  ZorvController& c = *controller;
  const Vector6 start = measuredQ();
  const Vector6 A = start + v6(0.10, -0.05, 0.08, 0.0, -0.1, 0.12);
  const Vector6 d1 = v6(-0.04, 0.03, 0.0, 0.05, 0.02, 0.0);
  const Vector6 d2 = v6(0.0, 0.02, -0.06, -0.03, 0.0, -0.05);
  const double T = 0.4;
  const double commandTime = c.time;
  ASSERT_EQ(c.jointMove(request({jointWaypoint(A), jointWaypoint(d1, Waypoint::JOINT_RELATIVE),
                                 jointWaypoint(d2, Waypoint::JOINT_RELATIVE)},
                                T),
                        0, 0),
            CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, CMODE_JOINT_TIMED);
  EXPECT_EQ(c.targetKind, TARGET_JOINT);
  ASSERT_EQ(c.wpCount, 4);
  const Vector6 expected[4] = {start, A, A + d1, A + d1 + d2};
  for (int k = 0; k < 4; ++k) EXPECT_LT((c.wpJointPoints[k] - expected[k]).cwiseAbs().maxCoeff(), 1e-12) << k;

  // Each waypoint is the desired position at its knot time.
  const double t0 = commandTime + c.doublePeriod;
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(loop->runUntil([&] { return c.time >= t0 + k * T - 1e-9; }, 2.0));
    EXPECT_LT((Eigen::Map<const Vector6>(c.qd) - expected[k]).cwiseAbs().maxCoeff(), 1e-6) << k;
  }
  const auto moves = runToEnd(EVT_JOINT_MOVE, 2.0);
  EXPECT_LT((measuredQ() - expected[3]).cwiseAbs().maxCoeff(), 1e-3);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0], (RecordedEvent{EVT_TYPE_CONTROL, EVT_JOINT_MOVE, PHASE_STARTED, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(moves[0].time, commandTime);
  EXPECT_EQ(moves[1], (RecordedEvent{EVT_TYPE_CONTROL, EVT_JOINT_MOVE, PHASE_FINISHED, 0, 0, 0}));
  const auto modes = recorder->events(EVT_TYPE_CONTROL, EVT_MODE_CHANGED);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0], (RecordedEvent{EVT_TYPE_CONTROL, EVT_MODE_CHANGED, CMODE_HOLD, CMODE_JOINT_TIMED, 0, 0}));
}

// Planning takes time while the cycle runs on. A plan whose start the cycle
// passed before the switch starts from its first sample two periods after the
// switch, and runs its whole time: no jump into the middle of the move.
TEST_F(WaypointMoveTest, APlanSwitchedInLateStartsFromItsFirstSample) {
  ZorvController& c = *controller;
  using Access = ZorvControllerTestAccess;
  const Vector6 start = measuredQ();
  Vector6 target = start;
  target[2] += 0.1;
  const double T = 0.5;
  {
    std::lock_guard<std::recursive_mutex> planning(c.waypointMoveMutex);
    JointTimedInterpolator& ip = c.jointTimedInterpolator;
    ip.planned = false;
    ip.done = false;
    ip.holdPos = start;
    ip.wpCount = 2;
    ip.waypoints[0] = start;
    ip.waypoints[1] = target;
    const double times[1] = {T};
    ASSERT_TRUE(Access::planFromNextCycle(c, [&](double t0) { return ip.setTraj(t0, times); }));
  }
  loop->run(0.3);  // as long as a slow plan on a loaded machine
  double switched;
  {
    std::lock_guard<TOLMZorv::ZorvController::StateOwner> cycle(c.cycleState);
    Access::switchToWaypointMove(c, CMODE_JOINT_TIMED, TARGET_JOINT);
    switched = c.time;
  }
  loop->tick();
  loop->tick();
  EXPECT_LT((Eigen::Map<const Vector6>(c.qd) - start).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT(Eigen::Map<const Vector6>(c.qdotd).cwiseAbs().maxCoeff(), 1e-9);
  ASSERT_TRUE(loop->runUntil([&] { return c.time >= switched + c.doublePeriod + 0.5 * T - 1e-9; }, 2.0));
  EXPECT_LT((Eigen::Map<const Vector6>(c.qd) - 0.5 * (start + target)).cwiseAbs().maxCoeff(), 1e-6);
  const auto moves = runToEnd(EVT_JOINT_MOVE, 2.0);
  EXPECT_LT((measuredQ() - target).cwiseAbs().maxCoeff(), 1e-3);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].sub, PHASE_FINISHED);
}

TEST_F(WaypointMoveTest, TaskPointsResolveAbsoluteRelativeAndOffsets) {
  ZorvController& c = *controller;
  const TOLMFoundation::CompositeHTransformTaskPosition S = c.taskCurrentPose;
  const Eigen::Matrix3d tcpAxes = S.R;  // relative to the reference frame (the base here)
  const Vector6 sv = S.asVector();      // roll, pitch, yaw, x, y, z
  // B: near the start, turned a little; then +d along the frame; then +e along the TCP.
  const Vector6 B = v6(sv[3] + 0.04, sv[4] - 0.03, sv[5] + 0.02, sv[0] + 0.1, sv[1] - 0.05, sv[2] + 0.08);
  const Vector6 d = v6(0.02, 0.01, -0.03, 0.05, 0.0, -0.04);
  const Vector6 e = v6(0.0, 0.03, 0.01, 0.0, 0.06, 0.0);
  const Eigen::Vector3d off(0.004, -0.003, 0.005);

  for (int kind : {WaypointOffset::NONE, WaypointOffset::REFERENCE_FRAME, WaypointOffset::WAYPOINT}) {
    SCOPED_TRACE(kind);
    const WaypointOffset offset{kind, off.x(), off.y(), off.z()};
    ASSERT_EQ(c.taskMove(request({taskWaypoint(B), taskWaypoint(d, Waypoint::TASK_RELATIVE),
                                  taskWaypoint(e, Waypoint::TASK_RELATIVE, Waypoint::TCP)},
                                 0.3),
                         0, offset, 0),
              CMD_ACCEPTED);
    ASSERT_EQ(c.wpCount, 4);
    // Independent resolution.
    const Eigen::Matrix3d R1 = zyx(B[3], B[4], B[5]);
    const Eigen::Vector3d P1 = B.head<3>();
    const Eigen::Matrix3d R2 = R1 * zyx(d[3], d[4], d[5]);
    const Eigen::Vector3d P2 = P1 + d.head<3>();
    const Eigen::Matrix3d R3 = R2 * zyx(e[3], e[4], e[5]);
    const Eigen::Vector3d P3 = P2 + tcpAxes * e.head<3>();
    Eigen::Vector3d o1 = Eigen::Vector3d::Zero(), o2 = o1, o3 = o1;
    if (kind == WaypointOffset::REFERENCE_FRAME) o1 = o2 = off;
    if (kind == WaypointOffset::WAYPOINT) {
      o1 = R1 * off;
      o2 = off;  // relative waypoints: along their displacement axes
    }
    if (kind != WaypointOffset::NONE) o3 = tcpAxes * off;
    EXPECT_LT((c.wpTaskPoints[0].p - S.p).norm(), 1e-12);
    EXPECT_LT((c.wpTaskPoints[1].p - (P1 + o1)).norm(), 1e-12);
    EXPECT_LT((c.wpTaskPoints[2].p - (P2 + o2)).norm(), 1e-12);
    EXPECT_LT((c.wpTaskPoints[3].p - (P3 + o3)).norm(), 1e-12);
    EXPECT_LT(angleBetween(c.wpTaskPoints[1].R, R1), 1e-9);
    EXPECT_LT(angleBetween(c.wpTaskPoints[2].R, R2), 1e-9);
    EXPECT_LT(angleBetween(c.wpTaskPoints[3].R, R3), 1e-9);
    EXPECT_LT((c.taskTargetPose.p - c.wpTaskPoints[3].p).norm(), 1e-12);
    if (kind != WaypointOffset::WAYPOINT) {
      dropPlan();
      continue;
    }
    // The last one is driven to its end: the TCP reaches the resolved pose.
    const auto moves = runToEnd(EVT_TASK_MOVE, 3.0);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].sub, PHASE_STARTED);
    EXPECT_EQ(moves[1].sub, PHASE_FINISHED);
    loop->tick();
    EXPECT_LT((c.taskCurrentPose.p - (P3 + o3)).norm(), 1e-3);
    EXPECT_LT(angleBetween(c.taskCurrentPose.R, R3), 2e-3);
  }
}

TEST_F(WaypointMoveTest, TimedSegmentTooShortForItsDistanceIsStretched) {
  ZorvController& c = *controller;
  const Vector6 target = measuredQ() + v6(0.0, 0.0, 0.0, 0.6, 0.0, 0.0);
  ASSERT_EQ(c.jointMove(request({jointWaypoint(target)}, 0.01), 0, 0), CMD_ACCEPTED);
  // Joint 4 may not exceed its maximum speed and acceleration.
  const double shortest = std::max(1.875 * 0.6 / ZORV_BOUNDARY_JOINT_VEL_MAX[3],
                                   std::sqrt(5.773502691896258 * 0.6 / ZORV_BOUNDARY_JOINT_ACC_MAX[3]));
  EXPECT_NEAR(c.wpSegmentTimes[0], shortest, 1e-12);
  double fastest = 0.0;
  ASSERT_TRUE(loop->runUntil(
      [&] {
        fastest = std::max(fastest, std::fabs(c.qdotd[3]));
        return c.cmode == CMODE_HOLD && !c.moving;
      },
      3.0));
  EXPECT_LE(fastest, ZORV_BOUNDARY_JOINT_VEL_MAX[3] + 1e-9);
  EXPECT_NEAR(fastest, 1.875 * 0.6 / shortest, 1e-3);  // the bounding quintic itself
  EXPECT_LT((measuredQ() - target).cwiseAbs().maxCoeff(), 1e-3);
}

TEST_F(WaypointMoveTest, JointShortcutsBuildTheirWaypoint) {
  ZorvController& c = *controller;
  const Vector6 start = measuredQ();
  c.defaultJointWaypointTime = 2.5;

  // To an absolute target with the default time for 0 and -1.
  for (double t : {0.0, -1.0}) {
    const Vector6 target = start + v6(0.01, 0, 0, 0, 0, 0);
    ASSERT_EQ(c.jointMoveTo(target.data(), t, 0), CMD_ACCEPTED);
    EXPECT_DOUBLE_EQ(c.wpSegmentTimes[0], 2.5);
    EXPECT_LT((c.wpJointPoints[1] - target).cwiseAbs().maxCoeff(), 1e-15);
    dropPlan();
  }
  // Angles: only the selected joints, the others to 0 (to) or unchanged (by).
  EXPECT_EQ(c.jointMoveToAngle(30.0, 1.0, 0), CMD_NO_JOINT_SELECTED);
  EXPECT_EQ(c.jointMoveStep(true, 0), CMD_NO_JOINT_SELECTED);
  ASSERT_EQ(c.selectJoint(1), CMD_ACCEPTED);
  ASSERT_EQ(c.jointMoveToAngle(30.0, 1.0, 0), CMD_ACCEPTED);
  EXPECT_LT((c.wpJointPoints[1] - v6(0, 30 * kDeg, 0, 0, 0, 0)).cwiseAbs().maxCoeff(), 1e-15);
  dropPlan();
  ASSERT_EQ(c.selectJoints(4), CMD_ACCEPTED);
  ASSERT_EQ(c.selectJoints(5), CMD_ACCEPTED);
  ASSERT_EQ(c.jointMoveByAngle(-10.0, 1.0, 0), CMD_ACCEPTED);
  EXPECT_LT((c.wpJointPoints[1] - (start + v6(0, 0, 0, 0, -10 * kDeg, -10 * kDeg))).cwiseAbs().maxCoeff(), 1e-12);
  dropPlan();
  ASSERT_EQ(c.selectJoint(0), CMD_ACCEPTED);
  ASSERT_EQ(c.jointMoveStep(false, 0), CMD_ACCEPTED);
  EXPECT_LT((c.wpJointPoints[1] - (start + v6(-0.2617993877991494, 0, 0, 0, 0, 0))).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_DOUBLE_EQ(c.wpSegmentTimes[0], 2.0);
  dropPlan();
  c.defaultJointWaypointTime = 3.0;
}

TEST_F(WaypointMoveTest, HomeAndZeroMovesMarkTheirTargetOnceAccepted) {
  ZorvController& c = *controller;
  const Vector6 savedHome = c.robot.jointHome;
  c.robot.jointHome = measuredQ() + v6(0.05, -0.04, 0.03, 0.0, 0.05, 0.0);
  ASSERT_EQ(c.jointMoveHome(0.3, 0), CMD_ACCEPTED);
  EXPECT_EQ(c.targetKind, TARGET_HOME);
  // A refused zero move leaves the running home move a home move.
  loop->tick();
  ASSERT_TRUE(c.moving);
  EXPECT_EQ(c.jointMoveZero(0.3, 0), CMD_MOVING);
  EXPECT_EQ(c.targetKind, TARGET_HOME);
  const auto moves = runToEnd(EVT_JOINT_MOVE, 2.0);
  EXPECT_TRUE(c.atHome);
  EXPECT_FALSE(c.atZero);
  EXPECT_LT((measuredQ() - c.robot.jointHome).cwiseAbs().maxCoeff(), 1e-3);
  ASSERT_EQ(moves.size(), 3u);  // started, the zero move's refusal, finished
  EXPECT_EQ(moves[1], (RecordedEvent{EVT_TYPE_CONTROL, EVT_JOINT_MOVE, PHASE_REFUSED, CMD_MOVING, 0, 0}));
  EXPECT_EQ(moves[1].third, CMODE_JOINT_TIMED);
  c.robot.jointHome = savedHome;
}

TEST_F(WaypointMoveTest, TaskShortcutsPickTheirAxes) {
  ZorvController& c = *controller;
  const TOLMFoundation::CompositeHTransformTaskPosition S = c.taskCurrentPose;
  c.defaultTaskWaypointTime = 1.5;

  // Frame 7 stands for the jog frame: the TCP axes.
  c.jogFrame = 1;
  const double xyz[3] = {0.01, -0.02, 0.03};
  ASSERT_EQ(c.taskMoveXYZBy(xyz, 0.0, 0, 7), CMD_ACCEPTED);
  EXPECT_LT((c.wpTaskPoints[1].p - (S.p + S.R * Eigen::Vector3d(0.01, -0.02, 0.03))).norm(), 1e-12);
  EXPECT_DOUBLE_EQ(c.wpSegmentTimes[0], 1.5);
  dropPlan();
  c.jogFrame = 0;

  // An absolute target ignores the frame argument.
  const Vector6 sv = S.asVector();
  const double pose[6] = {sv[3] + 0.01, sv[4], sv[5], sv[0], sv[1], sv[2]};
  for (int frame : {0, 1, 5}) {
    ASSERT_EQ(c.taskMoveTo(pose, 1.0, 0, frame), CMD_ACCEPTED);
    EXPECT_LT((c.wpTaskPoints[1].p - Eigen::Vector3d(pose[0], pose[1], pose[2])).norm(), 1e-12);
    EXPECT_LT(angleBetween(c.wpTaskPoints[1].R, S.R), 1e-9);
    dropPlan();
  }

  // A rotation about the previous point's own axes.
  const double uvw[3] = {0.0, 0.0, 0.1};
  ASSERT_EQ(c.taskMoveUVWBy(uvw, 1.0, 0, 0), CMD_ACCEPTED);
  EXPECT_LT(angleBetween(c.wpTaskPoints[1].R, S.R * zyx(0, 0, 0.1)), 1e-9);
  EXPECT_LT((c.wpTaskPoints[1].p - S.p).norm(), 1e-12);
  dropPlan();

  // Steps of the selected axes.
  EXPECT_EQ(c.taskMoveStep('%', 0), CMD_NO_AXIS_SELECTED);
  ASSERT_EQ(c.selectAxis('Y'), CMD_ACCEPTED);
  EXPECT_EQ(c.taskMoveStep('!', 0), CMD_INVALID_ARGUMENT);
  ASSERT_EQ(c.taskMoveStep('\'', 0), CMD_ACCEPTED);
  EXPECT_LT((c.wpTaskPoints[1].p - (S.p + Eigen::Vector3d(0, 0.05, 0))).norm(), 1e-12);
  EXPECT_DOUBLE_EQ(c.wpSegmentTimes[0], 1.0);
  dropPlan();
  ASSERT_EQ(c.selectAxis('Z'), CMD_ACCEPTED);
  ASSERT_EQ(c.taskMoveStep('(', 0), CMD_ACCEPTED);
  EXPECT_LT(angleBetween(c.wpTaskPoints[1].R, S.R * zyx(0, 0, -0.2617993877991494)), 1e-9);
  dropPlan();
  c.defaultTaskWaypointTime = 3.0;
}

}  // namespace
}  // namespace ZorvTesting
