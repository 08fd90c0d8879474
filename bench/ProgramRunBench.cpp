// Running programs:
//  - one interpreter step of a command that does not wait: an assignment to a
//    program variable, a digital output, the climb that repeats a loop, and
//    a condition on two constants (its chain and the branch are one step
//    each); the step's median is the figure;
//  - an uncontended acquire and release of the program reference right;
//  - one monitoring message sent on the real POSIX queue (the queue is
//    drained outside the measured time);
//  - one pass of the DI/DO mapping handler with 32 DI and 32 DO mappings.
// Runs in a temporary home folder and shared-memory namespace of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <json/reader.h>

#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/DIOConfigHandler.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/Settings.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/QuenvoIPCMessage.h"

using namespace TOLMZorv;
using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;

namespace {

const std::string& benchHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/zorv-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("ZORV_HOME_DIR", dir.c_str(), 1);
    setenv("ZORV_SHM_PREFIX", ("zp" + std::to_string(getpid()) + "_").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(benchHome(), ec);
      ::mq_unlink(TOLMPlatform::Settings::objectName(kQuenvoQueueName).c_str());
      for (const char* block : {SharedData::kZorvShmBlock, SharedData::kQuenvoShmBlock})
        ::shm_unlink(("/" + TOLMPlatform::Settings::objectName(block)).c_str());
    });
    return dir;
  }();
  return home;
}

// Standard output to /dev/null while it lives: the parts print what they do
// (a monitoring send prints its line), the figures are printed afterwards.
class Silence {
 public:
  Silence() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Silence() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int saved_;
};

TOLMFramework::ShmemManager& zorvShm() {
  benchHome();
  static TOLMFramework::ShmemManager shm(SharedData::kZorvShmBlock, SharedData::kZorvShmSize);
  static const bool bound = [] {
    SmartIOManager::getInstance()->setShmemManager(&shm);
    return true;
  }();
  (void)bound;
  return shm;
}

std::unique_ptr<Program> build(const std::string& text) {
  std::string error;
  std::unique_ptr<Program> program(Program::Builder::createProgram(text, error));
  if (!program) std::fprintf(stderr, "program did not build: %s\n", error.c_str());
  return program;
}

// Steps the program's commands after its declaration in an endless loop and
// reports the time of one step.
void stepLoop(benchmark::State& state, const std::string& loopBody) {
  zorvShm();
  Silence silence;
  const std::string text = R"({"program": [
      {"id": 1, "type": 2, "varList": [{"type": 1, "name": "count", "value": 0}]},
      {"id": 2, "type": 20, "count": -1}, )" +
                           loopBody + "]}";
  std::unique_ptr<Program> program = build(text);
  if (!program) {
    state.SkipWithError("no program");
    return;
  }
  program->setShmemManager(&zorvShm());
  program->variables = static_cast<Declaration*>(program->commands.front())->variables;
  program->running = true;
  Command* cursor = program->commands[1];
  for (auto _ : state) {
    Program::StepResult r = program->_step(cursor);
    benchmark::DoNotOptimize(r);
    if (cursor == nullptr || r.step != Program::Step::kNext) {
      state.SkipWithError("the loop ended");
      break;
    }
  }
  program->running = false;
}

}  // namespace

// An assignment as the loop's only child: the step assigns and climbs back to
// the loop's first child.
static void BM_StepAssignment(benchmark::State& state) {
  stepLoop(state, R"({"id": 3, "type": 3, "pId": 2, "varList": [{"type": 1, "name": "count", "value": 7}]})");
}
BENCHMARK(BM_StepAssignment)->Repetitions(9)->ReportAggregatesOnly(true);

// A digital output as the loop's only child.
static void BM_StepOutput(benchmark::State& state) {
  stepLoop(state, R"({"id": 3, "type": 4, "pId": 2, "doList": [{"idx": 3, "value": 1}]})");
}
BENCHMARK(BM_StepOutput)->Repetitions(9)->ReportAggregatesOnly(true);

// A condition chain with one IF on constants (true, no children): the chain's
// step and the branch's step (which climbs out of the chain and repeats the
// loop) alternate.
static void BM_StepConditionOnConstants(benchmark::State& state) {
  stepLoop(state, R"({"id": 3, "type": 24, "pId": 2,
                      "cond": {"op": 2, "left": {"type": 1, "value": 5}, "right": {"type": 2, "value": 2.5}}})");
}
BENCHMARK(BM_StepConditionOnConstants)->Repetitions(9)->ReportAggregatesOnly(true);

