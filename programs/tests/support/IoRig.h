#pragma once
// The IO the program and tool tests run against: a real "zorvSHM" block (the
// smart IO image and the direct variables inside it), bound the way the
// start-up binds it, and a Modbus TCP server on loopback that the process's
// Modbus client is connected to. The server holds registers 0..30, so M031 is
// a register a real server refuses. One per test program, built on first use.
#include <cstdlib>
#include <string>

#include "control_task/records/RobotSharedData.h"
#include "framework/DirectVariable.h"
#include "framework/ShmemManager.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "io_tools/tests/ModbusTestServer.h"

namespace ZorvProgramTesting {

struct IoRig {
  IoRig() : shm(TOLMZorv::SharedData::kZorvShmBlock, TOLMZorv::SharedData::kZorvShmSize), variables(shm) {
    TOLMZorv::HRI::SmartIOManager::getInstance()->setShmemManager(&shm);
    ::setenv("ZORV_MODBUS_HOST", "127.0.0.1", 1);
    ::setenv("ZORV_MODBUS_PORT", std::to_string(modbus.port()).c_str(), 1);
    reconnect();
    TOLMZorv::HRI::ToolManager::getInstance()->setZorvShmem(&shm);
  }
  ~IoRig() {
    TOLMZorv::HRI::ModbusTCPConnector::getInstance()->disconnect();
    TOLMZorv::HRI::SmartIOManager::getInstance()->setShmemManager(nullptr);
  }
  void reconnect() {
    auto* client = TOLMZorv::HRI::ModbusTCPConnector::getInstance();
    client->disconnect();
    client->tryConnect();
  }
  TOLMZorv::HRI::SmartIOManager& io() { return *TOLMZorv::HRI::SmartIOManager::getInstance(); }

  TOLMFramework::ShmemManager shm;
  /// The test's own view of the direct variables, to set and check them.
  TOLMZorv::SharedData::DirectVariableManager variables;
  /// Holding registers 0..30; M031 and above are answered with an exception.
  ZorvTesting::ModbusTestServer modbus{kRegisters};
  static constexpr int kRegisters = 31;
};

inline IoRig& ioRig() {
  static IoRig rig;
  return rig;
}

}  // namespace ZorvProgramTesting
