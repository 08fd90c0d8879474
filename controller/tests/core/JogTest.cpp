// Joint and task jogs on the simulated arm: start, re-plan only on change, end
// by a stop command or by the command stream breaking off.
#include <cmath>

#include "ControllerFixture.h"
#include "controller/MotionLimits.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

// The stream runs ten commands over 0.5 s with a 0.2 s ramp, so the jog has been at its full speed
// for about 0.3 s when the joints are measured.
TEST_F(ControllerTest, JointJogStreamReplansOnlyOnChangeAndEndsByItsStop) {
  const double v[6] = {0.2, 0, 0, 0, 0, -0.1};
  // A pendant repeats its jog command every 50 ms.
  for (int k = 0; k < 10; ++k) {
    // Speeds and ramp time are the same in each pass, so a repeat is accepted but must not plan
    // again. A re-plan would publish another PHASE_STARTED and break the count of three below.
    ASSERT_EQ(controller->jointJogMove(v, 0.2), CMD_ACCEPTED);
    loop->run(0.05);
  }
  EXPECT_NEAR(arm->qdot[0], 0.2, 0.01);
  EXPECT_NEAR(arm->qdot[5], -0.1, 0.01);
  ASSERT_EQ(controller->jointJogStop(0.2), CMD_ACCEPTED);
  ASSERT_TRUE(runUntilIdle(1.0));
  // Idle means that the controller has ended the motion; the arm gets another 0.1 s to come to
  // rest before its speed is checked.
  loop->run(0.1);
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 1e-2);

  recorder->settle();
  const auto jog = recorder->events(EVT_TYPE_CONTROL, EVT_JOG);
  // Started once for the stream, once more for the stop's ramp, then finished.
  ASSERT_EQ(jog.size(), 3u);
  EXPECT_EQ(jog[0].sub, PHASE_STARTED);
  EXPECT_EQ(jog[1].sub, PHASE_STARTED);
  EXPECT_EQ(jog[2].sub, PHASE_FINISHED);
}

TEST_F(ControllerTest, JogWhoseCommandsStopRampsDownBySelf) {
  const double v[6] = {0, 0.15, 0, 0, 0, 0};
  ASSERT_EQ(controller->jointJogMove(v, 0.1), CMD_ACCEPTED);
  loop->run(0.12);
  // This renewal, 0.12 s after the first command, is the last one. No stop command follows, so the
  // controller itself has to notice the silence.
  ASSERT_EQ(controller->jointJogMove(v, 0.1), CMD_ACCEPTED);
  // Ramp complete, jog at speed; then the stream breaks off.
  loop->run(0.14);
  // Full speed 0.14 s after the last command shows that a gap of that length does not yet count as
  // a break. The detection and the ramp down together must then fit into the next 1 s.
  EXPECT_NEAR(arm->qdot[1], 0.15, 0.01);
  ASSERT_TRUE(runUntilIdle(1.0));
  loop->run(0.1);
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 1e-2);
  recorder->settle();
  const auto jog = recorder->events(EVT_TYPE_CONTROL, EVT_JOG);
  ASSERT_FALSE(jog.empty());
  EXPECT_EQ(jog.back().sub, PHASE_FINISHED);
}

TEST_F(ControllerTest, JogSpeedIsLimitedToTheJointRange) {
  const double v[6] = {10.0, 0, 0, 0, 0, -10.0};
  ASSERT_EQ(controller->jointJogMove(v, 0.2), CMD_ACCEPTED);
  // The target speed is read before any cycle has run, so the command itself does the limiting.
  // Too high a speed is accepted and cut to the joint's limit with its sign kept: -10 becomes
  // minus the maximum of joint 6.
  EXPECT_EQ(controller->jointJogInterpolator.toVel[0], ZORV_BOUNDARY_JOINT_VEL_MAX[0]);
  EXPECT_EQ(controller->jointJogInterpolator.toVel[5], -ZORV_BOUNDARY_JOINT_VEL_MAX[5]);
  controller->stopSlow(0.1);
  ASSERT_TRUE(runUntilIdle(1.0));
}

TEST_F(ControllerTest, SlowStopOfAJogEndsWithTheCancelledPhase) {
  const double v[6] = {0.1, 0, 0, 0, 0, 0};
  ASSERT_EQ(controller->jointJogMove(v, 0.2), CMD_ACCEPTED);
  // Half of the 0.2 s ramp has passed, so the stop meets a jog that is still speeding up.
  loop->run(0.1);
  ASSERT_EQ(controller->stopSlow(), CMD_ACCEPTED);
  ASSERT_TRUE(runUntilIdle(1.0));
  recorder->settle();
  const auto jog = recorder->events(EVT_TYPE_CONTROL, EVT_JOG);
  ASSERT_EQ(jog.size(), 3u);
  // jointJogStop publishes a second start and a finish; a slow stop publishes PHASE_STOPPING and
  // then PHASE_CANCELLED.
  EXPECT_EQ(jog[1].sub, PHASE_STOPPING);
  EXPECT_EQ(jog[2].sub, PHASE_CANCELLED);
  EXPECT_EQ(jog[2].value, 0);
}

