// The control cycle with and without a client: the controller's tick
// (reflectJointState + update) holding the arm, on its own and while a client
// thread calls a getter and a setter back to back. Ticks follow each other
// without a pause, the arm at rest where it is held.
// Reported: the median, the 99.9th percentile and the longest tick (µs), the
// ticks that ran without the law (skipped_per_tick) and the client's commands
// answered per tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "controller/ZorvController.h"

namespace {

using namespace TOLMZorv;
constexpr double kPeriod = 0.00025;

struct Rig {
  std::unique_ptr<ZorvController> c = std::make_unique<ZorvController>();
  long ticks = 0;

  Rig() {
    c->setPeriod(kPeriod);
    c->initController();
    for (int i = 0; i < 6; ++i) c->robot.servo[i] = 1;
    const double pose[6] = {0.2, -0.4, 1.6, 0.3, 0.9, -0.2};
    for (int i = 0; i < 6; ++i) {
      c->robot.q[i] = pose[i];
      c->robot.qdot[i] = 0.0;
    }
    for (int k = 0; k < 4; ++k) tick();
  }

  void tick() {
    c->reflectJointState();
    c->update(static_cast<double>(++ticks) * kPeriod);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void timeTicks(benchmark::State& state, const std::atomic<long>* answered) {
  Rig& r = rig();
  std::vector<double> us;
  us.reserve(1 << 20);
  const uint64_t skippedBefore = r.c->skippedCycles.load();
  const long answeredBefore = answered != nullptr ? answered->load() : 0;
  long n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    r.tick();
    const auto t1 = std::chrono::steady_clock::now();
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    if (us.size() < us.capacity()) us.push_back(d * 1e6);
    ++n;
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p999_us"] = us[std::min(us.size() - 1, us.size() * 999 / 1000)];
  state.counters["max_us"] = us.back();
  state.counters["skipped_per_tick"] = static_cast<double>(r.c->skippedCycles.load() - skippedBefore) / n;
  if (answered != nullptr)
    state.counters["answers_per_tick"] = static_cast<double>(answered->load() - answeredBefore) / n;
}

void BM_CycleHoldTick(benchmark::State& state) { timeTicks(state, nullptr); }

// A client polling the mount angle and toggling the jog frame meanwhile.
void BM_CycleTickWithClient(benchmark::State& state) {
  Rig& r = rig();
  // The starved-cycle stop would end the run: this measures the ticks only.
  r.c->skippedCycleLimit = 1 << 30;
  std::atomic<bool> run{true};
  std::atomic<long> answered{0};
  std::thread client([&] {
    double angles[2];
    while (run.load(std::memory_order_relaxed)) {
      r.c->getRobotMountAngle(angles);
      r.c->switchTaskCtrlMode();
      answered.fetch_add(2, std::memory_order_relaxed);
    }
  });
  timeTicks(state, &answered);
  run = false;
  // A command still waiting for its turn is taken by the ticks that follow.
  std::atomic<bool> joined{false};
  std::thread ticker([&] {
    while (!joined.load()) r.tick();
  });
  client.join();
  joined = true;
  ticker.join();
}

}  // namespace

BENCHMARK(BM_CycleHoldTick)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_CycleTickWithClient)->UseManualTime()->Iterations(200000);
