#pragma once
// The start of a task that a test drives from a pendant: no debug-bridge
// pendant to find (its ports are held bound by this test), the emergency
// input released, the stand-in tools scripted, no automatic servo-on, the
// simulated hardware's control block served, and the first cycles run.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "PendantClient.h"
#include "control_task/tests/task/TaskRig.h"
#include "io_tools/SmartIOManager.h"
#include "simulation/devices/SimulatedSuperIO.h"

namespace ZorvTesting {

inline void startTaskForAPendant(TaskRig& rig) {
  const std::string bridge = std::to_string(PendantTest::closedPort()) + "," +
                             std::to_string(PendantTest::closedPort()) + "," +
                             std::to_string(PendantTest::closedPort());
  setenv("ZORV_PENDANT_BRIDGE_PORTS", bridge.c_str(), 1);
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDO(false);
  TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDI(false);
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  if (!rig.start()) throw std::runtime_error("configure failed");
  rig.bus().attachControlBlock();
  rig.tick(20);
}

}  // namespace ZorvTesting
