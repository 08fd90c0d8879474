// Stops on the simulated arm: every stop ends at rest, with its events and
// its latch.
#include <cmath>
#include <functional>

#include "ControllerFixture.h"
#include "controller/tests/CycleLockHolder.h"
#include "platform/RealtimeThread.h"
#include "platform/testing/LockDetector.h"

namespace ZorvTesting {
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
  const struct { double asked, ramp; } cases[] = {{5.0, 1.0}, {0.01, 0.1}, {0.5, 0.5}, {std::nan(""), 0.1}};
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

bool allServos(const ZorvController& c, int state) {
  for (int i = 0; i < 6; ++i)
    if (c.robot.servo[i].load() != state) return false;
  return true;
}

// The stops the control task's safety reactions call on the real-time thread
// never wait for a command that holds the cycle's lock: each returns at once,
// the emergency stop switches the drives off at once, and the next tick that
// gets the lock applies the stop before anything else.
TEST_F(ControllerTest, StopsOnTheRealtimeThreadNeverWaitForACommand) {
  const struct {
    const char* what;
    std::function<int()> stop;
    int modeAfter;
    bool drivesOffAtOnce;
  } rows[] = {
      {"emergency", [] { return controller->stopEmergency(); }, CMODE_HOLD, true},
      {"exception", [] { return controller->stopException(); }, CMODE_HOLD, false},
      {"safe", [] { return controller->stopSafe(); }, CMODE_SAFE_STOP, false},
      {"slow", [] { return controller->stopSlow(); }, CMODE_SLOW_STOP, false},
      {"slow in 0.4 s", [] { return controller->stopSlow(0.4); }, CMODE_SLOW_STOP, false},
  };
  ASSERT_EQ(ZorvTesting::waitsNotCounted(), "") << "waits on the cycle's thread this program does not see";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    startTimedJointMove(moveTarget(), 1.0);
    loop->run(0.2);
    ASSERT_EQ(controller->cmode, CMODE_JOINT_TIMED);
    const uint64_t blocking = TOLMPlatform::RealtimeThread::blockingLocks();
    {
      CycleLockHolder command(*controller);
      const TOLMPlatform::RealtimeScope realtime;
      EXPECT_EQ(row.stop(), CMD_ACCEPTED);
      EXPECT_FALSE(command.released.load()) << "the stop waited for the command";
      EXPECT_EQ(controller->cmode, CMODE_JOINT_TIMED) << "applied only with the lock";
      EXPECT_EQ(allServos(*controller, 0), row.drivesOffAtOnce);
      EXPECT_EQ(controller->emergencyLatch.load(), row.drivesOffAtOnce);
      // Where the program reactions ask for the waypoint headed for, they get
      // the last tick's answer.
      EXPECT_EQ(controller->getCurrentTargetWaypoint(), 1);
      loop->tick();  // skipped: the command still holds the lock
      EXPECT_EQ(controller->cmode, CMODE_JOINT_TIMED);
    }
    {
      const TOLMPlatform::RealtimeScope realtime;
      loop->tick();
    }
    EXPECT_EQ(controller->cmode, row.modeAfter);
    EXPECT_EQ(TOLMPlatform::RealtimeThread::blockingLocks(), blocking) << ZorvTesting::realtimeLockReport();
    if (row.drivesOffAtOnce) {
      // The rest of the emergency stop came with the lock: the move's phase 6.
      recorder->settle();
      const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
      ASSERT_EQ(moves.size(), 2u);
      EXPECT_EQ(moves[1].sub, PHASE_EMERGENCY_STOPPED);
    }
    ASSERT_TRUE(runUntilIdle(3.0));
  }
}

// A stop posted while a command held the cycle's lock is applied by the next
// tick that gets it, on that tick's measurement: the arm, still moving while
// the ticks were skipped, is held where it is then, not where the last tick
// with the lock saw it.
TEST_F(ControllerTest, APostedStopHoldsThePositionOfTheTickThatAppliesIt) {
  const int limit = controller->skippedCycleLimit;
  controller->skippedCycleLimit = 1 << 30;  // ticks skipped on purpose here
  startTimedJointMove(moveTarget(), 1.0);
  loop->run(0.3);
  ASSERT_GT(arm->qdot.cwiseAbs().maxCoeff(), 0.1);
  {
    CycleLockHolder command(*controller);
    const TOLMPlatform::RealtimeScope realtime;
    EXPECT_EQ(controller->stopException(), CMD_ACCEPTED);
    for (int k = 0; k < 20; ++k) loop->tick();  // skipped; the arm goes on
  }
  const Vector6d sensed = arm->q;  // what the next tick measures
  {
    const TOLMPlatform::RealtimeScope realtime;
    loop->tick();
  }
  controller->skippedCycleLimit = limit;
  EXPECT_EQ(controller->cmode, CMODE_HOLD);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(controller->qhold[i], sensed[i]) << i;
  ASSERT_TRUE(runUntilIdle(3.0));
}

