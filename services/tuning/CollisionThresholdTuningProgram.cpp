/*
 * Runs the taught motions at rising velocity levels on the program's thread, feeds the tuner
 * between level-start and level-end events, then copies the fitted thresholds out. `_runProgram`
 * drives it: for each pass it sets the move levels, opens the tuner's row, lets the base class
 * play the command tree and closes the row. `tuning` spans the whole run while `running` is raised
 * again for each pass. Stops, collisions and ending control events clear `tuning` from other
 * threads, which ends the pass loop and sends the run into its abort branch.
 */
#include "services/tuning/CollisionThresholdTuningProgram.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "controller/ControllerTypes.h"
#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "platform/RealtimeThread.h"
#include "platform/Settings.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace Service {
namespace AutoTuning {

using HRI::RobotProgram::Command;
using HRI::RobotProgram::CommandWithChildren;
using HRI::RobotProgram::Loop;
using HRI::RobotProgram::Move;
using HRI::RobotProgram::Program;

namespace {

constexpr int kAfterTuningSensitivity = 3;
/// Pause between two passes, s (scaled by the settings' delay scale).
constexpr double kPassPause = 1.0;

// With the tuner's K = 1.25 x precision, levels 0, 1 and 2 scale the fit by 1.875, 1.75 and 1.625,
// so a higher level puts the thresholds closer to the recorded values.
double precisionFactor(int level) {
  switch (level) {
    case 0: return 1.5;
    case 1: return 1.4;
    default: return 1.3;
  }
}

int clamp02(int value) { return value < 0 ? 0 : (value > 2 ? 2 : value); }

}  // namespace

CollisionThresholdTuningProgram::~CollisionThresholdTuningProgram() {
  // The run thread uses this object's own members (the tuner above all): it
  // ends before they go, and the tuner leaves the real-time side with them.
  tuning.store(false);
  Program::finish();
  thread.join();
}

// ---- run control ------------------------------------------------------------------------

bool CollisionThresholdTuningProgram::execute() {
  if (controller == nullptr || controller->moving.load() || commands.empty() || running.load() || tuning.load())
    return false;
  std::lock_guard<std::recursive_mutex> lock(stepMutex);
  // Also refuses a second caller that passed the flag checks above before the first one took the
  // lock. `_runProgram` lowers its flags before it publishes and clears the limits, so lowered
  // flags alone do not mean the thread has ended.
  if (thread.isAlive()) return false;  // the last run is still winding up
  std::printf("TuneProgram : Execute Tuning Program!!!\n");
  // The flags are up before the thread is, so that a stop or a supervisor's
  // look that comes first acts on this run.
  tuning.store(true);
  running.store(true);
  launched.store(true);
  // A thread that does not start must take all three flags down again, or later calls would be
  // refused as if a run were active.
  if (!thread.start([this] { runTask.run(); }, 0)) {
    launched.store(false);
    running.store(false);
    tuning.store(false);
    return false;
  }
  return true;
}

// Touches only atomics and the controller, since it runs in the real-time cycle. The tuner is left
// alone here; the run thread aborts it once the base's pass returns and `tuning` is found cleared.
void CollisionThresholdTuningProgram::pauseByCollision() {
  tuning.store(false);
  running.store(false);
  paused.store(false);
  if (controller != nullptr && controller->moving.load()) controller->stopSlow();
}

bool CollisionThresholdTuningProgram::stop() {
  // Cleared before the base stops the motion, so the run thread does not take the end of this pass
  // as leave to start the next one.
  tuning.store(false);
  Program::stop();
  // A safety reaction of the real-time cycle stops the program too: the
  // tuner's operations wait for each other (a calculation may be under way),
  // so there the tuner is left to the run thread, which stops it when the
  // run ends (it sees `tuning` cleared).
  if (!TOLMPlatform::RealtimeThread::current()) tuner.stopTuning();
  return true;
}

int CollisionThresholdTuningProgram::stopEmergency() {
  const int result = Program::stopEmergency();
  tuning.store(false);
  return result;
}

void CollisionThresholdTuningProgram::finish() {
  Program::finish();
  tuning.store(false);
}

bool CollisionThresholdTuningProgram::restart() {
  stop();
  return false;
}

bool CollisionThresholdTuningProgram::release() {
  Program::release();
  HRI::ProgramManager* manager = HRI::ProgramManager::getInstance();
  if (manager->getCurrentProgram() == this) {
    manager->releaseCurrentProgram();  // destroys this program: nothing of it is used below
    std::printf("CollisionThresholdTuningProgram: Current tuning program released!\n");
  }
  return true;
}

void CollisionThresholdTuningProgram::setController(ZorvController* c) {
  Program::setController(c);
  tuner.setController(c);
}

void CollisionThresholdTuningProgram::setShmemManager(TOLMFramework::ShmemManager* m) {
  Program::setShmemManager(m);
  tuner.setShmemManager(m);
}

void CollisionThresholdTuningProgram::handleCtrlEvent(Events::_Event& event) {
  if (event.type == Events::EVENT_TYPE_SYNC) {
    running.store(false);
    tuning.store(false);
    return;
  }
  if (event.type != Events::EVENT_TYPE_CONTROL) return;
  if (event.code != EVT_JOINT_MOVE && event.code != EVT_TASK_MOVE && event.code != EVT_EXT_JOINT &&
      event.code != EVT_EXT_TASK)
    return;
  const int phase = event.argInt[0];
  // A phase in this range ends the whole tuning, not just the current pass; other phases of the
  // four move events are ignored.
  if (phase >= PHASE_SLOW_STOPPED && phase <= 7) {
    running.store(false);
    tuning.store(false);
  }
}

void CollisionThresholdTuningProgram::recoverConfiguration() {
  Program::recoverConfiguration();
  if (controller == nullptr) return;
  // Written after the base's recovery, so the levels saved at the start of the run are the ones
  // that remain.
  controller->setJointBoundaryCondLevel(savedJointVelLevel, savedJointAccLevel);
  controller->setTaskBoundaryCondLevel(savedTaskVelLevel, savedTaskAccLevel);
}

void CollisionThresholdTuningProgram::_publishProgramStateChangedEvent() {
  Events::_Event event;
  event.type = Events::EVENT_TYPE_ROBOT_STATUS;
  event.code = 100;
  event.argInt[0] = 7;
  // `_runProgram` lowers `tuning` before it publishes, so the event at the end of a run carries
  // state 0.
  event.argInt[1] = getRunningState();
  event.time = controller != nullptr ? controller->time.load() : -1.0;
  event.seq = -1;
  Events::EventGenerator::getInstance()->publishEvent(event);
}

// ---- settings and result ----------------------------------------------------------------

void CollisionThresholdTuningProgram::setConstVel(const std::vector<int>& levels) {
  if (!levels.empty()) constVelLevels.assign(levels.begin(), levels.end());
}

// Stores and returns the clamped value, e.g. 7 becomes 2 and -4 becomes 0. The run reads it once,
// at its start, so a change during a run counts from the next one.
int CollisionThresholdTuningProgram::setPrecisionLevel(int level) { return precisionLevel = clamp02(level); }

int CollisionThresholdTuningProgram::setSpaceOption(int option) { return spaceOption = clamp02(option); }

// The pointer leads into this object's own array: it must not outlive the program, and the next
// successful run overwrites what it shows.
const double (*CollisionThresholdTuningProgram::getThresholdResults() const)[CollisionThresholdTuner::kValues] {
  return resultPresent.load() ? results : nullptr;
}

// ---- the tuning run ---------------------------------------------------------------------

void CollisionThresholdTuningProgram::_setVelocityLevel(int v) {
  size_t cursor = 0;
  for (Move& move : moves) {
    const char* kind;
    if (move.constant) {
      // A list shorter than the constant moves leaves the rest unlimited.
      if (cursor < constVelLevels.size() && v > constVelLevels[cursor]) {
        kind = "case 3";
        move.velLevel = move.accLevel = constVelLevels[cursor];
      } else {
        kind = "case 2";
        move.velLevel = move.accLevel = v;
      }
      ++cursor;
    } else {
      kind = "case 1";
      move.velLevel = move.accLevel = v;
    }
    std::printf("%s\n", kind);
    std::printf("move.moveCmdType: %d, bldConst: %d, input vel: %d, name: %s, limit: %d\n", move.type,
                move.constant ? 1 : 0, v, move.name, move.velLevel);
  }
}

// On false the caller skips the base's pass but still sends the level-end event, so the tuner's
// row is closed either way.
bool CollisionThresholdTuningProgram::_beginPass() {
  std::lock_guard<std::recursive_mutex> lock(stepMutex);
  if (!tuning.load()) return false;
  paused.store(false);
  running.store(true);
  launched.store(true);
  // An event that ended the tuning meanwhile also cleared `running` or is
  // seen here.
  if (!tuning.load()) {
    running.store(false);
    launched.store(false);
    return false;
  }
  return true;
}

void CollisionThresholdTuningProgram::_runProgram() {
  std::printf("TuneProgram : Tuning Start!\n");
  // `execute` has already raised the flags when `launched` is set. Raising them again here would
  // undo a stop that arrived before this thread got going; only a direct call needs them raised.
  if (!launched.exchange(false)) {
    tuning.store(true);
    running.store(true);
  }
  resultPresent.store(false);
  try {
    tuner.startTuning(spaceOption, precisionFactor(precisionLevel));
    if (controller != nullptr) {
      savedJointVelLevel = controller->jointVelLevel.load();
      savedJointAccLevel = controller->jointAccLevel.load();
      savedTaskVelLevel = controller->taskVelLevel.load();
      savedTaskAccLevel = controller->taskAccLevel.load();
    }
    tuner.getConstInfo(std::vector<int>(constVelLevels.begin(), constVelLevels.end()));
    tuner.handleEvent(CollisionThresholdTuner::EVT_START, 0);

    const auto pause = std::chrono::duration<double>(TOLMPlatform::Settings::startupDelay(kPassPause));
    for (int i = 0; i < kPasses && tuning.load(); ++i) {
      // Passes 0 to 4 give levels 1, 3, 5, 7 and 9, matching the tuner's rows, where row L holds
      // level 2L + 1.
      const int v = 2 * i + 1;
      _setVelocityLevel(v);
      std::printf("TuneProgram : Run program cycle with velocity=%d\n", v);
      tuner.handleEvent(CollisionThresholdTuner::EVT_LEVEL_START, v);
      if (_beginPass()) Program::_runProgram();
      // Closes the row before the pause, so nothing is collected between passes.
      tuner.handleEvent(CollisionThresholdTuner::EVT_LEVEL_END, v);
      if (i + 1 < kPasses && tuning.load()) {
        // The pause ends early when the tuning is stopped.
        const auto end = std::chrono::steady_clock::now() + pause;
        while (tuning.load() && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }

    if (tuning.load()) {
      std::printf("TuneProgram : Finished tuning\n");
      tuner.handleEvent(CollisionThresholdTuner::EVT_CALCULATE, 0);
      // Ends the level 6 that the tuner set for the run, whether or not the calculation gave a
      // result; the other branches leave this to EVT_ABORT.
      if (controller != nullptr) controller->updateCollisionThresholdLev(kAfterTuningSensitivity);
      const auto* calculated = tuner.getCalculationResult();
      if (calculated != nullptr) {
        std::memcpy(results, calculated, sizeof results);
        // Raised only after the copy is complete, because `getThresholdResults` hands out the
        // array as soon as this flag is set.
        resultPresent.store(true);
        std::printf("TuneProgram : Tunning Calculation Done.\n");
      } else {
        std::printf("TuneProgram : Failed tuning (nothing measured)\n");
      }
    } else {
      std::printf("TuneProgram : Failed tuning\n");
      tuner.handleEvent(CollisionThresholdTuner::EVT_ABORT, 0);
      resultPresent.store(false);
    }
  } catch (const std::exception& e) {
    std::printf("TuneProgram : Failed tuning (%s)\n", e.what());
    tuner.handleEvent(CollisionThresholdTuner::EVT_ABORT, 0);
    resultPresent.store(false);
  }
  tuner.stopTuning();
  running.store(false);
  tuning.store(false);
  _publishProgramStateChangedEvent();
  // Limits last for one run: without a new `setConstVel`, a rerun plays the constant moves at the
  // full pass level.
  constVelLevels.clear();
  std::printf("TuneProgram : Finish Program\n");
}

void CollisionThresholdTuningProgram::_disableCommandsForTuning(const std::vector<Command*>& commands) {
  // Iterative: a tree nested through parent ids can be deeper than a stack.
  std::vector<const std::vector<Command*>*> lists{&commands};
  while (!lists.empty()) {
    const std::vector<Command*>* list = lists.back();
    lists.pop_back();
    for (Command* command : *list) {
      if (command == nullptr) continue;
      const int type = command->type;
      // A range test, so it depends on the home, zero, joint and task move types being consecutive
      // in the enum.
      if (type >= HRI::RobotProgram::CMD_MOVE_HOME && type <= HRI::RobotProgram::CMD_MOVE_TASK) continue;
      if (type == HRI::RobotProgram::CMD_LOOP) {
        if (auto* loop = dynamic_cast<Loop*>(command)) {
          // Only the count changes: a loop that was disabled stays disabled, though its children
          // are still visited.
          loop->count = 1;
          lists.push_back(&loop->children);
          continue;
        }
      }
      // Children of a command disabled here, such as a group, are not visited and keep their own
      // flags.
      command->enable = false;
    }
  }
}

}  // namespace AutoTuning
}  // namespace Service
}  // namespace TOLMZorv
