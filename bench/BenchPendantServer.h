#pragma once
// A pendant server on the loopback interface in front of the simulated arm
// held by the closed loop, for the pendant benchmarks: its own shared-memory
// block (named under `prefix`), six healthy drives, any free port.
#include <memory>

#include "ClosedLoop.h"
#include "bench/BenchPendantDrives.h"
#include "bench/BenchShm.h"
#include "control_task/records/RobotSharedData.h"
#include "framework/ShmemManager.h"
#include "pendant/TOLMGUISocket.h"

namespace ZorvBench {

struct PendantServer {
  explicit PendantServer(const char* prefix) {
    useOwnSharedMemory(prefix);
    shm = std::make_unique<TOLMFramework::ShmemManager>(TOLMZorv::SharedData::kZorvShmBlock,
                                                        TOLMZorv::SharedData::kZorvShmSize);
    ZorvSimulation::Vector6d q0;
    q0 << 0.1, -0.3, 0.9, 0.2, 0.5, -0.4;
    arm = std::make_unique<ZorvSimulation::HoldingArm>(q0);
    server = std::make_unique<TOLMZorv::HRI::TOLMGUISocket>(jsonrpc::JSONRPC_SERVER_V2);
    server->controller = arm->controller.get();
    server->systemInterface = &drives;
    server->setZorvShmem(shm.get());
    server->startServer(0, 0, 0);
  }
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<ZorvSimulation::HoldingArm> arm;
  HealthyDrives drives;
  std::unique_ptr<TOLMZorv::HRI::TOLMGUISocket> server;
};

}  // namespace ZorvBench
