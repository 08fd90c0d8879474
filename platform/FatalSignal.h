#pragma once
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) in a process that
// drives the arm stops the arm before anything else happens.
//
// The process's handler of those signals (the host's, tools/HostConsole.cpp)
// calls `stopTheArm` first. It records the signal and then:
// - on the control cycle's own thread (the cycle faulted, or a command body
//   it ran): that cycle will never run again, so the handler runs the stop
//   the cycle registered: the drives' stop command written into the process
//   data and sent a few times, servos off and brakes on in the published
//   records, the control task shown as ended;
// - on any other thread: the cycle looks at the record at the start of each
//   period (`cycleBegins`) and answers with the emergency stop, drives off
//   and brakes on in that period; the handler waits until the cycle has sent
//   the stop in kStopPeriods periods, at most the cycle's answer time
//   (Settings::cycleAnswerMs, which the installer of the handler hands over).
//   A cycle that has not answered by then does not run (it is stuck, or it is
//   the next thread to fault), and the handler runs the registered stop
//   itself.
// A handler sends the drives' stop once: a later one (a sanitizer's report
// after the signal, a second thread's fault) only publishes the end again.
// Before the process ends (after the console's last lines) the handler calls
// `processEnds`, which publishes once more that the control task has ended:
// the status bytes are also written by the event handler's threads, which
// may still run. Those writes are each one `RecordWrite`: `processEnds` waits
// for the ones under way (at most kRecordWriteWaitMs), and one that begins
// after the signal leaves the bytes of the end as they are, so that no write
// says "running" or "ready" after the end was published.
//
// One record per process. The host and each plug-in it loads link their own
// copy of this code, and plug-ins share no symbols with each other; the
// host exports its record under the name `zorvFatalSignalRecord`, and every
// copy loaded into that process uses that one (looked up as the copy is
// loaded). A program without it (a test that links everything) uses its own.
//
// Threads. `stopTheArm` and `processEnds` run in a signal handler, on any
// thread: lock-free atomics, clock and sleep calls and the registered stop
// only. The cycle's calls run on the real-time thread: no lock, no
// allocation. The registered stop must be async-signal-safe: plain stores
// and the bus's exchange calls, nothing that locks or allocates.
#include <atomic>
#include <cstdint>

namespace TOLMPlatform {

struct FatalSignalRecord {
  /// What the registered stop is asked to do.
  enum Part : int {
    kStopDrives = 1,    ///< the drives' stop command out on the bus, servos off in the records
    kPublishEnded = 2,  ///< the status bytes: the control task has ended, not ready, not busy
  };
  using Stop = void (*)(void* context, int parts);

  /// This build's layout; a record of another layout is not used.
  uint32_t layout;
  std::atomic<int> signal;       ///< the first fatal signal, 0 none
  std::atomic<int> thread;       ///< the system id of the thread it came on
  std::atomic<int> cycleThread;  ///< the system id of the cycle's thread, 0 while none runs
  std::atomic<Stop> stop;
  std::atomic<void*> stopContext;
  std::atomic<uint64_t> periods;          ///< periods the cycle began
  std::atomic<uint64_t> periodsAtSignal;  ///< ... when the signal came
  std::atomic<uint64_t> stopPeriods;      ///< periods the cycle sent the stop in, since the signal
  std::atomic<uint64_t> periodsToStop;    ///< periods from the signal to the first of them (1: the next)
  std::atomic<uint32_t> cycleAnswerUs;    ///< how long a handler waits for the cycle's stop, µs
  std::atomic<int> drivesStoppedBy;       ///< the thread whose handler sent the drives' stop, 0 none
  std::atomic<int> recordWrites;          ///< RecordWrites under way
};

namespace FatalSignal {

/// Periods of the stop the handler waits for on a live cycle, and the frames
/// the registered stop sends itself (a lost frame is made good by the next).
constexpr int kStopPeriods = 4;

/// What `stopTheArm` did.
enum class Outcome {
  kNoCycle,            ///< no control cycle runs in this process
  kStoppedByCycle,     ///< the cycle sent the stop (`periods` after the signal)
  kStoppedOnCycle,     ///< the handler ran on the cycle's thread and sent the stop itself
  kStoppedForCycle,    ///< the cycle did not answer in time; the handler sent the stop itself
  kNotConfirmedInTime  ///< the cycle began the stop but had not sent it kStopPeriods times in time
};
/// How long a handler waits for the cycle's answer (ms, at least 1); set
/// with the handler, before other threads start.
void setCycleAnswerMs(int ms);
int cycleAnswerMs();
struct Report {
  Outcome outcome = Outcome::kNoCycle;
  uint64_t periods = 0;      ///< kStoppedByCycle: periods from the signal to the stop (1: the next)
  bool onCycle = false;      ///< the calling thread is the cycle's
  bool firstSignal = false;  ///< this call recorded the process's first fatal signal
};

/// The process's record (the host's, when this copy was loaded into it).
FatalSignalRecord& record();

// ---- The handler's side (async-signal-safe) ----------------------------------------------

/// Records `signal` (the first one only) and stops the arm as described at the
/// top. Returns what it did.
Report stopTheArm(int signal);
/// Publishes that the control task has ended (see the top), once no
/// RecordWrite is under way (or after kRecordWriteWaitMs).
void processEnds();
/// How long `processEnds` waits for the record writes under way, ms.
constexpr int kRecordWriteWaitMs = 100;
/// The system id of the calling thread.
int threadId();

// ---- The cycle's side (the real-time thread) --------------------------------------------

/// At the start of every period: registers the calling thread as the cycle's
/// with `stop` (for `context`) when it is not yet, and counts the period.
/// True once a fatal signal came: the cycle answers with the emergency stop.
bool cycleBegins(FatalSignalRecord::Stop stop, void* context);
/// The period's outputs went out with every drive off after a fatal signal.
void cycleSentStop();
/// The cycle of `context` runs no more periods (its periods ended, or its
/// task goes); nothing of it is called afterwards. Not on the real-time path.
void cycleEnds(void* context);
/// Whether a fatal signal came (one relaxed load).
bool raised();

// ---- Writers of the published status records (other threads) ---------------------------

/// One write of the status records the end publishes over, by a thread other
/// than the cycle's (see the top). Lock-free; nothing else is waited for.
class RecordWrite {
 public:
  RecordWrite();
  ~RecordWrite();
  RecordWrite(const RecordWrite&) = delete;
  RecordWrite& operator=(const RecordWrite&) = delete;
  /// A fatal signal came before this write began: the bytes of the end
  /// (control task running, ready, busy) stay as they are.
  bool afterSignal() const { return afterSignal_; }

 private:
  bool afterSignal_;
};

// ---- Tests ------------------------------------------------------------------------------

/// Forgets a signal recorded in this process (tests that raise none).
void clearForTests();

}  // namespace FatalSignal
}  // namespace TOLMPlatform
