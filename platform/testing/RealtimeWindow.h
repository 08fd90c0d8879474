#pragma once
// One row of a real-time path test: what a stretch of real-time work did
// that it must not do. While the window lives, the heap allocations of the
// calling thread and the blocking locks taken on real-time threads are
// counted (the detector is first checked to be in force in the program);
// unless told otherwise the calling thread also counts as a real-time
// cycle's for that time, so that the code it runs takes its non-waiting ways
// and its waits are seen. A row expects both counts at 0:
//
//   ZorvTesting::RealtimeWindow rt;
//   ... the real-time work ...
//   EXPECT_EQ(rt.allocations(), 0);
//   EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
//
// Link zorv_alloc_counter and zorv_lock_detector.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/RealtimeThread.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/LockDetector.h"

namespace ZorvTesting {

class RealtimeWindow {
 public:
  /// `markThread` false: the work marks its own thread (the control task's
  /// execute does).
  explicit RealtimeWindow(bool markThread = true) {
    EXPECT_EQ(waitsNotCounted(), "") << "waits on a real-time thread this program does not see";
    clearRealtimeLockReport();
    locks_ = realtimeBlockingLocks();
    allocations_ = threadAllocations();
    if (markThread) scope_.emplace();
  }
  RealtimeWindow(const RealtimeWindow&) = delete;
  RealtimeWindow& operator=(const RealtimeWindow&) = delete;

  /// operator new calls of this thread since the window opened.
  long allocations() const { return threadAllocations() - allocations_; }
  /// Blocking locks taken on real-time threads since the window opened.
  uint64_t blockingLocks() const { return realtimeBlockingLocks() - locks_; }
  /// Where the first of them were taken.
  std::string lockReport() const { return realtimeLockReport(); }
  /// Ends the real-time marking before the window goes (the row's checks and
  /// its set-up for the next step are not real-time work).
  void close() { scope_.reset(); }

 private:
  uint64_t locks_ = 0;
  long allocations_ = 0;
  std::optional<TOLMPlatform::RealtimeScope> scope_;
};

}  // namespace ZorvTesting
