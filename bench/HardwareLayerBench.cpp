// The hardware layer's real-time work: object-id reads (each id, and the 23
// of one tick), one simulated tick (both exchanges through the master calls
// and one step of the simulated boards and arm) with its median and 99.9th
// percentile, a Super-I/O pin call on the simulated chip, and the two
// force/torque decodes of a tick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchQuiet.h"
#include "control_task/hardware/FTSensor.h"
#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "platform/Settings.h"
#include "platform/Xenomai.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/ethercat/SimulatedBus.h"

namespace {

using TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7;

const int kCycleReadIds[23] = {0x60410, 0x60640, 0x606C0, 0x60770, 0x60610,  0x60001,  0x60003, 0x60004,
                               0x60005, 0x60006, 0x60007, 0x60008, 0x61002,  0x61003,  0x61004, 0x61005,
                               0x61006, 0x61007, 0x61008, 0x61009, 0x610010, 0x610011, 0x610012};

using ZorvBench::Quiet;

/// A started bus with all six drives enabled in torque mode.
struct Rig {
  Rig() : bus(ZorvSimulation::SimulatedRobot::standard()) {
    int r = -1;
    {
      Quiet quiet;
      r = si.init(10, 250000);
    }
    if (r != 0) std::abort();
    // Let the arm hang still: some damping, the drives on.
    bus.arm().viscousFriction.setConstant(20.0);
    for (int p = 1; p <= 6; ++p) si.servoOnRequest[p] = 1;
    for (int k = 0; k < 2000; ++k) tick();
  }
  void tick() {
    ecrt_master_state(si.master, &state);
    ecrt_master_receive(si.master);
    ecrt_domain_process(si.inputDomain);
    si.copyInputs();
    ecrt_domain_queue(si.inputDomain);
    ecrt_master_application_time(si.master, rt_timer_read());
    ecrt_master_sync_reference_clock(si.master);
    ecrt_master_sync_slave_clocks(si.master);
    ecrt_master_send(si.master);
    for (int id : kCycleReadIds) si.readBuffer(id, buffer);
    ecrt_master_receive(si.master);
    ecrt_domain_process(si.outputDomain);
    for (int k = 0; k < 6; ++k) {
      const uint16_t sw = si.drive[k].statusWord;
      si.drive[k].controlWord = (sw & 0x06) ? 15 : (sw & 0x01) ? 7 : (sw & 0x08) ? 128 : 6;
      si.drive[k].modeOfOperation = 10;
      si.drive[k].targetTorque = 0;
    }
    si.copyOutputs();
    ecrt_domain_queue(si.outputDomain);
    ecrt_master_send(si.master);
  }
  ZorvSimulation::SimulatedBus bus;
  SystemInterface_EtherCAT_TOLM_Zorv7 si;
  ec_master_state_t state{};
  unsigned char buffer[64] = {};
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

void BM_ReadBufferPerId(benchmark::State& state) {
  Rig& r = rig();
  const int id = kCycleReadIds[state.range(0)];
  for (auto _ : state) {
    r.si.readBuffer(id, r.buffer);
    benchmark::DoNotOptimize(r.buffer);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadBufferPerId)->DenseRange(0, 22, 1);

void BM_ReadBufferCycleIds(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    for (int id : kCycleReadIds) r.si.readBuffer(id, r.buffer);
    benchmark::DoNotOptimize(r.buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 23);
}
BENCHMARK(BM_ReadBufferCycleIds);

/// One simulated tick, each timed on its own for the median and the tail;
/// argument 1: the bus also serves the shared control block (a run through
/// the host).
void BM_SimulatedTick(benchmark::State& state) {
  Rig& r = rig();
  if (state.range(0)) {
    // A block of this run's own, removed afterwards.
    setenv("ZORV_SHM_PREFIX", ("zbench" + std::to_string(getpid()) + "_").c_str(), 0);
    r.bus.attachControlBlock();
  }
  std::vector<uint64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const RTIME t0 = rt_timer_read();
    r.tick();
    const RTIME t1 = rt_timer_read();
    if (ns.size() < ns.capacity()) ns.push_back(t1 - t0);
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["median_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["p999_ns"] = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 999 / 1000)]);
    state.counters["max_ns"] = static_cast<double>(ns.back());
  }
  if (state.range(0))
    shm_unlink(TOLMPlatform::Settings::objectName(std::string("/") + ZorvSimulation::kSimControlBlockName).c_str());
}
BENCHMARK(BM_SimulatedTick)->Arg(0)->Arg(1)->MinTime(3.0);

void BM_ChipPinCall(benchmark::State& state) {
  static ZorvSimulation::SimulatedSuperIO chip;
  TOLMPlatform::setPortIO(&chip);
  tp_gpio_init();
  tp_gpio_setdirout(1, 0x80);
  int k = 0;
  for (auto _ : state) {
    if (++k & 1)
      tp_offpin(1, 0x80);
    else
      tp_onpin(1, 0x80);
  }
  TOLMPlatform::setPortIO(nullptr);
}
BENCHMARK(BM_ChipPinCall);

void BM_ChipReadPort(benchmark::State& state) {
  static ZorvSimulation::SimulatedSuperIO chip;
  TOLMPlatform::setPortIO(&chip);
  tp_gpio_init();
  for (auto _ : state) benchmark::DoNotOptimize(tp_readport(0));
  TOLMPlatform::setPortIO(nullptr);
}
BENCHMARK(BM_ChipReadPort);

void BM_TwoForceTorqueDecodes(benchmark::State& state) {
  TOLMTool::FTSensor sensors[2];
  int16_t counts[2][6] = {{50, -50, 100, 2000, -2000, 0}, {-32768, 32767, 1, -1, 12, 13}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(counts);
    sensors[0].setFTValue(counts[0]);
    sensors[1].setFTValue(counts[1]);
    benchmark::DoNotOptimize(sensors);
  }
}
BENCHMARK(BM_TwoForceTorqueDecodes);

}  // namespace
