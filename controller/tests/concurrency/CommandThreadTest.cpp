// The real-time cycle ticks on its own thread while other threads jog, stop,
// switch direct teaching and read the shared members, as the pendant, the
// programs and the event handler do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ArmSimulator.h"
#include "ClosedLoop.h"
#include "controller/ZorvController.h"
#include "controller/tests/CycleThread.h"
#include "platform/RealtimeThread.h"

namespace {

using namespace TOLMZorv;
using ZorvSimulation::Vector6d;

TEST(ControllerThreads, CommandsFromOtherThreadsWhileTheCycleRuns) {
  Vector6d q0;
  q0 << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  ZorvSimulation::HoldingArm holding(q0);
  ZorvController& c = *holding.controller;
  ZorvSimulation::ArmSimulator& arm = holding.arm;
  ZorvSimulation::ClosedLoop& loop = holding.loop;
  ZorvTesting::CycleThread rt(loop);
  auto waitTicks = [&](long n) {
    const long until = rt.ticks() + n;
    while (rt.ticks() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };

  std::atomic<bool> running{true};
  // A reader that watches the busy state like the status services do.
  std::atomic<long> busyReads{0};
  std::thread reader([&] {
    while (running) {
      if (c.moving || c.cmode != CMODE_HOLD || c.emergencyLatch) ++busyReads;
      (void)c.time.load();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  std::thread commands([&] {
    const double v[6] = {0.1, 0, -0.05, 0, 0, 0.1};
    for (int k = 0; k < 40; ++k) {
      EXPECT_EQ(c.jointJogMove(v, 0.2), CMD_ACCEPTED);
      waitTicks(40);
    }
    c.jointJogStop(0.2);
    waitTicks(2000);
    EXPECT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
    waitTicks(200);
    EXPECT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
    const double w[6] = {0.0, 0.0, 0.02, 0, 0, 0};
    for (int k = 0; k < 10; ++k) {
      c.taskJogMove(w, 0.2, 0);
      waitTicks(40);
    }
    c.stopSlow();
  });
  commands.join();
  waitTicks(4000);
  running = false;
  rt.stop();
  reader.join();

  EXPECT_TRUE(loop.runUntil([&] { return c.cmode == CMODE_HOLD && !c.moving; }, 2.0));
  loop.run(0.2);
  EXPECT_LT(arm.qdot.cwiseAbs().maxCoeff(), 1e-2);
  EXPECT_GT(busyReads, 0);
  EXPECT_FALSE(c.emergencyLatch);
}

// The torque command has one writer, the real-time cycle: turnOffServo,
// called from another thread, leaves its zero to the next tick. The cycle's
// emergency stop writes the command without the lock (it must reach the
// drives while a command holds it), so a switch-off writing it under the lock
// at the same moment was a data race (the thread checker's build shows it).
TEST(ControllerThreads, TurnOffServoWhileTheCycleStopsTheDrives) {
  Vector6d q0;
  q0 << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  ZorvSimulation::HoldingArm holding(q0);
  ZorvController& c = *holding.controller;
  ZorvSimulation::ClosedLoop& loop = holding.loop;
  std::atomic<bool> cycling{true};
  std::thread rt([&] {
    const TOLMPlatform::RealtimeScope realtime;
    for (int k = 0; k < 400; ++k) {
      if (k % 20 == 0) c.stopEmergency();
      loop.tick();
    }
    cycling = false;
  });
  long switches = 0;
  while (cycling) {
    c.turnOffServo();
    c.turnOnServo();
    ++switches;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  rt.join();
  EXPECT_GT(switches, 0);

  // The zero reaches the command at the next tick, and stays while the
  // compute part is switched off.
  const double before = c.robot.tau[1];
  c.turnOffServo();
  EXPECT_EQ(c.robot.tau[1], before) << "written by the cycle, not the caller";
  loop.tick();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.robot.tau[i], 0.0) << i;
  loop.tick();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.robot.tau[i], 0.0) << i;
  c.turnOnServo();
  loop.tick();
  EXPECT_NE(c.robot.tau[1], 0.0);
}

}  // namespace
