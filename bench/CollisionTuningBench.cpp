// The collision-threshold tuner's real-time sample (it runs inside the 250 us
// control cycle), the real-time entry with no tuner current, the threshold
// calculation, and the tuning builder on a 100-move program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <json/value.h>

#include "bench/BenchQuiet.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "platform/Settings.h"
#include "platform/testing/AllocationCounter.h"
#include "services/tuning/CollisionThresholdTuner.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"

using TOLMZorv::Service::AutoTuning::CollisionThresholdTuner;
using TOLMZorv::Service::AutoTuning::CollisionThresholdTuningProgram;
namespace SD = TOLMZorv::SharedData;

namespace {

// The one file-scope object of this type is constructed before main and destroyed at exit, so the
// environment is in place before a benchmark opens a block or writes a file. The process id in the
// prefix keeps two runs at the same time apart.
struct BenchNames {
  BenchNames() {
    ::setenv("ZORV_SHM_PREFIX", ("bench" + std::to_string(::getpid()) + "_").c_str(), 1);
    // mkdtemp overwrites the six X's in place, so this must be a writable array. If it fails,
    // `home` stays empty and the destructor removes no directory.
    char dir[] = "/tmp/zorv-bench-XXXXXX";
    if (::mkdtemp(dir) != nullptr) {
      home = dir;
      ::setenv("ZORV_HOME_DIR", dir, 1);  // the collision-level file goes there
    }
  }
  ~BenchNames() {
    std::error_code ignored;
    if (!home.empty()) std::filesystem::remove_all(home, ignored);
    ::shm_unlink(TOLMPlatform::Settings::objectName("/quenVOShm").c_str());
    ::shm_unlink(TOLMPlatform::Settings::objectName("/tuneBenchSHM").c_str());
  }
  std::string home;
} benchNames;

using ZorvBench::Quiet;

/// A tuner collecting joint-path samples from a block with a busy arm.
struct Collecting {
  // The tuner is given raw pointers to the controller and the block. Members are destroyed in
  // reverse order of declaration, so `tuner` goes first and both outlive it; keep that order.
  Collecting() : shm("tuneBenchSHM", SD::kZorvShmSize), controller(new TOLMZorv::ZorvController()) {
    // Clears whatever the named block already held, so that only the fields set below differ from
    // zero.
    std::memset(shm.data, 0, shm.size);
    shm.data[SD::kControlStatusOffset + offsetof(SD::ControlStatusRecord, isBusy)] = 1;
    auto* record = reinterpret_cast<SD::RobotControlSharedData*>(shm.data + SD::kRobotControlOffset);
    for (int j = 0; j < 6; ++j) {
      // Gives -2.0, -0.5, 1.0, 2.5, 4.0 and 5.5 for the six joints, so both signs occur.
      record->tauext[j] = 1.5 * j - 2.0;
      record->qd[j] = 0.01 * j;
    }
    controller->cmode = TOLMZorv::CMODE_JOINT_PATH;
    tuner.setController(controller.get());
    tuner.setShmemManager(&shm);
    Quiet quiet;
    tuner.startTuning(0, 1.3);
    tuner.handleEvent(CollisionThresholdTuner::EVT_START, 0);
    tuner.handleEvent(CollisionThresholdTuner::EVT_LEVEL_START, 5);
  }
  // Stops the tuner while the block and controller still exist, since this body runs before the
  // members are destroyed.
  ~Collecting() { tuner.handleEvent(CollisionThresholdTuner::EVT_STOP, 0); }
  TOLMFramework::ShmemManager shm;
  std::unique_ptr<TOLMZorv::ZorvController> controller;
  CollisionThresholdTuner tuner;
};

// The allocation count is first read after the rig is built, so allocs/iter covers the loop alone
// and not the set-up.
void BM_CollectTuningInMotion(benchmark::State& state) {
  Collecting c;
  auto* record = reinterpret_cast<SD::RobotControlSharedData*>(c.shm.data + SD::kRobotControlOffset);
  long n = 0;
  const long before = ZorvTesting::threadAllocations();
  for (auto _ : state) {
    // Runs from 0 to 96 and then wraps: call 97 writes 0 again. The write itself is part of the
    // timed loop.
    record->tauext[1] = static_cast<double>(n++ % 97);  // new maxima now and then
    c.tuner.collectTuningInMotion();
  }
  state.counters["allocs/iter"] =
      static_cast<double>(ZorvTesting::threadAllocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CollectTuningInMotion);

// The static entry is not passed `c`; the rig only has to stay alive during the loop so that there
// is a tuner to find.
void BM_ExecuteRealtimeCurrentTuner(benchmark::State& state) {
  Collecting c;
  for (auto _ : state) CollisionThresholdTuner::executeRealtime();
}
BENCHMARK(BM_ExecuteRealtimeCurrentTuner);

void BM_ExecuteRealtimeNoTuner(benchmark::State& state) {
  for (auto _ : state) CollisionThresholdTuner::executeRealtime();
}
BENCHMARK(BM_ExecuteRealtimeNoTuner);

// The fixed seed fills the six tables with the same values on every run, so timings compare like
// with like.
void BM_CalcThresholds(benchmark::State& state) {
  CollisionThresholdTuner tuner;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> d(0.5, 40.0);
  tuner.getConstInfo({7});
  for (auto* table : {&tuner.jointTorqueTable, &tuner.taskTorqueTable, &tuner.constVelTorqueTable,
                      &tuner.jointErrorTable, &tuner.taskErrorTable, &tuner.constVelErrorTable})
    for (auto& row : *table)
      for (double& v : row) v = d(rng);
  for (auto _ : state) {
    // Set again before each pass, so every calculation starts with the flag true whatever the one
    // before left in it.
    tuner.tuningActive = true;
    tuner._calcThresholds();
    benchmark::DoNotOptimize(tuner.results[5][7]);
  }
}
BENCHMARK(BM_CalcThresholds);

// Six numbers 3 apart: six(0.1) is 0.1, 3.1, 6.1 and so on to 15.1. Even six(0.0), used for the
// tcp, is not all zeros.
Json::Value six(double a) {
  Json::Value list(Json::arrayValue);
  for (int k = 0; k < 6; ++k) list.append(a + 3.0 * k);
  return list;
}

/// 200 waypoints, 100 moves (every fourth at constant velocity), and a
/// program of the 100 moves in 10 loops with a wait and a declaration.
Json::Value hundredMoves() {
  Json::Value json;
  for (int i = 0; i < 200; ++i) {
    Json::Value wp;
    wp["id"] = i + 1;
    wp["name"] = "wp" + std::to_string(i);
    wp["q"] = six(i * 0.1);
    wp["p"] = six(0.001 * i);
    wp["stopBlend"] = false;
    wp["blendRadius"] = i % 2 == 0 ? 5.0 : 0.05;
    json["wpList"].append(wp);
  }
  for (int m = 0; m < 100; ++m) {
    Json::Value move;
    move["name"] = "move" + std::to_string(m);
    move["type"] = m % 2 == 0 ? 102 : 103;
    for (int k = 0; k < 2; ++k) {
      Json::Value ref;
      // Each move takes two waypoints of its own: move 0 uses ids 1 and 2, move 99 uses 199 and
      // 200. The ids must match the i + 1 given above.
      ref["id"] = 2 * m + k + 1;
      ref["t"] = 2.0;
      move["wpList"].append(ref);
    }
    move["tcp"] = six(0.0);
    move["boundary"]["velLevel"] = 5;
    move["boundary"]["accLevel"] = 5;
    // True for m = 1, 5, ... 97, which is 25 moves, all of type 103. The benchmark below checks
    // for that 25, so change both together.
    move["blendOpt"] = m % 4 == 1 ? 2 : 0;
    json["moveList"].append(move);
  }
  int id = 1;
  Json::Value declaration;
  declaration["id"] = id++;
  declaration["type"] = 2;
  json["program"].append(declaration);
  for (int l = 0; l < 10; ++l) {
    Json::Value loop;
    // Kept because the children name their loop by this id. The declaration takes 1, the first
    // loop 2, its moves 3 to 12 and its wait 13, so the next loop is 14.
    const int loopId = id++;
    loop["id"] = loopId;
    loop["type"] = 20;
    loop["count"] = 3;
    json["program"].append(loop);
    for (int m = 10 * l; m < 10 * l + 10; ++m) {
      Json::Value item;
      item["id"] = id++;
      item["type"] = m % 2 == 0 ? 102 : 103;
      item["name"] = "move" + std::to_string(m);
      item["pId"] = loopId;
      json["program"].append(item);
    }
    Json::Value wait;
    wait["id"] = id++;
    wait["type"] = 22;
    wait["time"] = 0.5;
    wait["pId"] = loopId;
    json["program"].append(wait);
  }
  return json;
}

void BM_BuildTuningProgram100Moves(benchmark::State& state) {
  const Json::Value json = hundredMoves();
  Quiet quiet;
  for (auto _ : state) {
    std::string error;
    std::vector<int> constVel;
    // Declared inside the loop, so the time includes destroying the program as well as building
    // it; the JSON is made once, outside.
    std::unique_ptr<CollisionThresholdTuningProgram> program(
        CollisionThresholdTuningProgram::Builder::createTuningProgram(json, error, constVel));
    if (!program || constVel.size() != 25) state.SkipWithError("build failed");
  }
}
BENCHMARK(BM_BuildTuningProgram100Moves)->Unit(benchmark::kMicrosecond);

}  // namespace
