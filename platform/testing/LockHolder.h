#pragma once
// A thread that holds a lock until the test lets go, for the tests that show
// the real-time side never waits for a lock a slow thread can hold. It lets
// go by itself after 5 s, so that a path that does wait shows as a failure
// (`released` set before the test let go) rather than as a hang.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ZorvTesting {

class LockHolder {
 public:
  /// Holds any lockable (std::mutex, Poco's mutexes, ...) once this returns.
  template <class Lockable>
  explicit LockHolder(Lockable& lockable)
      : LockHolder([&lockable] { lockable.lock(); }, [&lockable] { lockable.unlock(); }) {}
  /// Holds what `take` takes until `give` gives it back.
  LockHolder(std::function<void()> take, std::function<void()> give) {
    thread_ = std::thread([this, take = std::move(take), give = std::move(give)] {
      take();
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      wake_.notify_all();
      wake_.wait_for(lock, std::chrono::seconds(5), [this] { return letGo_; });
      released.store(true);
      give();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return held_; });
  }
  ~LockHolder() { letGo(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  /// Gives the lock back and ends the thread.
  void letGo() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      letGo_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  /// Set when the thread gave the lock back.
  std::atomic<bool> released{false};

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool held_ = false;
  bool letGo_ = false;
  std::thread thread_;
};

}  // namespace ZorvTesting
