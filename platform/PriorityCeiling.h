#pragma once
// The priority ceiling of a lock that the real-time cycle also takes.
//
// The cycle never waits for such a lock: it tries it once per period and,
// when a command holds it, keeps its last output; a run of such periods stops
// the arm. A command holds the lock for microseconds, but a holder that can be
// preempted holds it for as long as the preempting thread runs: a thread of
// ordinary priority by any ordinary load (a busy machine, a build beside the
// controller), a real-time thread below the cycle by every thread at the
// cycle's priority (the event bus's robot-status thread, another real-time
// process's periods, each of which may take most of a processor). The cycle
// then goes without its lock for period after period. While it holds the lock
// (and while it waits for it), the holder therefore runs at the cycle's own
// FIFO priority, the highest of the lock's users (the immediate
// priority-ceiling protocol): once it has a processor, nothing up to that
// priority takes it away before the hold ends, and the hold is over in
// microseconds. The cycle, woken meanwhile, takes another processor or waits
// those microseconds. A thread that already runs at or above the ceiling keeps
// its priority; where real-time scheduling is not permitted, nothing changes.
// Scopes nest: the outermost raises and restores.
//
// Asking a thread's scheduling takes the C library's lock of that thread, so
// the real-time cycle never asks: a scope on its thread (a stop the cycle
// takes the lock for itself) does nothing. The cycle's thread marks itself
// (markAtOrAboveCeiling), and a scope inside a running cycle
// (RealtimeScope) does nothing either.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>

#include "platform/RealtimeThread.h"

namespace TOLMPlatform {

class PriorityCeiling {
 public:
  /// FIFO priority of the real-time cycle.
  static constexpr int kCyclePriority = 90;
  /// FIFO priority of a holder: the cycle's.
  static constexpr int kPriority = kCyclePriority;

  PriorityCeiling() {
    if (tDepth++ > 0 || tAtOrAbove || RealtimeThread::current() || !gPermitted.load(std::memory_order_relaxed)) return;
    const pthread_t self = pthread_self();
    if (pthread_getschedparam(self, &policy_, &param_) != 0) return;
    if ((policy_ == SCHED_FIFO || policy_ == SCHED_RR) && param_.sched_priority >= kPriority) return;
    sched_param ceiling{};
    ceiling.sched_priority = kPriority;
    const int rc = pthread_setschedparam(self, SCHED_FIFO, &ceiling);
    if (rc == 0)
      raised_ = true;
    else if (rc == EPERM)
      gPermitted.store(false, std::memory_order_relaxed);  // asked once, not again
  }
  ~PriorityCeiling() {
    --tDepth;
    if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  PriorityCeiling(const PriorityCeiling&) = delete;
  PriorityCeiling& operator=(const PriorityCeiling&) = delete;

  /// The calling thread runs at or above the ceiling for good (the cycle's):
  /// its scopes leave its scheduling alone and never ask for it.
  static void markAtOrAboveCeiling() { tAtOrAbove = true; }

  /// True while the calling thread runs raised by a scope.
  bool raised() const { return raised_; }

 private:
  // Initial-exec: a plain load inside a plug-in too (no lazy allocation).
  static inline thread_local int tDepth __attribute__((tls_model("initial-exec"))) = 0;
  static inline thread_local bool tAtOrAbove __attribute__((tls_model("initial-exec"))) = false;
  static inline std::atomic<bool> gPermitted{true};
  bool raised_ = false;
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

}  // namespace TOLMPlatform
