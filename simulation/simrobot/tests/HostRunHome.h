#pragma once
// The home and settings of a host run on the simulated robot, for the tests
// that start the host in a process of its own: the robot's files and stand-in
// tools in the test's home, the bus tool, delays at 5 % of the control box's,
// the Modbus server at `modbusPort`, and the pendant and direct-control
// servers on ports the system chooses (read from the host's output).
#include <cstdlib>
#include <string>

#include "platform/testing/TestEnvironment.h"
#include "simulation/simrobot/SimulatedRobot.h"

namespace ZorvSimulation {

/// False with `error` when the home cannot be prepared.
inline bool prepareHostRun(const SimulatedRobot& robot, const std::string& stubDir, int modbusPort,
                           SimulatedHome& paths, std::string& error) {
  if (!prepareSimulatedHome(ZorvTesting::homeDir(), robot, stubDir, paths, error)) return false;
  setenv("ZORV_ETHERCAT_TOOL", paths.ethercatTool.c_str(), 1);
  setenv("ZORV_DELAY_SCALE", "0.05", 1);
  setenv("ZORV_MODBUS_PORT", std::to_string(modbusPort).c_str(), 1);
  setenv("ZORV_DCP_PORT", "0", 1);
  setenv("ZORV_PENDANT_PORT", "0", 1);
  return true;
}

}  // namespace ZorvSimulation
