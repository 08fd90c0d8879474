// Pendant commands that move or refuse: the round trip from a pendant on the
// loopback interface of an accepted moveJointAbs (planned in the receive
// thread), of one refused by the busy gate, and of the key command 'B'+'T';
// and a short command from setCommand to its action. Median and 99th
// percentile of the wall time per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ClosedLoop.h"
#include "bench/BenchPendantServer.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "pendant/PendantHardware.h"
#include "pendant/ShortCmdHRIWorker.h"
#include "pendant/TOLMGUISocket.h"
#include "pendant/tests/PendantClient.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

using namespace TOLMZorv;

namespace {

struct Setup : ZorvBench::PendantServer {
  Setup() : PendantServer("pendantcmdbench_") {}
  ZorvController& c() { return *arm->controller; }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string frameOf(const char* method, const Json::Value& params) {
  return PendantTest::Client::request(PendantTest::Client::requestText(method, params, 1));
}

/// One timed round trip; the answer's message.
std::string roundTrip(PendantTest::Client& client, const std::string& frame, std::vector<double>& us) {
  const auto t0 = std::chrono::steady_clock::now();
  client.sendRaw(frame);
  Json::Value answer;
  client.readAnswer(answer);
  us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  return answer["result"]["message"].asString();
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}

}  // namespace

// Each iteration plans a new joint path from the arm at rest; between
// iterations (untimed) the plan is dropped and the arm held where it is.
static void BM_PendantMoveJointAbsAccepted(benchmark::State& state) {
  Setup& s = setup();
  PendantTest::Client client;
  if (!client.connect(s.server->localPort())) return state.SkipWithError("no connection");
  Json::Value params;
  for (double d : {20.0, -10.0, 45.0, 5.0, 30.0, -20.0}) params["qdes"].append(d);
  const std::string frame = frameOf("moveJointAbs", params);
  std::vector<double> us;
  us.reserve(1 << 14);
  for (auto _ : state) {
    if (roundTrip(client, frame, us) != "Success") return state.SkipWithError("move refused");
    state.PauseTiming();
    s.c().stopException();
    s.arm->loop.run(0.002);
    state.ResumeTiming();
  }
  report(state, us);
}
BENCHMARK(BM_PendantMoveJointAbsAccepted)->UseRealTime()->Iterations(2000);

static void BM_PendantMoveJointAbsRefused(benchmark::State& state) {
  Setup& s = setup();
  PendantTest::Client client;
  if (!client.connect(s.server->localPort())) return state.SkipWithError("no connection");
  Json::Value params;
  for (int i = 0; i < 6; ++i) params["qdes"].append(0.0);
  const std::string frame = frameOf("moveJointAbs", params);
  s.c().moving = true;  // the busy gate refuses
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state)
    if (roundTrip(client, frame, us) != "The robot is busy state") return state.SkipWithError("not refused");
  s.c().moving = false;
  report(state, us);
}
BENCHMARK(BM_PendantMoveJointAbsRefused)->UseRealTime();

// 'B'+'T' switches the jog frame to tool; the untimed reset puts it back.
static void BM_PendantKeyCommandJogFrame(benchmark::State& state) {
  Setup& s = setup();
  PendantTest::Client client;
  if (!client.connect(s.server->localPort())) return state.SkipWithError("no connection");
  Json::Value params;
  params["keyCode"] = 'B';
  params["subKeyCode"] = 'T';
  const std::string frame = frameOf("executeKeyCmd", params);
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    roundTrip(client, frame, us);
    state.PauseTiming();
    if (s.c().jogFrame.load() != 1) return state.SkipWithError("frame not switched");
    s.c().jogFrame = 0;
    state.ResumeTiming();
  }
  report(state, us);
}
BENCHMARK(BM_PendantKeyCommandJogFrame)->UseRealTime();

// loadProgram of a program of 100 joint moves (two waypoints each): the
// round trip with the build, the release of the previous program and the
// answer.
static void BM_PendantLoadProgram100Moves(benchmark::State& state) {
  Setup& s = setup();
  HRI::ProgramManager* manager = HRI::ProgramManager::getInstance();
  manager->controller = &s.c();
  manager->shmemManager = s.shm.get();
  PendantTest::Client client;
  if (!client.connect(s.server->localPort())) return state.SkipWithError("no connection");
  Json::Value program;
  for (int m = 0; m < 100; ++m) {
    Json::Value move;
    move["name"] = "m" + std::to_string(m);
    move["type"] = 102;
    move["intpl"] = 0;
    for (int w = 0; w < 2; ++w) {
      const int id = 2 * m + w + 1;
      Json::Value wp;
      wp["id"] = id;
      for (int j = 0; j < 6; ++j) wp["q"].append(10.0 * j + 0.1 * m + w);
      program["wpList"].append(wp);
      Json::Value ref;
      ref["id"] = id;
      ref["t"] = 1.0;
      move["wpList"].append(ref);
    }
    program["moveList"].append(move);
    Json::Value command;
    command["id"] = 100 + m;
    command["type"] = 102;
    command["name"] = move["name"];
    program["program"].append(command);
  }
  const std::string frame = frameOf("loadProgram", program);
  std::vector<double> us;
  for (auto _ : state)
    if (roundTrip(client, frame, us) != "Success") return state.SkipWithError("program refused");
  report(state, us);
  state.counters["bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_PendantLoadProgram100Moves)->UseRealTime()->Iterations(200);

// A key handed over as the control cycle does, until the worker acted on it
// ('T' toggles the jog frame): up to one 100 ms poll by design.
static void BM_ShortCommandKeyToAction(benchmark::State& state) {
  Setup& s = setup();
  HRI::ShortCmdHRIWorker worker(&s.c());
  worker.start();
  std::vector<double> ms;
  for (auto _ : state) {
    const int before = s.c().jogFrame.load();
    const auto t0 = std::chrono::steady_clock::now();
    worker.setCommand('T');
    while (s.c().jogFrame.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  worker.stop();
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_ShortCommandKeyToAction)->UseRealTime()->Iterations(20);
