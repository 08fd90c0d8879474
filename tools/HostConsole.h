#pragma once
// The host's console: every line the tasks print goes through here, so that
// printing never blocks the printing thread, whatever the reader of the
// host's output does (a terminal after Ctrl-S, a log pipe whose reader hangs).
//
// A `ConsoleRelay` owns a pipe the printers write into. Its drain thread
// empties the pipe at once into a bounded buffer; its write thread hands the
// buffer on to the real output with blocking writes. While the output does
// not take it, the buffer keeps the newest lines: when it is full, the oldest
// lines go, and once the output flows again one line says how many went.
// `HostConsole::takeOver` puts such a relay behind the process's standard
// output and error, so the print calls of every task stay as they are.
//
// Threads: the drain thread alone reads the pipe; the write thread alone
// writes the output; both meet in the buffer under `mutex_` (held for a copy,
// never across a read or a write).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ZorvHost {

class ConsoleRelay {
 public:
  /// What the buffer keeps while the output is stalled, bytes (with lines of
  /// about 80 characters, the latest 3,000 or so).
  static constexpr size_t kDefaultKeptBytes = 256 * 1024;
  /// What the pipe into the relay holds (asked of the system, which may give
  /// less): a burst of lines is taken even while the drain thread waits for
  /// the processor.
  static constexpr int kPipeBytes = 1 << 20;

  /// A relay onto `outputFd` (not taken over: the caller keeps it open).
  explicit ConsoleRelay(int outputFd, size_t keptBytes = kDefaultKeptBytes);
  /// Stops both threads; a write thread blocked on a stalled output is
  /// waited for (a relay behind the process's own output is never destroyed).
  ~ConsoleRelay();
  ConsoleRelay(const ConsoleRelay&) = delete;
  ConsoleRelay& operator=(const ConsoleRelay&) = delete;

  /// Creates the pipe and starts the threads; false (with `error`) when the
  /// system refuses a pipe.
  bool start(std::string& error);
  /// The pipe's writing end, where the printers write.
  int inputFd() const { return inputFd_; }
  /// Waits at most `seconds` until everything written to the input so far is
  /// out; false when the output did not take it in that time.
  bool flush(double seconds);
  /// Lines dropped since the start.
  uint64_t droppedLines() const { return droppedTotal_.load(); }
  /// Where the relay writes.
  int outputFd() const { return outputFd_; }

 private:
  void drain();
  void write();
  /// Appends, dropping the oldest whole lines when over the bound.
  void keepLocked(const char* data, size_t length);

  const int outputFd_;
  const size_t keptBytes_;
  int inputFd_ = -1;
  int readFd_ = -1;
  int wakeFd_ = -1;  ///< ends the drain thread's wait
  std::thread drainThread_;
  std::thread writeThread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string kept_;       ///< bytes from `head_` on are still to be written
  size_t head_ = 0;        ///< guarded by mutex_
  uint64_t dropped_ = 0;   ///< lines dropped since the last notice, guarded by mutex_
  bool writing_ = false;   ///< the write thread holds bytes taken out, guarded by mutex_
  bool draining_ = false;  ///< the drain thread holds bytes read, guarded by mutex_
  bool ended_ = false;     ///< the pipe was closed, guarded by mutex_
  bool stopping_ = false;  ///< guarded by mutex_
  std::atomic<uint64_t> droppedTotal_{0};
  std::atomic<bool> outputBroken_{false};
};

/// The process's standard output and error behind relays (one when both go
/// to the same file, as on a terminal).
class HostConsole {
 public:
  /// Takes over descriptors 1 and 2 and names the original standard error
  /// for the programs the tasks start (CommandRunner.h); false (with
  /// `error`, and nothing changed) when it cannot, and printing goes on as
  /// before. Call before the process has other threads that read the
  /// environment.
  bool takeOver(std::string& error);
  /// Flushes the C library's buffers and waits at most `seconds` until the
  /// relays have written everything out.
  void flush(double seconds);
  /// The standard error as it was before the takeover (a copy of it), for
  /// what must go out directly; -1 when not taken over.
  int errorOutputFd() const;

 private:
  ConsoleRelay* out_ = nullptr;  // never freed: the threads outlive main
  ConsoleRelay* err_ = nullptr;
  bool sameFile_ = false;  ///< standard output and error went to one file
};

}  // namespace ZorvHost
