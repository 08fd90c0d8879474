// Every tick (reflectJointState + update) in every control mode runs without
// a heap allocation and without a blocking lock. The program counts every
// operator new of the ticking thread and every blocking lock taken while it
// ticks as the real-time thread.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ControllerFixture.h"
#include "controller/tests/ControllerTestAccess.h"
#include "controller/tests/CycleLockHolder.h"
#include "foundation/model/Zorv7Limits.h"
#include "foundation/sampled/InterpolationData.h"
#include "platform/testing/RealtimeWindow.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

class RealtimeTest : public ControllerTest {
 protected:
  /// Ticks `seconds` as the real-time thread; the allocations the ticking
  /// thread made meanwhile (the event bus's handler threads allocate when
  /// they hand queued events to subscribers, outside the cycle). A blocking
  /// lock taken in a tick fails the test.
  long countedTicks(double seconds, const char* name) {
    ZorvTesting::RealtimeWindow rt;
    loop->run(seconds);
    rt.close();
    EXPECT_EQ(rt.blockingLocks(), 0u) << name << "\n" << rt.lockReport();
    return rt.allocations();
  }
};

TEST_F(RealtimeTest, NoTickAllocatesInAnyMode) {
  ZorvController& c = *controller;
  struct Case {
    const char* name;
    int mode;
    std::function<void()> start;
  };
  Vector6d target = startPose();
  target[0] += 0.2;
  target[3] -= 0.2;
  const double jog[6] = {0.1, 0, 0, 0, 0.1, 0};
  const double taskJog[6] = {0.02, 0, 0, 0, 0, 0.1};

  auto jointData = std::make_unique<TOLMMotion::JointInterpolationData<6>>();
  auto taskData = std::make_unique<TOLMMotion::TaskInterpolationData>();

  const std::vector<Case> cases = {
      {"hold", CMODE_HOLD, [] {}},
      {"direct teaching", CMODE_DIRECT_TEACHING, [&] { c.switchDirectTeaching(); }},
      {"impedance", CMODE_TASK_IMPEDANCE,
       [&] { TOLMZorv::ZorvControllerTestAccess::setCMode(c, CMODE_TASK_IMPEDANCE); }},
      {"joint timed move", CMODE_JOINT_TIMED, [&] { startTimedJointMove(target, 0.3); }},
      {"joint path move", CMODE_JOINT_PATH,
       [&] {
         Vector6d mid = startPose();
         mid[0] += 0.05;
         startJointPathMove({startPose(), mid, target}, 0.02);
       }},
      {"task path move", CMODE_TASK_PATH,
       [&] {
         auto end = c.taskCurrentPose;
         end.p[2] += 0.03;
         startTaskPathMove({c.taskCurrentPose, end}, 0.0, false);
       }},
      {"constant-velocity move", CMODE_TASK_CONST_VEL,
       [&] {
         auto mid = c.taskCurrentPose, end = c.taskCurrentPose;
         mid.p[2] += 0.02;
         end.p[2] += 0.02;
         end.p[0] += 0.02;
         startTaskPathMove({c.taskCurrentPose, mid, end}, 0.01, true);
       }},
      {"slow stop", CMODE_SLOW_STOP,
       [&] {
         startTimedJointMove(target, 0.3);
         loop->run(0.05);
         c.stopSlow(0.5);
       }},
      {"safe stop", CMODE_SAFE_STOP,
       [&] {
         startTimedJointMove(target, 0.3);
         loop->run(0.05);
         c.stopSafe();
       }},
      {"joint jog", CMODE_JOINT_JOG, [&] { c.jointJogMove(jog, 0.1); }},
      {"task jog", CMODE_TASK_JOG, [&] { c.taskJogMove(taskJog, 0.1, 1); }},
      {"task timed move", CMODE_TASK_TIMED,
       [&] {
         auto& m = c.taskTimedInterpolator;
         m.planned = false;
         m.done = false;
         m.wpCount = 2;
         m.waypoints[0] = c.taskCurrentPose;
         m.waypoints[1] = c.taskCurrentPose;
         m.waypoints[1].p[2] += 0.02;
         const double seg[1] = {0.3};
         m.setTraj(c.time + c.doublePeriod, seg);
         c.taskStartPose = c.taskCurrentPose;
         c.targetReachedPrev = true;
         c.targetReached = false;
         TOLMZorv::ZorvControllerTestAccess::setCMode(c, CMODE_TASK_TIMED);
       }},
      {"external joint trajectory", CMODE_EXT_JOINT,
       [&] {
         std::vector<double> q(6 * 400), zero(6 * 400, 0.0);
         for (int k = 0; k < 400; ++k)
           for (int i = 0; i < 6; ++i) q[6 * k + i] = measuredQ()[i];
         jointData->setData(4000, q.data(), zero.data(), zero.data(), 400);
         c.extJointMove(jointData.get());
       }},
      {"external task trajectory", CMODE_EXT_TASK,
       [&] {
         std::vector<double> x(6 * 400), zero(6 * 400, 0.0);
         const auto v = c.taskCurrentPose.asVector();
         for (int k = 0; k < 400; ++k) {
           for (int i = 0; i < 3; ++i) {
             x[6 * k + i] = v[3 + i];
             x[6 * k + 3 + i] = v[i];
           }
         }
         taskData->setData(4000, x.data(), zero.data(), zero.data(), 400);
         c.extTaskMove(taskData.get());
       }},
      // A joint move meets an obstacle (the carried torque stands, the
      // law's observer reads its reaction) and a stop lets go of it.
      {"a move pressing an obstacle and its stop", CMODE_SAFE_STOP,
       [&] {
         ASSERT_TRUE(arm->setWall(0, measuredQ()[0] + 0.02));
         startTimedJointMove(target, 0.3);
         loop->run(0.2);
         c.stopSafe();
       }},
      // A load beyond what joint 2's drive holds: the tick that finds it
      // dragged away stops the arm on its brakes.
      {"a load beyond the drive", CMODE_HOLD,
       [&] { arm->externalTorque[1] = -1.5 * TOLMZorv::ZORV_DRIVE_PEAK_TORQUE[1]; }},
      // Every tick finds the state not a number and clears the observer.
      {"state that is not a number", CMODE_HOLD, [&] { c.qhold[1] = std::nan(""); }},
      {"compute part switched off", CMODE_HOLD, [&] { c.turnOffServo(); }},
      // The cycle steps the new tool into the live model for a second.
      {"tool change blending in", CMODE_HOLD, [&] { EXPECT_EQ(c.updateToolProperty(1.0, 0.0, 0.0, 0.05), 1); }},
  };
  for (const Case& k : cases) {
    SetUp();
    k.start();
    EXPECT_EQ(c.cmode, k.mode) << k.name;
    EXPECT_EQ(countedTicks(0.06, k.name), 0) << k.name;
    // Through the end of the motion, its events and the return to mode 0.
    EXPECT_EQ(countedTicks(0.5, k.name), 0) << k.name;
    if (std::string(k.name) == "a load beyond the drive") {
      EXPECT_EQ(c.robot.servo[1].load(), 0) << "no overload stop";
    }
    c.turnOnServo();
    c.stopException();
    arm->removeWall(0);
    arm->externalTorque.setZero();
    c.emergencyLatch = false;
    for (int i = 0; i < 6; ++i) {
      c.robot.brake[i] = 0;
      c.robot.servo[i] = 1;
    }
  }
  EXPECT_EQ(c.updateToolProperty(0.0, 0.0, 0.0, 0.0), 1);
}

