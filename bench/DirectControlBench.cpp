// The direct-control protocol: round trips from the wire client over the
// loopback interface (queries 31 and 320, an accepted joint move planned in
// the connection thread, the extended block with a 480,000-sample
// trajectory), one query through the command table, the status word, and the
// RS-232 round trip over a pseudo-terminal. Round trips report the median and
// the 99th percentile. The server logs every request on standard output: run
// with --benchmark_out=<file> and standard output sent elsewhere.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/BenchShm.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/DirectVariable.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "services/dcp/DedicatedRS232Server.h"
#include "services/dcp/DedicatedTCPServer.h"
#include "services/tests/DcpClient.h"
#include "simulation/armsim/ClosedLoop.h"

using namespace DcpTesting;
namespace SD = TOLMZorv::SharedData;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct World {
  World() {
    ::setenv("ZORV_DELAY_SCALE", "0.01", 1);
    ZorvBench::useOwnSharedMemory("dcpbench" + std::to_string(::getpid()) + "_");
    shm = std::make_unique<TOLMFramework::ShmemManager>(SD::kZorvShmBlock, SD::kZorvShmSize);
    ZorvSimulation::Vector6d q0;
    q0 << 0.0, -0.3, 1.2, 0.0, 0.6, 0.0;
    arm = std::make_unique<ZorvSimulation::HoldingArm>(q0);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setShmemManager(shm.get());
    server = std::make_unique<TOLMZorv::Service::DedicatedTCPServer>(0);
    server->controller = arm->controller.get();
    server->shmemManager = shm.get();
    server->directVariableManager.reset(new SD::DirectVariableManager(*shm));
    server->start();
    while (server->boundPort() == 0) usleep(1000);
    client = std::make_unique<Client>(server->boundPort());
  }
  ~World() {
    client.reset();
    server->finish();
  }
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<ZorvSimulation::HoldingArm> arm;
  std::unique_ptr<TOLMZorv::Service::DedicatedTCPServer> server;
  std::unique_ptr<Client> client;
};

World& world() {
  static World w;
  return w;
}

void roundTrip(benchmark::State& state, int cmd) {
  World& w = world();
  const Bytes request = [&] {
    Request r;
    r.cmd = cmd;
    return r.bytes();
  }();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    w.client->sendRaw(request);
    const Answer a = w.client->read();
    const auto t1 = std::chrono::steady_clock::now();
    if (!a.ok || a.cmd() != cmd) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_RoundTrip31(benchmark::State& state) { roundTrip(state, 31); }
void BM_RoundTrip320(benchmark::State& state) { roundTrip(state, 320); }
BENCHMARK(BM_RoundTrip31)->Iterations(20000);
BENCHMARK(BM_RoundTrip320)->Iterations(20000);

/// An accepted joint move: planned in the connection thread before the answer.
void BM_RoundTripJointMove(benchmark::State& state) {
  World& w = world();
  auto& c = *w.arm->controller;
  std::vector<double> us;
  int k = 0;
  for (auto _ : state) {
    const double a = (k++ % 2) ? 10.0 : -10.0;
    Request r;
    r.cmd = 9;
    r.data = doubles({a, -20, 60, 0, 30, 0});
    const Bytes bytes = r.bytes();
    const auto t0 = std::chrono::steady_clock::now();
    w.client->sendRaw(bytes);
    const Answer ans = w.client->read();
    const auto t1 = std::chrono::steady_clock::now();
    if (!ans.ok || ans.cmd() != 9) {
      state.SkipWithError(("move refused, code " + std::to_string(ans.code())).c_str());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.PauseTiming();
    w.arm->loop.run(0.01);  // the cycle takes the move up, then it runs to its end
    w.arm->loop.runUntil([&] { return !c.moving.load(); }, 20.0);
    state.ResumeTiming();
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_RoundTripJointMove)->Iterations(300)->Unit(benchmark::kMicrosecond);

/// One query through the command table (the command lock, the snapshot, the row).
void BM_ProcessQuery320(benchmark::State& state) {
  World& w = world();
  TOLMZorv::Service::DcpData request, answer;
  request.clear();
  int size = 0;
  for (auto _ : state) {
    w.server->_processCmd(320, 0, 0, request, size, answer);
    benchmark::DoNotOptimize(answer.byte[0]);
  }
}
BENCHMARK(BM_ProcessQuery320);

void BM_MakeStatusBits(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.server->_makeStatusBits());
}
BENCHMARK(BM_MakeStatusBits);

/// Command 800 with a packed 480,000-sample joint trajectory (69,120,020
/// bytes): send, read, parse and hand to the controller.
void BM_Extended480kTrajectory(benchmark::State& state) {
  World& w = world();
  auto& c = *w.arm->controller;
  const int rate = static_cast<int>(std::lround(1.0 / c.period));
  const int samples = 480000;
  Bytes block = ints({1, rate, 3, 6, samples});
  block.reserve(20 + static_cast<size_t>(samples) * 144);
  for (int i = 0; i < samples; ++i) {
    for (int j = 0; j < 6; ++j) append(block, c.robot.q(j));
    for (int j = 0; j < 12; ++j) append(block, 0.0);
  }
  Request r;
  r.cmd = 800;
  r.data = ints({1, static_cast<int32_t>(block.size())});
  Bytes bytes = r.bytes();
  bytes.insert(bytes.end(), block.begin(), block.end());
  for (auto _ : state) {
    w.client->sendRaw(bytes);
    const Answer a = w.client->read(60.0);
    if (!a.ok || a.cmd() != 800) {
      state.SkipWithError(("trajectory refused, code " + std::to_string(a.code())).c_str());
      break;
    }
    state.PauseTiming();
    w.arm->loop.run(0.01);
    c.stopSlow();  // 120 s of trajectory: stopped, not played out
    w.arm->loop.run(0.01);
    w.arm->loop.runUntil([&] { return !c.moving.load(); }, 20.0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Extended480kTrajectory)->Iterations(1)->Unit(benchmark::kMillisecond);

/// The RS-232 variant over a pseudo-terminal: about 100 ms by design (the
/// wait before every read).
void BM_SerialRoundTrip(benchmark::State& state) {
  World& w = world();
  int master = -1, slave = -1;
  char name[128] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    state.SkipWithError("no pty");
    return;
  }
  termios t;
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  TOLMZorv::Service::DedicatedRS232Server serial(name);
  serial.controller = w.arm->controller.get();
  serial.shmemManager = w.shm.get();
  serial.start();
  while (!serial.isPortOpen()) usleep(1000);
  const char frame[] =
      "\x01"
      "0203"
      "00"
      "00"
      "\x02"
      "\x03"
      "\x00"
      "\x04";
  for (auto _ : state) {
    if (::write(master, frame, 13) != 13) state.SkipWithError("write");
    char buf[64];
    size_t got = 0;
    while (got == 0 || buf[got - 1] != 0x04) {
      const ssize_t n = ::read(master, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  serial.finish();
  ::close(master);
  ::close(slave);
}
BENCHMARK(BM_SerialRoundTrip)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
