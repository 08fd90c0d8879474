// The lock detector counts every kind of blocking lock, condition wait, sleep
// and yield on a real-time thread (the program's own, the C++ runtime's and a
// shared library's), counts none of the try-locks and nothing on other
// threads, and the calls it counts still lock, wait and wake (they reach the
// C library, through the sanitizer's interceptors in the sanitizer trees).
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Semaphore.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/RealtimeThread.h"
#include "platform/testing/LockDetector.h"

namespace {

/// Locks and try-locks counted while `body` runs on a real-time thread.
uint64_t countedOnRealtime(const std::function<void()>& body) {
  const uint64_t before = ZorvTesting::realtimeBlockingLocks();
  {
    const TOLMPlatform::RealtimeScope realtime;
    body();
  }
  return ZorvTesting::realtimeBlockingLocks() - before;
}

struct Row {
  const char* name;
  std::function<void()> body;
  bool blocks;
};

}  // namespace

TEST(LockDetector, IsInForce) {
  EXPECT_TRUE(ZorvTesting::lockDetectorInForce());
  EXPECT_EQ(ZorvTesting::waitsNotCounted(), "");
}

TEST(LockDetector, CountsEveryBlockingLockAndNoTryLock) {
  std::mutex m;
  std::recursive_mutex rm;
  std::shared_mutex sm;
  std::timed_mutex tm;
  std::condition_variable cv;
  Poco::FastMutex pfm;
  Poco::Mutex pm;
  Poco::Event event(false);
  Poco::Semaphore psem(1, 1);
  sem_t sem;
  ASSERT_EQ(sem_init(&sem, 0, 1), 0);
  pthread_spinlock_t spin;
  ASSERT_EQ(pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE), 0);
  pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;

  pthread_mutex_t timed = PTHREAD_MUTEX_INITIALIZER;
  timespec until{};
  std::mutex waitMutex;
  std::unique_lock<std::mutex> held(waitMutex);
  pthread_mutex_t pmutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t pcond = PTHREAD_COND_INITIALIZER;

  std::vector<Row> rows = {
      {"std::mutex", [&] { std::lock_guard<std::mutex> l(m); }, true},
      {"std::recursive_mutex", [&] { std::lock_guard<std::recursive_mutex> l(rm); }, true},
      {"std::shared_mutex exclusive", [&] { std::unique_lock<std::shared_mutex> l(sm); }, true},
      {"std::shared_mutex shared", [&] { std::shared_lock<std::shared_mutex> l(sm); }, true},
      {"pthread_mutex_timedlock",
       [&] {
         clock_gettime(CLOCK_REALTIME, &until);
         until.tv_sec += 1;
         if (pthread_mutex_timedlock(&timed, &until) == 0) pthread_mutex_unlock(&timed);
       },
       true},
      // The mutex is taken outside the cycle: the wait alone counts.
      {"std::condition_variable wait_for", [&] { cv.wait_for(held, std::chrono::microseconds(1)); }, true},
      {"std::condition_variable wait_until (system clock)",
       [&] { cv.wait_until(held, std::chrono::system_clock::now() + std::chrono::microseconds(1)); }, true},
      {"pthread_cond_timedwait",
       [&] {
         pthread_mutex_lock(&pmutex);
         clock_gettime(CLOCK_REALTIME, &until);
         pthread_cond_timedwait(&pcond, &pmutex, &until);
         pthread_mutex_unlock(&pmutex);
       },
       true},
      {"Poco::Event wait with a time-out (its own mutex taken)", [&] { event.tryWait(1); }, true},
      {"std::this_thread::sleep_for", [] { std::this_thread::sleep_for(std::chrono::microseconds(1)); }, true},
      {"Poco::Thread::sleep", [] { Poco::Thread::sleep(0); }, true},
      {"nanosleep",
       [] {
         const timespec t{0, 1000};
         nanosleep(&t, nullptr);
       },
       true},
      {"clock_nanosleep",
       [] {
         const timespec t{0, 1000};
         clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
       },
       true},
      {"usleep", [] { usleep(1); }, true},
      {"sleep", [] { sleep(0); }, true},
      {"std::this_thread::yield", [] { std::this_thread::yield(); }, true},
      {"Poco::FastMutex (in the shared library)", [&] { Poco::FastMutex::ScopedLock l(pfm); }, true},
      {"Poco::Mutex", [&] { Poco::Mutex::ScopedLock l(pm); }, true},
      {"Poco::Semaphore",
       [&] {
         psem.wait();
         psem.set();
       },
       true},
      {"sem_wait",
       [&] {
         sem_wait(&sem);
         sem_post(&sem);
       },
       true},
      {"pthread_rwlock_wrlock",
       [&] {
         pthread_rwlock_wrlock(&rw);
         pthread_rwlock_unlock(&rw);
       },
       true},
      {"pthread_spin_lock",
       [&] {
         pthread_spin_lock(&spin);
         pthread_spin_unlock(&spin);
       },
       true},
      {"std::mutex try_lock",
       [&] {
         if (m.try_lock()) m.unlock();
       },
       false},
      {"std::shared_mutex try_lock_shared",
       [&] {
         if (sm.try_lock_shared()) sm.unlock_shared();
       },
       false},
      {"Poco::FastMutex tryLock",
       [&] {
         if (pfm.tryLock()) pfm.unlock();
       },
       false},
      {"sem_trywait",
       [&] {
         if (sem_trywait(&sem) == 0) sem_post(&sem);
       },
       false},
      {"pthread_spin_trylock",
       [&] {
         if (pthread_spin_trylock(&spin) == 0) pthread_spin_unlock(&spin);
       },
       false},
  };
