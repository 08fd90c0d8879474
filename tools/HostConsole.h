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
// A process that crashes would lose what still waits in the pipe and the
// buffer: the last lines before the crash, the ones a field log needs.
// `HostConsole::keepLastLinesOnCrash` has a fatal signal and std::terminate
// first stop the arm (platform/FatalSignal.h: the control cycle's emergency
// stop, or the drives' stop sent from the faulting thread when that is the
// cycle's), then write one line naming the signal, the thread and what became
// of the arm, then the held lines (`writeOutAtCrash`, at most
// kCrashWriteSeconds), and then the process dies as before.
//
// Threads: the drain thread alone reads the pipe; the write thread alone
// writes the output; both meet in the buffer under `mutex_` (held for a copy,
// never across a read or a write). The buffer is a ring allocated once, its
// positions atomics, so that a crash (a signal handler, which may have
// interrupted a holder of the mutex) can read it without the mutex: it stops
// both threads from taking more, waits until neither is in the middle of a
// read or a write (each marks that in an atomic), and then alone reads the
// buffer and the pipe and writes the output.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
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

  /// For a process about to die: stops the threads from taking more, lets
  /// the write thread finish the lines it is writing, then writes what still
  /// waits (a notice of dropped lines, the buffer, then what the pipe holds)
  /// straight to the output, in order. Gives up when the output has not
  /// taken it by `deadlineNs` (CLOCK_MONOTONIC, ns). Async-signal-safe: no
  /// allocation, no lock, only reads, writes, polls and short sleeps. Once;
  /// the relay takes nothing afterwards.
  void writeOutAtCrash(uint64_t deadlineNs);

 private:
  void drain();
  void write();
  /// Appends, dropping the oldest whole lines when over the bound.
  void keepLocked(const char* data, size_t length);
  char at(uint64_t position) const { return ring_[position % keptBytes_]; }

  const int outputFd_;
  const size_t keptBytes_;
  int inputFd_ = -1;
  int readFd_ = -1;
  int wakeFd_ = -1;       ///< ends the drain thread's wait
  size_t pipeBytes_ = 0;  ///< what the pipe holds (bytes), as the system gave it
  std::thread drainThread_;
  std::thread writeThread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  /// The kept bytes: stream positions [head_, tail_) at ring_[position %
  /// keptBytes_]. Changed under mutex_; read without it by a crash.
  const std::unique_ptr<char[]> ring_;
  std::atomic<uint64_t> head_{0};  ///< the first byte the write thread has not taken
  std::atomic<uint64_t> tail_{0};  ///< the end of the bytes kept
  /// Lines dropped since the last notice (changed under mutex_).
  std::atomic<uint64_t> dropped_{0};
  bool ended_ = false;     ///< the pipe was closed, guarded by mutex_
  bool stopping_ = false;  ///< guarded by mutex_
  std::atomic<uint64_t> droppedTotal_{0};
  std::atomic<bool> outputBroken_{false};

  /// Set by a crash: the threads take nothing more.
  std::atomic<bool> crashed_{false};
  /// The drain thread holds bytes read from the pipe, not yet kept; the
  /// write thread holds bytes taken from the buffer, not yet written.
  std::atomic<bool> drainBusy_{false};
  std::atomic<bool> writeBusy_{false};
  /// The threads' system ids: a crash on one of them does not wait for it.
  std::atomic<pid_t> drainThreadId_{0};
  std::atomic<pid_t> writeThreadId_{0};
  /// What a crash reads the pipe into (allocated at start).
  std::unique_ptr<char[]> crashBuffer_;
};

/// The process's standard output and error behind relays (one when both go
/// to the same file, as on a terminal).
class HostConsole {
 public:
  /// How long a crash may wait for the output to take the last lines, s.
  static constexpr double kCrashWriteSeconds = 2.0;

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

  /// From now on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
  /// std::terminate and a sanitizer's report first stop the arm
  /// (FatalSignal::stopTheArm), write one line on the cause, the thread and
  /// the arm to the original error output, then call writeOutAtCrash, and
  /// then the process dies as it would have: the signal's earlier disposition
  /// (the default, or a sanitizer's handler) takes over again, the terminate
  /// handler before this one runs. Once, before other threads start; also
  /// without a takeover (then nothing is held back). The wait for the
  /// control cycle's stop is Settings::cycleAnswerMs.
  void keepLastLinesOnCrash();
  /// What a crash does: the relays write out what waits (at most
  /// kCrashWriteSeconds in all), then descriptors 1 and 2 lead straight to
  /// the original outputs, for what the dying process still prints (the
  /// terminate message, a sanitizer's report). Async-signal-safe. The first
  /// caller does it; another (a second thread crashing) waits for it.
  void writeOutAtCrash();
  /// Gives the calling thread a stack for the crash handler when it has
  /// none, so that a stack overflow on it still writes the last lines out.
  static void giveThreadACrashStack();

 private:
  ConsoleRelay* out_ = nullptr;  // never freed: the threads outlive main
  ConsoleRelay* err_ = nullptr;
  bool sameFile_ = false;  ///< standard output and error went to one file
};

}  // namespace ZorvHost
