#pragma once
// The drives on the simulated EtherCAT bus, with the part of the control
// cycle the resets depend on: every cycle it exchanges the process data, asks
// a drive for operation while its joint's servo state is not 0, keeps the
// drive status words in the hardware interface's snapshot, and completes a
// servo switch-on (2 becomes 1, brake released) once the drive reports
// operation enabled. The drives answer the error-code requests the soft reset
// makes; faults are injected on the bus.
//
// Free-running (a thread of its own, for benchmarks) or in lock-step: the
// caller runs the cycles, typically from the handler's wait hook, so a test
// never depends on how fast another thread gets the processor.
#include <atomic>
#include <chrono>
#include <thread>

#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/identity/ZorvControlTaskConfig.h"
#include "control_task/tests/hw/BareLoop.h"
#include "controller/ZorvController.h"
#include "services/events/ZorvEventHandler.h"
#include "simulation/ethercat/SimulatedBus.h"

namespace ZorvServicesTesting {

class DriveCycle {
 public:
  enum Mode { FreeRunning, LockStep };

  DriveCycle(TOLMZorv::Service::ZorvEventHandler::SystemInterface& hw, TOLMZorv::ZorvController& c,
             Mode mode = FreeRunning)
      : bus(ZorvSimulation::SimulatedRobot::standard()), _hw(hw), _c(c), _loop(hw.etherCAT) {
    for (int i = 0; i < TOLMZorv::ControlTaskConfig::kBusTableSize; ++i)
      hw.busPosition[i] = TOLMZorv::ControlTaskConfig::kBusPositionTable[i];
    _started = hw.etherCAT.init(TOLMZorv::ControlTaskConfig::kModeCyclicTorque, 250000) == 0;
    for (int k = 0; k < 40 && _started; ++k) _loop.tick();  // every board in OP
    if (mode == LockStep) return;
    _thread = std::thread([this] {
      while (_started && !_stop.load()) {
        cycle();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  ~DriveCycle() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    if (_started) _hw.etherCAT.releaseMaster();
  }
  /// Whether the bus came up.
  bool started() const { return _started; }
  /// Lock-step: runs `cycles` control cycles in the caller's thread.
  void run(int cycles) {
    for (int k = 0; k < cycles && _started; ++k) cycle();
  }
  /// Lock-step: the cycles of a wait of `ms` at 4 kHz, at most 200 (the
  /// drives switch on and answer requests well within that).
  void runFor(double ms) {
    const double cycles = ms * 4.0;
    run(cycles < 1.0 ? 1 : (cycles > 200.0 ? 200 : static_cast<int>(cycles)));
  }

  ZorvSimulation::SimulatedBus bus;

 private:
  void cycle() {
    for (int j = 0; j < 6; ++j)
      _hw.etherCAT.servoOnRequest[_hw.jointPosition(j)] = _c.robot.servo[j].load() != 0 ? 1 : 0;
    _loop.tick();
    for (int j = 0; j < 6; ++j) {
      const uint16_t sw = _loop.statusWord[_hw.jointPosition(j)];
      __atomic_store_n(&_hw.driveSnapshot.statusWord[j], sw, __ATOMIC_RELAXED);
      int two = 2;
      if ((sw & 0xFF) == 0x37 && _c.robot.servo[j].compare_exchange_strong(two, 1)) _c.robot.brake[j] = 0;
    }
  }

  TOLMZorv::Service::ZorvEventHandler::SystemInterface& _hw;
  TOLMZorv::ZorvController& _c;
  ZorvHardwareTesting::BareLoop _loop;
  bool _started = false;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

}  // namespace ZorvServicesTesting
