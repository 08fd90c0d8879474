// The compute cycle on the simulated arm: holding, gravity compensation, the
// phases of a move, mode switches and the collision observer.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ControllerFixture.h"
#include "controller/MotionLimits.h"
#include "controller/tests/ControllerTestAccess.h"
#include "controller/tests/CycleLockHolder.h"
#include "foundation/model/Zorv7Limits.h"
#include "platform/PriorityCeiling.h"
#include "platform/testing/TestEnvironment.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using ZorvSimulation::RecordedEvent;

// Start-up applies the TCP and the reference frame before the motion limits
// and the blend radii, and says so in that order.
TEST(ControllerStartUp, ConfigurationEventsComeInTheStartUpOrder) {
  ZorvSimulation::EventRecorder events;
  auto c = std::make_unique<ZorvController>();
  c->setPeriod(0.00025);
  c->initController();
  ASSERT_TRUE(events.waitFor(6));
  events.settle();
  std::vector<int> subjects;
  for (const RecordedEvent& e : events.events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED)) subjects.push_back(e.sub);
  EXPECT_EQ(subjects, (std::vector<int>{CFG_TCP, CFG_REFERENCE_FRAME, CFG_MOTION_LIMITS, CFG_MOTION_LIMITS,
                                        CFG_BLEND_RADIUS, CFG_BLEND_RADIUS}));
  EXPECT_TRUE(events.events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED).empty());
}

// The arm as published for other threads (the pendant's status push): while
// a command keeps the cycle from its state before any tick took a
// measurement, the model's joint angles (not the zeros the controller starts
// with); once a tick took one, that measurement, which the pose beside it was
// computed from, until the next tick with the state.
TEST(ControllerStartUp, ReportedJointsBeforeAndAfterTheFirstMeasurement) {
  auto c = std::make_unique<ZorvController>();
  c->setPeriod(0.00025);
  c->initController();
  ZorvSimulation::ArmSimulator arm;
  ZorvSimulation::ClosedLoop loop(*c, arm);
  const auto reportedQ = [&] {
    const ZorvController::ReportedState state = c->reported.load();
    return Vector6d(Eigen::Map<const Vector6d>(state.q));
  };
  const auto skippedTickAt = [&](const Vector6d& q) {
    CycleLockHolder command(*c);
    arm.setState(q, Vector6d::Zero());
    const uint64_t skipped = c->skippedCycles.load();
    loop.tick();
    EXPECT_EQ(c->skippedCycles.load(), skipped + 1);
  };

  skippedTickAt(startPose());
  EXPECT_EQ(reportedQ(), startPose()) << "before the first measurement";
  loop.tick();
  const Vector6d taken = c->robot.q;
  EXPECT_EQ(reportedQ(), taken);
  skippedTickAt(startPose() + Vector6d::Constant(0.1));
  ASSERT_NE(Vector6d(c->robot.q), taken);
  EXPECT_EQ(reportedQ(), taken) << "after it";
}

