// The task host: loads task plug-ins, creates each task by its class name and
// drives it through its slots, one periodic thread per task.
//
//   zorv_host [--periods N] [--plugin-dir DIR] [LIBRARY:CLASS[@RATE]] ...
//
// Without tasks on the command line it runs the system's tasks from the
// plug-in folder (by default ../plugins next to this program) at their default
// rates, skipping those that are not built. `zorv_host --help` says the rest.
#include <Poco/ClassLoader.h>
#include <Poco/Exception.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/AbstractTask.h"
#include "framework/SystemSharedData.h"
#include "framework/shmem.h"
#include "platform/PriorityCeiling.h"
#include "tools/HostConsole.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORV_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORV_HOST_SANITIZED 1
#endif
#endif
#ifdef ZORV_HOST_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using Loader = Poco::ClassLoader<TOLMFramework::AbstractTask>;

/// What the main thread sees of a task's periodic thread.
struct PeriodWatch {
  std::atomic<uint64_t> periodSince{0};  ///< ns; when the period under way began, 0 between periods
  std::atomic<bool> ended{false};        ///< the thread's periods are over
  std::atomic<bool> ranOut{false};       ///< ... after the number of periods asked for
};

struct TaskEntry {
  std::string library;
  std::string className;
  int rate = 0;
  TOLMFramework::AbstractTask* task = nullptr;
  bool started = false;
  std::shared_ptr<PeriodWatch> watch = std::make_shared<PeriodWatch>();
};

/// Exit statuses (also in the usage text).
enum ExitStatus : int {
  kExitStopped = 0,      ///< stopped by Ctrl-C or SIGTERM, or after the periods asked for
  kExitNoTask = 1,       ///< nothing to run
  kExitBadArgument = 2,  ///< a wrong argument
  kExitEndedItself = 3,  ///< the tasks ended themselves (a hard reset ends the control task)
  kExitTaskStuck = 4,    ///< a task's period did not return after the stop; the host ended without it
};

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

timespec toTimespec(uint64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ULL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ULL);
  return ts;
}

// The tasks the system is made of: library, registered class name, rate (Hz).
struct DefaultTask {
  const char* library;
  const char* className;
  int rate;
  const char* what;
};
const DefaultTask kDefaultTasks[] = {
    {"libZorvControlTask.so", "Zorv7ControlTask", 4000, "control task"},
    {"libZorvLoggingTask.so", "Zorv6DOFLoggingTask", 4000, "logging task"},
    {"libZorvViskelTask.so", "Zorv7ViskelTask", 1000, "simulation and graphics streaming task"},
};
constexpr int kDefaultRate = 1000;  // Hz, a task named without @RATE
constexpr int kMaxRate = 100000;    // Hz
// After Ctrl-C a task is asked to stop and keeps its periods while it winds
// down (a control task brings a moving arm to rest before its drives go
// off), at most this long (s of wall time); then the host ends them.
constexpr double kWindDownLimit = 5.0;
// A task's thread ends its periods at the limit between two periods; a period
// that has not returned by then (a task blocked in a call) is waited for this
// much longer (s), then the run ends without that task.
constexpr double kStuckPeriodGrace = 0.25;
// What the console may still take at the end (s) when its reader is slow.
constexpr double kConsoleFlushLimit = 2.0;

std::string defaultPluginDir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : self.parent_path().parent_path() / "plugins").string();
}

#ifdef ZORV_HOST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Memory of a real-time process is locked, so that no page fault stalls a
// period; without the permission the host runs all the same, with one warning.
// (A sanitizer's shadow memory is terabytes of reserved address space, which
// locking future mappings would try to fill: sanitizer builds do not lock.)
void lockMemory() {
  if (kSanitized) {
    std::printf("zorv_host : memory not locked in a sanitizer build\n");
    return;
  }
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
    std::printf("zorv_host : locking memory not permitted (%s); pages may be swapped out\n", std::strerror(errno));
}

