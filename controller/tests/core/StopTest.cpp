// Stops on the simulated arm: every stop ends at rest, with its events and
// its latch.
#include <cmath>

#include "ControllerFixture.h"

namespace ZorvTestSupport {
namespace {

using namespace TOLMZorv;
using ZorvSimulation::RecordedEvent;

Vector6d moveTarget() {
  Vector6d t = startPose();
  t[0] += 0.6;
  t[1] += 0.3;
  return t;
}

TEST_F(ControllerTest, SlowStopDuringAMoveEndsAtRestWithStoppingAndStopped) {
  startTimedJointMove(moveTarget(), 1.0);
  loop->run(0.4);
  ASSERT_GT(arm->qdot.cwiseAbs().maxCoeff(), 0.1);
  ASSERT_EQ(controller->stopSlow(), CMD_ACCEPTED);
  EXPECT_EQ(controller->cmode, CMODE_SLOW_STOP);
  EXPECT_EQ(controller->targetKind, TARGET_STOP);
  EXPECT_EQ(controller->stopSlow(), CMD_ALREADY_STOPPING);
  ASSERT_TRUE(runUntilIdle(2.0));
  loop->run(0.2);
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 1e-2);

  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0].sub, PHASE_STARTED);
  EXPECT_EQ(moves[1].sub, PHASE_STOPPING);
  EXPECT_EQ(moves[1].time, -1.0);  // the stopping phase has no time stamp
  EXPECT_EQ(moves[2].sub, PHASE_SLOW_STOPPED);
  EXPECT_EQ(moves[2].value, 1);  // heading for waypoint 1
  const auto modes = recorder->events(EVT_TYPE_CONTROL, EVT_MODE_CHANGED);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].value, CMODE_SLOW_STOP);
}

TEST_F(ControllerTest, SlowStopRampTimeIsClamped) {
  const struct {
    double asked, ramp;
  } cases[] = {{5.0, 1.0}, {0.01, 0.1}, {0.5, 0.5}, {std::nan(""), 0.1}};
  for (const auto& k : cases) {
    SetUp();
    startTimedJointMove(moveTarget(), 1.0);
    loop->run(0.2);
    ASSERT_EQ(controller->stopSlow(k.asked), CMD_ACCEPTED);
    EXPECT_NEAR(controller->slowStopRamp.endTime - controller->slowStopRamp.startTime, k.ramp, 1e-12);
    ASSERT_TRUE(runUntilIdle(k.ramp + 0.3));
  }
}

TEST_F(ControllerTest, SlowStopWhenIdleIsRefusedAndChangesNothing) {
  EXPECT_EQ(controller->stopSlow(), CMD_ALREADY_DONE);
  EXPECT_EQ(controller->stopSafe(), CMD_ALREADY_DONE);
  EXPECT_EQ(controller->cmode, CMODE_HOLD);
  for (int i = 0; i < 6; ++i) controller->robot.servo[i] = i == 2 ? 0 : 1;
  startTimedJointMove(moveTarget(), 1.0);
  loop->run(0.1);
  EXPECT_EQ(controller->stopSlow(), CMD_SERVO_OFF);
  EXPECT_EQ(controller->stopSafe(), CMD_SERVO_OFF);
}

TEST_F(ControllerTest, SlowStopRightAfterACommandStillEndsTheMoveWithEvents) {
  startTimedJointMove(moveTarget(), 1.0);
  // No cycle has taken the plan up yet.
  ASSERT_EQ(controller->stopSlow(), CMD_ACCEPTED);
  ASSERT_TRUE(runUntilIdle(2.0));
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].sub, PHASE_STOPPING);
  EXPECT_EQ(moves[1].sub, PHASE_SLOW_STOPPED);
  EXPECT_LT((measuredQ() - startPose()).cwiseAbs().maxCoeff(), 1e-3);
}

