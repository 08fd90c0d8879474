#pragma once
// What the direct-control tests stand on: a "zorvSHM"-sized block of the
// test program's own (under its name prefix), a controller holding the
// simulated arm (ticked by the test, never by a free-running thread), the
// smart IO image bound to the block, and the server on a port the system
// chooses, reached only through the wire client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/DirectVariable.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "services/dcp/DedicatedTCPServer.h"
#include "services/tests/DcpClient.h"
#include "simulation/armsim/ClosedLoop.h"

namespace DcpTesting {

namespace SD = TOLMZorv::SharedData;

/// The test program's "zorvSHM" (created once, cleared for every rig).
inline TOLMFramework::ShmemManager& zorvShm() {
  static std::unique_ptr<TOLMFramework::ShmemManager> block;
  if (!block) block = std::make_unique<TOLMFramework::ShmemManager>(SD::kZorvShmBlock, SD::kZorvShmSize);
  std::memset(block->data, 0, block->size);
  return *block;
}

inline ZorvSimulation::Vector6d restPose() {
  ZorvSimulation::Vector6d q;
  q << 0.0, -0.3, 1.2, 0.0, 0.6, 0.0;
  return q;
}

/// Waits (bounded) until `done` holds.
inline bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Rig {
  Rig() : shm(zorvShm()), arm(restPose()), controller(*arm.controller), server(0) {
    // The server's 1 s wait before each socket attempt, scaled down.
    ::setenv("ZORV_DELAY_SCALE", "0.01", 1);
    io().setShmemManager(&shm);
    server.controller = &controller;
    server.shmemManager = &shm;
    server.directVariableManager.reset(new SD::DirectVariableManager(shm));
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(eventually([this] { return server.boundPort() != 0; }));
  }
  ~Rig() {
    server.finish();
    io().setShmemManager(nullptr);
  }

  static TOLMZorv::HRI::SmartIOManager& io() { return *TOLMZorv::HRI::SmartIOManager::getInstance(); }
  int port() const { return server.boundPort(); }

  SD::RobotStatusRecord& robotStatus() { return shm.getRefObjByAddr<SD::RobotStatusRecord>(SD::kRobotStatusOffset); }
  SD::ControlStatusRecord& controlStatus() {
    return shm.getRefObjByAddr<SD::ControlStatusRecord>(SD::kControlStatusOffset);
  }

  /// Runs the closed loop until the controller no longer moves (at most `seconds`).
  bool settle(double seconds = 20.0) {
    arm.loop.run(0.01);  // the cycle takes the new move up first
    return arm.loop.runUntil([this] { return !controller.moving.load(); }, seconds);
  }
  double jointDeg(int j) const { return controller.robot.q(j) * 57.29577951308232; }

  TOLMFramework::ShmemManager& shm;
  ZorvSimulation::HoldingArm arm;
  TOLMZorv::ZorvController& controller;
  TOLMZorv::Service::DedicatedTCPServer server;
};

}  // namespace DcpTesting
