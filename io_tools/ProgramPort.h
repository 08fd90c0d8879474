#pragma once
// What the tools and the DI/DO mapping handler need of the robot programs,
// which sit above this library: the program reference right, the current and
// the registered default program, their run control, and the variables a tool
// command's variable list writes. The programs library implements it; the
// program manager installs its port when it is built and takes it away when
// it is destroyed.
//
// Without an installed port (no program manager in the process) a variable
// command writes its list to the direct variables and the Modbus registers,
// and the DI actions on programs are refused with a line.
//
// Threads: any. install and installed are atomic. The calls on programs
// expect the caller to hold the reference right (Holding); holdsValues and
// setValues also take the program's variable lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "io_tools/ProgramVariable.h"

namespace TOLMZorv {
class ZorvController;
namespace HRI {
namespace RobotProgram {
class Program;
}

class ProgramPort {
 public:
  virtual ~ProgramPort() = default;

  /// The installed port, null when none.
  static ProgramPort* installed();
  /// Installs `port` (null: none).
  static void install(ProgramPort* port);
  /// Takes `port` away when it is the installed one.
  static void uninstall(ProgramPort* port);

  /// Holds the program reference right for a scope; nothing without a port.
  /// A thread that holds the right already proceeds on its holding.
  class Holding {
   public:
    explicit Holding(ProgramPort* port) : _port(port), _token(port != nullptr ? port->acquireRight() : 0) {}
    ~Holding() {
      if (_port != nullptr) _port->releaseRight(_token);
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    ProgramPort* _port;
    uint64_t _token;
  };

  // --- the reference right -----------------------------------------------------------
  /// Waits for the right; the token of the holding.
  virtual uint64_t acquireRight() = 0;
  /// Ends one level of the holding `token`.
  virtual void releaseRight(uint64_t token) = 0;

  // --- the programs (callers hold the right) -----------------------------------------
  /// The current program kept alive for the caller; null when none.
  virtual std::shared_ptr<RobotProgram::Program> currentProgram() = 0;
  /// The registered default program; null when none.
  virtual RobotProgram::Program* defaultProgram() = 0;
  /// 0 stopped, 1 running, 2 paused.
  virtual int runningState(RobotProgram::Program& program) = 0;
  virtual bool isRunning(RobotProgram::Program& program) = 0;
  virtual bool execute(RobotProgram::Program& program) = 0;
  virtual bool stop(RobotProgram::Program& program) = 0;
  virtual void pause(RobotProgram::Program& program) = 0;
  virtual void resume(RobotProgram::Program& program) = 0;
  /// Loads default-program slot `slot` and registers it as the default
  /// program (not made current); false when either fails.
  virtual bool registerDefaultSlot(int slot) = 0;
  /// Builds the registered default program anew and makes it current.
  virtual bool makeDefaultProgramCurrent() = 0;
  /// Hands `program` the controller and runs its named move `name`.
  virtual bool executeMove(RobotProgram::Program& program, ZorvController* controller, const char* name) = 0;

  // --- the program's variables ---------------------------------------------------------
  /// True when the program has every variable of `variables` with exactly
  /// that value (under the program's variable lock).
  virtual bool holdsValues(RobotProgram::Program& program, const std::vector<RobotProgram::Variable>& variables) = 0;
  /// Sets the program's variables of these names; an address variable is
  /// written through to its direct variable or register. False when one is
  /// missing or cannot be written (with a line), the others still set.
  virtual bool setValues(RobotProgram::Program& program, const std::vector<RobotProgram::Variable>& variables) = 0;
};

}  // namespace HRI
}  // namespace TOLMZorv
