// The event handler: a safety event through the bus subscriber on the
// real-time cycle's thread (latched and handed over, while a service thread
// holds the record lock), the recording of a handed-over event on the
// handler's side, one idle pass of the command loop, the
// request-to-acknowledge latency seen by an outside process, and the
// soft-reset decision with all drives answering.
#include <benchmark/benchmark.h>

#include <Poco/Thread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "platform/RealtimeThread.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/LockDetector.h"
#include "platform/testing/LockHolder.h"
#include "services/events/EventHandlerTypes.h"
#include "services/events/ZorvEventHandler.h"
#include "services/tests/DriveCycle.h"
#include "services/tests/EventHandlerProbe.h"

using namespace TOLMZorv;
using namespace TOLMZorv::Service;
namespace SD = TOLMZorv::SharedData;

namespace {

struct BenchRig {
  BenchRig() : shm("evhbench", SD::kZorvShmSize) {
    ::setenv("ZORV_DELAY_SCALE", "0", 1);
    controller.setPeriod(0.00025);
    controller.initController();
    for (int j = 0; j < 6; ++j) controller.robot.servo[j] = 1;
    hw.slavesInitialized = hw.zeroPositionsSet = hw.torqueConstantsValid = hw.serialNumberSet = true;
    HRI::SmartIOManager::getInstance()->setShmemManager(&shm);
    handler = std::make_unique<ZorvEventHandler>(controller, hw, shm);
  }
  TOLMFramework::ShmemManager shm;
  ZorvController controller;
  ZorvEventHandler::SystemInterface hw;
  std::unique_ptr<ZorvEventHandler> handler;
};

BenchRig& rig() {
  static BenchRig* r = [] {
    // The rig lives to the end of the process; its block goes with it.
    std::atexit([] { ::shm_unlink(("/" + TOLMPlatform::Settings::objectName("evhbench")).c_str()); });
    return new BenchRig();
  }();
  return *r;
}

void BM_SafetyEventOnTheCycle(benchmark::State& state) {
  // Its count of blocking waits means something only where the detector sees them.
  const std::string notSeen = ZorvTesting::waitsNotCounted();
  if (!notSeen.empty()) {
    state.SkipWithError(("the lock detector does not see " + notSeen).c_str());
    return;
  }
  BenchRig& r = rig();
  ZorvEventHandlerProbe::setActive(*r.handler, true);
  Events::_Event e;
  e.type = 0;
  e.code = EVT_COLLISION;
  e.argInt[2] = 1;
  e.time = 1.0;
  std::snprintf(e.text, sizeof e.text, "collision on joint 2");
  // A service thread holds the record lock throughout; the ring is emptied
  // outside the timing before it fills.
  auto holdRecords = [&] {
    return std::make_unique<ZorvTesting::LockHolder>(ZorvEventHandlerProbe::recordMutex(*r.handler));
  };
  std::unique_ptr<ZorvTesting::LockHolder> service = holdRecords();
  long allocations = 0;
  const uint64_t locksBefore = ZorvTesting::realtimeBlockingLocks();
  int handedOver = 0;
  for (auto _ : state) {
    const long before = ZorvTesting::threadAllocations();
    {
      const TOLMPlatform::RealtimeScope realtime;
      e.time += 0.00025;
      r.handler->_handleEvent(nullptr, e);
      benchmark::ClobberMemory();
    }
    allocations += ZorvTesting::threadAllocations() - before;
    if (++handedOver == ZorvEventHandler::kHandOverCapacity - 1) {
      state.PauseTiming();
      service.reset();
      r.handler->recordHandedOverEvents();
      service = holdRecords();
      handedOver = 0;
      state.ResumeTiming();
    }
  }
  state.counters["allocs_per_event"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["blocking_locks"] = static_cast<double>(ZorvTesting::realtimeBlockingLocks() - locksBefore);
  service.reset();
  r.handler->recordHandedOverEvents();
  ZorvEventHandlerProbe::setActive(*r.handler, false);
}
BENCHMARK(BM_SafetyEventOnTheCycle);

// The handler's side of one safety event: the record copies and the writes
// into the block, as the records thread does them.
void BM_RecordingAHandedOverEvent(benchmark::State& state) {
  BenchRig& r = rig();
  ZorvEventHandlerProbe::setActive(*r.handler, true);
  Events::_Event e;
  e.type = 0;
  e.code = EVT_COLLISION;
  e.time = 1.0;
  std::snprintf(e.text, sizeof e.text, "collision on joint 2");
  for (auto _ : state) {
    state.PauseTiming();
    {
      const TOLMPlatform::RealtimeScope realtime;
      r.handler->_handleEvent(nullptr, e);
    }
    state.ResumeTiming();
    r.handler->recordHandedOverEvents();
  }
  ZorvEventHandlerProbe::setActive(*r.handler, false);
}
BENCHMARK(BM_RecordingAHandedOverEvent);

void BM_IdleCommandPass(benchmark::State& state) {
  BenchRig& r = rig();
  ZorvEventHandlerProbe::setActive(*r.handler, true);
  for (auto _ : state) benchmark::DoNotOptimize(r.handler->_handleSharedMemoryCommandsOnce());
  ZorvEventHandlerProbe::setActive(*r.handler, false);
}
BENCHMARK(BM_IdleCommandPass);

/// Round trips of command 0x019 (no action) from the outside writer program,
/// served by the handler's own 10 ms loop: min, median and max in µs.
void BM_RequestToAcknowledge(benchmark::State& state) {
  const char* writer = SHM_COMMAND_WRITER;
  BenchRig& r = rig();
  r.handler->startHandler();
  double minUs = 0, medianUs = 0, maxUs = 0;
  for (auto _ : state) {
    const TOLMPlatform::CommandOutput out =
        TOLMPlatform::commandRunner().run({writer, TOLMPlatform::Settings::objectName("/" + r.shm.name),
                                           "latency:0x019=" + std::to_string(state.range(0))},
                                          4096, 120.0);
    unsigned code = 0;
    if (!out.started ||
        std::sscanf(out.output.c_str(), "latency 0x%x %lf %lf %lf", &code, &minUs, &medianUs, &maxUs) != 4)
      state.SkipWithError("writer failed");
  }
  r.handler->stopHandler();
  state.counters["min_us"] = minUs;
  state.counters["median_us"] = medianUs;
  state.counters["max_us"] = maxUs;
}
BENCHMARK(BM_RequestToAcknowledge)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

/// The soft-reset decision with every drive answering its error-code request
/// at once (the requests had time to complete since the last decision), all
/// servos on: the decision and the soft reset it runs in this thread. The
/// fixed 100 ms wait of the decision is left out (delay scale 0).
void BM_SoftResetDecision(benchmark::State& state) {
  BenchRig& r = rig();
  ZorvEventHandlerProbe::setActive(*r.handler, true);
  ZorvServicesTesting::DriveCycle drives(r.hw, r.controller);
  if (!drives.started()) {
    state.SkipWithError("the simulated bus did not start");
    return;
  }
  Poco::Thread::sleep(20);
  for (auto _ : state) {
    r.handler->_resetSoft(false);
    state.PauseTiming();
    Poco::Thread::sleep(5);  // the drives answer the requests the decision restarted
    state.ResumeTiming();
  }
  ZorvEventHandlerProbe::setActive(*r.handler, false);
  state.counters["servos_on"] = r.controller.robot.servo[0].load() == 1 ? 1 : 0;
}
BENCHMARK(BM_SoftResetDecision)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
