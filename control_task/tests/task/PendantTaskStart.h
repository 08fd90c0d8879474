#pragma once
// The start of a task that a test drives from a pendant: no debug-bridge
// pendant to find (its ports are held bound by this test), the emergency
// input released, the stand-in tools scripted, no automatic servo-on, the
// simulated hardware's control block served, and the first cycles run; and
// the pendant's calls while the cycle goes on.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <json/json.h>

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

/// Connects `pendant` to the task's pendant server and reads its status
/// pushes in the background while the test ticks.
inline void connectPendant(TaskRig& rig, PendantTest::Client& pendant) {
  const int port = rig.task().druxoWorker.serverSocket().localPort();
  if (port <= 0 || !pendant.connect(port)) throw std::runtime_error("no pendant server");
  pendant.readInBackground();
}

/// A procedure call; the cycle goes on while the pendant waits for the
/// answer (procedures that hand a change to the cycle wait for it). The
/// answer's "result": null when the request could not be sent or no answer
/// came within 60 s.
inline Json::Value callWhileTicking(TaskRig& rig, PendantTest::Client& pendant, const std::string& method,
                                    const Json::Value& params = Json::Value(Json::objectValue)) {
  const int id = pendant.nextId++;
  if (!pendant.sendRequest(PendantTest::Client::requestText(method, params, id))) return Json::Value();
  Json::Value answer;
  rig.tickUntilWall(
      [&] {
        pendant.pushes.clear();
        return pendant.readAnswer(answer, 1e-4);
      },
      60.0);
  return answer["result"];
}

}  // namespace ZorvTesting