// A loop of loops: the inner loop (count 1) is entered, its empty-bodied child
// runs and the climb closes the inner loop and repeats the outer one.
static void BM_StepLoopClimb(benchmark::State& state) {
  stepLoop(state, R"({"id": 3, "type": 20, "pId": 2, "count": 2}, {"id": 4, "type": 0, "pId": 3})");
}
BENCHMARK(BM_StepLoopClimb)->Repetitions(9)->ReportAggregatesOnly(true);

static void BM_RefRightAcquireRelease(benchmark::State& state) {
  benchHome();
  Silence silence;
  ProgramManager* manager = ProgramManager::getInstance();
  for (auto _ : state) {
    const bool held = manager->acquireProgramRefRight(false);
    benchmark::DoNotOptimize(held);
    manager->releaseProgramRefRight();
  }
}
BENCHMARK(BM_RefRightAcquireRelease)->Repetitions(9)->ReportAggregatesOnly(true);

// One report of a count slot sent on the queue; a second descriptor drains it
// outside the measured time.
static void BM_MonitoringSend(benchmark::State& state) {
  zorvShm();
  Silence silence;
  std::unique_ptr<Program> program = build(R"({"program": [{"id": 999, "type": 999,
      "quenvoInfo": {"useQuenvo": true, "ipAddr": "10.0.0.7", "dataConfig": [{"name": "parts", "type": 1, "target": 1}]}},
      {"id": 1, "type": 300, "careIdx": 0}]})");
  if (!program) {
    state.SkipWithError("no program");
    return;
  }
  const std::string name = TOLMPlatform::Settings::objectName(kQuenvoQueueName);
  mq_attr attr{};
  attr.mq_maxmsg = 10;
  attr.mq_msgsize = kQuenvoQueueMessageSize;
  const mqd_t queue = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0666, &attr);
  const mqd_t reader = ::mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
  if (queue == static_cast<mqd_t>(-1) || reader == static_cast<mqd_t>(-1)) {
    state.SkipWithError("no queue");
    return;
  }
  program->quenvoQueue = queue;
  const QuenvoIPCMessage report = program->_makeQuenvoReport(0);
  char buffer[kQuenvoQueueMessageSize];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int sent = program->_sendQuenvoMessage(report);
    const auto end = std::chrono::steady_clock::now();
    if (sent != 0) {
      state.SkipWithError("the send was refused");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    while (::mq_receive(reader, buffer, sizeof buffer, nullptr) >= 0) {
    }
  }
  ::mq_close(reader);
  program->_finishQuenvo();
}
BENCHMARK(BM_MonitoringSend)->UseManualTime()->Repetitions(9)->ReportAggregatesOnly(true);

// One pass with 32 DI mappings (the inputs do not change, as in nearly every
// pass) and 32 DO mappings over every kind of condition, the servo and brake
// states included.
static void BM_DIOPass32(benchmark::State& state) {
  TOLMFramework::ShmemManager& shm = zorvShm();
  Silence silence;
  auto controller = std::make_unique<ZorvController>();
  controller->initController();
  UserConfigManager* config = UserConfigManager::getInstance();
  config->controller = controller.get();
  config->shmemManager = &shm;
  UserConfigManager::DIOConfigHandler handler(*config);
  UserConfigManager::DIOConfigHandler::LoopState loop;
  const int conditions[] = {11,  12,  13,  14,  15,  16,  17,  18,  19,  80,  81, 82, 83, 84, 200, 201,
                            202, 203, 204, 205, 210, 211, 212, 213, 214, 215, 11, 13, 83, 84, 200, 210};
  for (int i = 0; i < 32; ++i) {
    DIConfigInfo di;
    di.mapId = 12;
    di.diList = {DIO{i, true}, DIO{(i + 1) % 32, true}};
    di.successDoList = {DIO{i, true}};
    di.failDoList = {DIO{i, false}};
    loop.diConfigList.push_back(di);
    DOConfigInfo dout;
    dout.mapId = conditions[i];
    dout.trueDoList = {DIO{i, true}};
    dout.falseDoList = {DIO{i, false}};
    loop.doConfigList.push_back(dout);
  }
  for (auto _ : state) handler._pass(loop);
  config->controller = nullptr;
  config->shmemManager = nullptr;
}
BENCHMARK(BM_DIOPass32)->Repetitions(9)->ReportAggregatesOnly(true);