void makeRealTime(int priority) {
  static std::once_flag warned;
  sched_param p{};
  p.sched_priority = priority;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
  if (rc != 0)
    std::call_once(warned, [rc] {
      std::printf("zorv_host : real-time scheduling not permitted (%s); using default scheduling\n", std::strerror(rc));
    });
}

// One task's periodic thread. The first task also keeps the host's statistics.
void runPeriodic(TaskEntry& entry, long maxPeriods, TOLMFramework::SystemSharedData* stats) {
  // Named after its task (as far as a thread's name goes): a crash line and
  // the system's tools tell the periodic threads apart.
  pthread_setname_np(pthread_self(), entry.className.substr(0, 15).c_str());
  makeRealTime(TOLMPlatform::PriorityCeiling::kCyclePriority);
  // A stack overflow in a task's period still writes the console's last lines out.
  ZorvHost::HostConsole::giveThreadACrashStack();
  const uint64_t period = entry.rate > 0 ? 1000000000ULL / static_cast<uint64_t>(entry.rate) : 1000000ULL;
  uint64_t next = nowNs() + period;
  const uint64_t start = nowNs();
  uint64_t worst = 0, overruns = 0;
  uint64_t windDownEnd = 0;  // ns; 0 until the task was asked to stop
  PeriodWatch& watch = *entry.watch;
  entry.task->periodsBegin();
  long n = 0;
  for (; (maxPeriods <= 0 || n < maxPeriods) && entry.task->running; ++n) {
    if (stopRequested && windDownEnd == 0) {
      // Between two periods, on the task's own thread: the task may wind
      // down in the periods that follow; it clears its running flag when done.
      windDownEnd = nowNs() + static_cast<uint64_t>(kWindDownLimit * 1e9);
      entry.task->stop();
      if (!entry.task->running) break;
    }
    if (windDownEnd != 0 && nowNs() > windDownEnd) {
      std::printf("zorv_host : %s has not stopped within %.0f s of the interrupt; its periods end\n",
                  entry.className.c_str(), kWindDownLimit);
      break;
    }
    timespec ts = toTimespec(next);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const uint64_t woke = nowNs();
    watch.periodSince.store(woke, std::memory_order_release);
    entry.task->execute();
    const uint64_t done = nowNs();
    watch.periodSince.store(0, std::memory_order_release);
    const uint64_t exec = done - woke;
    if (exec > worst) worst = exec;
    next += period;
    if (done > next) {  // deadline missed: count it and start again from now
      ++overruns;
      next = done + period;
    }
    if (stats) {
      stats->time = static_cast<double>(woke - start) * 1e-9;
      stats->cycle = static_cast<uint64_t>(n) + 1;
      stats->jitter = woke > next - period ? woke - (next - period) : 0;
      stats->tasksExec = exec;
      stats->worst = worst;
      stats->overruns = overruns;
    }
  }
  entry.task->periodsEnd();
  std::printf("zorv_host : %s ended (%llu overruns, worst %llu us)\n", entry.className.c_str(),
              static_cast<unsigned long long>(overruns), static_cast<unsigned long long>(worst / 1000));
  watch.ranOut.store(maxPeriods > 0 && n >= maxPeriods);
  watch.ended.store(true, std::memory_order_release);
}

// A task argument; on failure `error` says what is wrong with it.
bool parseEntry(const std::string& text, TaskEntry& entry, std::string& error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "\"" + text + "\" is not LIBRARY:CLASS[@RATE]";
    return false;
  }
  entry.library = text.substr(0, colon);
  const std::string rest = text.substr(colon + 1);
  const auto at = rest.find('@');
  entry.className = rest.substr(0, at);
  if (entry.className.empty()) {
    error = "\"" + text + "\" names no task class after the ':'";
    return false;
  }
  entry.rate = kDefaultRate;
  if (at != std::string::npos) {
    const std::string rate = rest.substr(at + 1);
    char* end = nullptr;
    errno = 0;
    const long r = std::strtol(rate.c_str(), &end, 10);
    if (rate.empty() || *end != '\0' || errno != 0 || r < 1 || r > kMaxRate) {
      error = "rate \"" + rate + "\" of " + entry.className + " is not a whole number of Hz from 1 to " +
              std::to_string(kMaxRate);
      return false;
    }
    entry.rate = static_cast<int>(r);
  }
  return true;
}

