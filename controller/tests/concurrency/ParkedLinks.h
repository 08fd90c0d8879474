#pragma once
// The parked-client rig with the links around it, as the control task puts
// them: direct control over TCP, the pendant over TCP and the shared-memory
// command block (served by the event handler's command thread), on one
// "zorvSHM", and clients of each written from the wire formats alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ParkedClient.h"
#include "PendantClient.h"
#include "PendantRig.h"
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/records/RobotSharedData.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "pendant/TOLMGUISocket.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "services/dcp/DedicatedTCPServer.h"
#include "services/events/ZorvEventHandler.h"
#include "services/tests/DcpClient.h"

namespace ParkedClientTesting {

namespace SD = TOLMZorv::SharedData;

/// Waits (bounded, wall time) until `done` holds; the test does not tick meanwhile.
inline bool within(double seconds, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

/// The parked client's arm with the three links around it, as the control
/// task puts them: direct control, the pendant and the shared-memory command
/// block (served by the event handler's command thread), on one "zorvSHM".
struct Links {
  explicit Links(const Vector6d& q0) : run(q0, true), c(run.c) {
    ::setenv("ZORV_DELAY_SCALE", "0.01", 1);
    shm = std::make_unique<TOLMFramework::ShmemManager>(SD::kZorvShmBlock, SD::kZorvShmSize);
    io().setShmemManager(shm.get());
    io().setEmgDI(false);
    io().setEmgDO(false);

    dcp = std::make_unique<TOLMZorv::Service::DedicatedTCPServer>(0);
    dcp->controller = &c;
    dcp->shmemManager = shm.get();
    dcp->directVariableManager.reset(new SD::DirectVariableManager(*shm));
    EXPECT_TRUE(dcp->start());
    EXPECT_TRUE(within(10.0, [this] { return dcp->boundPort() != 0; }));

    pendant = std::make_unique<TOLMZorv::HRI::TOLMGUISocket>(jsonrpc::JSONRPC_SERVER_V2);
    pendant->controller = &c;
    pendant->systemInterface = &drives;
    pendant->setZorvShmem(shm.get());
    pendant->startServer(0, 0, 0);

    hw = std::make_unique<TOLMZorv::Service::ZorvEventHandler::SystemInterface>();
    hw->slavesInitialized = hw->zeroPositionsSet = hw->torqueConstantsValid = hw->serialNumberSet = true;
    handler = std::make_unique<TOLMZorv::Service::ZorvEventHandler>(c, *hw, *shm);
    handler->startHandler();
  }
  ~Links() {
    run.parking.letGo = true;
    if (sender.joinable()) sender.join();
    handler->stopHandler();
    handler.reset();
    pendant.reset();
    dcp->finish();
    dcp.reset();
    io().setShmemManager(nullptr);
  }
  static TOLMZorv::HRI::SmartIOManager& io() { return *TOLMZorv::HRI::SmartIOManager::getInstance(); }

  /// The link's stop, sent on a thread of its own; `answered` once its answer
  /// has come back, `done` whether it said so.
  void send(const std::function<bool(Links&)>& stop) {
    sender = std::thread([this, stop] {
      done = stop(*this);
      answered = true;
    });
  }

  ParkedCommand run;
  ZorvController& c;
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
  std::unique_ptr<TOLMZorv::Service::DedicatedTCPServer> dcp;
  PendantTest::FakeDrives drives;
  std::unique_ptr<TOLMZorv::HRI::TOLMGUISocket> pendant;
  std::unique_ptr<TOLMZorv::Service::ZorvEventHandler::SystemInterface> hw;
  std::unique_ptr<TOLMZorv::Service::ZorvEventHandler> handler;
  std::thread sender;
  std::atomic<bool> answered{false};
  std::atomic<bool> done{false};
};

inline bool dcpStop(Links& links, int32_t command) {
  DcpTesting::Client client(links.dcp->boundPort());
  const DcpTesting::Answer a = client.call(command, DcpTesting::Bytes(), 20.0);
  return a.ok && !a.error() && a.cmd() == command;
}

inline bool pendantStop(Links& links, const char* method, const Json::Value& params = Json::Value(Json::objectValue)) {
  PendantTest::Client client;
  if (!client.connect(links.pendant->localPort())) return false;
  const Json::Value r = client.call(method, params);
  return r["message"].asString() == "Success";
}

inline Json::Value stopTime(double seconds) {
  Json::Value p(Json::objectValue);
  p["time"] = seconds;
  return p;
}

inline bool shmStop(Links& links, uint16_t code) {
  char step[32];
  std::snprintf(step, sizeof step, "cmd:0x%x", code);
  const std::string out = ZorvTesting::homeDir() + "/stop-writer-" + std::to_string(code) + ".out";
  const std::vector<std::string> args = {TOLMPlatform::Settings::objectName("/" + links.shm->name), "timeout:20000",
                                         step};
  if (ZorvTesting::runProgram(SHM_COMMAND_WRITER, args, out) != 0) return false;
  char ack[32];
  std::snprintf(ack, sizeof ack, "ack 0x%03x 1", code);
  return ZorvTesting::readFile(out).find(ack) != std::string::npos;
}

}  // namespace ParkedClientTesting