// The tick that applies a reserved TCP and frame publishes them for the
// getters (which take no lock) without an allocation or a blocking lock.
TEST_F(RealtimeTest, ATickThatAppliesAReservedConfigurationAllocatesNothing) {
  ZorvController& c = *controller;
  const double tcp[6] = {0.01, 0.02, 0.03, 0, 0, 0.1};
  const double frame[6] = {0.1, 0.2, 0.3, 0, 0.2, 0};
  ASSERT_TRUE(c.reserveSetDefaultTCP(tcp, true));
  ASSERT_TRUE(c.reserveSetReferenceFrame(1, nullptr, frame));
  c.applyConfiguration(false);
  EXPECT_EQ(countedTicks(0.001, "a tick applying the TCP and the frame"), 0);
  EXPECT_EQ(c.configStatus.load(), 0);
  double got[6];
  ASSERT_TRUE(c.getDefaultTCP(got));
  EXPECT_EQ(got[2], 0.03);
}

// A tick without the controller's lock (a command holds it) computes its
// torque from what the cycle prepared for it: in a move and at rest, without
// an allocation or a blocking lock either.
TEST_F(RealtimeTest, ATickWithoutTheLockAllocatesNothing) {
  ZorvController& c = *controller;
  const int limit = c.skippedCycleLimit;
  c.skippedCycleLimit = 1 << 30;  // a run as long as the test's
  Vector6d target = startPose();
  target[0] += 0.2;
  for (const bool moving : {false, true}) {
    SetUp();
    if (moving) {
      startTimedJointMove(target, 0.3);
      loop->run(0.1);
    }
    const uint64_t skipped = c.skippedCycles.load();
    {
      CycleLockHolder command(c);
      EXPECT_EQ(countedTicks(0.01, moving ? "skipped in a move" : "skipped at rest"), 0);
    }
    EXPECT_EQ(c.skippedCycles.load() - skipped, 40u);
    EXPECT_TRUE(runUntilIdle(1.0));
  }
  c.skippedCycleLimit = limit;
}

