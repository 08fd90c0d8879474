// The four safety checks of one control cycle (robot ready, emergency,
// collision, system) on a started control task with its servos on, holding
// (argument 0) and during a joint move with the collision check at work
// (argument 1), with the heap allocations per pass; a repeated safety
// condition (a duplicate within 5 s) with the publications it costs; and the
// latency from the emergency input going low to the hard stop on the
// simulated bus (control word 0 to every drive), with the cycle run by a
// thread of its own at 4 kHz and the emergency-line thread polling the chip
// every 10 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchControlTask.h"
#include "bench/BenchQuiet.h"
#include "control_task/ZorvControlTask.h"
#include "framework/EventGenerator.h"
#include "io_tools/SmartIOManager.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"
#include "platform/testing/AllocationCounter.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/ethercat/SimulatedBus.h"
#include "simulation/simrobot/SimulatedRobot.h"

namespace TOLMZorv {

/// The checks of the cycle, one after the other as the cycle calls them.
struct SafetyProbe {
  static void checks(ZorvControlTask& t) {
    t._checkRobotReady();
    t._checkEmergency();
    t._detectCollision();
    t._checkSystem();
  }
};

}  // namespace TOLMZorv

namespace {

using ZorvBench::Quiet;

struct Rig : ZorvBench::ControlTaskRig {
  Rig() : ControlTaskRig("safety") {}
};

/// Counts the events delivered at once (type 0) on the bus.
struct Counter {
  Counter() { bus.subscribe(this, &Counter::onEvent); }
  ~Counter() { bus.unsubscribe(this, &Counter::onEvent); }
  void onEvent(const void*, TOLMZorv::Events::_Event& e) {
    if (e.type == 0) ++count;
  }
  TOLMZorv::Events::EventGenerator& bus = *TOLMZorv::Events::EventGenerator::getInstance();
  std::atomic<long> count{0};
};

void BM_SafetyChecks(benchmark::State& state) {
  Rig rig;
  TOLMZorv::ZorvControlTask& task = *rig.task;
  if (state.range(0) == 1) {
    double target[6];
    for (int j = 0; j < 6; ++j) target[j] = task.controller.robot.q[j] + (j == 0 ? 0.3 : 0.0);
    if (task.controller.jointMoveTo(target, 4.0, 1) != 0) std::abort();
    for (int i = 0; i < 400; ++i) task.execute();
    if (task.controller.cmode.load() != TOLMZorv::CMODE_JOINT_PATH) std::abort();
  }
  long allocations = 0;
  for (auto _ : state) {
    const long before = ZorvTesting::threadAllocations();
    TOLMZorv::SafetyProbe::checks(task);
    allocations += ZorvTesting::threadAllocations() - before;
  }
  state.counters["allocs_per_pass"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["events"] = static_cast<double>(task.lastSafetyEvent.code != -1);
}
BENCHMARK(BM_SafetyChecks)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void BM_DuplicateCondition(benchmark::State& state) {
  Rig rig;
  TOLMZorv::ZorvControlTask& task = *rig.task;
  Counter counter;
  // The first drive-monitor condition is published (and stops the arm); the
  // repeats within 5 s are duplicates.
  task._handleEmergencyEvent(TOLMZorv::ZorvControlTask::kDriveMonitor, 2, 150);
  const long first = counter.count.load();
  long allocations = 0;
  for (auto _ : state) {
    const long before = ZorvTesting::threadAllocations();
    task._handleEmergencyEvent(TOLMZorv::ZorvControlTask::kDriveMonitor, 2, 150);
    allocations += ZorvTesting::threadAllocations() - before;
  }
  state.counters["publications_per_call"] =
      benchmark::Counter(static_cast<double>(counter.count.load() - first), benchmark::Counter::kAvgIterations);
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DuplicateCondition)->Unit(benchmark::kNanosecond);

/// Emergency input low -> control word 0 at every drive, the cycle running
/// at 4 kHz on a thread of its own; soft resets in between.
void BM_EmergencyInputToHardStop(benchmark::State& state) {
  Rig rig;
  TOLMZorv::ZorvControlTask& task = *rig.task;
  auto& chip = ZorvSimulation::SimulatedSuperIO::instance();
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> run{true};
  std::atomic<int64_t> stopped{0};  // ns since epoch of the first cycle with every drive at control word 0
  std::thread cycle([&] {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (run.load()) {
      task.execute();
      bool off = true;
      for (int j = 1; j <= 6; ++j) off = off && rig.bus->controlWord(j) == 0;
      if (off && stopped.load() == 0) stopped.store(Clock::now().time_since_epoch().count());
      next.tv_nsec += 250000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  });
  std::vector<double> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    // Servos on and released: a soft reset when the last press stopped them.
    if (task.controller.emergencyLatch.load() || !rig.bus->controlWord(1)) {
      setenv("ZORV_DELAY_SCALE", "0.05", 1);
      TOLMZorv::Events::_Event reset;
      reset.type = 0;
      reset.code = 90;
      {
        Quiet quiet;
        TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(reset);
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
          bool on = !task.controller.emergencyLatch.load();
          for (int j = 0; j < 6; ++j) on = on && task.controller.robot.servo[j].load() == 1;
          if (on) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      setenv("ZORV_DELAY_SCALE", "0", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stopped.store(0);
    // A press at a random phase of the 10 ms line poll.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + std::rand() % 10000));
    state.ResumeTiming();
    const int64_t pressed = Clock::now().time_since_epoch().count();
    chip.setEmergencyInput(true);
    while (stopped.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    latencies.push_back(static_cast<double>(stopped.load() - pressed) * 1e-6);
    state.PauseTiming();
    chip.setEmergencyInput(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    state.ResumeTiming();
  }
  run.store(false);
  cycle.join();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
  }
}
BENCHMARK(BM_EmergencyInputToHardStop)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