// A command that keeps the cycle's state for longer than a few ticks: the
// cycle carries the arm by gravity and damping (it never drives the move on
// with the law's last command) for skippedCycleLimit - 1 ticks, then stops
// the arm without the lock (servos off, brakes on, latch, event 30 of type 0)
// and completes the emergency stop once it has the lock again.
TEST_F(ControllerTest, ACycleKeptFromItsStateStopsTheArmAfterItsLimit) {
  ZorvController& c = *controller;
  Vector6d target = startPose();
  target[1] += 0.2;
  startTimedJointMove(target, 1.0);
  loop->run(0.1);
  ASSERT_TRUE(c.moving);
  // Joint 2 speeds up here: its last command would speed it up further.
  const double speed = std::fabs(arm->qdot[1]);
  ASSERT_GT(speed, 0.01);

  std::mutex m;
  std::condition_variable changed;
  bool held = false, release = false;
  std::thread command([&] {
    std::lock_guard<TOLMZorv::ZorvController::StateOwner> state(c.cycleState);
    std::unique_lock<std::mutex> lock(m);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return held; });
  }
  // A floor longer than these ticks take (the setting allows at most 1 ms).
  c.starvedRunFloor = 0.3;
  const uint64_t skippedBefore = c.skippedCycles;
  const auto beforeFirst = std::chrono::steady_clock::now();
  loop->tick();
  const auto afterFirst = std::chrono::steady_clock::now();
  for (int k = 2; k < c.skippedCycleLimit; ++k) loop->tick();
  EXPECT_LT(std::fabs(arm->qdot[1]), speed);  // damped, not driven on
  EXPECT_FALSE(c.emergencyLatch);
  // The run must also last its periods of real time: ticks driven faster than
  // the period are no starvation yet; nor is a run shorter than the time the
  // platform may hold a processor.
  std::this_thread::sleep_for(std::chrono::duration<double>((c.skippedCycleLimit - 1) * c.period));
  loop->tick();
  if (std::chrono::steady_clock::now() - beforeFirst < std::chrono::duration<double>(c.starvedRunFloor)) {
    EXPECT_FALSE(c.emergencyLatch);
    EXPECT_EQ(c.robot.servo[1], 1);
  }
  std::this_thread::sleep_until(afterFirst + std::chrono::duration<double>(c.starvedRunFloor));
  loop->tick();
  EXPECT_TRUE(c.emergencyLatch);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(c.robot.servo[i], 0);
    EXPECT_EQ(c.robot.brake[i], 1);
    EXPECT_EQ(c.robot.tau[i], 0.0);
  }
  EXPECT_EQ(c.skippedCycles - skippedBefore, static_cast<uint64_t>(c.skippedCycleLimit + 1));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  changed.notify_all();
  command.join();
  loop->tick();
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  EXPECT_FALSE(c.moving);
  EXPECT_EQ(c.targetKind, TARGET_EMERGENCY);
  recorder->settle();
  EXPECT_EQ(recorder->events(EVT_TYPE_SYNC, EVT_CYCLE_STARVED),
            (std::vector<RecordedEvent>{{EVT_TYPE_SYNC, EVT_CYCLE_STARVED, c.skippedCycleLimit + 1, 0, 0, 0.0}}));
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().sub, PHASE_EMERGENCY_STOPPED);
}

/// What a run of `ticks` skipped ticks did to the arm, from the same state
/// as the plant under the command the drives had before the run, kept for
/// every tick of it (the cycle's answer to a skipped tick before it carried
/// the arm by itself). Joint changes in degrees and degrees per second.
struct SkippedRun {
  Vector6d dq, speedBefore, speedAfter;  // the cycle's own torque
  Vector6d keptDq, keptSpeedAfter;       // the command kept
};

SkippedRun skipTicks(ZorvController& c, ZorvSimulation::ClosedLoop& loop, int ticks,
                     const std::function<void()>& lastCommand = {}) {
  constexpr double deg = 180.0 / M_PI;
  const int limit = c.skippedCycleLimit;
  c.skippedCycleLimit = 1 << 30;  // the run is as long as the test says
  SkippedRun r;
  {
    CycleLockHolder command(c);
    if (lastCommand) lastCommand();
    const Vector6d kept = c.robot.tau;
    ZorvSimulation::ArmSimulator keptArm = loop.arm;
    const Vector6d q0 = loop.arm.q;
    const uint64_t skipped = c.skippedCycles.load();
    r.speedBefore = loop.arm.qdot.cwiseAbs() * deg;
    for (int k = 0; k < ticks; ++k) {
      loop.tick();
      keptArm.step(kept, c.period);
    }
    EXPECT_EQ(c.skippedCycles.load(), skipped + static_cast<uint64_t>(ticks));
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(std::isfinite(c.robot.tau[i])) << i;
      EXPECT_LE(std::fabs(c.robot.tau[i]), ZORV_JOINT_TORQUE_LIMIT[i]) << i;
    }
    r.dq = (loop.arm.q - q0) * deg;
    r.speedAfter = loop.arm.qdot.cwiseAbs() * deg;
    r.keptDq = (keptArm.q - q0) * deg;
    r.keptSpeedAfter = keptArm.qdot.cwiseAbs() * deg;
  }
  c.skippedCycleLimit = limit;
  return r;
}