// The cycle takes no lock a client can hold: with one client parked holding
// the command lock and others' commands queued behind it, every tick runs the
// law; and the ticks that take commands' bodies (getters, setters, a jog, the
// stops, a gain change) run them without an allocation or a blocking lock.
TEST_F(RealtimeTest, TicksTakeNoClientLockAndRunCommandsWithoutAllocating) {
  ZorvController& c = *controller;
  const uint64_t skipped = c.skippedCycles.load();
  {
    LockHolder parked(c.commandMutex);
    std::atomic<bool> answered{false};
    std::thread queued([&] {
      double angles[2];
      c.getRobotMountAngle(angles);
      answered = true;
    });
    EXPECT_EQ(countedTicks(0.05, "a client parked with the command lock"), 0);
    EXPECT_FALSE(answered.load());
    parked.letGo();
    EXPECT_TRUE(loop->runUntil([&] { return answered.load(); }, 1.0));
    queued.join();
  }
  EXPECT_EQ(c.skippedCycles.load(), skipped);

  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  std::thread client([&] {
    const double jog[6] = {0.05, 0, 0, 0, 0, 0};
    const double angles[2] = {0.0, 0.0};
    double out[2];
    for (int k = 0; k < 20; ++k) {
      c.getRobotMountAngle(out);
      c.switchTaskCtrlMode();
      c.isNeedRecoverJointOverRange();
      c.jointJogMove(jog, 0.1);
      c.jogStop(0.1);
      c.stopSlow();
      c.stopException();
      c.reserveRobotMountAngle(angles);
      c.updateJointGains(0, c.jointGainKp[0], c.jointGainKv[0], c.jointGainInvL2sqr[0]);
      answers.fetch_add(1);
    }
    done = true;
  });
  const uint64_t taken = c.turnsTaken.load();
  const uint64_t applied = ZorvControllerTestAccess::requestsApplied(c);
  long allocations = 0;
  while (!done.load()) allocations += countedTicks(0.01, "ticks taking commands' bodies and posted stops");
  client.join();
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(answers.load(), 20);
  // Seven bodies a round (the gain change is refused during the jog's ramp
  // at its first one), and the two stops, posted.
  EXPECT_GE(c.turnsTaken.load() - taken, 20u * 7);
  EXPECT_EQ(ZorvControllerTestAccess::requestsApplied(c) - applied, 20u * 2);
  EXPECT_EQ(c.skippedCycles.load(), skipped);
}

// An emergency stop a client posts while a command's body holds the state
// (while no cycle runs it runs on its caller's thread): the tick that finds
// the state taken switches the drives off itself, and the tick that has the
// state again completes the stop; neither allocates or takes a lock.
TEST_F(RealtimeTest, AnEmergencyStopPostedWhileTheStateIsTakenReachesTheDrivesInTheNextTick) {
  ZorvController& c = *controller;
  c.skippedCycleLimit = 1 << 30;
  Vector6d target = startPose();
  target[0] += 0.2;
  startTimedJointMove(target, 0.3);
  loop->run(0.05);
  {
    CycleLockHolder command(c);
    std::thread client([&] { EXPECT_EQ(c.stopEmergency(), CMD_ACCEPTED); });
    // The client finds the cycle running and waits for it to answer.
    while (!ZorvControllerTestAccess::stopPosted(c)) std::this_thread::yield();
    EXPECT_EQ(countedTicks(0.00025, "a tick without the state, an emergency stop posted"), 0);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(c.robot.servo[i].load(), 0) << i;
      EXPECT_EQ(c.robot.brake[i].load(), 1) << i;
    }
    EXPECT_TRUE(c.emergencyLatch.load());
    command.letGo();
    while (!c.cycleState.try_lock()) std::this_thread::yield();
    c.cycleState.unlock();
    EXPECT_EQ(countedTicks(0.00025, "the tick that completes the emergency stop"), 0);
    client.join();
  }
  EXPECT_FALSE(ZorvControllerTestAccess::stopPosted(c));
  EXPECT_EQ(c.cmode.load(), CMODE_HOLD);
  EXPECT_FALSE(c.moving.load());
}

}  // namespace
}  // namespace ZorvTesting
