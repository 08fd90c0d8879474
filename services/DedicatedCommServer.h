#pragma once
// Base of the direct-control transports: the references every transport's
// command processing needs, set by the control task before `start`.
//
// Threads: the references are set on the start-up thread before `start` and
// only read afterwards.
#include <memory>

#include "framework/DirectVariable.h"

namespace TOLMFramework {
class ShmemManager;
}

namespace TOLMZorv {

class ZorvController;

namespace HRI {
class ModbusTCPConnector;
}

namespace Service {

class DedicatedCommServer {
 public:
  DedicatedCommServer() = default;
  virtual ~DedicatedCommServer() = default;
  DedicatedCommServer(const DedicatedCommServer&) = delete;
  DedicatedCommServer& operator=(const DedicatedCommServer&) = delete;

  /// Starts the transport; true while it runs.
  virtual bool start() = 0;
  /// Stops the transport and joins its threads; safe when it never started.
  virtual void finish() = 0;

  /// The control task's controller (not owned).
  ZorvController* controller = nullptr;
  /// The manager of "zorvSHM" (not owned).
  TOLMFramework::ShmemManager* shmemManager = nullptr;
  /// Direct variables of "zorvSHM", made for this server (owned).
  std::unique_ptr<SharedData::DirectVariableManager> directVariableManager;
  /// The Modbus client singleton (not owned).
  HRI::ModbusTCPConnector* modbusTCPConnector = nullptr;
};

}  // namespace Service
}  // namespace TOLMZorv
