#pragma once
// The real-time cycle on a thread of its own, for the tests of commands from
// other threads: it ticks back to back until stopped. Such ticks come far
// faster than the control period, so a command's microseconds span many of
// them: the controller's stop after a run of skipped ticks is put out of reach
// here (it has a test of its own, on ticks the test drives).
#include <atomic>
#include <thread>

#include "ClosedLoop.h"

namespace ZorvTesting {

class CycleThread {
 public:
  explicit CycleThread(ZorvSimulation::ClosedLoop& loop) : loop_(loop) {
    loop_.controller.skippedCycleLimit = 1 << 30;
    thread_ = std::thread([this] {
      while (running_) {
        loop_.tick();
        ticks_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~CycleThread() { stop(); }
  CycleThread(const CycleThread&) = delete;
  CycleThread& operator=(const CycleThread&) = delete;

  /// Ends the thread; afterwards the test ticks on its own thread.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  long ticks() const { return ticks_.load(std::memory_order_relaxed); }

 private:
  ZorvSimulation::ClosedLoop& loop_;
  std::atomic<bool> running_{true};
  std::atomic<long> ticks_{0};
  std::thread thread_;
};

}  // namespace ZorvTesting
