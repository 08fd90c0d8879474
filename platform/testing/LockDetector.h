#pragma once
// Sees every blocking wait on a real-time cycle's thread, for the tests and
// benchmarks that show a real-time path never waits.
//
// Linking zorv_lock_detector puts counting versions of the blocking calls in
// front of the C library's: the locks (pthread_mutex_lock, _timedlock and
// _clocklock; pthread_rwlock_rdlock and _wrlock with their timed and clock
// forms; pthread_spin_lock; sem_wait, sem_timedwait and sem_clockwait;
// pthread_getschedparam and pthread_setschedparam, which take the C
// library's lock of the thread), the condition variables' waits
// (pthread_cond_wait, _timedwait, _clockwait), the sleeps (nanosleep,
// clock_nanosleep, usleep, sleep) and sched_yield, the yield of a spin that
// waits for another thread. Each forwards to the next definition in the
// program's lookup order, which is the sanitizer runtime's interceptor in an
// ASan or TSan tree (so the sanitizers keep seeing every call) and the C
// library's otherwise. Every mutex type goes through them: std::mutex,
// std::recursive_mutex, std::shared_mutex and std::timed_mutex, Poco's
// mutexes, events and semaphores; so do std::condition_variable,
// std::this_thread::sleep_for and yield, and Poco::Thread::sleep, in this
// program's code and in the shared libraries it loads. Try-locks never wait
// and are not counted, nor is a recursive mutex locked again by the thread
// that holds it (glibc's mutex record tells the owner).
//
// A call counts when the calling thread runs a real-time cycle
// (TOLMPlatform::RealtimeScope). It also adds to
// TOLMPlatform::RealtimeThread::blockingLocks(), so every check written
// against that count sees all waits in a program that links the detector.
//
// Not seen: the C library's internal locks (stdio, allocator: the rules
// against printing and allocating cover those), raw futex calls, C11 mtx_lock,
// cnd_wait and thrd_sleep (glibc makes those without the public calls), and a
// spin that loops without yielding. The sanitizer runtimes must be linked
// dynamically (gcc's default, as in this build): a statically linked runtime
// whose interceptors are not named "__interceptor_<call>" would be bypassed.
//
// A program that relies on the count checks once that it is in force there
// (waitsNotCounted below): a link that bypassed the counting calls would
// leave every "no blocking wait" check unable to fail.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/RealtimeThread.h"

namespace ZorvTesting {

/// Blocking acquisitions made on real-time threads since the program started
/// (or since the last clearRealtimeLockReport's count).
uint64_t realtimeBlockingLocks();

/// The first blocking acquisitions seen on a real-time thread (at most 8):
/// the call, the lock's address and the call stack, symbolised where the
/// tools allow. Empty when none was seen. Not for the real-time thread.
std::string realtimeLockReport();

/// Forgets the acquisitions kept for the report (the count stays).
void clearRealtimeLockReport();

/// True when the counting calls are the ones the program's code and its
/// shared libraries reach (a probe lock through the dynamic linker's lookup
/// is counted); false when the program was linked so that they are bypassed.
bool lockDetectorInForce();

/// Takes one known wait of each kind on this thread, marked as a real-time
/// cycle's, and names those the count did not see (empty when all were
/// seen): a std::mutex lock, a condition variable's wait, a sleep and a
/// yield, from the calling program's own code (inline, so the program's
/// calls are probed, not the detector's), and the lookup a shared library
/// makes. Probed once per program; the probe's own count is taken out of
/// the report before this returns. Call it before a row takes its first
/// count.
inline const std::string& waitsNotCounted() {
  static const std::string missing = [] {
    std::string notSeen;
    const auto seen = [&notSeen](const char* what, auto&& wait) {
      const uint64_t before = realtimeBlockingLocks();
      {
        const TOLMPlatform::RealtimeScope realtime;
        wait();
      }
      if (realtimeBlockingLocks() == before) notSeen += std::string(notSeen.empty() ? "" : ", ") + what;
    };
    std::mutex m;
    std::condition_variable cv;
    seen("a std::mutex lock", [&m] { std::lock_guard<std::mutex> l(m); });
    {
      std::unique_lock<std::mutex> l(m);
      seen("a condition variable's wait", [&] { cv.wait_for(l, std::chrono::nanoseconds(1)); });
    }
    seen("a sleep", [] { std::this_thread::sleep_for(std::chrono::nanoseconds(1)); });
    seen("a yield", [] { std::this_thread::yield(); });
    if (!lockDetectorInForce()) notSeen += std::string(notSeen.empty() ? "" : ", ") + "a shared library's lock";
    clearRealtimeLockReport();
    return notSeen;
  }();
  return missing;
}

}  // namespace ZorvTesting