TEST_F(ControllerTest, SafeStopCompensatesGravityThenRampsToRest) {
  startTimedJointMove(moveTarget(), 1.0);
  loop->run(0.4);
  ASSERT_EQ(controller->stopSafe(), CMD_ACCEPTED);
  EXPECT_EQ(controller->safeStopCount, 200);  // 0.05 s at 4 kHz
  EXPECT_EQ(controller->cmode, CMODE_SAFE_STOP);
  loop->run(199 * kPeriod);
  EXPECT_EQ(controller->cmode, CMODE_SAFE_STOP);
  loop->tick();
  EXPECT_EQ(controller->cmode, CMODE_SLOW_STOP);
  EXPECT_NEAR(controller->slowStopRamp.endTime - controller->slowStopRamp.startTime, 0.1, 1e-12);
  ASSERT_TRUE(runUntilIdle(1.0));
  loop->run(0.2);
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 1e-2);
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[1].sub, PHASE_STOPPING);
  EXPECT_EQ(moves[2].sub, PHASE_SLOW_STOPPED);
}

TEST_F(ControllerTest, EmergencyStopLatchesAndReportsTheMotion) {
  startTimedJointMove(moveTarget(), 1.0);
  loop->run(0.3);
  ASSERT_EQ(controller->stopEmergency(), CMD_ACCEPTED);
  EXPECT_TRUE(controller->emergencyLatch);
  EXPECT_EQ(controller->cmode, CMODE_HOLD);
  EXPECT_EQ(controller->targetKind, TARGET_EMERGENCY);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(controller->robot.servo[i], 0);
    EXPECT_EQ(controller->robot.brake[i], 1);
  }
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].sub, PHASE_EMERGENCY_STOPPED);

  // Latched: no teaching, no jog; stops stay possible.
  for (int i = 0; i < 6; ++i) controller->robot.servo[i] = 1;
  EXPECT_EQ(controller->switchDirectTeaching(), CMD_EMERGENCY_LATCHED);
  const double v[6] = {0.1, 0, 0, 0, 0, 0};
  EXPECT_EQ(controller->jointJogMove(v, 0.2), CMD_EMERGENCY_LATCHED);
  EXPECT_EQ(controller->stopException(), CMD_ACCEPTED);
}

// The exception stop holds the arm; a move it ends, even one the cycle has
// not taken up yet, is cancelled and counted, never left looking reached.
TEST_F(ControllerTest, ExceptionStopCancelsTheMoveItEnds) {
  for (const double ranFor : {0.0, 0.3}) {
    SCOPED_TRACE(ranFor);
    recorder->clear();
    startTimedJointMove(moveTarget(), 1.0);
    if (ranFor > 0.0) loop->run(ranFor);
    ASSERT_EQ(controller->moving.load(), ranFor > 0.0);
    const uint32_t before = controller->movesCutShort.load();
    ASSERT_EQ(controller->stopException(), CMD_ACCEPTED);
    EXPECT_EQ(controller->cmode, CMODE_HOLD);
    EXPECT_EQ(controller->movesCutShort.load(), before + 1);
    recorder->settle();
    const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back().sub, PHASE_CANCELLED);
    loop->run(0.2);
    EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 0.5);
    // Held: a second exception stop ends no move.
    ASSERT_EQ(controller->stopException(), CMD_ACCEPTED);
    EXPECT_EQ(controller->movesCutShort.load(), before + 1);
    ASSERT_TRUE(runUntilIdle(2.0));
  }
}

TEST_F(ControllerTest, EmergencyStopInDirectTeachingReportsCode398) {
  ASSERT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
  loop->tick();
  ASSERT_TRUE(controller->moving);
  controller->stopEmergency();
  // Leaving teaching is never refused, latched or not.
  recorder->settle();
  const auto other = recorder->events(EVT_TYPE_CONTROL, EVT_EMERGENCY_OTHER);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].sub, PHASE_EMERGENCY_STOPPED);
}

TEST_F(ControllerTest, EmergencyStopWhileIdlePublishesNothingButLatches) {
  controller->stopEmergency();
  EXPECT_TRUE(controller->emergencyLatch);
  recorder->settle();
  EXPECT_TRUE(recorder->events(EVT_TYPE_CONTROL, EVT_EMERGENCY_OTHER).empty());
  EXPECT_TRUE(recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE).empty());
}

}  // namespace
}  // namespace ZorvTestSupport
