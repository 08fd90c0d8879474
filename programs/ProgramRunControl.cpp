// Run control of a program: starting the run thread, pause and resume, the
// stops, the collision policy, the reaction to bus events, the configuration
// recovery and the single operations other subsystems use (one named move, one
// tool command, a waypoint by name).
//
// Threads: see Program.h. pause, resume and stop take `stepMutex` (stop
// only after it has stopped the arm and cleared the running flag);
// pauseByCollision, stopSafe, stopEmergency, finish and handleCtrlEvent only
// write atomics and call the controller, so the real-time cycle and the
// publishers of synchronous events may call them.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "io_tools/ToolManager.h"
#include "programs/Program.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

bool isMoveType(const Command* command) {
  return command != nullptr && (command->type == CMD_MOVE_JOINT || command->type == CMD_MOVE_TASK);
}

}  // namespace

void ProgramRunTask::run() {
  // Nothing leaves the run thread: an exception that got past the
  // interpreter's own handling ends the run as an interpreter error would.
  try {
    program->_runProgram();
  } catch (const std::exception& e) {
    std::printf("Program : the run ended on an unexpected error: %s\n", e.what());
    program->_abortRun(PERR_INVALID_OPERAND, 0);
  } catch (...) {
    std::printf("Program : the run ended on an unexpected error: an exception that is not a std::exception.\n");
    program->_abortRun(PERR_INVALID_OPERAND, 0);
  }
}

double Program::_controllerTime() const { return controller != nullptr ? controller->time.load() : -1.0; }

// A motion counts from the moment it is switched on, before the real-time
// cycle has raised the moving flag: a stop that follows a just-issued move
// must stop it.
bool Program::_armInMotion() const {
  if (controller == nullptr) return false;
  const int mode = controller->cmode.load();
  return controller->moving.load() ||
         (mode != CMODE_HOLD && mode != CMODE_DIRECT_TEACHING && mode != CMODE_TASK_IMPEDANCE);
}

void Program::_publishProgramStateChangedEvent() {
  Events::_Event event;
  event.type = Events::EVENT_TYPE_ROBOT_STATUS;
  event.code = 100;
  event.argInt[0] = 7;
  event.argInt[1] = getRunningState();
  event.time = _controllerTime();
  Events::EventGenerator::getInstance()->publishEvent(event);
}

int32_t Program::_resumeIndexOfCurrentMove() const {
  if (controller == nullptr || !isMoveType(current.load())) return -1;
  // Before its motion is issued (and after it was reached) the controller's
  // answer belongs to another motion: the move goes on from the start of the
  // list it issues next, which is where an earlier pause left it. Otherwise
  // the controller reports the 1-based waypoint it heads for within the list
  // last issued; 0 (none known) issues that list again.
  if (!moveIssued.load()) return 0;
  const int target = controller->getCurrentTargetWaypoint();
  return target >= 1 ? target - 1 : 0;
}

void Program::_prepareLaunch() {
  // The flags of the new run are set here, before its thread is up, so that
  // every operation from now on (a stop, a pause, a collision pause) acts on
  // this run; the run's start leaves them as it finds them.
  paused.store(false);
  resumeWaypointIndex.store(-1);
  pausedByCollision.store(0.0);
  collisionTime.store(0.0);
  eventsSince.store(_controllerTime());
  running.store(true);
  launched.store(true);
}

bool Program::execute() {
  if (controller == nullptr || controller->moving.load() || commands.empty() || running.load()) return false;
  std::lock_guard<std::recursive_mutex> lock(stepMutex);
  if (thread.isAlive()) return false;  // the last run is still winding up
  std::printf("Program : Execute Program!!!\n");
  _prepareLaunch();
  if (!thread.start([this] { runTask.run(); })) {
    launched.store(false);
    running.store(false);
    return false;
  }
  return true;
}

void Program::pause() {
  {
    std::lock_guard<std::recursive_mutex> lock(stepMutex);
    if (!running.load() || paused.load()) return;
    resumeWaypointIndex.store(_resumeIndexOfCurrentMove());
    pausedByCollision.store(0.0);
    collisionTime.store(0.0);
    bool expected = false;
    if (!paused.compare_exchange_strong(expected, true)) return;  // a collision paused it meanwhile
    if (controller != nullptr) controller->stopSlow();
  }
  _publishProgramStateChangedEvent();
}

