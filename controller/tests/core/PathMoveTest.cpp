// Blended joint and task path moves and the constant-velocity task move on the
// simulated arm: they end at their last waypoint at rest, report the waypoint
// they head for, and a slow stop reports where they were going.
#include <cmath>

#include "ControllerFixture.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using TOLMFoundation::CompositeHTransformTaskPosition;

std::vector<Vector6d> jointWaypoints() {
  // All three waypoints begin as the start pose, and the first stays there, because a path begins
  // where the arm stands.
  std::vector<Vector6d> w(3, startPose());
  w[1][0] += 0.25;
  w[1][2] -= 0.15;
  // The second leg builds on the first: joint 1 ends 0.25 + 0.2 = 0.45 rad from the start, while
  // joint 3 keeps its -0.15 rad.
  w[2] = w[1];
  w[2][0] += 0.2;
  w[2][4] -= 0.2;
  return w;
}

TEST_F(ControllerTest, BlendedJointPathEndsAtItsLastWaypoint) {
  const auto w = jointWaypoints();
  ASSERT_TRUE(startJointPathMove(w, 0.05));
  loop->run(0.1);
  // Waypoint 0 is the start, so the first one headed for is 1.
  EXPECT_EQ(controller->getCurrentTargetWaypoint(), 1);
  ASSERT_TRUE(runUntilIdle(5.0));
  EXPECT_LT((measuredQ() - w[2]).cwiseAbs().maxCoeff(), 2e-3);
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 1e-2);
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  // Passing the middle waypoint publishes no phase of its own.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].sub, PHASE_STARTED);
  EXPECT_EQ(moves[1].sub, PHASE_FINISHED);
}

TEST_F(ControllerTest, SlowStopOfAPathMoveReportsTheWaypointItHeadedFor) {
  const auto w = jointWaypoints();
  ASSERT_TRUE(startJointPathMove(w, 0.0));
  ASSERT_TRUE(loop->runUntil([&] { return controller->getCurrentTargetWaypoint() == 2; }, 5.0));
  // The stop comes 0.05 s into the stretch towards waypoint 2, so the value reported at the end
  // must be 2.
  loop->run(0.05);
  ASSERT_EQ(controller->stopSlow(), CMD_ACCEPTED);
  ASSERT_TRUE(runUntilIdle(2.0));
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[2].sub, PHASE_SLOW_STOPPED);
  EXPECT_EQ(moves[2].value, 2);
}

std::vector<CompositeHTransformTaskPosition> taskWaypoints(const CompositeHTransformTaskPosition& start) {
  std::vector<CompositeHTransformTaskPosition> w(3, start);
  w[1].p += Eigen::Vector3d(0.06, 0.0, 0.04);
  w[2].p = w[1].p + Eigen::Vector3d(0.0, 0.06, 0.0);
  // The turn is multiplied from the right, so it is about the tool's own z axis. Waypoint 1 keeps
  // the start's orientation, which puts the whole 0.2 rad on the second leg.
  w[2].R = start.R * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return w;
}

TEST_F(ControllerTest, TaskPathMovesEndAtTheirLastPose) {
  for (bool constantVelocity : {false, true}) {
    // Each pass sets up and tears down its own fixture, so the second kind of move does not start
    // from the first one's end or count its events.
    SetUp();
    loop->tick();
    const auto w = taskWaypoints(controller->taskCurrentPose);
    ASSERT_TRUE(startTaskPathMove(w, 0.02, constantVelocity));
    // The mode is checked before the next cycle, so the start call itself must have chosen it.
    EXPECT_EQ(controller->cmode, constantVelocity ? CMODE_TASK_CONST_VEL : CMODE_TASK_PATH);
    ASSERT_TRUE(runUntilIdle(5.0)) << constantVelocity;
    loop->tick();
    const auto& end = controller->taskCurrentPose;
    EXPECT_LT((end.p - w[2].p).norm(), 2e-3) << constantVelocity;
    // The product is the rotation left between the end and the target, the identity when they
    // agree; its angle is the error in one number, whatever the axis.
    EXPECT_LT(Eigen::AngleAxisd(Eigen::Matrix3d(end.R.transpose() * w[2].R)).angle(), 5e-3) << constantVelocity;
    recorder->settle();
    const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_TASK_MOVE);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[1].sub, PHASE_FINISHED);
    TearDown();
  }
}

}  // namespace
}  // namespace ZorvTesting
