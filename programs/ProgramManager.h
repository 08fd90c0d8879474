#pragma once
// The process-wide owner of the robot programs: the current program with the
// JSON it was built from, the registered default program with its JSON, the
// program mode, and the program reference right (ProgramRefRight.h) that
// every user of those programs takes around each use.
//
// Ownership. A program the manager builds, or takes through setCurrentProgram
// (when it answers true) or registerDefaultProgram, is the manager's. It is
// kept as a shared pointer: users that may not wait for the right (the event
// delegate, the emergency reactions) take a reference for the moment of their
// call. A program is destroyed only on the manager's side, after its run
// thread has ended (the waits of the release go on, with a printed line, as
// long as it has not) and after every such short reference is gone, so no
// program is destroyed under a thread that still uses it.
//
// Threads. Every operation runs in the caller's thread, which holds the
// reference right around each use of the current or default program (the
// manager relies on its callers for that). The program pointers are also
// guarded by a short mutex of their own for the moment of a copy or an
// exchange. Callers that may not wait even for that (the real-time cycle's
// safety reactions, and `_handleCtrlEvent`, which runs on every publisher's
// thread, the real-time cycle included) read the current program through a
// CurrentProgramView: no lock, and the program stays alive while the view is
// open, because an exchange of the current program waits for the open views
// to close (they last one call). The watchdog thread runs one lease pass
// every 100 ms.
//
// The tools and the DI/DO mapping handler reach the programs through the
// manager's ProgramPort (io_tools/ProgramPort.h, ProgramPortImpl.cpp),
// installed from the end of the construction to the end of the destruction.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "io_tools/ManagerSingleton.h"
#include "io_tools/ProgramPort.h"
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
namespace Events {
struct _Event;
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
  /// The current program for a caller that must not wait: no lock and no
  /// reference count. Keep the view for one call (a reaction) and never
  /// replace the current program while holding one.
  class CurrentProgramView {
   public:
    explicit CurrentProgramView(const ProgramManager& manager) : manager_(manager) {
      manager_.openViews.fetch_add(1, std::memory_order_seq_cst);
      program_ = manager_.viewedProgram.load(std::memory_order_seq_cst);
    }
    ~CurrentProgramView() { manager_.openViews.fetch_sub(1, std::memory_order_release); }
    CurrentProgramView(const CurrentProgramView&) = delete;
    CurrentProgramView& operator=(const CurrentProgramView&) = delete;
    RobotProgram::Program* get() const { return program_; }

   private:
    const ProgramManager& manager_;
    RobotProgram::Program* program_ = nullptr;
  };
  RobotProgram::Program* getRegisteredDefaultProgram() const;
  const Json::Value& getCurrentProgramJson() const { return currentProgramJson; }
  const Json::Value& getRegisteredDefaultProgramJson() const { return *registeredDefaultProgramJson; }
  /// The registered default program's JSON, shared: taken under the right,
  /// read (copied, written, built from) after it is given back. The JSON is
  /// never changed, only replaced.
  std::shared_ptr<const Json::Value> getRegisteredDefaultProgramJsonShared() const {
    return registeredDefaultProgramJson;
  }
  /// The current program as the command program when the mode is 1 and it is
  /// one; else null.
  RobotProgram::CommandProgram* getCurrentCommandProgram() const;
  int getProgramMode() const { return programMode.load(); }

