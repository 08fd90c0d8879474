#include "platform/FatalSignal.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/Settings.h"

namespace {

using TOLMPlatform::FatalSignalRecord;

/// "FS" and the record's size: a host and a plug-in of different builds do
/// not share a record whose fields they place differently.
constexpr uint32_t kLayout = 0x46530000u + static_cast<uint32_t>(sizeof(FatalSignalRecord));

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<FatalSignalRecord::Stop>::is_always_lock_free && std::atomic<void*>::is_always_lock_free,
              "a signal handler reads the record");

}  // namespace

// The record a host exports to the plug-ins it loads (the header says why).
// Constant-initialized: valid before any constructor of the process runs.
extern "C" __attribute__((visibility("default"))) FatalSignalRecord zorvFatalSignalRecord;
FatalSignalRecord zorvFatalSignalRecord{
    kLayout, 0, 0, 0, nullptr, nullptr, 0, 0, 0, 0, TOLMPlatform::Settings::kDefaultCycleAnswerMs * 1000u, 0, 0};

namespace TOLMPlatform {
namespace FatalSignal {

namespace {

std::atomic<FatalSignalRecord*> gRecord{nullptr};

/// The host's record when this copy was loaded into a host that exports one,
/// else this copy's own.
FatalSignalRecord* findRecord() {
  auto* found = static_cast<FatalSignalRecord*>(::dlsym(RTLD_DEFAULT, "zorvFatalSignalRecord"));
  return found != nullptr && found->layout == kLayout ? found : &zorvFatalSignalRecord;
}

/// As this copy is loaded (the program's start, a plug-in's load): before any
/// cycle or handler asks, and never inside one (the lookup takes the loader's
/// lock).
const bool gFound = (gRecord.store(findRecord(), std::memory_order_release), true);

uint64_t monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void pauseUs(long us) {
  timespec ts{0, us * 1000};
  ::nanosleep(&ts, nullptr);
}

}  // namespace

FatalSignalRecord& record() {
  (void)gFound;
  FatalSignalRecord* r = gRecord.load(std::memory_order_acquire);
  return r != nullptr ? *r : zorvFatalSignalRecord;
}

int threadId() { return static_cast<int>(::syscall(SYS_gettid)); }

Report stopTheArm(int signal) {
  FatalSignalRecord& r = record();
  Report report;
  const int self = threadId();
  // The period count first, so that a cycle that sees the signal counts from it.
  if (r.signal.load() == 0) r.periodsAtSignal.store(r.periods.load());
  int none = 0;
  report.firstSignal = r.signal.compare_exchange_strong(none, signal != 0 ? signal : SIGABRT);
  if (report.firstSignal) r.thread.store(self);

  const int cycle = r.cycleThread.load();
  const FatalSignalRecord::Stop stop = r.stop.load();
  void* const context = r.stopContext.load();
  if (cycle == 0 || stop == nullptr) return report;
  report.onCycle = cycle == self;
  // The drives' stop goes out once; a later handler publishes the end again.
  auto stopOnce = [&] {
    int nobody = 0;
    const bool first = r.drivesStoppedBy.compare_exchange_strong(nobody, self);
    stop(context,
         first ? FatalSignalRecord::kStopDrives | FatalSignalRecord::kPublishEnded : FatalSignalRecord::kPublishEnded);
  };
  if (report.onCycle) {
    // The cycle's own thread: no period follows this one.
    stopOnce();
    report.outcome = Outcome::kStoppedOnCycle;
    return report;
  }
  const uint64_t deadline = monotonicNs() + static_cast<uint64_t>(r.cycleAnswerUs.load()) * 1000ULL;
  while (r.stopPeriods.load() < static_cast<uint64_t>(kStopPeriods)) {
    if (r.cycleThread.load() == 0) return report;  // its periods ended, and with them its drives
    if (monotonicNs() < deadline) {
      pauseUs(100);
      continue;
    }
    if (r.stopPeriods.load() > 0) {
      report.outcome = Outcome::kNotConfirmedInTime;
      report.periods = r.periodsToStop.load();
      return report;
    }
    // No period came: the cycle is stuck (or faulting itself). Its stop, from
    // here; a cycle that comes back sends the same.
    if (r.stopContext.load() != context || r.cycleThread.load() == 0) return report;
    stopOnce();
    report.outcome = Outcome::kStoppedForCycle;
    return report;
  }
  report.outcome = Outcome::kStoppedByCycle;
  report.periods = r.periodsToStop.load();
  return report;
}

void setCycleAnswerMs(int ms) { record().cycleAnswerUs.store(static_cast<uint32_t>(ms < 1 ? 1 : ms) * 1000u); }

int cycleAnswerMs() { return static_cast<int>(record().cycleAnswerUs.load() / 1000u); }

void processEnds() {
  FatalSignalRecord& r = record();
  // A write that began before the signal would otherwise land after the end.
  const uint64_t deadline = monotonicNs() + static_cast<uint64_t>(kRecordWriteWaitMs) * 1000000ULL;
  while (r.recordWrites.load() > 0 && monotonicNs() < deadline) pauseUs(100);
  const FatalSignalRecord::Stop stop = r.stop.load();
  void* const context = r.stopContext.load();
  if (r.cycleThread.load() != 0 && stop != nullptr) stop(context, FatalSignalRecord::kPublishEnded);
}

bool cycleBegins(FatalSignalRecord::Stop stop, void* context) {
  FatalSignalRecord& r = record();
  // The cycle's thread and its stop, once per thread and task (the thread's
  // module storage is there already: the cycle marks its thread real-time).
  thread_local void* tRegistered = nullptr;
  if (tRegistered != context || r.stopContext.load(std::memory_order_relaxed) != context) {
    // A handler reads the thread last: the stop and its context are there by then.
    r.stop.store(stop);
    r.stopContext.store(context);
    r.cycleThread.store(threadId());
    tRegistered = context;
  }
  r.periods.fetch_add(1, std::memory_order_relaxed);
  return r.signal.load(std::memory_order_relaxed) != 0;
}

void cycleSentStop() {
  FatalSignalRecord& r = record();
  if (r.stopPeriods.load(std::memory_order_relaxed) == 0)
    r.periodsToStop.store(r.periods.load(std::memory_order_relaxed) - r.periodsAtSignal.load());
  r.stopPeriods.fetch_add(1);
}

void cycleEnds(void* context) {
  FatalSignalRecord& r = record();
  if (r.stopContext.load() != context) return;
  r.cycleThread.store(0);
  r.stop.store(nullptr);
  r.stopContext.store(nullptr);
}

bool raised() { return record().signal.load(std::memory_order_relaxed) != 0; }

// Either the write sees the signal, or `processEnds` (after the signal) sees
// the write under way: both sides' accesses are sequentially consistent.
RecordWrite::RecordWrite() {
  FatalSignalRecord& r = record();
  r.recordWrites.fetch_add(1);
  afterSignal_ = r.signal.load() != 0;
}

RecordWrite::~RecordWrite() { record().recordWrites.fetch_sub(1); }

void clearForTests() {
  FatalSignalRecord& r = record();
  r.signal.store(0);
  r.thread.store(0);
  r.periodsAtSignal.store(0);
  r.stopPeriods.store(0);
  r.periodsToStop.store(0);
  r.drivesStoppedBy.store(0);
}

}  // namespace FatalSignal
}  // namespace TOLMPlatform
