// A task plug-in for the host tests: it appends every call the host makes to
// the file named by ZORV_RECORDER_LOG and stops itself after
// ZORV_RECORDER_PERIODS periods (when set). It also binds a block through the
// task base, so a test can see the binding from outside the process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/AbstractTask.h"
#include "framework/SystemSharedData.h"
#include "framework/shmem.h"

namespace {

class RecorderTask : public TOLMFramework::AbstractTask {
 public:
  RecorderTask() : AbstractTask("Recorder", TOLMHelper::Version("2.3.0"), TOLMHelper::Version("2.3.0"), "Zorv7") {
    const char* path = std::getenv("ZORV_RECORDER_LOG");
    log_ = path ? std::fopen(path, "a") : nullptr;
    const char* periods = std::getenv("ZORV_RECORDER_PERIODS");
    stopAfter_ = periods ? std::atol(periods) : 0;
    record("construct");
    void* data = nullptr;
    if (acquireSharedDataPtr("recorderBlock", 64, &data)) static_cast<unsigned char*>(data)[0] = 0x5A;
  }
  ~RecorderTask() override {
    record("destroy");
    if (log_) std::fclose(log_);
  }
  void start() override {
    AbstractTask::start();
    record("start");
  }
  void configure() override { record("configure rate=" + std::to_string(getRTRate())); }
  void execute() override {
    ++executed_;
    if (executed_ == 1) record("execute");
    if (stopAfter_ > 0 && executed_ >= stopAfter_) stop();
  }
  void cleanup() override {
    record("cleanup executed=" + std::to_string(executed_));
    // The host's statistics, read while the host still runs: its block goes
    // with it.
    shmem* sys = shmem_create_or_open(TOLMFramework::kSystemDataBlock, TOLMFramework::kSystemDataSize);
    if (!sys) return;
    const auto* stats = static_cast<const TOLMFramework::SystemSharedData*>(shmem_ptr(sys));
    record("host cycle=" + std::to_string(stats->cycle) +
           (stats->worst >= stats->tasksExec ? " worst>=exec" : " worst<exec"));
    shmem_close(sys);
  }

 private:
  void record(const std::string& what) {
    if (!log_) return;
    std::fprintf(log_, "%s\n", what.c_str());
    std::fflush(log_);
  }
  std::FILE* log_ = nullptr;
  long stopAfter_ = 0;
  long executed_ = 0;
};

}  // namespace

ZORV_TASK_PLUGIN(RecorderTask, "ZorvRecorderTask")
