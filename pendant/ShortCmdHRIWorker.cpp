/*
 * Acts on one-byte keys handed over by the real-time cycle. A polling thread swaps the pending
 * byte out, _carryOut handles the demo toggle and contains failures, and _handleKey picks the
 * action from one of two key maps. Program keys first take the program reference right, because
 * the status push works under the same right. start, stop and Escape steer the loop through atomic
 * flags checked before and after each wait, while _threadStarted records whether a thread still
 * has to be joined.
 */
#include "pendant/ShortCmdHRIWorker.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "controller/ZorvController.h"
#include "io_tools/ToolManager.h"
#include "pendant/GUISocketSupport.h"
#include "pendant/ProcedureSupport.h"
#include "programs/CommandProgram.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramMemory.h"

namespace TOLMZorv {
namespace HRI {

namespace {
constexpr double kHomeZeroTime = 3.0;  ///< s
constexpr int kBlendedPath = 1;

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}
}  // namespace

ShortCmdHRIWorker::ShortCmdHRIWorker(ZorvController* controller) : _controller(controller) {}

ShortCmdHRIWorker::~ShortCmdHRIWorker() {
  if (_running) stop();
  // Escape clears _running but leaves the thread unjoined, so stop is skipped above and the join
  // happens here. After a normal stop _threadStarted is already false.
  if (_threadStarted) _thread.join();
}

bool ShortCmdHRIWorker::start() {
  if (_running) return false;
  _paused = false;
  // Must be true before the thread starts, since run leaves its loop as soon as it finds it false.
  // The reset below drops a wake-up left by an earlier stop, which would cut the first wait short.
  _running = true;
  _wake.reset();
  // A thread that ended by itself (Escape) is collected before the next one.
  if (_threadStarted) _thread.join();
  _thread.start(*this);
  _threadStarted = true;
  return true;
}

bool ShortCmdHRIWorker::stop() {
  if (!_running) return true;
  // Cleared before the wake-up, so the thread finds it false when its wait ends. The join lasts
  // until a key already in hand has been carried out.
  _running = false;
  _paused = false;
  _wake.set();
  if (_threadStarted) {
    _thread.join();
    _threadStarted = false;
  }
  return true;
}

void ShortCmdHRIWorker::pause() {
  if (_running) _paused = true;
}

void ShortCmdHRIWorker::resume() {
  if (_running) _paused = false;
}

int ShortCmdHRIWorker::getDemoCode() {
  if (!_demoMode) return -1;
  return _demoCode.exchange(-1);
}

void ShortCmdHRIWorker::run() {
  say("ShortCmdHRIWorker : Begin!");
  try {
    ProgramManager::getInstance();
    ToolManager::getInstance();
    for (;;) {
      if (_stoppedByEscape || !_running) break;
      if (_paused) {
        _wake.tryWait(kPollMs);
        continue;
      }
      _wake.tryWait(kPollMs);
      if (_stoppedByEscape || !_running) break;
      // Paused during the wait: the key stays for resume.
      if (_paused) continue;
      // Taking and clearing in one atomic step loses no key stored at that moment: it is either
      // returned here or stays for the next round.
      const uint8_t key = _command.exchange(0, std::memory_order_relaxed);
      if (key == 0) continue;
      if (key != 1) _carryOut(key);
      // The release pairs with the acquire in keysHandled: a thread that sees the new count also
      // sees what the key's action wrote. A key that failed with a std::exception counts too,
      // because _carryOut has caught it.
      _keysHandled.fetch_add(1, std::memory_order_release);
    }
  } catch (const std::exception& e) {
    std::printf("ShortCmdHRIWorker : Stopped by an error: %s\n", e.what());
  } catch (...) {
    std::printf("ShortCmdHRIWorker : Stopped by an error.\n");
    GUISocketSupport::sayNotStdException("ShortCmdHRIWorker", "the key loop");
  }
  say("ShortCmdHRIWorker : Stopped!");
}

void ShortCmdHRIWorker::_carryOut(uint8_t key) {
  std::printf("ShortCmdHRIWorker : Short CMD = 0x%x\n", key);
  std::fflush(stdout);
  if (key == kDemoKey) {
    const bool on = !_demoMode.load();
    _demoMode = on;
    std::printf("ShortCmdHRIWorker : Demo mode %s\n", on ? "On" : "Off");
    std::fflush(stdout);
    return;
  }
  // A key that fails is reported; the worker goes on with the next.
  try {
    _handleKey(key);
  } catch (const std::exception& e) {
    std::printf("ShortCmdHRIWorker : Key 0x%x failed: %s\n", key, e.what());
    std::fflush(stdout);
  }
}

void ShortCmdHRIWorker::_publishRequest(int code) { ProcedureSupport::publishResetRequest(_controller, code); }

void ShortCmdHRIWorker::_escape() {
  // Any simulation client can hard-reset the arm this way (the hard reset
  // then stops the control task): that is the key's purpose.
  _publishRequest(ProcedureSupport::kHardResetRequest);
  // The request's subscribers have already run in this thread, since publishing returns only after
  // them. The loop sees these flags at its next check, after this key has been counted.
  _stoppedByEscape = true;
  _running = false;
  _paused = false;
}

void ShortCmdHRIWorker::_switchServo(int joint) {
  // The same gates as the pendant's servo switch: nothing while the arm
  // moves, and a servo switched off holds its brake.
  if (_controller->moving.load()) {
    std::printf("ShortCmdHRIWorker : Robot is Moving State. Cannot Change Servo.\n");
    return;
  }
  auto& servo = _controller->robot.servo;
  auto& brake = _controller->robot.brake;
  // Any nonzero value counts as on, so a second press while the 2 is still there takes the request
  // back with 0. The brake entry becomes 1 either way; releasing it is not done here.
  if (servo[joint] != 0) {
    brake[joint] = 1;
    servo[joint] = 0;
  } else {
    brake[joint] = 1;
    servo[joint] = 2;
  }
}

// Needs the program reference right, which _handleProgramKey holds. A current program in a mode
// other than pendant is kept, and the lookup at the end decides, which also covers a creation that
// gave no program.
RobotProgram::CommandProgram* ShortCmdHRIWorker::_prepareCommandProgram(const char* refusal) {
  ProgramManager* manager = ProgramManager::getInstance();
  RobotProgram::Program* current = manager->getCurrentProgram();
  if (!current) {
    manager->createCommandProgram();
  } else if (manager->getProgramMode() == RobotProgram::PROGRAM_MODE_PENDANT) {
    if (current->isRunning()) {
      std::printf("CommnadOperator : There is already running druxo program.\n");
      return nullptr;
    }
    manager->releaseCurrentProgram();
    manager->createCommandProgram();
  }
  RobotProgram::CommandProgram* program = manager->getCurrentCommandProgram();
  if (!program || program->isRunning()) {
    std::printf("%s", refusal);
    return nullptr;
  }
  return program;
}

void ShortCmdHRIWorker::_handleProgramKey(uint8_t key) {
  ProgramManager* manager = ProgramManager::getInstance();
  // Held over the whole switch, so no other holder of the right can replace the program between
  // the test of its state and the action on it.
  ProgramRefRight::Holding holding(manager->refRight());
  switch (key) {
    case ' ': {
      RobotProgram::CommandProgram* program = manager->getCurrentCommandProgram();
      if (!program) {
        std::printf("ShortCmdHRIWorker : There is no command program.\n");
      } else if (program->getRunningState() == 0) {
        program->execute();
        std::printf("ShortCmdHRIWorker : Execute command program.\n");
      } else if (program->getRunningState() == 2) {
        program->resume();
        std::printf("ShortCmdHRIWorker : Resume command program.\n");
      } else {
        program->pause();
        std::printf("ShortCmdHRIWorker : Pause command program.\n");
      }
      break;
    }
    case '#':
      if (RobotProgram::CommandProgram* program = manager->getCurrentCommandProgram()) program->stop();
      break;
    case '$': {
      RobotProgram::CommandProgram* program = manager->getCurrentCommandProgram();
      if (program && program->getRunningState() == 0) manager->releaseCurrentProgram();
      break;
    }
    case '-':
      if (RobotProgram::CommandProgram* program =
              _prepareCommandProgram("CommnadOperator : There is already running command program.\n"))
        program->addWaypointCurrPos();
      break;
    case '.': {
      RobotProgram::CommandProgram* program = manager->getCurrentCommandProgram();
      if (program && program->getRunningState() == 0) program->deleteLastWaypoint();
      break;
    }
    case 'M':
      if (RobotProgram::CommandProgram* program =
              _prepareCommandProgram("ShortCmdHRIWorker : Program is already Running")) {
        program->waypointAddMode = program->waypointAddMode == 0 ? 1 : 0;
        std::printf("ShortCmdHRIWorker : Change to waypoint add mode -> %d\n", program->waypointAddMode);
      }
      break;
    case 'N':
      if (RobotProgram::CommandProgram* program =
              _prepareCommandProgram("ShortCmdHRIWorker : Program is already Running")) {
        program->interpolatorType = program->interpolatorType == 1 ? 0 : 1;
        std::printf("ShortCmdHRIWorker : Change to interpolator type -> %d\n", program->interpolatorType);
      }
      break;
    default: break;
  }
  std::fflush(stdout);
}

// Looks twice and builds in between: the first look avoids a useless build, and the second
// decides, since the arm or another program may have started meanwhile. The second look, the
// install and the execute share one hold of the right.
void ShortCmdHRIWorker::_runDefaultProgram() {
  ProgramManager* manager = ProgramManager::getInstance();
  // Whether the registered program may replace the current one. The caller
  // holds the right.
  auto mayStart = [&] {
    if (!manager->getRegisteredDefaultProgram() || _controller->moving.load()) return false;
    RobotProgram::Program* current = manager->getCurrentProgram();
    return current == nullptr || current->getRunningState() == 0;
  };
  std::shared_ptr<const Json::Value> json;
  {
    ProgramRefRight::Holding holding(manager->refRight());
    if (!mayStart()) return;
    // The shared pointer keeps this JSON alive once the right is given up, even if the manager
    // drops its own reference during the build.
    json = manager->getRegisteredDefaultProgramJsonShared();
  }
  // Built, and its JSON copied, without the right (the status push takes it
  // for every push), as a pendant load builds; then looked at again.
  std::string error;
  std::unique_ptr<RobotProgram::Program> program = ProgramManager::buildDruxoProgram(*json, error);
  if (!program) return;
  Json::Value kept = *json;
  // Dropped before the right is taken again: if this is the last reference, the tree is freed
  // without making others wait.
  json.reset();
  ProgramRefRight::Holding holding(manager->refRight());
  if (!mayStart()) {
    // Destroyed first, so that its memory is already free when releaseFreedMemory runs.
    program.reset();
    RobotProgram::releaseFreedMemory();
    return;
  }
  if (!manager->installDruxoProgram(std::move(program), std::move(kept))) return;
  if (RobotProgram::Program* current = manager->getCurrentProgram()) current->execute();
}

void ShortCmdHRIWorker::_handleKey(uint8_t key) {
  ZorvController& c = *_controller;
  // The demo map returns before the normal one, so a key can differ in meaning: 'T' does nothing
  // here but switches the task control mode below, and '0' starts the default program instead of
  // addressing a joint.
  if (_demoMode) {
    switch (key) {
      case 0x1B: _escape(); break;
      case '0':
        c.setJointBoundaryCondLevel(9, 9);
        _runDefaultProgram();
        break;
      case 'E':
        // Latches the emergency stop through the emergency path of the bus.
        _publishRequest(0);
        c.stopEmergency();
        break;
      case 'H': c.jointMoveHome(kHomeZeroTime, kBlendedPath); break;
      case 'I': c.jointMoveZero(kHomeZeroTime, kBlendedPath); break;
      case 'Q': c.stopSlow(); break;
      case 'R': _publishRequest(ProcedureSupport::kSoftResetRequest); break;
      case 'T': break;
      default: _demoCode = -1; break;
    }
    return;
  }
  switch (key) {
    case 0x0D: c.switchDirectTeaching(); break;
    case 0x1B: _escape(); break;
    case ' ':
    case '#':
    case '$':
    case '-':
    case '.':
    case 'M':
    case 'N': _handleProgramKey(key); break;
    case '%':
    case '&':
    case '\'':
    case '(': c.taskMoveStep(key, kBlendedPath); break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
      // Digits become zero-based joints: '3' gives 2 and '6' gives 5. '0' gives -1, which
      // selectJoint receives as it is, while servo mode skips it because -1 would index before the
      // first servo entry.
      if (!_digitKeyServoMode)
        c.selectJoint(key - '1');
      else if (key != '0')
        _switchServo(key - '1');
      break;
    case 'G': c.loadGains(); break;
    case 'H': c.jointMoveHome(kHomeZeroTime, kBlendedPath); break;
    case 'I': c.jointMoveZero(kHomeZeroTime, kBlendedPath); break;
    case 'O': _digitKeyServoMode = !_digitKeyServoMode.load(); break;
    case 'Q': c.stopSlow(); break;
    case 'R': _publishRequest(ProcedureSupport::kSoftResetRequest); break;
    case 'T': c.switchTaskCtrlMode(); break;
    case 'X':
    case 'Y':
    case 'Z': c.selectAxis(key); break;
    case 'k':
    case 0xDD: c.jointMoveStep(true, kBlendedPath); break;
    case 'm':
    case 0xDB: c.jointMoveStep(false, kBlendedPath); break;
    case 's': c.resetGains(); break;
    default: break;
  }
}

}  // namespace HRI
}  // namespace TOLMZorv