  // --- the current program --------------------------------------------------------
  /// Stops, waits for and destroys the current program, clears its JSON and
  /// sets the mode to 0 (also without a current program).
  void releaseCurrentProgram();
  /// Makes a program built elsewhere current under `mode` (100: the
  /// collision-tuning program). False, and the program stays the caller's,
  /// when it is null or the current program is running or paused; true when
  /// the manager took it.
  bool setCurrentProgram(int mode, RobotProgram::Program* program, const Json::Value& json);
  bool setCurrentProgram(int mode, RobotProgram::Program* program) {
    return setCurrentProgram(mode, program, Json::Value());
  }
  /// Replaces the current program by a new, empty command program (mode 1)
  /// after resetting the TCP and the reference frame; null while the current
  /// program runs or is paused.
  RobotProgram::Program* createCommandProgram();
  /// Builds a program from pendant program JSON and makes it current (mode
  /// 2); null with the builder's text in `errorText` when the build fails,
  /// null when the current program runs or is paused. The build takes no
  /// right: a caller that holds the reference right around the load holds it
  /// across the build, so callers that can build first use the two halves.
  RobotProgram::Program* loadDruxoProgram(const Json::Value& json, std::string& errorText);
  /// The first half: the build alone, with nothing held that other users of
  /// the programs (the pendant's status push among them) wait for. Null with
  /// the builder's text in `errorText`; the memory of a refused program is
  /// given back to the system.
  static std::unique_ptr<RobotProgram::Program> buildDruxoProgram(const Json::Value& json, std::string& errorText);
  /// The second half, under the reference right: makes a built program
  /// current in mode 2 with its JSON (the caller's copy, moved in). Null, and
  /// the program destroyed, when the current program runs or is paused.
  RobotProgram::Program* installDruxoProgram(std::unique_ptr<RobotProgram::Program> program, Json::Value json);
  /// From JSON text (comments allowed); text that does not parse (nesting
  /// beyond the reader's limit included) gives null and leaves `errorText`
  /// untouched.
  RobotProgram::Program* loadDruxoProgram(const std::string& text, std::string& errorText);
  /// From `length` bytes of a buffer; one trailing NUL is dropped when
  /// present (the direct-control protocol sends exact lengths).
  RobotProgram::Program* loadDruxoProgram(const char* buffer, int length, std::string& errorText);
  /// Does nothing; null.
  RobotProgram::Program* loadCommandProgram(const std::string& text) {
    (void)text;
    return nullptr;
  }

  // --- the registered default program ----------------------------------------------
  /// Keeps a built program (taking it) and its JSON as the registered default
  /// program; false for a null program. With `makeCurrent`, the result of
  /// setDefaultProgramAsCurrentProgram.
  bool registerDefaultProgram(RobotProgram::Program* program, const Json::Value& json, bool makeCurrent);
  /// Builds a new program from the registered default program's JSON and
  /// makes it current; false without a registered program or when that fails.
  bool setDefaultProgramAsCurrentProgram();
  /// Destroys the registered default program and clears its JSON.
  void releaseDefaultProgram();

  /// The bus subscriber: hands every event to the current program.
  void _handleCtrlEvent(const void* sender, Events::_Event& event);

  // --- building blocks of loading and releasing --------------------------------
  /// Puts `program` (null: none) with its JSON in place of the current
  /// program and hands back the one it replaces; nothing is stopped, the mode
  /// is not touched. The caller holds the right.
  std::shared_ptr<RobotProgram::Program> _exchangeCurrentProgram(std::shared_ptr<RobotProgram::Program> program,
                                                                 Json::Value json);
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
  /// The port over this manager (ProgramPortImpl.cpp).
  static std::unique_ptr<ProgramPort> _makePort(ProgramManager& manager);
  /// Hands `program` the controller and the block, applies its tool set and
  /// makes it current under `mode`; the program.
  RobotProgram::Program* _makeCurrent(std::unique_ptr<RobotProgram::Program> program, Json::Value json, int mode);
  /// Destroys a program that is no longer current or registered, once its
  /// run thread has ended, no short reference is left and (given `right`) no
  /// other thread holds the reference right, under which it may still use the
  /// program through a plain pointer taken before the exchange; then gives
  /// the freed memory back to the system (ProgramMemory.h).
  static void _retireProgram(std::shared_ptr<RobotProgram::Program> program, ProgramRefRight* right);
  void _retire(std::shared_ptr<RobotProgram::Program> program) { _retireProgram(std::move(program), &refProgRight); }

  ProgramRefRight refProgRight;
  std::atomic<bool> watchdogRunning{false};
  std::mutex watchdogMutex;
  std::condition_variable watchdogWake;
  std::thread watchdogThread;
  std::atomic<int> programMode{RobotProgram::PROGRAM_MODE_NONE};
  Json::Value currentProgramJson;
  std::shared_ptr<const Json::Value> registeredDefaultProgramJson = std::make_shared<const Json::Value>();
  /// Guards the two program pointers for the moment of a copy or an exchange.
  mutable std::mutex programPointerMutex;
  /// The current program for the views (stored with each exchange), and the
  /// views open now.
  std::atomic<RobotProgram::Program*> viewedProgram{nullptr};
  mutable std::atomic<int> openViews{0};
  std::shared_ptr<RobotProgram::Program> currentProgram;
  std::shared_ptr<RobotProgram::Program> registeredDefaultProgram;
  std::unique_ptr<ProgramPort> port;
};

/// Does nothing; null. Nothing in the system calls it.
RobotProgram::Program* loadCommandProgram(const Json::Value& json);

}  // namespace HRI
}  // namespace TOLMZorv
