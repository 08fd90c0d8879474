#pragma once
// Sees every blocking lock taken on a real-time cycle's thread, for the tests
// and benchmarks that show a real-time path never waits.
//
// Linking zorv_lock_detector puts counting versions of the blocking lock and
// wait calls in front of the C library's: pthread_mutex_lock, _timedlock and
// _clocklock; pthread_rwlock_rdlock and _wrlock with their timed and clock
// forms; pthread_spin_lock; sem_wait, sem_timedwait and sem_clockwait;
// pthread_getschedparam and pthread_setschedparam (the C library's lock of
// the thread). Each forwards to the next definition in the program's lookup
// order, which is the sanitizer runtime's interceptor in an ASan or TSan
// tree (so the sanitizers keep seeing every lock) and the C library's
// otherwise. Every mutex type goes through them: std::mutex,
// std::recursive_mutex, std::shared_mutex and std::timed_mutex, Poco's
// mutexes, events and semaphores, a condition variable's wait (its mutex is
// locked first), in this program's code and in the shared libraries it loads.
// Try-locks never wait and are not counted, nor is a recursive mutex locked
// again by the thread that holds it (glibc's mutex record tells the owner).
//
// A call counts when the calling thread runs a real-time cycle
// (TOLMPlatform::RealtimeScope). It also adds to
// TOLMPlatform::RealtimeThread::blockingLocks(), so every check written
// against that count sees all locks in a program that links the detector.
//
// Not seen: the C library's internal locks (stdio, allocator: the rules
// against printing and allocating cover those), raw futex calls and C11
// mtx_lock (glibc's locks its mutex without the public call). The sanitizer
// runtimes must be linked dynamically (gcc's default, as in this build): a
// statically linked runtime whose interceptors are not named
// "__interceptor_<call>" would be bypassed.
#include <cstdint>
#include <string>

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

}  // namespace ZorvTesting