// A skipped tick keeps the arm safe by itself: carried against gravity and
// slowed as the law slows a move told to stop, whatever the law last
// commanded. A last command at a joint's drive torque, kept for 48 ticks on
// that joint's least inertia (joint 1 upright and folded, M₁₁ 0.39 kg·m²;
// joint 5, 0.046 kg·m²), swung the joint by 1.6 and 3 degrees at 260 and
// 500 °/s; the arm at rest stays where it is instead, and one in the middle
// of a move slows down a little (by kv·period a tick) and ends its move once
// the law runs again. A payload the controller does not know is carried on
// by what the hold found it needs (carried by gravity alone, it sagged
// 0.016° and left the run at 2.4°/s: on a joint at the edge of its hold's
// pull, a kick that made it give way). Each case prints both figures.
TEST_F(ControllerTest, ASkippedRunCarriesTheArmByGravityAndDampsIt) {
  ZorvController& c = *controller;
  const auto show = [](const char* what, int ticks, int j, const SkippedRun& r) {
    std::printf(
        "%-40s %2d ticks, joint %d: %.4f deg, %.2f -> %.2f deg/s (the last command kept: %.4f deg, %.2f deg/s)\n", what,
        ticks, j + 1, r.dq[j], r.speedBefore[j], r.speedAfter[j], r.keptDq[j], r.keptSpeedAfter[j]);
  };

  // The last command at the drive's torque, the arm at rest.
  Vector6d upright;
  upright << 0.2, 0.0, 0.2, 1.6, 0.0, 0.0;  // joint 1's least inertia
  const struct {
    int joint;
    Vector6d pose;
  } limits[] = {{0, upright}, {4, startPose()}};
  for (const auto& k : limits) {
    SetUp();
    teleport(k.pose);
    loop->run(0.1);
    for (int ticks : {4, 48}) {
      const SkippedRun r = skipTicks(c, *loop, ticks, [&] { c.robot.tau[k.joint] = ZORV_JOINT_TORQUE_LIMIT[k.joint]; });
      show("last command at the drive's torque", ticks, k.joint, r);
      for (int i = 0; i < 6; ++i) {
        EXPECT_LT(std::fabs(r.dq[i]), 0.001) << "joint " << i + 1 << ", " << ticks << " ticks";
        EXPECT_LT(r.speedAfter[i], 0.1) << "joint " << i + 1 << ", " << ticks << " ticks";
      }
      loop->run(0.05);
    }
  }

  // In the middle of a move: joint 1 by 69° in 1 s, speeding up at 0.15 s,
  // near its top speed at 0.45 s.
  for (double at : {0.15, 0.45}) {
    for (int ticks : {4, 48}) {
      SetUp();
      Vector6d target = startPose();
      target[0] += 1.2;
      startTimedJointMove(target, 1.0);
      loop->run(at);
      const SkippedRun r = skipTicks(c, *loop, ticks);
      show(at < 0.3 ? "a move speeding up" : "a move near its top speed", ticks, 0, r);
      // Slowed, never driven on: joint 1 by about the law's damping (kv =
      // 20/s, and the friction), the joints at rest hardly stirred by it
      // (their velocity terms are a few ticks old by the end).
      EXPECT_LT(r.speedAfter[0], r.speedBefore[0]);
      EXPECT_GT(r.speedAfter[0], r.speedBefore[0] * (1.0 - 1.5 * 20.0 * ticks * c.period));
      for (int i = 1; i < 6; ++i) EXPECT_LT(r.speedAfter[i], r.speedBefore[i] + 0.05 * ticks) << "joint " << i + 1;
      ASSERT_TRUE(runUntilIdle(3.0));
      EXPECT_LT((arm->q - target).cwiseAbs().maxCoeff(), ticks <= 4 ? 0.002 : 0.01);
    }
  }

  // At rest with a payload the controller does not know, on the arm when the
  // joints were switched on: the hold carries it, and a skipped run goes on
  // carrying it.
  SetUp();
  arm->setPayload(1.0, Eigen::Vector3d(0.0, 0.0, 0.05));
  switchJointsOn();
  loop->run(3.0);
  const SkippedRun r = skipTicks(c, *loop, 48);
  arm->setPayload(0.0, Eigen::Vector3d::Zero());
  int most = 0;
  for (int i = 0; i < 6; ++i)
    if (std::fabs(r.dq[i]) > std::fabs(r.dq[most])) most = i;
  show("1 kg the controller does not know", 48, most, r);
  EXPECT_LT(r.dq.cwiseAbs().maxCoeff(), 0.002);
  EXPECT_LT(r.speedAfter.maxCoeff(), 0.2);
  loop->run(0.2);
}

