// One control cycle (execute) of the control task on the simulated bus, with
// the arm held (argument 0) and during joint moves back and forth (argument
// 1): each cycle timed on its own (wall time as the task measures it, and the
// thread's CPU time, which leaves out the time a loaded machine gives to other
// processes) for the median, the 99.9th percentile and the maximum; the
// EtherCAT time the task measures inside the cycle (the two exchanges: almost
// all of it is the simulated bus and arm) and the controller step reported
// apart; the heap allocations per cycle.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchControlTask.h"
#include "control_task/ZorvControlTask.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"
#include "platform/testing/AllocationCounter.h"
#include "simulation/ethercat/SimulatedBus.h"
#include "simulation/simrobot/SimulatedRobot.h"

namespace {

struct Rig : ZorvBench::ControlTaskRig {
  Rig() : ControlTaskRig("ct") {}
};

/// CPU time of this thread, ns: the cycle's own work without the time the
/// machine gave to other processes.
uint64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t percentile(std::vector<uint64_t>& v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

void BM_ControlCycle(benchmark::State& state) {
  Rig rig;
  TOLMZorv::ZorvControlTask& task = *rig.task;
  const bool move = state.range(0) == 1;
  double home[6], away[6];
  for (int j = 0; j < 6; ++j) {
    home[j] = task.controller.robot.q[j];
    away[j] = home[j] + (j % 2 ? 0.6 : -0.6);
  }
  bool out = true;
  std::vector<uint64_t> cycle, ecat, compute;
  cycle.reserve(1 << 20);
  ecat.reserve(1 << 20);
  compute.reserve(1 << 20);
  std::vector<uint64_t> cpu;
  cpu.reserve(1 << 20);
  long allocations = 0, moves = 0, movingCycles = 0;
  for (auto _ : state) {
    if (move && !task.controller.moving.load() && task.controller.cmode.load() == 0) {
      state.PauseTiming();
      if (task.controller.jointMoveTo(out ? away : home, 4.0, 1) == 0) ++moves;
      out = !out;
      state.ResumeTiming();
    }
    const long before = ZorvTesting::threadAllocations();
    const uint64_t cpu0 = threadCpuNs();
    task.execute();
    const uint64_t cpu1 = threadCpuNs();
    allocations += ZorvTesting::threadAllocations() - before;
    movingCycles += task.controller.moving.load() ? 1 : 0;
    if (cycle.size() < cycle.capacity()) {
      cycle.push_back(task.getLastCycleDuration());
      cpu.push_back(cpu1 - cpu0);
      ecat.push_back(task.ecatDuration);
      compute.push_back(task.computeDuration);
    }
  }
  state.counters["cpu_median_us"] = percentile(cpu, 0.5) * 1e-3;
  state.counters["cpu_p999_us"] = percentile(cpu, 0.999) * 1e-3;
  state.counters["moves"] = static_cast<double>(moves);
  state.counters["moving_share"] = static_cast<double>(movingCycles) / static_cast<double>(state.iterations());
  state.counters["median_us"] = percentile(cycle, 0.5) * 1e-3;
  state.counters["p999_us"] = percentile(cycle, 0.999) * 1e-3;
  state.counters["max_us"] = percentile(cycle, 1.0) * 1e-3;
  state.counters["ecat_median_us"] = percentile(ecat, 0.5) * 1e-3;
  state.counters["ecat_p999_us"] = percentile(ecat, 0.999) * 1e-3;
  state.counters["controller_median_us"] = percentile(compute, 0.5) * 1e-3;
  state.counters["allocs_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ControlCycle)->Arg(0)->Arg(1)->MinTime(5.0)->Unit(benchmark::kMicrosecond);

}  // namespace
