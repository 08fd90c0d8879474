/*
 * Runs one body at a time on a std::thread that can be started again after each run. start raises
 * _alive, the new thread lowers it after the body and signals _ended, and joiners wait for that
 * signal before joining the std::thread itself, all under one mutex.
 */
#include "programs/ProgramThread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

void applyFifoPriority(std::thread& thread, int priority) {
  if (priority <= 0) return;
  sched_param param{};
  param.sched_priority = priority;
  const int rc = pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
  if (rc == 0) return;
  // Where real-time scheduling is not permitted (an ordinary user, a
  // container) programs still run, only without the priority; said once.
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    std::printf(
        "Program : real-time priority FIFO %d is not permitted (%s); program threads run at ordinary "
        "priority.\n",
        priority, std::strerror(rc));
}

}  // namespace

ProgramThread::~ProgramThread() {
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_thread.joinable()) return;
  if (_thread.get_id() == std::this_thread::get_id()) {
    _thread.detach();
    return;
  }
  _ended.wait(lock, [this] { return !_alive; });
  _reapLocked(lock);
}

bool ProgramThread::start(std::function<void()> body, int fifoPriority) {
  std::unique_lock<std::mutex> lock(_mutex);
  if (_alive) return false;
  // Assigning to a std::thread that is still joinable terminates the process, so an ended run is
  // joined before _thread is reused.
  _reapLocked(lock);
  _alive = true;
  try {
    // The body must not throw: an exception leaving a std::thread terminates the process. Even a
    // body that returns at once waits here for the mutex start holds, so _alive falls only after
    // _id and the priority are set.
    _thread = std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard<std::mutex> ended(_mutex);
      _alive = false;
      _ended.notify_all();
    });
  } catch (const std::system_error& e) {
    _alive = false;
    std::printf("Program : cannot start the run thread (%s)\n", e.what());
    return false;
  }
  _id = _thread.get_id();
  applyFifoPriority(_thread, fifoPriority);
  return true;
}

bool ProgramThread::isAlive() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _alive;
}

bool ProgramThread::isCurrent() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _alive && _id == std::this_thread::get_id();
}

bool ProgramThread::_waitEnded(std::unique_lock<std::mutex>& lock, long milliseconds) {
  // Waiting for its own end would block the thread forever, so a call from the body is refused,
  // whatever the time limit.
  if (_alive && _id == std::this_thread::get_id()) return false;
  if (milliseconds < 0) {
    _ended.wait(lock, [this] { return !_alive; });
  } else if (!_ended.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !_alive; })) {
    return false;
  }
  _reapLocked(lock);
  return true;
}

void ProgramThread::_reapLocked(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  // The body has returned (it cleared _alive as its last step under the
  // mutex), so the join below only waits for the thread's exit.
  if (_thread.joinable() && !_alive && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

bool ProgramThread::tryJoin(long milliseconds) {
  std::unique_lock<std::mutex> lock(_mutex);
  // A negative limit means an endless wait to _waitEnded, so tryJoin(-5) is turned into an
  // immediate check.
  return _waitEnded(lock, milliseconds < 0 ? 0 : milliseconds);
}

bool ProgramThread::join() {
  std::unique_lock<std::mutex> lock(_mutex);
  return _waitEnded(lock, -1);
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