void Program::pauseByCollision() {
  if (collisionPolicy == 3) return;
  if (collisionPolicy == 2 || !running.load() || paused.load()) {
    stopSafe();
    return;
  }
  resumeWaypointIndex.store(_resumeIndexOfCurrentMove());
  collisionTime.store(_controllerTime());
  pausedByCollision.store(1.0);
  bool expected = false;
  if (!paused.compare_exchange_strong(expected, true)) {
    // An operator's pause came first: the arm still gets the safe stop.
    if (controller != nullptr) controller->stopSafe();
    return;
  }
  if (controller != nullptr) controller->stopSafe();
  _publishProgramStateChangedEvent();
}

void Program::resume() {
  {
    std::lock_guard<std::recursive_mutex> lock(stepMutex);
    if (!running.load() || !paused.load()) return;
    Command* command = current.load();
    if (command != nullptr && command->type >= CMD_MOVE_HOME && command->type <= CMD_MOVE_TASK) {
      command->init();
      moveIssued.store(false);  // issued again by the interpreter
    }
    pausedByCollision.store(0.0);
    collisionTime.store(0.0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("Program : Initialize Tool Commands by Resume!\n");
  ToolManager::getInstance()->executeAllToolCommands("Init");
  {
    std::lock_guard<std::recursive_mutex> lock(stepMutex);
    if (!running.load()) return;           // stopped while the tool commands ran
    eventsSince.store(_controllerTime());  // the pause's slow stop is over
    paused.store(false);
  }
  _publishProgramStateChangedEvent();
}

bool Program::stop() {
  // The arm first, before the step lock: the run thread holds that lock
  // while it issues a motion, and may itself wait there behind another
  // client's command; a stop waits for no client. With the running flag
  // cleared first, the run thread stops a motion it issues from now on
  // itself (_afterMotionIssued).
  const bool wasRunning = running.exchange(false);
  if (controller != nullptr && (!wasRunning || _armInMotion())) controller->stopSlow();
  std::lock_guard<std::recursive_mutex> lock(stepMutex);
  if (wasRunning) {
    paused.store(false);
    resumeWaypointIndex.store(-1);
    pausedByCollision.store(0.0);
    collisionTime.store(0.0);
    // A motion issued between the stop above and the lock.
    if (_armInMotion()) controller->stopSlow();
  }
  return true;
}

int Program::stopSafe() {
  pausedByCollision.store(0.0);
  collisionTime.store(0.0);
  running.store(false);
  paused.store(false);
  resumeWaypointIndex.store(-1);
  return controller != nullptr ? controller->stopSafe() : -1;
}

int Program::stopEmergency() {
  running.store(false);
  paused.store(false);
  return controller != nullptr ? controller->stopEmergency() : -1;
}

void Program::finish() {
  running.store(false);
  paused.store(false);
}

bool Program::restart() {
  if (running.load()) {
    running.store(false);
    if (controller != nullptr) controller->stopSlow();
    std::this_thread::sleep_for(std::chrono::milliseconds(220));
  }
  const bool ended = !thread.isAlive() || thread.tryJoin(250);
  _publishProgramStateChangedEvent();
  if (!ended) {
    std::printf("Program : The program running thread cannot not finished.\n");
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(stepMutex);
  _prepareLaunch();
  if (!thread.start([this] { runTask.run(); })) {
    launched.store(false);
    running.store(false);
    return false;
  }
  return true;
}

bool Program::joinUntilFinished(int milliseconds) {
  if (!thread.isAlive()) return true;
  if (milliseconds > 0) return thread.tryJoin(milliseconds) && !isRunning();
  return thread.join();
}

void Program::handleCtrlEvent(Events::_Event& event) {
  if (event.type == Events::EVENT_TYPE_SYNC) {
    if (event.code == 1) return;  // the collision reaction calls pauseByCollision itself
    if ((event.code == 90 || event.code == 92) && paused.load() && pausedByCollision.load() != 0.0 &&
        (collisionPolicy == 0 || collisionPolicy == 1))
      return;  // the soft reset of the automatic resume
    running.store(false);
    return;
  }
  if (event.type != Events::EVENT_TYPE_CONTROL) return;
  if (event.code != EVT_JOINT_MOVE && event.code != EVT_TASK_MOVE && event.code != EVT_EXT_JOINT &&
      event.code != EVT_EXT_TASK)
    return;
  // The stop of an earlier run or of the last pause, its event still on the
  // way, does not end this run.
  if (event.time >= 0.0 && event.time < eventsSince.load()) return;
  const int phase = event.argInt[0];
  if (phase == PHASE_SLOW_STOPPED) {
    if (!paused.load()) running.store(false);  // the slow stop of a pause leaves the run alive
  } else if (phase >= PHASE_CANCELLED && phase <= 7) {
    running.store(false);
  }
}

void Program::recoverConfiguration() {
  if (controller == nullptr) return;
  std::printf("Program : Recover configuration! (running=%d)\n", controller->moving.load() ? 1 : 0);
  const SharedData::RobotConfigRecord& c = configSnapshot;
  controller->reserveSetDefaultTCP(c.defaultTCP, true);
  controller->reserveSetReferenceFrame(c.refFrameType, c.refFramePoints, c.refFrame);
  controller->setJointBoundaryCondLevel(c.jointVelLevel, c.jointAccLevel);
  controller->setTaskBoundaryCondLevel(c.taskVelLevel, c.taskAccLevel);
  controller->applyConfiguration(true, 0.1);
}

const char* Program::_reserveMoveFrames(const Move& move) {
  // A program made current without a controller (no control task) moves nothing.
  if (controller == nullptr) return "There is no controller.";
  if (!controller->reserveSetDefaultTCP(move.tcp, true)) return "Setting TCP failed.";
  if (!controller->reserveSetReferenceFrame(move.refFrameType, move.refFramePoints, move.refFramePose))
    return "Setting RefFrame failed.";
  return nullptr;
}

int Program::_issueMove(const Move& move, const TOLMMotion::WaypointRequest& list, bool joint) {
  if (joint) {
    const int velocity = move.velLevel == -1 ? controller->jointVelLevel.load() : move.velLevel;
    const int acceleration = move.accLevel == -1 ? controller->jointAccLevel.load() : move.accLevel;
    controller->setJointBoundaryCondLevel(velocity, acceleration);
    controller->applyConfiguration(true, 0.1);
    return controller->jointMove(list, move.interpolation, 0);
  }
  const int velocity = move.velLevel == -1 ? controller->taskVelLevel.load() : move.velLevel;
  const int acceleration = move.accLevel == -1 ? controller->taskAccLevel.load() : move.accLevel;
  controller->setTaskBoundaryCondLevel(velocity, acceleration);
  controller->applyConfiguration(true, 0.1);
  TOLMMotion::WaypointOffset offset;
  offset.kind = move.offsetType;
  offset.x = move.offset[0];
  offset.y = move.offset[1];
  offset.z = move.offset[2];
  return controller->taskMove(list, move.interpolation, offset, move.blendOption());
}

bool Program::executeMoveCommand(const char* name) {
  if (running.load()) {
    std::printf("Program : executeMoveCommand Failed! A program is running.\n");
    return false;
  }
  if (controller == nullptr || controller->moving.load()) {
    std::printf("Program : executeMoveCommand Failed! The robot is moving.\n");
    return false;
  }
  const Move* move = nullptr;
  for (const Move& candidate : moves) {
    if (name != nullptr && std::strcmp(candidate.name, name) == 0) {
      move = &candidate;
      break;
    }
  }
  if (move == nullptr) {
    std::printf("Program : executeMoveCommand Failed! There is no matched Command\n");
    return false;
  }
  if (const char* refused = _reserveMoveFrames(*move)) {
    std::printf("Program : executeMoveCommand Failed! %s\n", refused);
    return false;
  }
  return _issueMove(*move, move->waypoints, move->type == CMD_MOVE_JOINT) == CMD_ACCEPTED;
}

bool Program::executeToolCommand(int toolId, int commandId) {
  return ToolManager::getInstance()->executeToolCommand(toolId, commandId, true);
}

TOLMMotion::Waypoint* Program::getWaypointByName(const char* name) {
  if (name == nullptr) return nullptr;
  for (TOLMMotion::Waypoint& waypoint : waypoints)
    if (std::strncmp(waypoint.name, name, sizeof waypoint.name) == 0) return &waypoint;
  return nullptr;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