bool parsePeriods(const char* text, long& periods, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || n < 0) {
    error = std::string("--periods takes a whole number of periods, 0 or more, not \"") + text + "\"";
    return false;
  }
  periods = n;
  return true;
}

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: zorv_host [--periods N] [--plugin-dir DIR] [LIBRARY:CLASS[@RATE]] ...\n"
               "\n"
               "Loads task plug-ins and runs each task on a periodic thread of its own (SCHED_FIFO\n"
               "and locked memory where permitted) until Ctrl-C, until every task has stopped\n"
               "itself, or for a number of periods. On Ctrl-C each task is asked to stop and\n"
               "keeps its periods while it winds down (the control task brings a moving arm to\n"
               "rest before its drives go off), at most %.0f s.\n"
               "\n"
               "  LIBRARY:CLASS[@RATE]  a task: LIBRARY is the path of a plug-in library, CLASS the\n"
               "                        name its task is registered under, RATE its rate in Hz\n"
               "                        (1 to %d; default %d)\n"
               "  --periods N           stop every task after N periods; 0 (the default) runs\n"
               "                        until Ctrl-C or until the tasks stop themselves\n"
               "  --plugin-dir DIR      where the system's tasks are looked for when no task is\n"
               "                        named (default: the plugins folder beside the bin folder\n"
               "                        of this program, here %s)\n"
               "  -h, --help            this text\n"
               "\n"
               "The system's tasks, run when no task is named (those that are built):\n",
               kWindDownLimit, kMaxRate, kDefaultRate, defaultPluginDir().c_str());
  for (const DefaultTask& t : kDefaultTasks) {
    const bool built = std::filesystem::exists(defaultPluginDir() + "/" + t.library);
    std::fprintf(out, "  %s:%s@%d  %s%s\n", t.library, t.className, t.rate, t.what, built ? "" : " (not built)");
  }
  std::fprintf(out,
               "\n"
               "The logging and streaming tasks run only while a control task reports itself\n"
               "running in \"zorvSHM\"; they stop themselves otherwise.\n"
               "\n"
               "Everything printed goes through the host's console: a reader of the output that\n"
               "stalls never holds up a task; the latest %zu KiB wait for it, older lines are\n"
               "dropped and a line says how many.\n"
               "\n"
               "A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) in any thread first\n"
               "stops the arm: drives off, brakes on, and \"zorvSHM\" shows the control task no\n"
               "longer running. Then one line names the signal and the thread, what still waits\n"
               "in the console follows (at most %.0f s), and the process dies of the signal.\n"
               "\n"
               "Exit status: 0 stopped by Ctrl-C or SIGTERM (or after the periods asked for),\n"
               "1 no task to run, 2 a wrong argument, 3 the tasks ended themselves (a hard reset\n"
               "ends the control task and with it the others), 4 a task's period had not\n"
               "returned %.2f s after the stop: the host ended without that task.\n",
               ZorvHost::ConsoleRelay::kDefaultKeptBytes / 1024, ZorvHost::HostConsole::kCrashWriteSeconds,
               kWindDownLimit + kStuckPeriodGrace);
}

// The process's console: it lives as long as the process (its threads run
// to the end, past every destructor).
ZorvHost::HostConsole& console = *new ZorvHost::HostConsole;