TEST_F(ControllerTest, HoldsItsPositionUnderGravity) {
  const Vector6d q0 = measuredQ();
  loop->run(1.0);
  EXPECT_LT((measuredQ() - q0).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_EQ(controller->cmode, CMODE_HOLD);
  EXPECT_FALSE(controller->moving);
  // Nothing is published while idle.
  recorder->settle();
  EXPECT_TRUE(recorder->events().empty());
}

TEST_F(ControllerTest, GravityCompensationFloatsTheArmAndYieldsToTheHand) {
  // The rigid bodies alone: the joints' friction would hold an arm whose
  // gravity the controller got wrong, and take part of the hand's push.
  arm->coulombFriction.setZero();
  arm->viscousFriction.setZero();
  // (What the hold carried of the friction it held against goes with it.)
  loop->run(0.3);
  ASSERT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
  const Vector6d q0 = measuredQ();
  loop->run(0.5);
  // The model's gravity torque balances the plant: no drift beyond rounding.
  EXPECT_LT((measuredQ() - q0).cwiseAbs().maxCoeff(), 1e-6);
  EXPECT_TRUE(controller->moving);

  // A hand pushing joint 1 accelerates the arm much as its inertia says:
  // teaching's damping and what it takes up of a torque that stays slow it
  // some.
  Vector6d push = Vector6d::Zero();
  push[0] = 5.0;
  arm->externalTorque = push;
  const Vector6d expected = arm->massMatrix().ldlt().solve(push);
  const double T = 0.05;
  loop->run(T);
  EXPECT_GT(arm->qdot[0], 0.6 * expected[0] * T);
  EXPECT_LT(arm->qdot[0], expected[0] * T);
  // The desired position follows the arm, so leaving teaching holds it there.
  arm->externalTorque.setZero();
  ASSERT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
  EXPECT_EQ(controller->cmode, CMODE_HOLD);
  recorder->settle();
  const auto modes = recorder->events(EVT_TYPE_CONTROL, EVT_MODE_CHANGED);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].sub, CMODE_DIRECT_TEACHING);
  EXPECT_EQ(modes[1].sub, CMODE_HOLD);
  EXPECT_EQ(modes[1].value, CMODE_DIRECT_TEACHING);
}