// A value that is not a number reaching the control law (a held position, or
// the observer's integral, which cannot lose it by itself) leaves the
// observer's state poisoned; the tick that finds it and the emergency stop
// clear it, so that the arm holds with finite torques once it is switched on
// again.
TEST_F(ControllerTest, EmergencyStopClearsStateThatIsNotANumber) {
  const struct {
    const char* what;
    std::function<void()> poison;
  } rows[] = {{"held position", [] { controller->qhold[2] = std::nan(""); }},
              {"observer integral", [] { controller->momentumObserver.integral[4] = std::nan(""); }}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    row.poison();
    // A cycle whose command the arm is not given (the control task sends no
    // torque that is not a number).
    loop->sense();
    controller->reflectJointState();
    controller->update(loop->nextTime());
    ++loop->ticks;
    EXPECT_NE(controller->nonFiniteFound.load(), ZorvController::kFiniteState);
    bool notANumber = false;
    for (int i = 0; i < 6; ++i) notANumber = notANumber || !std::isfinite(controller->robot.tau[i]);
    EXPECT_TRUE(notANumber);
    controller->stopEmergency();
    controller->emergencyLatch = false;
    for (int i = 0; i < 6; ++i) controller->robot.servo[i] = 1;
    loop->run(0.05);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(controller->robot.tau[i])) << i;
    EXPECT_LT((arm->q - startPose()).cwiseAbs().maxCoeff(), 0.01);
  }
}

}  // namespace
}  // namespace ZorvTesting

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

// A stop inside a move's settle ends the settle with the move: a joint jog
// that follows, its commands every 50 ms, runs at its speed until it is
// stopped. (Left settling, the jog was ended "finished" as it reached
// speed, 0.2 → 0.049 rad/s, and restarted by the next command: a stutter
// and a false event.)
TEST_F(ControllerTest, AStopInsideAMovesSettleEndsTheSettle) {
  ZorvController& c = *controller;
  for (const bool emergency : {false, true}) {
    SCOPED_TRACE(emergency ? "emergency stop" : "exception stop");
    teleport(startPose());
    Vector6d target = startPose();
    target[0] += 0.05;
    startTimedJointMove(target, 0.3);
    ASSERT_TRUE(loop->runUntil([&] { return c.settling.load(); }, 2.0));
    if (emergency) {
      c.stopEmergency();
      loop->tick();
      c.emergencyLatch = false;
      for (int i = 0; i < 6; ++i) c.robot.servo[i] = 1;
      c.resetQZero();
    } else {
      c.stopException();
    }
    EXPECT_FALSE(c.settling.load());
    loop->run(0.05);
    recorder->settle();
    recorder->clear();
    const double v[6] = {0, 0.2, 0, 0, 0, 0};
    double fastest = 0.0;
    for (int k = 0; k < 20; ++k) {
      ASSERT_EQ(c.jointJogMove(v, 0.2), CMD_ACCEPTED);
      for (long t = 0; t < 200; ++t) {
        loop->tick();
        if (k > 8) fastest = std::max(fastest, arm->qdot[1]);
        ASSERT_EQ(c.cmode, CMODE_JOINT_JOG) << "the jog ended at command " << k;
      }
    }
    EXPECT_NEAR(fastest, 0.2, 0.01);
    c.jointJogStop(0.2);
    ASSERT_TRUE(runUntilIdle(2.0));
    recorder->settle();
    // Started (again at the stream's first re-plan), finished once, at its
    // stop.
    const auto jogs = recorder->events(EVT_TYPE_CONTROL, EVT_JOG);
    ASSERT_GE(jogs.size(), 2u);
    for (size_t k = 0; k + 1 < jogs.size(); ++k) EXPECT_EQ(jogs[k].sub, PHASE_STARTED) << k;
    EXPECT_EQ(jogs.back().sub, PHASE_FINISHED);
  }
}

// A move held back by an obstacle short of its target ends at the settle
// limit off its target and says so: its finish names the joint and how far
// off it is, and the joint is held where it is, so that freed it does not
// run on. (It was published as an ordinary finish.)
TEST_F(ControllerTest, AMoveHeldBackEndsOffItsTargetAndSaysSo) {
  ZorvController& c = *controller;
  teleport(startPose());
  const double start = arm->q[4];
  ASSERT_TRUE(arm->setWall(4, start + 1.0 * M_PI / 180.0));
  double d[6] = {0, 0, 0, 0, 3.0 * M_PI / 180.0, 0};
  ASSERT_EQ(c.jointMoveBy(d, 0.5, 0), CMD_ACCEPTED);
  ASSERT_TRUE(runUntilIdle(4.0));
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].sub, PHASE_FINISHED);
  EXPECT_EQ(moves[1].third, 5);
  EXPECT_NEAR(moves[1].amount, 2.0 * M_PI / 180.0, 1e-3);
  EXPECT_STREQ(moves[1].text, "joint 5 ended 2.000 deg off its target");
  EXPECT_NEAR(c.qhold[4], arm->q[4], 1e-6);
  arm->removeWall(4);
  const double wall = arm->q[4];
  loop->run(1.0);
  EXPECT_LT(std::fabs(arm->q[4] - wall), 0.5 * M_PI / 180.0);
  // A move that gets there finishes as ever, with nothing off.
  recorder->clear();
  ASSERT_EQ(c.jointMoveBy(d, 0.5, 0), CMD_ACCEPTED);
  ASSERT_TRUE(runUntilIdle(4.0));
  recorder->settle();
  const auto free = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(free.size(), 2u);
  EXPECT_EQ(free[1].third, 0);
  EXPECT_STREQ(free[1].text, "");
}

}  // namespace
}  // namespace ZorvTesting
