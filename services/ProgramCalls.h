#pragma once
// The operations of the robot programs that the event handler calls: the
// reference right around each use, and the program run control and default
// programs.
//
// PENDING: the program run control (execute, pause, resume, stop, finish,
// recoverConfiguration, executeMoveCommand, getWaypointByName) and the default
// programs (the slot store's loadDefaultProgram, the manager's
// registerDefaultProgram, releaseDefaultProgram and
// setDefaultProgramAsCurrentProgram) do not exist yet. Each marked call below
// is where the handler calls them; until they land, each answers as the
// operation does when it can do nothing (false, none) and changes nothing.
// Replace each body with the one-line call when the operation arrives.
#include <json/value.h>

#include "controller/Waypoint.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace Service {
namespace ProgramCalls {

using HRI::ProgramManager;
using HRI::RobotProgram::Program;

/// Holds the program reference right for a scope (blocking acquisition).
class RefRight {
 public:
  RefRight() : _manager(ProgramManager::getInstance()) { _held = _manager->acquireProgramRefRight(false); }
  ~RefRight() {
    if (_held) _manager->releaseProgramRefRight();
  }
  RefRight(const RefRight&) = delete;
  RefRight& operator=(const RefRight&) = delete;

 private:
  ProgramManager* _manager;
  bool _held = false;
};

inline ProgramManager& manager() { return *ProgramManager::getInstance(); }

/// Whether the manager has a current program (without the right).
inline bool hasCurrentProgram() { return manager().getCurrentProgramShared() != nullptr; }

// ---- program run control ----------------------------------------------------------

/// Starts the program's run thread; false when it did not start.
inline bool execute(Program& program) {
  (void)program;  // PENDING: return program.execute();
  return false;
}
inline void pause(Program& program) {
  (void)program;  // PENDING: program.pause();
}
inline void resume(Program& program) {
  (void)program;  // PENDING: program.resume();
}
inline void stop(Program& program) {
  (void)program;  // PENDING: program.stop();
}
inline void finish(Program& program) {
  (void)program;  // PENDING: program.finish();
}
inline void recoverConfiguration(Program& program) {
  (void)program;  // PENDING: program.recoverConfiguration();
}
/// Runs one named move of the program by itself; false when it did not start.
inline bool executeMoveCommand(Program& program, const char* moveName) {
  (void)program;  // PENDING: return program.executeMoveCommand(moveName);
  (void)moveName;
  return false;
}
/// The program's waypoint of that name, or none.
inline const TOLMMotion::Waypoint* getWaypointByName(Program& program, const char* name) {
  (void)program;  // PENDING: return program.getWaypointByName(name);
  (void)name;
  return nullptr;
}

// ---- default programs -------------------------------------------------------------

/// Builds the program of slot 0..9 (the caller owns it) with its JSON; false,
/// with `program` null, for another slot or a slot that holds no program.
inline bool loadDefaultProgram(int slot, Program*& program, Json::Value& json) {
  (void)slot;  // PENDING: return DefaultProgramManager::getInstance()->loadDefaultProgram(slot, program, json);
  (void)json;
  program = nullptr;
  return false;
}
/// Takes `program` as the registered default program; false (not taken) when
/// it refused.
inline bool registerDefaultProgram(Program* program, const Json::Value& json, bool makeCurrent) {
  (void)json;  // PENDING: return manager().registerDefaultProgram(program, json, makeCurrent);
  (void)makeCurrent;
  delete program;
  return false;
}
inline void releaseDefaultProgram() {
  // PENDING: manager().releaseDefaultProgram();
}
/// Makes a new program from the registered default program current; false
/// when there is none or it does not build.
inline bool setDefaultProgramAsCurrentProgram() {
  // PENDING: return manager().setDefaultProgramAsCurrentProgram();
  return false;
}

}  // namespace ProgramCalls
}  // namespace Service
}  // namespace TOLMZorv