int badArgument(const std::string& error) {
  std::fprintf(stderr, "zorv_host : %s\nTry 'zorv_host --help'.\n", error.c_str());
  return kExitBadArgument;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines as they come, also into a file or a pipe: the output is the host's
  // log, and a reader (or a test) waits on lines such as a server's port.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long maxPeriods = 0;
  std::string pluginDir;
  std::vector<TaskEntry> entries;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string error;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--periods" || a == "--plugin-dir") {
      if (i + 1 >= argc) return badArgument(a + " needs a value");
      if (a == "--plugin-dir")
        pluginDir = argv[++i];
      else if (!parsePeriods(argv[++i], maxPeriods, error))
        return badArgument(error);
    } else if (a.size() > 1 && a[0] == '-') {
      return badArgument("unknown option \"" + a + "\"");
    } else {
      TaskEntry s;
      if (!parseEntry(a, s, error)) return badArgument(error);
      entries.push_back(s);
    }
  }
  if (entries.empty()) {
    if (pluginDir.empty()) pluginDir = defaultPluginDir();
    for (const DefaultTask& d : kDefaultTasks) {
      const std::string path = pluginDir + "/" + d.library;
      if (!std::filesystem::exists(path)) {
        std::printf("zorv_host : %s is not built; %s does not run\n", path.c_str(), d.className);
        continue;
      }
      TaskEntry s;
      s.library = path;
      s.className = d.className;
      s.rate = d.rate;
      entries.push_back(s);
    }
  }
  // From here on every line goes through the console relay: a stalled
  // reader of the output never blocks a printing thread.
  {
    std::string error;
    if (!console.takeOver(error))
      std::printf("zorv_host : the output is written directly (%s); a stalled reader can block printing\n",
                  error.c_str());
    // A crash first stops the arm, then says so and writes out the lines still waiting.
    console.keepLastLinesOnCrash();
    // Also what the destructors of the process print at its end; registered
    // before them, this runs after them.
    std::atexit([] { console.flush(kConsoleFlushLimit); });
#ifdef ZORV_HOST_SANITIZED
    // A sanitizer reports as the process dies: straight to the output, past
    // the relay, whose threads die with the process.
    if (console.errorOutputFd() >= 0)
      __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(console.errorOutputFd())));