TEST_F(ControllerTest, JogRefusalsArePublished) {
  ASSERT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
  loop->tick();
  const double v[6] = {0.1, 0, 0, 0, 0, 0};
  EXPECT_EQ(controller->jointJogMove(v, 0.2), CMD_MOVING);
  EXPECT_EQ(controller->taskJogMove(v, 0.2, 0), CMD_MOVING);
  // The same call switches direct teaching off again. Otherwise the next jog would still be
  // refused with CMD_MOVING and not for its servo.
  controller->switchDirectTeaching();
  // One joint without servo is enough to refuse the whole jog, even though v moves only joint 1.
  controller->robot.servo[3] = 0;
  EXPECT_EQ(controller->jointJogMove(v, 0.2), CMD_SERVO_OFF);
  recorder->settle();
  const auto jog = recorder->events(EVT_TYPE_CONTROL, EVT_JOG);
  ASSERT_EQ(jog.size(), 3u);
  EXPECT_EQ(jog[0].sub, PHASE_REFUSED);
  EXPECT_EQ(jog[0].value, CMD_MOVING);
  EXPECT_EQ(jog[2].value, CMD_SERVO_OFF);
}

TEST_F(ControllerTest, TaskJogMovesTheTcpAlongTheBaseAxis) {
  loop->tick();
  const Eigen::Vector3d p0 = controller->taskCurrentPose.p;
  const double v[6] = {0.0, 0.0, 0.05, 0, 0, 0};
  // Eight commands cover 0.4 s: about 5 mm in the 0.2 s ramp and 10 mm at 0.05 m/s, 15 mm in all.
  // The 10 mm bound leaves room for the arm's lag.
  for (int k = 0; k < 8; ++k) {
    ASSERT_EQ(controller->taskJogMove(v, 0.2, 0), CMD_ACCEPTED);
    loop->run(0.05);
  }
  const Eigen::Vector3d moved = controller->taskCurrentPose.p - p0;
  EXPECT_GT(moved.z(), 0.01);
  EXPECT_LT(std::hypot(moved.x(), moved.y()), 2e-3);
  // No stop is sent; the jog ends because its commands do.
  ASSERT_TRUE(runUntilIdle(1.0));
}

TEST_F(ControllerTest, TaskJogReplansOnlyWhenAnArgumentChanges) {
  loop->tick();
  const double v[6] = {0.02, 0, 0, 0, 0, 0};
  ASSERT_EQ(controller->taskJogMove(v, 0.2, 0), CMD_ACCEPTED);
  loop->run(0.05);
  ASSERT_EQ(controller->taskJogMove(v, 0.2, 0), CMD_ACCEPTED);  // keeps it alive only
  loop->run(0.05);
  // Speeds and ramp time stay as they were; the last argument alone goes from 0 to 1, and that
  // must be enough for a new plan.
  ASSERT_EQ(controller->taskJogMove(v, 0.2, 1), CMD_ACCEPTED);  // new frame: new ramp
  loop->run(0.05);
  controller->taskJogStop(0.2);
  ASSERT_TRUE(runUntilIdle(1.0));
  recorder->settle();
  int started = 0;
  for (const auto& e : recorder->events(EVT_TYPE_CONTROL, EVT_JOG)) started += e.sub == PHASE_STARTED;
  EXPECT_EQ(started, 3);  // first command, frame change, stop ramp
}

TEST_F(ControllerTest, TaskJogAtASingularPoseIsStoppedInTheSameCycle) {
  Vector6d q = startPose();
  q[3] = 0.0;
  q[4] = 0.0;  // wrist aligned: jDet = 0
  teleport(q);
  loop->run(0.01);
  recorder->settle();
  // Whatever the teleport published is dropped, so that the count below holds the jog's events
  // only.
  recorder->clear();
  const double v[6] = {0.02, 0, 0, 0, 0, 0};
  ASSERT_EQ(controller->taskJogMove(v, 0.2, 0), CMD_ACCEPTED);
  // A single cycle: the guard has to switch to the slow stop in the first one that runs the jog.
  loop->tick();
  EXPECT_EQ(controller->cmode, CMODE_SLOW_STOP);
  const auto singular = recorder->events(EVT_TYPE_SYNC, EVT_SINGULAR);  // delivered at once
  ASSERT_EQ(singular.size(), 2u);
  EXPECT_EQ(singular[0].sub, CMODE_SLOW_STOP);
  EXPECT_EQ(singular[0].value, 21);
  EXPECT_EQ(singular[1].value, 4);
  ASSERT_TRUE(runUntilIdle(1.0));
}

}  // namespace
}  // namespace ZorvTesting
