#pragma once
// The run thread of a program: started again for every run, joined with or
// without a time limit, at real-time priority FIFO 95 where the system allows
// it (ordinary scheduling otherwise, said once per process).
//
// A time-limited join answers false when the thread is still alive instead of
// throwing, and a thread never joins itself (the answer is then false too).
//
// Threads. start, join and tryJoin may be called from any thread, also at the
// same time; one internal mutex orders them, and a condition variable tells
// waiting joiners that the body has returned.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

class ProgramThread {
 public:
  /// Priority of a program's run thread under SCHED_FIFO.
  static constexpr int kRunPriority = 95;

  ProgramThread() = default;
  /// Joins an ended thread; a thread still alive is waited for (its owner
  /// makes sure it ends first).
  ~ProgramThread();
  ProgramThread(const ProgramThread&) = delete;
  ProgramThread& operator=(const ProgramThread&) = delete;

  /// Starts `body` on a new thread at `fifoPriority` (0: ordinary
  /// scheduling); false when the previous thread is still alive or no thread
  /// could be created. An ended previous thread is joined first.
  bool start(std::function<void()> body, int fifoPriority = kRunPriority);
  /// True from start until the body has returned.
  bool isAlive() const;
  /// True when called on this thread.
  bool isCurrent() const;
  /// Waits at most `milliseconds` for the body to return; true when the
  /// thread has ended (or never ran). False on the thread itself.
  bool tryJoin(long milliseconds);
  /// Waits for the body to return; false only on the thread itself.
  bool join();

 private:
  bool _waitEnded(std::unique_lock<std::mutex>& lock, long milliseconds);
  void _reapLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex _mutex;
  std::condition_variable _ended;
  std::thread _thread;
  std::thread::id _id;
  bool _alive = false;
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
