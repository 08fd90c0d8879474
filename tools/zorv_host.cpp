// The task host: loads task plug-ins, creates each task by its class name and
// drives it through its slots, one periodic thread per task.
//
//   zorv_host [--periods N] [--plugin-dir DIR] [LIBRARY:CLASS[@RATE]] ...
//
// Without tasks on the command line it runs the three deliverables from the
// plug-in folder (by default ../plugins next to this program) at their default
// rates, skipping those that are not there.
#include <Poco/ClassLoader.h>
#include <Poco/Exception.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

namespace {

using Loader = Poco::ClassLoader<TOLMFramework::AbstractTask>;

struct TaskEntry {
  std::string library;
  std::string className;
  int rate = 0;
  TOLMFramework::AbstractTask* task = nullptr;
  bool loaded = false;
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

void makeRealTime(int priority) {
  static std::once_flag warned;
  sched_param p{};
  p.sched_priority = priority;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
  if (rc != 0)
    std::call_once(warned, [rc] {
      std::printf("zorv_host : real-time scheduling not permitted (%s); using default scheduling\n",
                  std::strerror(rc));
    });
}

// One task's periodic thread. The first task also keeps the host's statistics.
void runPeriodic(TaskEntry& entry, long maxPeriods, TOLMFramework::SystemSharedData* stats) {
  makeRealTime(90);
  const uint64_t period = entry.rate > 0 ? 1000000000ULL / static_cast<uint64_t>(entry.rate) : 1000000ULL;
  uint64_t next = nowNs() + period;
  const uint64_t start = nowNs();
  uint64_t worst = 0, overruns = 0;
  for (long n = 0; (maxPeriods <= 0 || n < maxPeriods) && !stopRequested && entry.task->running; ++n) {
    timespec ts = toTimespec(next);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const uint64_t woke = nowNs();
    entry.task->execute();
    const uint64_t done = nowNs();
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
  std::printf("zorv_host : %s ended (%llu overruns, worst %llu us)\n", entry.className.c_str(),
              static_cast<unsigned long long>(overruns), static_cast<unsigned long long>(worst / 1000));
}

bool parseEntry(const std::string& text, TaskEntry& entry) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  entry.library = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  const auto at = rest.find('@');
  entry.className = rest.substr(0, at);
  entry.rate = 1000;
  if (at != std::string::npos) {
    char* end = nullptr;
    long r = std::strtol(rest.c_str() + at + 1, &end, 10);
    if (*end != '\0' || r <= 0 || r > 100000) return false;
    entry.rate = static_cast<int>(r);
  }
  return !entry.className.empty();
}

void usage() {
  std::fprintf(stderr, "usage: zorv_host [--periods N] [--plugin-dir DIR] [LIBRARY:CLASS[@RATE]] ...\n");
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
    std::string a = argv[i];
    if (a == "--periods" && i + 1 < argc) {
      maxPeriods = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--plugin-dir" && i + 1 < argc) {
      pluginDir = argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      TaskEntry s;
      if (!parseEntry(a, s)) {
        usage();
        return 2;
      }
      entries.push_back(s);
    }
  }
  if (entries.empty()) {
    if (pluginDir.empty()) {
      std::error_code ec;
      auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
      pluginDir = (ec ? std::filesystem::path(".") : self.parent_path().parent_path() / "plugins").string();
    }
    const struct {
      const char* lib;
      const char* cls;
      int rate;
    } defaults[] = {{"libZorvControlTask.so", "Zorv7ControlTask", 4000},
                    {"libZorvLoggingTask.so", "Zorv6DOFLoggingTask", 4000},
                    {"libZorvViskelTask.so", "Zorv7ViskelTask", 1000}};
    for (const auto& d : defaults) {
      std::string path = pluginDir + "/" + d.lib;
      if (!std::filesystem::exists(path)) {
        std::printf("zorv_host : %s is not built; %s does not run\n", path.c_str(), d.cls);
        continue;
      }
      TaskEntry s;
      s.library = path;
      s.className = d.cls;
      s.rate = d.rate;
      entries.push_back(s);
    }
  }

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  shmem* system = shmem_create_or_recreate(TOLMFramework::kSystemDataBlock, TOLMFramework::kSystemDataSize);
  if (!system) {
    std::fprintf(stderr, "zorv_host : cannot create \"%s\"\n", TOLMFramework::kSystemDataBlock);
    return 1;
  }
  auto* stats = static_cast<TOLMFramework::SystemSharedData*>(shmem_ptr(system));

  Loader loader;
  for (auto& s : entries) {
    try {
      loader.loadLibrary(s.library);
      s.loaded = true;
      if (!loader.findClass(s.className)) {
        std::fprintf(stderr, "zorv_host : %s has no task class \"%s\"\n", s.library.c_str(), s.className.c_str());
        continue;
      }
      s.task = loader.create(s.className);
      s.task->_setRTRate(s.rate);
    } catch (const Poco::Exception& e) {
      std::fprintf(stderr, "zorv_host : cannot load %s: %s\n", s.library.c_str(), e.displayText().c_str());
    }
  }

  for (auto& s : entries)
    if (s.task) {
      s.task->configure();
      s.task->start();
    }

  std::vector<std::thread> threads;
  bool first = true;
  for (auto& s : entries) {
    if (!s.task) continue;
    threads.emplace_back(runPeriodic, std::ref(s), maxPeriods, first ? stats : nullptr);
    first = false;
  }
  if (threads.empty()) std::printf("zorv_host : no task to run\n");
  for (auto& t : threads) t.join();

  for (auto& s : entries) {
    if (!s.task) continue;
    s.task->cleanup();
    delete s.task;  // virtual destructor: the plug-in frees its own object
    s.task = nullptr;
  }
  for (auto& s : entries)
    if (s.loaded) {
      try {
        loader.unloadLibrary(s.library);
      } catch (const Poco::Exception&) {
      }
    }
  std::fflush(stdout);
  return 0;
}
