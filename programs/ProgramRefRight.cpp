#include "programs/ProgramRefRight.h"

#include <cstdio>

namespace TOLMZorv {
namespace HRI {

namespace {
// Tokens are unique in the process, so a stale token never names a later
// holding, of this right or of another.
std::atomic<uint64_t> gNextToken{1};
}  // namespace

uint64_t ProgramRefRight::acquireToken(bool tryOnly) {
  std::unique_lock<std::mutex> lock(_mutex);
  const std::thread::id self = std::this_thread::get_id();
  if (_holder != 0 && _holderThread == self) {
    ++_depth;
    return _holder;
  }
  if (tryOnly) {
    if (_holder != 0) return 0;
  } else {
    _freed.wait(lock, [this] { return _holder == 0; });
  }
  _holder = gNextToken.fetch_add(1);
  _holderThread = self;
  _depth = 1;
  _lease.store(kLease);
  return _holder;
}

void ProgramRefRight::release(uint64_t token) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (token == 0 || token != _holder) return;
  if (--_depth > 0) return;
  _holder = 0;
  _holderThread = std::thread::id();
  _lease.store(kDisarmed);
  _freed.notify_one();
}

void ProgramRefRight::release() {
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_holder != 0 && _holderThread == std::this_thread::get_id()) token = _holder;
  }
  release(token);
}

bool ProgramRefRight::watchdogPass() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Under the mutex, so that a lease armed by a new holding is never
  // overwritten with the old holding's remainder.
  const double lease = _lease.load();
  if (lease > 0.0) {
    _lease.store(lease - kWatchdogStep);
    return false;
  }
  if (lease <= -1.0) return false;
  std::printf("ProgramManager : Timeout RefProgMutex, Release Mutex! #####\n");
  _holder = 0;
  _holderThread = std::thread::id();
  _depth = 0;
  _lease.store(kDisarmed);
  _freed.notify_one();
  return true;
}

bool ProgramRefRight::isHeld() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _holder != 0;
}

bool ProgramRefRight::heldByThisThread() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _holder != 0 && _holderThread == std::this_thread::get_id();
}

}  // namespace HRI
}  // namespace TOLMZorv
