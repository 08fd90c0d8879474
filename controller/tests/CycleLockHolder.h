#pragma once
// A command thread that holds the controller's cycle lock until the test lets
// go, for the tests that show the real-time side never waits for it. It lets
// go by itself after 5 s, so that a path that does wait shows as a failure
// (`released` already set when it returns) rather than as a hang.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "controller/ZorvController.h"

namespace ZorvTesting {

class CycleLockHolder {
 public:
  explicit CycleLockHolder(TOLMZorv::ZorvController& c) {
    thread_ = std::thread([this, &c] {
      std::unique_lock<std::recursive_mutex> cycle(c.cycleMutex);
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      wake_.notify_all();
      wake_.wait_for(lock, std::chrono::seconds(5), [this] { return letGo_; });
      released.store(true);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return held_; });
  }
  ~CycleLockHolder() { letGo(); }
  CycleLockHolder(const CycleLockHolder&) = delete;
  CycleLockHolder& operator=(const CycleLockHolder&) = delete;

  /// Releases the lock and ends the thread.
  void letGo() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      letGo_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  /// Set when the thread let go of the lock.
  std::atomic<bool> released{false};

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool held_ = false;
  bool letGo_ = false;
  std::thread thread_;
};

}  // namespace ZorvTesting
