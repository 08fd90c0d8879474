// The fatal-signal record between a handler and the cycle, with a stop that
// counts what it is asked: a cycle that ticks answers (the handler waits for
// it and sends nothing itself), a cycle that does not tick is stopped by the
// handler after the answer time, a handler on the cycle's own thread stops at
// once (and a second one sends nothing more), and without a cycle nothing is
// stopped. No signal is raised: the
// handler's calls run on a thread of their own.
#include "platform/FatalSignal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/Settings.h"

namespace FS = TOLMPlatform::FatalSignal;
using TOLMPlatform::FatalSignalRecord;

namespace {

struct CountingStop {
  std::atomic<int> drives{0};
  std::atomic<int> ended{0};
  std::atomic<int> thread{0};
  static void stop(void* context, int parts) {
    auto& self = *static_cast<CountingStop*>(context);
    if (parts & FatalSignalRecord::kStopDrives) self.drives.fetch_add(1);
    if (parts & FatalSignalRecord::kPublishEnded) self.ended.fetch_add(1);
    self.thread.store(FS::threadId());
  }
};

/// A cycle on a thread of its own: `ticking` periods as fast as they come
/// (answering the signal as the control task does) or one period and then
/// none; `onCycle` runs once on its thread after its first period, before
/// the constructor returns.
class Cycle {
 public:
  Cycle(CountingStop& stop, bool ticking, std::function<void()> onCycle = nullptr)
      : thread_([this, &stop, ticking, onCycle] {
          if (FS::cycleBegins(&CountingStop::stop, &stop)) FS::cycleSentStop();
          if (onCycle) onCycle();
          tid_.store(FS::threadId());
          while (!end_.load())
            if (ticking && FS::cycleBegins(&CountingStop::stop, &stop)) FS::cycleSentStop();
          FS::cycleEnds(&stop);
        }) {
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~Cycle() {
    end_.store(true);
    thread_.join();
  }
  int tid() const { return tid_.load(); }

 private:
  std::atomic<int> tid_{0};
  std::atomic<bool> end_{false};
  std::thread thread_;
};

FS::Report stopTheArmOnAThread() {
  FS::Report report;
  std::thread([&] { report = FS::stopTheArm(SIGSEGV); }).join();
  return report;
}

class FatalSignalRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { FS::clearForTests(); }
  void TearDown() override {
    FS::clearForTests();
    FS::setCycleAnswerMs(TOLMPlatform::Settings::kDefaultCycleAnswerMs);
  }
};

TEST_F(FatalSignalRecordTest, ATickingCycleAnswersAndTheHandlerSendsNothing) {
  FS::setCycleAnswerMs(60000);  // a loaded machine may hold the cycle back
  CountingStop stop;
  Cycle cycle(stop, true);
  const FS::Report report = stopTheArmOnAThread();
  EXPECT_EQ(report.outcome, FS::Outcome::kStoppedByCycle);
  EXPECT_TRUE(report.firstSignal);
  EXPECT_FALSE(report.onCycle);
  EXPECT_GE(FS::record().stopPeriods.load(), static_cast<uint64_t>(FS::kStopPeriods));
  EXPECT_EQ(stop.drives.load(), 0);
  EXPECT_TRUE(FS::raised());
  FS::processEnds();
  EXPECT_EQ(stop.ended.load(), 1);
}

TEST_F(FatalSignalRecordTest, ACycleThatDoesNotTickIsStoppedByTheHandlerAfterTheAnswerTime) {
  FS::setCycleAnswerMs(20);
  CountingStop stop;
  Cycle cycle(stop, false);
  const auto start = std::chrono::steady_clock::now();
  const FS::Report report = stopTheArmOnAThread();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(report.outcome, FS::Outcome::kStoppedForCycle);
  EXPECT_EQ(stop.drives.load(), 1);
  EXPECT_EQ(stop.ended.load(), 1);
  EXPECT_NE(stop.thread.load(), cycle.tid());
}

TEST_F(FatalSignalRecordTest, OnTheCyclesThreadTheHandlerStopsAtOnce) {
  FS::setCycleAnswerMs(60000);
  CountingStop stop;
  FS::Report report;
  FS::Report again;
  {
    // The second: a sanitizer's report after the signal, say.
    Cycle cycle(stop, true, [&] {
      report = FS::stopTheArm(SIGSEGV);
      again = FS::stopTheArm(SIGABRT);
    });
    EXPECT_EQ(stop.thread.load(), cycle.tid());
  }
  EXPECT_EQ(report.outcome, FS::Outcome::kStoppedOnCycle);
  EXPECT_TRUE(report.onCycle);
  EXPECT_EQ(again.outcome, FS::Outcome::kStoppedOnCycle);
  EXPECT_EQ(stop.drives.load(), 1);  // once
  EXPECT_EQ(stop.ended.load(), 2);
}

TEST_F(FatalSignalRecordTest, WithoutACycleNothingIsStopped) {
  CountingStop stop;
  { Cycle cycle(stop, true); }  // its periods ended
  const FS::Report report = stopTheArmOnAThread();
  EXPECT_EQ(report.outcome, FS::Outcome::kNoCycle);
  FS::processEnds();
  EXPECT_EQ(stop.drives.load(), 0);
  EXPECT_EQ(stop.ended.load(), 0);
  // The first signal is kept; a second one records nothing over it.
  EXPECT_TRUE(report.firstSignal);
  EXPECT_FALSE(FS::stopTheArm(SIGBUS).firstSignal);
  EXPECT_EQ(FS::record().signal.load(), SIGSEGV);
}

}  // namespace
