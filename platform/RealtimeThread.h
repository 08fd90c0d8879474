#pragma once
// Which thread is the real-time cycle's, and the count of blocking lock
// acquisitions made on it.
//
// The control task marks its thread for the length of each cycle
// (RealtimeScope). Code the cycle reaches that would otherwise take a lock a
// slow thread can hold asks onRealtimeThread() and takes the non-blocking way
// instead (a try-lock, or a request the cycle applies itself). Every lock that
// may be asked for on that thread reports a blocking acquisition through
// noteBlockingLock(); the count stays 0 while the rule holds, which the tests
// check.
#include <atomic>
#include <cstdint>

namespace TOLMPlatform {

namespace RealtimeThread {

inline thread_local int tDepth = 0;
inline std::atomic<uint64_t> gBlockingLocks{0};

/// True while the calling thread runs a real-time cycle.
inline bool current() { return tDepth > 0; }

/// A lock that can block is about to be taken; counted when the calling
/// thread is the real-time cycle's.
inline void noteBlockingLock() {
  if (tDepth > 0) gBlockingLocks.fetch_add(1, std::memory_order_relaxed);
}

/// Blocking lock acquisitions made on a real-time cycle so far (process-wide).
inline uint64_t blockingLocks() { return gBlockingLocks.load(std::memory_order_relaxed); }

}  // namespace RealtimeThread

/// Marks the calling thread as the real-time cycle's while it lives.
class RealtimeScope {
 public:
  RealtimeScope() { ++RealtimeThread::tDepth; }
  ~RealtimeScope() { --RealtimeThread::tDepth; }
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;
};

}  // namespace TOLMPlatform
