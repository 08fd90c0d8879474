// The pendant link: a procedure's round trip from a pendant on the loopback
// interface (median and 99th percentile), one status push built, framed and
// sent (median CPU time of the pushing thread), and the intake of an
// immediate event in the real-time cycle (counter "allocs": heap allocations
// per iteration, must be 0).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchPendantDrives.h"
#include "bench/BenchShm.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "pendant/GUISocketSupport.h"
#include "pendant/PendantHardware.h"
#include "pendant/TOLMGUISocket.h"
#include "pendant/tests/PendantClient.h"
#include "platform/testing/AllocationCounter.h"

using namespace TOLMZorv;

namespace {

using Drives = ZorvBench::HealthyDrives;

// The server holds raw pointers to the controller, the drives and the shared memory, so they have
// to outlive it. Members are destroyed in reverse order, which is why it stands last.
struct Setup {
  Setup() {
    ZorvBench::useOwnSharedMemory("pendantbench_");
    shm = std::make_unique<TOLMFramework::ShmemManager>(SharedData::kZorvShmBlock, SharedData::kZorvShmSize);
    controller = std::make_unique<ZorvController>();
    controller->setPeriod(0.00025);
    controller->initController();
    server = std::make_unique<HRI::TOLMGUISocket>(jsonrpc::JSONRPC_SERVER_V2);
    server->controller = controller.get();
    server->systemInterface = &drives;
    server->setZorvShmem(shm.get());
    // Started last: requests can arrive from here on, and the pointers they need are set by now.
    server->startServer(0, 0, 0);
  }
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<ZorvController> controller;
  Drives drives;
  std::unique_ptr<HRI::TOLMGUISocket> server;
};

// Built on the first call and never deleted, so no destructor runs at exit. The library may call a
// benchmark function several times to settle its iteration count; each call gets the same running
// server.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is p times the count,
// rounded down: four samples at 0.5 give index 2, the upper of the two middle values. The min()
// keeps p = 1.0 on the last element.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Counts the calling thread's CPU time only; time spent blocked and the work of other threads
// don't show.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void roundTrip(benchmark::State& state, const char* method) {
  Setup& s = setup();
  PendantTest::Client client;
  if (!client.connect(s.server->localPort())) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string request =
      PendantTest::Client::request(PendantTest::Client::requestText(method, Json::Value(Json::objectValue), 1));
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    client.sendRaw(request);
    PendantTest::Frame f;
    client.readFrame(f);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}

}  // namespace

static void BM_PendantRoundTripGetMotionTime(benchmark::State& state) { roundTrip(state, "getMotionTime"); }
// Much of a round trip is spent waiting for the server, which this thread's CPU time would miss.
BENCHMARK(BM_PendantRoundTripGetMotionTime)->UseRealTime();

static void BM_PendantRoundTripGetMotorVersions(benchmark::State& state) { roundTrip(state, "getMotorVersions"); }
BENCHMARK(BM_PendantRoundTripGetMotorVersions)->UseRealTime();

static void BM_PendantStatusPush(benchmark::State& state) {
  Setup& s = setup();
  PendantTest::Client client;
  if (!client.connect(s.server->localPort())) {
    state.SkipWithError("no connection");
    return;
  }
  // Make sure the server has its peer, then drain everything it sends.
  client.call("getMotorVersions");
  std::atomic<bool> done{false};
  // Pushes left unread would fill the socket buffers and disturb the sends being measured. The
  // short read timeout brings the loop back to check done even when no frame comes.
  std::thread drain([&] {
    PendantTest::Frame f;
    while (!done) client.readFrame(f, 0.05);
  });
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const double t0 = threadCpuSeconds();
    s.server->sendUpdateCurrentData();
    us.push_back((threadCpuSeconds() - t0) * 1e6);
  }
  // Set before join(), or the drain loop would never end and join() would wait forever.
  done = true;
  drain.join();
  state.counters["cpu_p50_us"] = percentile(us, 0.5);
  state.counters["cpu_p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_PendantStatusPush);

static void BM_PendantImmediateEventIntake(benchmark::State& state) {
  Setup& s = setup();
  Events::_Event e;
  e.type = 0;
  e.code = 4;
  e.argInt[0] = 2;
  e.time = 1.0;
  const long before = ZorvTesting::threadAllocations();
  for (auto _ : state) s.server->_handleCtrlEvent(nullptr, e);
  // An average over the run: one allocation in 1000 iterations shows as 0.001, so even a rare one
  // keeps the counter off zero.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(ZorvTesting::threadAllocations() - before) / state.iterations());
}
BENCHMARK(BM_PendantImmediateEventIntake);

// The parts of a status push: filling the kept tree, and writing it.
static void BM_PendantStatusBuildOnly(benchmark::State& state) {
  Setup& s = setup();
  // Kept across iterations, so from the second one on the call refills an existing tree.
  Json::Value params;
  Events::_Event reported;
  for (auto _ : state) {
    s.server->_buildCurrentData(params, reported);
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_PendantStatusBuildOnly);

static void BM_PendantStatusStyledOnly(benchmark::State& state) {
  Setup& s = setup();
  Json::Value envelope;
  Events::_Event reported;
  // Indexing the null envelope makes it an object and creates the member, which is then filled in
  // place. This happens once, so the loop times the writing alone.
  s.server->_buildCurrentData(envelope["params"], reported);
  envelope["id"] = 1;
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = "updateCurrentData";
  for (auto _ : state) benchmark::DoNotOptimize(HRI::GUISocketSupport::styledText(envelope));
}
BENCHMARK(BM_PendantStatusStyledOnly);

// Writes the same envelope with the JSON library's own writer, for comparison with styledText.
static void BM_PendantStatusToStyledString(benchmark::State& state) {
  Setup& s = setup();
  Json::Value envelope;
  Events::_Event reported;
  s.server->_buildCurrentData(envelope["params"], reported);
  envelope["id"] = 1;
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = "updateCurrentData";
  for (auto _ : state) benchmark::DoNotOptimize(envelope.toStyledString());
}
BENCHMARK(BM_PendantStatusToStyledString);
