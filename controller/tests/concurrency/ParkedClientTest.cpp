// A client thread that stops in the middle of a command (preempted, paged
// out, stopped in a debugger) while it holds the command lock: the cycle goes
// on as if there were no client. The test ticks 100 ms of control periods
// while the client is parked there; every one of them runs the law, and the
// arm neither stops nor moves. Once let go, the command answers as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "ParkedClient.h"
#include "controller/tests/ControllerTestAccess.h"

namespace {

using namespace TOLMZorv;
using namespace ParkedClientTesting;

TEST(ParkedClient, ACommandParkedWhileItHoldsTheCommandLockKeepsNoPeriodFromTheCycle) {
  const Vector6d q0 = startPose();
  for (const Case& k : commands(q0)) {
    SCOPED_TRACE(k.name);
    ParkedCommand run(q0, false);
    ZorvController& c = run.c;
    ZorvSimulation::ClosedLoop& loop = run.loop;
    run.start(k.call);
    while (!run.parking.parked.load()) loop.tick();

    const uint64_t skippedBefore = c.skippedCycles.load();
    const Vector6d qBefore = run.holding.arm.q;
    loop.run(0.1);  // 400 periods with the client parked
    EXPECT_EQ(c.skippedCycles.load(), skippedBefore) << "periods without the law";
    EXPECT_EQ(c.starvedStops.load(), 0u);
    EXPECT_FALSE(c.emergencyLatch.load());
    EXPECT_TRUE(c.checkServoOn());
    EXPECT_LT((run.holding.arm.q - qBefore).cwiseAbs().maxCoeff(), 1e-4) << "the arm moved";
    EXPECT_FALSE(run.answered.load()) << "the command answered while parked";

    run.parking.letGo = true;
    EXPECT_TRUE(loop.runUntil([&] { return run.answered.load(); }, 1.0));
    run.client.join();
    EXPECT_EQ(run.answer, k.answer);
    EXPECT_EQ(c.skippedCycles.load(), skippedBefore);
  }
}

// The periods of a cycle that the scheduler holds back for longer than a
// command waits to see it tick (a thread without real-time priority behind
// busy ones, a virtual machine's stall) are late, not over: a command that
// arrives then waits for the next tick as for any other, and never runs on
// its caller's thread to meet the cycle coming back (which would then go
// without its state for as long as the caller is kept from finishing: a run
// of skipped periods and a stop of the arm). Once the periods are over, a
// command runs on its caller's thread again.
TEST(ParkedClient, ACommandWaitsForALateCycleOfRunningPeriods) {
  const Vector6d q0 = startPose();
  for (const Case& k : commands(q0)) {
    SCOPED_TRACE(k.name);
    ParkedCommand run(q0, true);  // this thread's ticks are the periods, as the host's are
    ZorvController& c = run.c;
    ZorvSimulation::ClosedLoop& loop = run.loop;
    run.start(k.call);
    while (!run.parking.parked.load()) std::this_thread::yield();
    // The cycle is late: its last tick a second ago.
    ZorvControllerTestAccess::delayLastTick(c, 1.0);
    const uint64_t taken = c.turnsTaken.load(), skipped = c.skippedCycles.load();
    run.parking.letGo = true;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!run.answered.load() && !ZorvControllerTestAccess::turnPosted(c) &&
           std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    EXPECT_FALSE(run.answered.load()) << "the command ran on its caller's thread while the cycle was late";
    EXPECT_TRUE(loop.runUntil([&] { return run.answered.load(); }, 1.0));
    run.client.join();
    EXPECT_EQ(run.answer, k.answer);
    EXPECT_GT(c.turnsTaken.load(), taken) << "the cycle did not run the command";
    EXPECT_EQ(c.skippedCycles.load(), skipped);
    EXPECT_EQ(c.starvedStops.load(), 0u);

    // The periods over: a getter runs on its caller's thread, nothing ticks.
    c.periodsEnd();
    ZorvControllerTestAccess::delayLastTick(c, 1.0);
    const uint64_t takenBefore = c.turnsTaken.load();
    int got = -1;
    std::thread last([&] { got = commands(q0)[0].call(c); });
    last.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(c.turnsTaken.load(), takenBefore);
  }
}

}  // namespace

namespace {

// A period of the control task reads the controller's state after its tick
// (its checks and records). Held back between the tick and those reads, the
// cycle looks quiet to a command that arrives then; its body waits for the
// period's end before it runs on its caller's thread (ThreadSanitizer found
// a body's writes under a period's reads). Relaxed flags only: the state's
// ownership and the period alone order the two threads.
TEST(ParkedClient, NoBodyRunsOnItsCallersThreadWhileAPeriodReadsTheState) {
  ParkedCommand run(startPose(), false);
  run.parking.armed = false;  // nobody parks in the command lock here
  ZorvController& c = run.c;
  std::atomic<bool> ran{false};
  bool taken = false;
  std::thread client;
  double read = 0.0;
  bool waited = false;
  {
    const ZorvController::Period period(c);
    run.loop.tick();  // the period's tick, with the state
    ZorvControllerTestAccess::delayLastTick(c, 10.0);
    client = std::thread([&] {
      taken = c.onCycle([&] {
        c.qd[0] = c.qd[0];
        ran.store(true, std::memory_order_relaxed);
      });
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ZorvControllerTestAccess::turnPosted(c) && !ran.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    // What the task's checks read after the tick.
    for (int k = 0; k < 100; ++k) read += c.qd[0];
    waited = !ran.load(std::memory_order_relaxed);
  }
  client.join();
  EXPECT_TRUE(waited) << "the body ran while the period read the state";
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(taken);
  EXPECT_TRUE(std::isfinite(read));
}

}  // namespace
