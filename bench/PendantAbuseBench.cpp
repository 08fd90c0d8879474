// The pendant link under requests that are large or built to cost: one request
// frame of a long JSON array, tuning programs beyond the program limits, the
// registered default program of about 156,000 values read back, and the demo
// keys that start it. One iteration each, the figures as counters:
//   answer_s       from the request sent to its answer read (or the key's
//                  action seen), s
//   rss_peak_MiB   the process's resident peak during the request, MiB
//   rss_kept_MiB   resident set after the answer less before the request, MiB
//   push_gap_ms    longest gap between two status pushes that went out, with
//                  the pendant worker's 50 ms period, ms
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ClosedLoop.h"
#include "bench/BenchMemory.h"
#include "bench/BenchPendantServer.h"
#include "bench/BenchQuiet.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "pendant/ShortCmdHRIWorker.h"
#include "pendant/TOLMGUISocket.h"
#include "pendant/tests/PendantClient.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

using namespace TOLMZorv;

namespace {

using Clock = std::chrono::steady_clock;

struct Setup : ZorvBench::PendantServer {
  Setup() : PendantServer("pendantabusebench_") {
    HRI::ProgramManager* manager = HRI::ProgramManager::getInstance();
    manager->controller = arm->controller.get();
    manager->shmemManager = shm.get();
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

/// The kernel's resident peak of this process starts again from the present.
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double residentPeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

/// Status pushes every 50 ms on a thread of its own, as the pendant worker
/// makes them; the longest gap between two that went out.
class Pusher {
 public:
  explicit Pusher(HRI::TOLMGUISocket& server) : _server(server), _thread([this] { _run(); }) {}
  ~Pusher() { stop(); }
  double stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    return _longestMs;
  }

 private:
  void _run() {
    Clock::time_point last = Clock::now();
    while (!_stop) {
      if (_server.sendUpdateCurrentData()) {
        const Clock::time_point now = Clock::now();
        _longestMs = std::max(_longestMs, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    _longestMs = std::max(_longestMs, std::chrono::duration<double, std::milli>(Clock::now() - last).count());
  }
  HRI::TOLMGUISocket& _server;
  std::atomic<bool> _stop{false};
  double _longestMs = 0.0;
  std::thread _thread;
};

/// Sends one request frame and reads its answer with pushes going on; the
/// counters of the header. The answer's "result" or "error".
Json::Value measuredCall(benchmark::State& state, const std::string& frame, double timeoutS = 600.0) {
  Setup& s = setup();
  PendantTest::Client client;
  if (!client.connect(s.server->localPort())) {
    state.SkipWithError("no connection");
    return Json::Value();
  }
  client.readInBackground();
  const double before = ZorvBench::residentMiB();
  resetResidentPeak();
  Pusher pusher(*s.server);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const Clock::time_point t0 = Clock::now();
  Json::Value answer;
  if (!client.sendRaw(frame) || !client.readAnswer(answer, timeoutS)) state.SkipWithError("no answer");
  const double answerS = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  state.counters["push_gap_ms"] = pusher.stop();
  state.counters["answer_s"] = answerS;
  state.counters["rss_peak_MiB"] = residentPeakMiB();
  state.counters["rss_kept_MiB"] = ZorvBench::residentMiB() - before;
  return answer.isMember("result") ? answer["result"] : answer["error"];
}

std::string frameOf(const char* method, const Json::Value& params) {
  return PendantTest::Client::request(PendantTest::Client::requestText(method, params, 1));
}

void stopAndRelease() {
  Setup& s = setup();
  HRI::ProgramManager* manager = HRI::ProgramManager::getInstance();
  HRI::ProgramRefRight::Holding holding(manager->refRight());
  if (HRI::RobotProgram::Program* p = manager->getCurrentProgram()) p->stop();
  s.arm->controller->stopException();
  manager->releaseCurrentProgram();
}

/// A waypoint of the holding pose with joint 1 turned by `degrees`.
Json::Value waypoint(int id, double degrees) {
  const double q0[6] = {0.1, -0.3, 0.9, 0.2, 0.5, -0.4};
  Json::Value wp;
  wp["id"] = id;
  for (int i = 0; i < 6; ++i) wp["q"].append(q0[i] * 57.29577951308232 + (i == 0 ? degrees : 0.0));
  return wp;
}

/// One startCollisionThresholdAutoTuning call per iteration, labelled with
/// the start of its answer; the tuning is stopped and its memory released.
void measureTuningStart(benchmark::State& state, const std::string& frame) {
  for (auto _ : state) {
    ZorvBench::Quiet quiet;
    const Json::Value r = measuredCall(state, frame);
    state.SetLabel(r["message"].asString().substr(0, 60));
    stopAndRelease();
  }
}

}  // namespace

// A getProgramStatus request whose params hold one array of zeros, filling
// state.range(0) MiB of text.
/// `text` framed and sent as one call per iteration (the text itself freed
/// first, so that the figures are the server's); labelled with the answer.
static void callOnce(benchmark::State& state, std::string text) {
  const std::string frame = PendantTest::Client::request(text);
  text.clear();
  text.shrink_to_fit();
  for (auto _ : state) {
    ZorvBench::Quiet quiet;
    const Json::Value r = measuredCall(state, frame);
    state.SetLabel(r.isMember("code") ? "refused " + std::to_string(r["code"].asInt()) : r["message"].asString());
  }
}

static void BM_PendantLargeRequest(benchmark::State& state) {
  // 64 MiB is two bytes beyond the largest frame: the largest it is.
  const size_t size = std::min<size_t>(static_cast<size_t>(state.range(0)) << 20, 67108862);
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getProgramStatus\",\"params\":{\"a\":[0";
  text.reserve(size + 16);
  while (text.size() + 4 < size) text += ",0";
  text += "]}}";
  callOnce(state, std::move(text));
}
BENCHMARK(BM_PendantLargeRequest)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// A getProgramStatus request whose params hold one string filling
// state.range(0) MiB of text: a single value, far within the value count.
static void BM_PendantSingleStringRequest(benchmark::State& state) {
  const size_t size = std::min<size_t>(static_cast<size_t>(state.range(0)) << 20, 67108862);
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getProgramStatus\",\"params\":{\"a\":\"";
  text.resize(size - 3, 'x');
  text += "\"}}";
  callOnce(state, std::move(text));
}
BENCHMARK(BM_PendantSingleStringRequest)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// startCollisionThresholdAutoTuning with one move of 100,000 waypoint references.
static void BM_PendantTuningLongMove(benchmark::State& state) {
  Json::Value program;
  program["wpList"].append(waypoint(1, 8.0));
  program["wpList"].append(waypoint(2, 0.0));
  Json::Value& refs = program["moveList"][0]["wpList"];
  for (int k = 0; k < 100000; ++k) refs.append(Json::Value(Json::objectValue))["id"] = k % 2 + 1;
  program["moveList"][0]["name"] = "m";
  program["moveList"][0]["type"] = 102;
  program["program"][0]["id"] = 1;
  program["program"][0]["type"] = 102;
  program["program"][0]["name"] = "m";
  const std::string frame = frameOf("startCollisionThresholdAutoTuning", program);
  measureTuningStart(state, frame);
}
BENCHMARK(BM_PendantTuningLongMove)->Iterations(1)->Unit(benchmark::kMillisecond);

// startCollisionThresholdAutoTuning with state.range(0) groups, each the
// child of the one before, and a sound move at the top.
static void BM_PendantTuningNestedGroups(benchmark::State& state) {
  Json::Value program;
  program["wpList"].append(waypoint(1, 8.0));
  program["wpList"].append(waypoint(2, 0.0));
  for (int k = 0; k < 2; ++k) program["moveList"][0]["wpList"].append(Json::Value(Json::objectValue))["id"] = k + 1;
  program["moveList"][0]["name"] = "m";
  program["moveList"][0]["type"] = 102;
  Json::Value& items = program["program"];
  Json::Value move;
  move["id"] = 1;
  move["type"] = 102;
  move["name"] = "m";
  items.append(move);
  for (int k = 0; k < state.range(0); ++k) {
    Json::Value group;
    group["id"] = k + 2;
    group["type"] = 200;
    group["name"] = "g";
    if (k > 0) group["pId"] = k + 1;
    items.append(group);
  }
  const std::string frame = frameOf("startCollisionThresholdAutoTuning", program);
  measureTuningStart(state, frame);
}
BENCHMARK(BM_PendantTuningNestedGroups)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

namespace {

/// A default program of 155,904 JSON values: 5,000 waypoints, 100 moves of
/// 49 references, 15,200 waits.
Json::Value largeDefaultProgram() {
  Json::Value program;
  Json::Value& wps = program["wpList"];
  for (int i = 0; i < 5000; ++i) {
    Json::Value wp = waypoint(i + 1, (i % 7) * 1.0);
    for (int k = 0; k < 6; ++k) wp["p"].append(0.0);
    wps.append(wp);
  }
  Json::Value& moves = program["moveList"];
  for (int m = 0; m < 100; ++m) {
    Json::Value move;
    move["name"] = "m" + std::to_string(m);
    move["type"] = 102;
    for (int k = 0; k < 49; ++k) {
      Json::Value ref;
      ref["id"] = (m * 49 + k) % 5000 + 1;
      ref["t"] = 1.0;
      move["wpList"].append(ref);
    }
    moves.append(move);
  }
  Json::Value& items = program["program"];
  for (int i = 0; i < 15200; ++i) {
    Json::Value wait;
    wait["id"] = i + 1;
    wait["type"] = 22;
    wait["time"] = 0.0;
    items.append(wait);
  }
  return program;
}

size_t valueCount(const Json::Value& v) {
  size_t n = 1;
  if (v.isArray() || v.isObject())
    for (const Json::Value& child : v) n += valueCount(child);
  return n;
}

void registerLargeDefaultProgram(benchmark::State& state) {
  const Json::Value json = largeDefaultProgram();
  state.counters["values"] = static_cast<double>(valueCount(json));
  HRI::ProgramManager* manager = HRI::ProgramManager::getInstance();
  std::string error;
  std::unique_ptr<HRI::RobotProgram::Program> built = HRI::ProgramManager::buildDruxoProgram(json, error);
  if (!built) return state.SkipWithError(("default program refused: " + error).c_str());
  HRI::ProgramRefRight::Holding holding(manager->refRight());
  manager->registerDefaultProgram(built.release(), json, false);
}

}  // namespace

static void BM_PendantGetLargeDefaultProgram(benchmark::State& state) {
  {
    ZorvBench::Quiet quiet;
    setup();
    registerLargeDefaultProgram(state);
  }
  const std::string frame = frameOf("getDefaultProgram", Json::Value(Json::objectValue));
  for (auto _ : state) {
    ZorvBench::Quiet quiet;
    const Json::Value r = measuredCall(state, frame);
    state.SetLabel(r["message"].asString());
  }
}
BENCHMARK(BM_PendantGetLargeDefaultProgram)->Iterations(1)->Unit(benchmark::kMillisecond);

// Demo keys 'D', '0': the registered default program made current and
// started by the short-command worker; answer_s until it runs.
static void BM_PendantDemoKeysStartLargeDefaultProgram(benchmark::State& state) {
  {
    ZorvBench::Quiet quiet;
    setup();
    registerLargeDefaultProgram(state);
  }
  Setup& s = setup();
  HRI::ShortCmdHRIWorker keys(s.arm->controller.get());
  keys.start();
  HRI::ProgramManager* manager = HRI::ProgramManager::getInstance();
  auto running = [&] {
    HRI::ProgramRefRight::Holding holding(manager->refRight());
    HRI::RobotProgram::Program* p = manager->getCurrentProgram();
    return p != nullptr && p->getRunningState() == 1;
  };
  for (auto _ : state) {
    ZorvBench::Quiet quiet;
    keys.setCommand('D');
    while (!keys.isDemoMode()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    resetResidentPeak();
    Pusher pusher(*s.server);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const Clock::time_point t0 = Clock::now();
    keys.setCommand('0');
    while (!running() && Clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["answer_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    state.counters["push_gap_ms"] = pusher.stop();
    state.counters["rss_peak_MiB"] = residentPeakMiB();
    stopAndRelease();
  }
  keys.stop();
}
BENCHMARK(BM_PendantDemoKeysStartLargeDefaultProgram)->Iterations(1)->Unit(benchmark::kMillisecond);
