// A task plug-in that records how the host drives it: one line per slot call
// into the file named by ZORV_CONTRACT_LOG (executes are counted and written
// at cleanup). With ZORV_CONTRACT_FAIL set, configure stops the task, as a
// task does whose start-up failed; with ZORV_CONTRACT_HANG set, its tenth
// period never returns (a task blocked in a call). With ZORV_CONTRACT_RUN set,
// configure runs its text with /bin/sh through the system's program runner,
// as the control task runs its tools. With ZORV_CONTRACT_CRASH set (tests
// only: this plug-in is never installed) its tenth period prints
// ZORV_CONTRACT_LINES lines (default 2000) and crashes for real: "segv"
// writes to an address nothing is mapped at, "terminate" throws out of the
// period (the host's thread ends in std::terminate).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/AbstractTask.h"
#include "platform/devices/CommandRunner.h"

namespace {

void note(const std::string& line) {
  const char* path = std::getenv("ZORV_CONTRACT_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

class ContractTask : public TOLMFramework::AbstractTask {
 public:
  ContractTask() : AbstractTask("ContractTask", TOLMHelper::Version("2.3.0"), TOLMHelper::Version("2.3.0"), "test") {}
  void start() override {
    note("start");
    AbstractTask::start();
  }
  void stop() override {
    note("stop");
    AbstractTask::stop();
  }
  void configure() override {
    note(std::string("configure running=") + (running ? "1" : "0"));
    if (const char* command = std::getenv("ZORV_CONTRACT_RUN"))
      (void)TOLMPlatform::commandRunner().run({"/bin/sh", "-c", command});
    if (std::getenv("ZORV_CONTRACT_FAIL")) stop();
  }
  void execute() override {
    if (executes.load() == 9)
      if (const char* how = std::getenv("ZORV_CONTRACT_CRASH")) crash(how);
    if (++executes == 10 && std::getenv("ZORV_CONTRACT_HANG")) {
      note("hangs");
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  void periodsBegin() override { note("periods begin"); }
  void periodsEnd() override { note("periods end"); }
  void cleanup() override {
    note("executes " + std::to_string(executes.load() > 0 ? 1 : 0));
    note("cleanup");
  }

 private:
  static void crash(const std::string& how) {
    const char* lines = std::getenv("ZORV_CONTRACT_LINES");
    const int n = lines ? std::atoi(lines) : 2000;
    for (int i = 1; i <= n; ++i)
      std::printf("ContractTask : line %d of %d before the crash, padded to about sixty bytes\n", i, n);
    note("crashes");
    if (how == "segv") {
      // An address nothing is mapped at (not null: the undefined-behaviour
      // checker of a sanitizer build would end the process before the fault).
      static int* volatile nowhere = reinterpret_cast<int*>(16);
      *nowhere = 1;
    }
    throw std::runtime_error("the contract task fails on purpose");
  }

  std::atomic<long> executes{0};
};

ZORV_TASK_PLUGIN(ContractTask, "ContractTask")
