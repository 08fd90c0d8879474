#pragma once
// What a test that starts `zorv_host` prepares first: the pendant's debug
// bridge tools faked ("adb", "sudo"), the standard simulated robot with its
// home, and a Modbus server for the I/O, alive as long as this is.
#include <string>

#include "FakeTools.h"
#include "io_tools/tests/ModbusTestServer.h"
#include "simulation/simrobot/SimulatedRobot.h"
#include "simulation/simrobot/tests/HostRunHome.h"

namespace HostTesting {

struct PreparedHostRun {
  ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
  ZorvSimulation::SimulatedHome paths;
  ZorvTesting::ModbusTestServer modbus;
  std::string error;

  /// Sets it all up; false with `error` when the home could not be.
  bool prepare() {
    PendantTest::FakeTools::instance();
    return ZorvSimulation::prepareHostRun(robot, SIMTOOLS_DIR, modbus.port(), paths, error);
  }
};

}  // namespace HostTesting