TEST_F(ControllerTest, JointMoveEndsAtRestWithItsPhasesInOrder) {
  Vector6d target = startPose();
  target[0] += 0.3;
  target[2] -= 0.2;
  target[4] += 0.25;
  const double commandTime = controller->time;
  startTimedJointMove(target, 0.5);
  const double planEnd = commandTime + controller->doublePeriod + 0.5;

  loop->tick();
  EXPECT_TRUE(controller->moving);
  ASSERT_TRUE(runUntilIdle(2.0));
  EXPECT_LT((measuredQ() - target).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 1e-2);

  ASSERT_TRUE(recorder->waitFor(3));
  recorder->settle();
  const auto all = recorder->events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (RecordedEvent{EVT_TYPE_CONTROL, EVT_JOINT_MOVE, PHASE_STARTED, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(all[0].time, commandTime);  // taken up in the first tick
  EXPECT_EQ(all[1], (RecordedEvent{EVT_TYPE_CONTROL, EVT_JOINT_MOVE, PHASE_FINISHED, 0, 0, 0}));
  EXPECT_GT(all[1].time, planEnd + 0.1);
  EXPECT_LT(all[1].time, planEnd + 0.1 + 0.01);
  EXPECT_EQ(all[2], (RecordedEvent{EVT_TYPE_CONTROL, EVT_MODE_CHANGED, CMODE_HOLD, CMODE_JOINT_TIMED, 0, 0}));
}

TEST_F(ControllerTest, ACommandReplacingAnUnstartedMovePublishesItsCancellation) {
  Vector6d target = startPose();
  target[1] += 0.2;
  startTimedJointMove(target, 0.5);
  ASSERT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
  EXPECT_EQ(controller->targetKind, TARGET_OTHER);
  loop->run(0.05);
  ASSERT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].sub, PHASE_CANCELLED);
  EXPECT_EQ(moves[0].value, 1);  // it was heading for waypoint 1
  EXPECT_LT((measuredQ() - startPose()).cwiseAbs().maxCoeff(), 1e-3);
}

TEST_F(ControllerTest, ModeSwitchToTheSameModeDoesNothing) {
  TOLMZorv::ZorvControllerTestAccess::setCMode(*controller, CMODE_HOLD);
  TOLMZorv::ZorvControllerTestAccess::setCMode(*controller, CMODE_DIRECT_TEACHING);
  TOLMZorv::ZorvControllerTestAccess::setCMode(*controller, CMODE_DIRECT_TEACHING);
  TOLMZorv::ZorvControllerTestAccess::setCMode(*controller, CMODE_HOLD);
  recorder->settle();
  EXPECT_EQ(recorder->events().size(), 2u);
  EXPECT_EQ(controller->prevMode, CMODE_DIRECT_TEACHING);
}

TEST_F(ControllerTest, CycleStoppedByServoWordOnlyAdvancesTime) {
  loop->tick();
  const double tau0 = controller->robot.tau[1];
  controller->servoWord = 0;
  startTimedJointMove(startPose() + Vector6d::Constant(0.1), 0.5);
  loop->tick();
  EXPECT_DOUBLE_EQ(controller->time, loop->ticks * kPeriod);
  EXPECT_EQ(controller->robot.tau[1], tau0);
  EXPECT_FALSE(controller->moving);
  recorder->settle();
  EXPECT_TRUE(recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE).empty());
  // The move never started; the stop that ends it tells its cancellation.
  controller->servoWord = 0x1000;
  controller->stopException();
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].sub, PHASE_CANCELLED);
}

TEST_F(ControllerTest, SingularityTests) {
  double q[6] = {0.0, 0.5, 0.7, 0.0, 0.0, 0.0};  // wrist aligned: jDet = 0
  EXPECT_EQ(zorvJacobianDeterminant(q), 0.0);
  q[3] = 0.4;
  q[4] = 0.8;
  const double d = zorvJacobianDeterminant(q);
  double q1[6] = {1.3, 0.5, 0.7, 0.4, 0.8, -2.0};  // joints 1 and 6 do not enter
  EXPECT_EQ(zorvJacobianDeterminant(q1), d);

  ZorvController& c = *controller;
  c.jDet = 0.0029;
  EXPECT_TRUE(c.isAroundSingular(3));
  c.jDet = 0.5;
  for (int i = 0; i < 6; ++i) {
    c.qd[i] = 0.0;
    c.qdotd[i] = 0.0;
  }
  c.taskStartPose = c.taskActualPose;
  EXPECT_FALSE(c.isAroundSingular(3));
  c.qd[2] = 0.3;
  c.qdotd[2] = -0.1;  // elbow closing towards stretched
  EXPECT_TRUE(c.isAroundSingular(3));
  c.qdotd[2] = 0.1;
  EXPECT_FALSE(c.isAroundSingular(3));
  c.jDet = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(c.isAroundSingular(3));
  c.jDet = 0.5;
}

