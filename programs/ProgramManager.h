#pragma once
// The process-wide owner of the robot programs: the current program with the
// JSON it was built from, the registered default program with its JSON, the
// program mode, and the program reference right (ProgramRefRight.h) that
// every user of those programs takes around each use.
//
// This part holds the singleton, its members, the getters, the mode with its
// event, the reference right with its watchdog thread, and the guarded
// exchange of the current program on which loading, releasing and the event
// delegate are built.
//
// Threads. Getters and the exchange are called with the reference right held
// (the manager relies on its callers for that). The current program is also
// kept as a shared pointer under a short guard of its own, so that users that
// may not wait for the right (the event delegate, the emergency reactions)
// take a reference that keeps the program alive while another thread replaces
// it. The watchdog thread runs one lease pass every 100 ms.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "io_tools/ManagerSingleton.h"
#include "programs/ProgramRefRight.h"
#include "programs/ProgramTypes.h"

namespace TOLMFramework {
class ShmemManager;
}
namespace TOLMZorv {
class ZorvController;
namespace SharedData {
class DirectVariableManager;
}
namespace HRI {
namespace RobotProgram {
class Program;
class CommandProgram;
}  // namespace RobotProgram

class ProgramManager {
 public:
  /// Watchdog period, s.
  static constexpr double kWatchdogPeriod = 0.1;

  /// Builds the one instance on the first call and registers its destruction
  /// at process exit.
  static void createInstance() { ManagerSingleton<ProgramManager>::create(); }
  /// The instance, created on first use and built again in place when
  /// something asks for it after its destruction.
  static ProgramManager* getInstance() { return ManagerSingleton<ProgramManager>::get(); }
  /// Destroys the instance (programs, direct-variable manager, watchdog).
  static void killInstance() { ManagerSingleton<ProgramManager>::kill(); }

  // --- the reference right --------------------------------------------------------
  /// Waits for the right (with `tryOnly`: only when it is free at once) and
  /// arms its lease; true once held. A holder asking again proceeds.
  bool acquireProgramRefRight(bool tryOnly = false);
  /// Ends the calling thread's holding (one level of it); nothing when its
  /// holding was revoked.
  void releaseProgramRefRight();
  /// The right itself, for scoped holdings (ProgramRefRight::Holding).
  ProgramRefRight& refRight() { return refProgRight; }
  /// Lease of the present holding, s; -1.1 when none is armed.
  double getRefProgLease() const { return refProgRight.lease(); }

  // --- getters (callers hold the right while they use the result) --------------
  RobotProgram::Program* getCurrentProgram() const;
  /// The current program kept alive for the caller, for users that cannot
  /// take the right.
  std::shared_ptr<RobotProgram::Program> getCurrentProgramShared() const;
  RobotProgram::Program* getRegisteredDefaultProgram() const;
  const Json::Value& getCurrentProgramJson() const { return currentProgramJson; }
  const Json::Value& getRegisteredDefaultProgramJson() const { return registeredDefaultProgramJson; }
  /// The current program as the command program when the mode is 1 and it is
  /// one; else null.
  RobotProgram::CommandProgram* getCurrentCommandProgram() const;
  int getProgramMode() const { return programMode.load(); }

  // --- building blocks of loading and releasing --------------------------------
  /// Puts `program` (null: none) with its JSON in place of the current
  /// program and hands back the one it replaces; nothing is stopped, the mode
  /// is not touched. The caller holds the right.
  std::shared_ptr<RobotProgram::Program> _exchangeCurrentProgram(std::shared_ptr<RobotProgram::Program> program,
                                                                 const Json::Value& json);
  /// The same for the registered default program.
  std::shared_ptr<RobotProgram::Program> _exchangeRegisteredDefaultProgram(
      std::shared_ptr<RobotProgram::Program> program, const Json::Value& json);
  /// Stores the mode; when it changes, publishes the program mode event (type
  /// 2, code 100, sub-code 6, value the mode, third argument the current
  /// program's running state).
  void _setProgramMode(int mode);
  /// One pass of the lease watchdog (the watchdog thread's body calls it).
  void _checkRefMutexTimeout() { refProgRight.watchdogPass(); }

  // --- members (set by the start-up) ------------------------------------------
  ZorvController* controller = nullptr;                 ///< handed to every program that becomes current
  TOLMFramework::ShmemManager* shmemManager = nullptr;  ///< "zorvSHM"
  /// Handed over by the start-up; owned and destroyed with the manager.
  std::unique_ptr<SharedData::DirectVariableManager> directVariableManager;

 private:
  friend class ManagerSingleton<ProgramManager>;
  ProgramManager();
  ~ProgramManager();
  ProgramManager(const ProgramManager&) = delete;
  ProgramManager& operator=(const ProgramManager&) = delete;

  void _runCheckRefMutexTimeout();

  ProgramRefRight refProgRight;
  std::atomic<bool> watchdogRunning{false};
  std::mutex watchdogMutex;
  std::condition_variable watchdogWake;
  std::thread watchdogThread;
  std::atomic<int> programMode{RobotProgram::PROGRAM_MODE_NONE};
  Json::Value currentProgramJson;
  Json::Value registeredDefaultProgramJson;
  /// Guards the two program pointers for the moment of a copy or an exchange.
  mutable std::mutex programPointerMutex;
  std::shared_ptr<RobotProgram::Program> currentProgram;
  std::shared_ptr<RobotProgram::Program> registeredDefaultProgram;
};

}  // namespace HRI
}  // namespace TOLMZorv