#ifndef __SANITIZE_THREAD__
  // std::timed_mutex waits through pthread_mutex_clocklock, which the thread
  // checker of this compiler does not intercept (it would report the unlock).
  rows.push_back({"std::timed_mutex with a time-out",
                  [&] {
                    if (tm.try_lock_for(std::chrono::milliseconds(5))) tm.unlock();
                  },
                  true});
#endif
  for (const Row& row : rows) {
    const uint64_t counted = countedOnRealtime(row.body);
    if (row.blocks)
      EXPECT_GE(counted, 1u) << row.name;
    else
      EXPECT_EQ(counted, 0u) << row.name;
    // The same outside a real-time cycle counts nothing.
    const uint64_t before = ZorvTesting::realtimeBlockingLocks();
    row.body();
    EXPECT_EQ(ZorvTesting::realtimeBlockingLocks(), before) << row.name << " outside the cycle";
  }
  pthread_spin_destroy(&spin);
  sem_destroy(&sem);
  pthread_rwlock_destroy(&rw);
  pthread_mutex_destroy(&timed);
  pthread_cond_destroy(&pcond);
  pthread_mutex_destroy(&pmutex);

  // A recursive mutex its owner locks again does not wait (the cycle holding
  // a lock through its try-lock and re-entering it).
  std::recursive_mutex owned;
  Poco::Mutex pocoOwned;
  owned.lock();
  pocoOwned.lock();
  EXPECT_EQ(countedOnRealtime([&] { std::lock_guard<std::recursive_mutex> l(owned); }), 0u);
  EXPECT_EQ(countedOnRealtime([&] { Poco::Mutex::ScopedLock l(pocoOwned); }), 0u);
  owned.unlock();
  pocoOwned.unlock();
  EXPECT_EQ(countedOnRealtime([&] { std::lock_guard<std::recursive_mutex> l(owned); }), 1u) << "a first lock counts";
}

// The counted calls still lock: two threads that add under one mutex (the
// one on a real-time thread) lose no increment, and the report names the call.
TEST(LockDetector, CountedLocksStillExcludeAndAreReported) {
  ZorvTesting::clearRealtimeLockReport();
  std::mutex m;
  long shared = 0;
  constexpr long kEach = 20000;
  std::atomic<bool> go{false};
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    for (long i = 0; i < kEach; ++i) {
      std::lock_guard<std::mutex> l(m);
      ++shared;
    }
  });
  const uint64_t counted = countedOnRealtime([&] {
    go = true;
    for (long i = 0; i < kEach; ++i) {
      std::lock_guard<std::mutex> l(m);
      ++shared;
    }
  });
  other.join();
  EXPECT_EQ(shared, 2 * kEach);
  EXPECT_EQ(counted, static_cast<uint64_t>(kEach));
  const std::string report = ZorvTesting::realtimeLockReport();
  EXPECT_NE(report.find("blocking pthread_mutex_lock"), std::string::npos) << report;
  ZorvTesting::clearRealtimeLockReport();
  EXPECT_EQ(ZorvTesting::realtimeLockReport(), "");
}

// The counted waits still wait and wake: a real-time-marked thread and another
// pass a turn back and forth through one condition variable (no turn lost,
// each wait woken by the other's notify), and the report names the wait.
TEST(LockDetector, CountedWaitsStillWakeAndAreReported) {
  ZorvTesting::clearRealtimeLockReport();
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // even: the real-time thread's, odd: the other's
  constexpr int kTurns = 2000;
  std::thread other([&] {
    for (int i = 0; i < kTurns; ++i) {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return turn % 2 == 1; });
      ++turn;
      cv.notify_all();
    }
  });
  int waits = 0;
  const uint64_t counted = countedOnRealtime([&] {
    for (int i = 0; i < kTurns; ++i) {
      std::unique_lock<std::mutex> l(m);
      ++turn;
      cv.notify_all();
      while (turn % 2 == 1) {
        cv.wait(l);
        ++waits;
      }
    }
  });
  other.join();
  EXPECT_EQ(turn, 2 * kTurns);
  // One lock per turn, and every wait on the way.
  EXPECT_EQ(counted, static_cast<uint64_t>(kTurns + waits));
  EXPECT_GE(waits, 1);
  const std::string report = ZorvTesting::realtimeLockReport();
  EXPECT_NE(report.find("blocking pthread_cond_wait"), std::string::npos) << report;
}