// The control task's collision rule: mean |collision estimate| over the last
// 40 cycles above (base + velocity level · tangent) · level factor.
TEST_F(ControllerTest, ExternalTorqueTripsTheCollisionCheckAtItsThreshold) {
  ZorvController& c = *controller;
  const double base = 10.0, tangent = 2.0;
  for (int i = 0; i < 6; ++i) {
    c.jTorqueBase[i] = base;
    c.jTorqueTangent[i] = tangent;
  }
  const double threshold = (base + c.jointVelLevel * tangent) * (1.0 + 0.1 * (c.collisionLevel - 3));

  auto tripsWith = [&](double external) {
    SetUp();
    Vector6d target = startPose();
    target[1] += 0.2;
    startTimedJointMove(target, 1.0);
    loop->run(0.2);
    arm->externalTorque[1] = external;
    std::deque<double> history;
    bool tripped = false;
    for (int k = 0; k < 2400 && !tripped; ++k) {
      loop->tick();
      history.push_front(std::fabs(c.carried.collisionEstimate[1]));
      if (history.size() > 40) history.pop_back();
      double sum = 0.0;
      for (double a : history) sum += a;
      tripped = history.size() == 40 && 0.025 * sum > threshold;
    }
    arm->externalTorque.setZero();
    c.stopException();
    return tripped;
  };
  // In this loop the estimate settles at half the external torque (the law
  // feeds the observer's residual back, and counts half of what the carried
  // torque takes up): the check trips from twice the threshold on.
  EXPECT_FALSE(tripsWith(0.9 * 2.0 * threshold));
  EXPECT_TRUE(tripsWith(1.1 * 2.0 * threshold));
}

}  // namespace
}  // namespace ZorvTesting

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

TEST_F(ControllerTest, ReservedToolIsAppliedByTheCycleBetweenMovesOnly) {
  ZorvController& c = *controller;
  Vector6d target = startPose();
  target[0] += 0.1;
  startTimedJointMove(target, 0.3);
  loop->tick();
  ASSERT_TRUE(c.moving);
  {
    std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
    c.tcpSettingReserved = ZorvController::TCPSetting();
    c.tcpSettingReserved.defaultTcp[2] = 0.1;
    c.configTypes = 1;
    c.configStatus = 2;
  }
  loop->run(0.1);
  EXPECT_EQ(c.configStatus, 2);  // not during the move
  ASSERT_TRUE(runUntilIdle(1.0));
  loop->tick();
  EXPECT_EQ(c.configStatus, 0);
  EXPECT_EQ(c.configTypes, 0);
  EXPECT_NEAR(c.robot.tcpTransform.p()[2], 0.161, 1e-15);
  // The task kinematics follow the new tool: the TCP lies 0.1 m further out
  // along the flange axis.
  loop->tick();
  const Eigen::Vector3d flangeAxis = c.taskCurrentPose.R.col(2);
  c.tcpSettingReserved.defaultTcp[2] = 0.0;
  c.configTypes = 1;
  c.configStatus = 2;
  const Eigen::Vector3d withTool = c.taskCurrentPose.p;
  loop->tick();
  loop->tick();
  EXPECT_LT((withTool - c.taskCurrentPose.p - 0.1 * flangeAxis).norm(), 1e-4);
  recorder->settle();
  const auto applied = recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].sub, CFG_TCP);
}

}  // namespace
}  // namespace ZorvTesting
