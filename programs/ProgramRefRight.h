#pragma once
// The program reference right: an exclusive, leased right that every thread
// takes before it looks at or changes the current or the registered default
// program.
//
// - Exclusive between threads; a thread that holds the right and asks for it
//   again (resuming a program runs the "Init" tool commands, whose variable
//   commands take the right themselves) proceeds on its holding, which ends
//   with its outermost release.
// - Each new holding is armed with a lease of 10.0 s. A watchdog pass every
//   100 ms lowers it by 0.1; the pass after the one that took it below zero
//   revokes the holding (the 102nd pass after the acquisition, 10.1 to 10.2 s)
//   and hands the right to one waiting acquirer.
// - A holding is identified by a token. The revoked holder is not told; its
//   late releases name a holding that no longer exists and change nothing, so
//   they never free the right of whoever holds it now.
//
// Threads: any thread; the watchdog's owner calls watchdogPass. One short
// internal mutex guards the holding; nobody holds it while waiting for the
// right.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace TOLMZorv {
namespace HRI {

class ProgramRefRight {
 public:
  static constexpr double kLease = 10.0;        ///< s, armed by each new holding
  static constexpr double kDisarmed = -1.1;     ///< no lease armed
  static constexpr double kWatchdogStep = 0.1;  ///< s, per watchdog pass

  ProgramRefRight() = default;
  ProgramRefRight(const ProgramRefRight&) = delete;
  ProgramRefRight& operator=(const ProgramRefRight&) = delete;

  /// Waits for the right (or, with `tryOnly`, takes it only when it is free
  /// at once) and arms the lease; the token of the holding, 0 when the try
  /// failed. The holding thread asking again gets its own token back.
  uint64_t acquireToken(bool tryOnly = false);
  /// Ends one level of the holding `token`; nothing when the holding was
  /// revoked.
  void release(uint64_t token);

  /// The two forms the program manager offers: true once held.
  bool acquire(bool tryOnly = false) { return acquireToken(tryOnly) != 0; }
  /// Ends one level of the calling thread's holding; nothing when the thread
  /// holds none (its holding was revoked).
  void release();

  /// One watchdog pass; true when it revoked the holding.
  bool watchdogPass();

  double lease() const { return _lease.load(); }
  bool isHeld() const;
  bool heldByThisThread() const;

  /// Holds the right for a scope.
  class Holding {
   public:
    explicit Holding(ProgramRefRight& right) : _right(right), _token(right.acquireToken(false)) {}
    ~Holding() { _right.release(_token); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    ProgramRefRight& _right;
    uint64_t _token;
  };

 private:
  mutable std::mutex _mutex;
  std::condition_variable _freed;
  uint64_t _holder = 0;  ///< token of the present holding, 0 when free
  std::thread::id _holderThread;
  int _depth = 0;
  std::atomic<double> _lease{kDisarmed};
};

}  // namespace HRI
}  // namespace TOLMZorv
