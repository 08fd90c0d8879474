// The programs' side of io_tools/ProgramPort.h: the program manager's port,
// which the manager installs while it lives. Each operation is one call on
// the manager, the default-program slots or a program.
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include <json/value.h>

#include "io_tools/ProgramPort.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace HRI {

using RobotProgram::Program;
using RobotProgram::Variable;

namespace {

// Passes requests on to the program manager, the default-program slots or one given program, and
// keeps nothing but a reference to the manager. A caller takes the right, works on the programs
// and gives the same token back at the end. The variable operations do more than forward: they
// search and change the program's own list under its mutex, and send address variables on to the
// direct variables.
class ManagerPort final : public ProgramPort {
 public:
  explicit ManagerPort(ProgramManager& manager) : manager(manager) {}

  uint64_t acquireRight() override { return manager.refRight().acquireToken(false); }
  void releaseRight(uint64_t token) override { manager.refRight().release(token); }

  std::shared_ptr<Program> currentProgram() override { return manager.getCurrentProgramShared(); }
  // Plain pointer, unlike the shared one of currentProgram: it stays valid only while the caller
  // holds the right.
  Program* defaultProgram() override { return manager.getRegisteredDefaultProgram(); }
  int runningState(Program& program) override { return program.getRunningState(); }
  bool isRunning(Program& program) override { return program.isRunning(); }
  bool execute(Program& program) override { return program.execute(); }
  bool stop(Program& program) override { return program.stop(); }
  void pause(Program& program) override { program.pause(); }
  void resume(Program& program) override { program.resume(); }

  bool registerDefaultSlot(int slot) override {
    Program* program = nullptr;
    Json::Value json;
    if (!DefaultProgramManager::getInstance()->loadDefaultProgram(slot, program, json)) return false;
    // The false keeps the current program in place: the slot's program is only registered, and
    // makeDefaultProgramCurrent builds from its JSON later.
    return manager.registerDefaultProgram(program, json, false);
  }

  bool makeDefaultProgramCurrent() override { return manager.setDefaultProgramAsCurrentProgram(); }

  bool executeMove(Program& program, ZorvController* controller, const char* name) override {
    program.setController(controller);
    return program.executeMoveCommand(name);
  }

  bool holdsValues(Program& program, const std::vector<Variable>& variables) override {
    // Held over the whole comparison, so that all values are compared against one state of the
    // list.
    std::lock_guard<std::mutex> lock(program.variablesMutex);
    for (const Variable& variable : variables) {
      const Variable* own = program.findVariable(variable.name);
      // Values are compared as text, so "1" and "1.0" differ. A missing name counts as a mismatch;
      // an empty request gives true.
      if (own == nullptr || std::strcmp(own->value, variable.value) != 0) return false;
    }
    return true;
  }

  bool setValues(Program& program, const std::vector<Variable>& variables) override {
    bool result = true;
    for (const Variable& variable : variables) {
      // The run thread reads the list while this runs: the value is set
      // under the list's mutex, and written through from a copy outside it.
      Variable written;
      {
        std::lock_guard<std::mutex> lock(program.variablesMutex);
        Variable* own = program.findVariable(variable.name);
        if (own == nullptr) {
          // An unknown name makes the result false but does not stop the loop: the other variables
          // are still set, and nothing is rolled back.
          result = false;
          continue;
        }
        own->setValue(variable.value);
        written = *own;
      }
      if (written.type != RobotProgram::VAR_ADDRESS) continue;
      try {
        program.updateDirectVariable(&written);
      } catch (const std::exception& e) {
        // A failed write is caught here so that the remaining variables still get their turn; the
        // value already set in the list stays.
        std::printf("ToolManager : Variable command cannot write %s - %s\n", written.name, e.what());
        result = false;
      }
    }
    return result;
  }

 private:
  ProgramManager& manager;
};

}  // namespace

// The port refers to the manager without owning it, so it must not outlive it.
std::unique_ptr<ProgramPort> ProgramManager::_makePort(ProgramManager& manager) {
  return std::make_unique<ManagerPort>(manager);
}

}  // namespace HRI
}  // namespace TOLMZorv
