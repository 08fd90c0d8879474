#pragma once
// The operations of the robot programs that the event handler calls: the
// reference right around each use, the program run control and the default
// programs. Callers hold the reference right (RefRight) while they use a
// program of the manager.
#include <json/value.h>

#include "controller/Waypoint.h"
#include "programs/DefaultProgramManager.h"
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
inline bool execute(Program& program) { return program.execute(); }
inline void pause(Program& program) { program.pause(); }
inline void resume(Program& program) { program.resume(); }
inline void stop(Program& program) { program.stop(); }
inline void finish(Program& program) { program.finish(); }
inline void recoverConfiguration(Program& program) { program.recoverConfiguration(); }
/// Runs one named move of the program by itself; false when it did not start.
inline bool executeMoveCommand(Program& program, const char* moveName) { return program.executeMoveCommand(moveName); }
/// The program's waypoint of that name, or none.
inline const TOLMMotion::Waypoint* getWaypointByName(Program& program, const char* name) {
  return program.getWaypointByName(name);
}

// ---- default programs -------------------------------------------------------------

/// Builds the program of slot 0..9 (the caller owns it) with its JSON; false,
/// with `program` null, for another slot or a slot that holds no program.
inline bool loadDefaultProgram(int slot, Program*& program, Json::Value& json) {
  return HRI::DefaultProgramManager::getInstance()->loadDefaultProgram(slot, program, json);
}
/// Takes `program` as the registered default program; false (nothing taken)
/// for a null program.
inline bool registerDefaultProgram(Program* program, const Json::Value& json, bool makeCurrent) {
  return manager().registerDefaultProgram(program, json, makeCurrent);
}
inline void releaseDefaultProgram() { manager().releaseDefaultProgram(); }
/// Makes a new program from the registered default program current; false
/// when there is none or it does not build.
inline bool setDefaultProgramAsCurrentProgram() { return manager().setDefaultProgramAsCurrentProgram(); }

}  // namespace ProgramCalls
}  // namespace Service
}  // namespace TOLMZorv
