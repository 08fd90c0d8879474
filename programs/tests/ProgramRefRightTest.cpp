// The program reference right: exclusion, lease and revocation by explicit
// watchdog passes, late releases of a revoked holder, and the holder asking
// again. Threads only wait on each other here, never on the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "programs/ProgramManager.h"
#include "programs/ProgramRefRight.h"

using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::ProgramRefRight;

namespace {

const char* kRevoked = "ProgramManager : Timeout RefProgMutex, Release Mutex! #####\n";

/// Runs `passes` watchdog passes and returns what they printed.
std::string passes(ProgramRefRight& right, int count) {
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < count; ++i) right.watchdogPass();
  return ::testing::internal::GetCapturedStdout();
}

/// Waits until the other thread is on its way into acquire. Whether it is
/// already blocked there or not, it cannot get the right before the holding
/// ends, so nothing below depends on timing.
void waitUntilStarted(const std::atomic<bool>& started) {
  while (!started.load()) std::this_thread::yield();
}

}  // namespace

TEST(ProgramRefRight, LeaseRunsOutOnThe102ndPass) {
  ProgramRefRight right;
  EXPECT_EQ(right.lease(), ProgramRefRight::kDisarmed);
  EXPECT_EQ(passes(right, 5), "") << "no holding, no lease";

  ASSERT_TRUE(right.acquire());
  EXPECT_EQ(right.lease(), 10.0);
  EXPECT_EQ(passes(right, 100), "");
  EXPECT_GT(right.lease(), 0.0) << "one hundred steps of 0.1 leave a small remainder";
  EXPECT_EQ(passes(right, 1), "");
  EXPECT_LT(right.lease(), 0.0);
  EXPECT_TRUE(right.isHeld());
  EXPECT_EQ(passes(right, 1), kRevoked);
  EXPECT_FALSE(right.isHeld());
  EXPECT_EQ(right.lease(), ProgramRefRight::kDisarmed);
  EXPECT_EQ(passes(right, 50), "") << "printed once";

  right.release();  // the revoked holder's late release changes nothing
  EXPECT_FALSE(right.isHeld());
}

TEST(ProgramRefRight, ReleaseBeforeTheLeaseDisarmsIt) {
  ProgramRefRight right;
  ASSERT_TRUE(right.acquire());
  EXPECT_EQ(passes(right, 99), "");
  right.release();
  EXPECT_EQ(right.lease(), ProgramRefRight::kDisarmed);
  EXPECT_EQ(passes(right, 200), "");
  ASSERT_TRUE(right.acquire());
  EXPECT_EQ(right.lease(), 10.0) << "every holding gets its full lease";
  right.release();
}

TEST(ProgramRefRight, HolderAskingAgainProceedsOnItsHolding) {
  ProgramRefRight right;
  const uint64_t outer = right.acquireToken();
  ASSERT_NE(outer, 0u);
  EXPECT_EQ(right.acquireToken(), outer);
  EXPECT_EQ(right.acquireToken(true), outer) << "the try form too";
  right.release(outer);
  right.release(outer);
  EXPECT_TRUE(right.heldByThisThread()) << "the outermost release ends the holding";
  right.release(outer);
  EXPECT_FALSE(right.isHeld());
}

TEST(ProgramRefRight, TryFormWhileAnotherThreadHolds) {
  ProgramRefRight right;
  ASSERT_TRUE(right.acquire());
  passes(right, 7);
  const double lease = right.lease();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return right.acquire(true); }).get());
  EXPECT_EQ(right.lease(), lease) << "the holder's lease is left as it was";
  std::async(std::launch::async, [&] { right.release(); }).get();
  EXPECT_TRUE(right.heldByThisThread()) << "another thread's release frees nothing";
  right.release();
}

TEST(ProgramRefRight, RevokedHoldingGoesToTheWaiterAndItsLateReleaseFreesNothing) {
  ProgramRefRight right;
  const uint64_t first = right.acquireToken();

  std::atomic<bool> started{false};
  std::atomic<bool> got{false};
  std::promise<void> releaseNow;
  std::thread waiter([&] {
    started = true;
    ProgramRefRight::Holding holding(right);
    got = true;
    releaseNow.get_future().wait();
  });
  waitUntilStarted(started);
  EXPECT_FALSE(got.load());
  EXPECT_EQ(passes(right, 101), "");
  EXPECT_FALSE(got.load());
  EXPECT_EQ(passes(right, 1), kRevoked);
  while (!got.load()) std::this_thread::yield();
  EXPECT_EQ(right.lease(), 10.0) << "the waiter's holding is armed afresh";

  // The revoked holder carries on and releases late, in both forms.
  right.release(first);
  right.release();
  EXPECT_TRUE(right.isHeld());
  EXPECT_FALSE(right.heldByThisThread());
  EXPECT_FALSE(right.acquire(true));

  // Asking again, the revoked holder waits like anyone else.
  std::atomic<bool> mine{false};
  std::thread again([&] {
    right.acquire();
    mine = true;
    right.release();
  });
  releaseNow.set_value();
  waiter.join();
  again.join();
  EXPECT_TRUE(mine.load());
  EXPECT_FALSE(right.isHeld());
}

TEST(ProgramRefRight, NestedHoldingRevokedInsideEndsCleanly) {
  ProgramRefRight right;
  {
    ProgramRefRight::Holding outer(right);
    {
      ProgramRefRight::Holding inner(right);
      passes(right, 102);
      EXPECT_FALSE(right.isHeld());
      // A new holding by the same thread while its old one is revoked.
      ProgramRefRight::Holding fresh(right);
      EXPECT_TRUE(right.heldByThisThread());
    }
    EXPECT_FALSE(right.isHeld()) << "the fresh holding ended; the stale ones free nothing";
  }
  EXPECT_FALSE(right.isHeld());
}

TEST(ProgramManagerRight, ManagerHandsOutOneRightWithItsWatchdogPass) {
  ProgramManager* manager = ProgramManager::getInstance();
  ASSERT_TRUE(manager->acquireProgramRefRight());
  EXPECT_GT(manager->getRefProgLease(), 9.0) << "its watchdog thread may have passed once";
  EXPECT_TRUE(manager->acquireProgramRefRight(true)) << "the holder proceeds";
  manager->releaseProgramRefRight();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return manager->acquireProgramRefRight(true); }).get());
  manager->releaseProgramRefRight();
  EXPECT_EQ(manager->getRefProgLease(), ProgramRefRight::kDisarmed);
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                bool ok = manager->acquireProgramRefRight(true);
                manager->releaseProgramRefRight();
                return ok;
              }).get());
}