#endif
  }
  lockMemory();

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  shmem* system = shmem_create_or_recreate(TOLMFramework::kSystemDataBlock, TOLMFramework::kSystemDataSize);
  if (!system) {
    std::fprintf(stderr, "zorv_host : cannot create \"%s\"\n", TOLMFramework::kSystemDataBlock);
    return kExitNoTask;
  }
  auto* stats = static_cast<TOLMFramework::SystemSharedData*>(shmem_ptr(system));
  // The block is the host's: it goes with the host on every way out.
  struct RemoveAtEnd {
    shmem* block;
    ~RemoveAtEnd() {
      if (block) shmem_close(block);
    }
  } removeSystemData{system};

  // The plug-ins stay loaded until the process ends: what a task leaves
  // behind (shared-memory blocks kept mapped, threads of its libraries) may
  // outlive its object, never its code. (The loader would unload them.)
  static Loader* const pluginLoader = new Loader;
  Loader& loader = *pluginLoader;
  for (auto& s : entries) {
    try {
      loader.loadLibrary(s.library);
      if (!loader.findClass(s.className)) {
        std::fprintf(stderr, "zorv_host : %s has no task class \"%s\"\n", s.library.c_str(), s.className.c_str());
        continue;
      }
      s.task = loader.create(s.className);
      s.task->_setRTRate(s.rate);
    } catch (const Poco::Exception& e) {
      std::fprintf(stderr, "zorv_host : cannot load %s: %s\n", s.library.c_str(), e.displayText().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zorv_host : cannot load %s: %s\n", s.library.c_str(), e.what());
    }
  }

  // The running flag is set before configure (a task's threads may poll it
  // while it configures); a task that cleared it again did not start.
  for (auto& s : entries)
    if (s.task) {
      s.task->start();
      s.task->configure();
      s.started = s.task->running;
      if (!s.started) std::printf("zorv_host : %s did not start\n", s.className.c_str());
    }

  std::vector<std::thread> threads;
  std::vector<TaskEntry*> threadTasks;
  bool first = true;
  for (auto& s : entries) {
    if (!s.started) continue;
    threads.emplace_back(runPeriodic, std::ref(s), maxPeriods, first ? stats : nullptr);
    threadTasks.push_back(&s);
    first = false;
  }
  if (threads.empty()) std::printf("zorv_host : no task to run (zorv_host --help lists the tasks)\n");

  // The periods run until every thread has ended. After a stop (Ctrl-C) each
  // thread keeps the wind-down limit between its periods; a period that does
  // not return (a task blocked in a call) cannot, and is watched from here:
  // the run ends without that task rather than hang.
  bool stopSeen = false;
  uint64_t stopAt = 0;
  std::vector<TaskEntry*> stuck;
  for (;;) {
    bool allEnded = true;
    for (const TaskEntry* s : threadTasks) allEnded = allEnded && s->watch->ended.load(std::memory_order_acquire);
    if (allEnded) break;
    if (stopRequested && !stopSeen) {
      stopSeen = true;
      stopAt = nowNs();
    }
    const uint64_t now = nowNs();
    if (stopSeen && now - stopAt > static_cast<uint64_t>((kWindDownLimit + kStuckPeriodGrace) * 1e9)) {
      // Past its limit a thread ends at its next look between periods; one
      // that is still inside a period begun more than the grace ago is stuck.
      for (TaskEntry* s : threadTasks) {
        const uint64_t since = s->watch->periodSince.load(std::memory_order_acquire);
        if (s->watch->ended.load(std::memory_order_acquire) || since == 0 ||
            now - since < static_cast<uint64_t>(kStuckPeriodGrace * 1e9))
          continue;
        std::printf(
            "zorv_host : %s did not stop: its period has not returned for %.1f s; the run ends without it (no "
            "cleanup of this task)\n",
            s->className.c_str(), static_cast<double>(now - since) * 1e-9);
        stuck.push_back(s);
      }
      if (!stuck.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool ranOut = !threadTasks.empty();
  for (size_t i = 0; i < threads.size(); ++i) {
    TaskEntry* s = threadTasks[i];
    if (std::find(stuck.begin(), stuck.end(), s) != stuck.end()) {
      threads[i].detach();  // still inside the task's code: neither joined nor cleaned up
      continue;
    }
    threads[i].join();
    ranOut = ranOut && s->watch->ranOut.load();
  }
  // Ending after the periods (or a wind-down that ran out of time): the tasks
  // still running are stopped.
  for (auto& s : entries)
    if (s.task && s.task->running && std::find(stuck.begin(), stuck.end(), &s) == stuck.end()) s.task->stop();

  for (auto& s : entries) {
    if (!s.task || std::find(stuck.begin(), stuck.end(), &s) != stuck.end()) continue;
    s.task->cleanup();
    delete s.task;  // virtual destructor: the plug-in frees its own object
    s.task = nullptr;
  }

  int status = kExitStopped;
  if (threads.empty())
    status = kExitNoTask;
  else if (!stuck.empty())
    status = kExitTaskStuck;
  else if (!stopSeen && !stopRequested && !ranOut)
    status = kExitEndedItself;
  if (status == kExitEndedItself) std::printf("zorv_host : the tasks ended themselves (exit status %d)\n", status);
  if (!stuck.empty()) {
    // A thread is still in a task's code: no destructor of the process may
    // run under it.
    shmem_close(system);
    removeSystemData.block = nullptr;
    console.flush(kConsoleFlushLimit);
    std::_Exit(status);
  }
  return status;
}
