// The interpreter of a robot program: walks the command tree one command at a
// time on the program's run thread, issues motions and waits for them,
// evaluates conditions, loops, waits, assignments, tool commands,
// pick-and-place and palletising, sends monitoring reports and applies the
// automatic resume of collision policy 1.
//
// One step executes the cursor's command through the handler of its type
// (the table of _stepHandler) and answers what follows: the next step at once
// (the cursor advanced or entered a child), the same command again after
// 250 µs, or the end of the run (end, stop, abort). A command without a next
// sibling climbs: a loop repeats or is done, a branch leaves its condition
// chain, any other block gives way to its own next sibling.
//
// Threads: the run thread only (a sub-program's loop runs on the caller's run
// thread). Motion steps hold `stepMutex` while they look at the flags and
// issue or await the motion; see Program.h.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "control_task/records/RobotSharedData.h"
#include "control_task/records/SharedStatusBytes.h"
#include "controller/ZorvController.h"
#include "framework/DirectVariable.h"
#include "framework/EventGenerator.h"
#include "framework/ShmemManager.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "programs/PnPCommands.h"
#include "programs/Program.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

constexpr auto kStayPeriod = std::chrono::microseconds(250);
constexpr auto kPausedPeriod = std::chrono::milliseconds(5);
constexpr auto kAutoResumePoll = std::chrono::milliseconds(20);
constexpr int kAutoResumePolls = 100;

bool isBranch(int type) {
  return type == CMD_IF || type == CMD_ELIF || type == CMD_ELSE || type == CMD_IF_SMARTDI || type == CMD_ELIF_SMARTDI;
}

Command* firstChild(Command* withChildren) {
  auto* parent = dynamic_cast<CommandWithChildren*>(withChildren);
  return parent != nullptr && !parent->children.empty() ? parent->children.front() : nullptr;
}

/// The condition chain a branch belongs to, or null outside one.
ConditionalComposition* chainOf(Command* branch) {
  Command* parent = branch->parent;
  return parent != nullptr && parent->type == CMD_COND_COMPOSITION ? dynamic_cast<ConditionalComposition*>(parent)
                                                                   : nullptr;
}

}  // namespace

// ---- events and the ends of a run -------------------------------------------------

void Program::_publishProgramEvent(int code, int sub, int value, int third, double d0, double d1, double d2) {
  Events::_Event event;
  event.type = Events::EVENT_TYPE_PROGRAM;
  event.code = code;
  event.argInt[0] = sub;
  event.argInt[1] = value;
  event.argInt[2] = third;
  event.argFloat[0] = d0;
  event.argFloat[1] = d1;
  event.argFloat[2] = d2;
  event.time = _controllerTime();
  Events::EventGenerator::getInstance()->publishEvent(event);
}

void Program::_endRun() {
  running.store(false);
  paused.store(false);
  moveIssued.store(false);
  current.store(&NoneCommand);
  initProgram();
  _publishProgramStateChangedEvent();
}

void Program::_abortRun(int32_t code, int32_t value) {
  if (controller != nullptr) controller->stopSlow();
  running.store(false);
  paused.store(false);
  moveIssued.store(false);
  current.store(&NoneCommand);
  _publishProgramEvent(kProgramErrorEventCode, code, value);
  initProgram();
  _publishProgramStateChangedEvent();
}

void Program::_finishRun() {
  std::printf("Program : Finish Program!!!\n");
  running.store(false);
  paused.store(false);
  moveIssued.store(false);
  initProgram();
  if (_armInMotion()) controller->stopSlow();
  _publishProgramStateChangedEvent();
}

// ---- start of a run -----------------------------------------------------------------

bool Program::_startRun() {
  if (launched.exchange(false)) {
    // execute set the flags; a stop that came before this thread was up has
    // cleared them again, and the run ends before it began. A pause that came
    // meanwhile is kept: the run starts paused.
    if (!running.load()) {
      current.store(&NoneCommand);
      initProgram();
      _publishProgramStateChangedEvent();
      return false;
    }
  } else {
    paused.store(false);
    running.store(true);
    resumeWaypointIndex.store(-1);
    pausedByCollision.store(0.0);
    collisionTime.store(0.0);
  }
  current.store(&NoneCommand);
  moveIssued.store(false);
  _publishProgramStateChangedEvent();

  if (shmemManager != nullptr && shmemManager->fits(SharedData::kRobotConfigOffset, sizeof configSnapshot))
    std::memcpy(&configSnapshot, shmemManager->data + SharedData::kRobotConfigOffset, sizeof configSnapshot);
  modbus = ModbusTCPConnector::getInstance();
  initProgram();
  startTime = _controllerTime();

  if (quenvoEnabled && !_startQuenvoRun()) {
    running.store(false);
    paused.store(false);
    current.store(&NoneCommand);
    initProgram();
    _publishProgramStateChangedEvent();
    return false;
  }
  return true;
}

Command* Program::_declareVariables(bool& aborted) {
  aborted = false;
  if (commands.empty()) {
    running.store(false);
    return nullptr;
  }
  std::printf("Program : Declare Variables!\n");
  auto* declaration =
      commands.front()->type == CMD_DECLARATION ? dynamic_cast<Declaration*>(commands.front()) : nullptr;
  if (declaration == nullptr) {
    std::lock_guard<std::mutex> lock(variablesMutex);
    variables.clear();
    return commands.front();
  }
  {
    std::lock_guard<std::mutex> lock(variablesMutex);
    variables = declaration->variables;
  }
  for (const Variable& variable : declaration->variables) {
    if (variable.type != VAR_ADDRESS || std::strcmp(variable.value, "nil") == 0) continue;
    Variable written = variable;
    try {
      updateDirectVariable(&written);
    } catch (const std::exception& e) {
      std::printf("Program : Declared variable %s cannot be written - %s\n", variable.name, e.what());
      _abortRun(PERR_INVALID_OPERAND, 0);
      aborted = true;
      return nullptr;
    }
  }
  if (commands.size() < 2) {
    running.store(false);
    return nullptr;
  }
  return commands[1];
}

// ---- the loop ---------------------------------------------------------------------

void Program::_runProgram() {
  if (!_startRun()) return;
  bool aborted = false;
  Command* cursor = _declareVariables(aborted);
  if (aborted) return;
  std::printf("Program : Initialize Tool Commands!\n");
  ToolManager::getInstance()->executeAllToolCommands("Init");
  std::printf("Program : Start Program Tree Commands!\n");

  while (running.load()) {
    elapsedTime.store(_controllerTime() - startTime);
    if (paused.load()) {
      if (collisionPolicy == 1 && pausedByCollision.load() != 0.0 && controller != nullptr &&
          controller->time.load() >= collisionTime.load() + collisionPolicyTime) {
        if (_autoResume() == Step::kEnd) {
          _endRun();
          return;
        }
        continue;
      }
      std::this_thread::sleep_for(kPausedPeriod);
      continue;
    }
    if (cursor == nullptr) break;
    current.store(cursor);
    StepResult result;
    try {
      result = _step(cursor);
    } catch (const std::exception& e) {
      // Direct variables refuse an address outside their area ("Invalid
      // Address") and an unbound area; the operand is then invalid.
      std::printf("Program : Command [%d] failed - %s\n", cursor->id, e.what());
      result = StepResult{Step::kAbort, PERR_INVALID_OPERAND, 0};
    }
    switch (result.step) {
      case Step::kNext: break;
      case Step::kStay: std::this_thread::sleep_for(kStayPeriod); break;
      case Step::kEnd: _endRun(); return;
      case Step::kStop:
        if (_armInMotion()) controller->stopSlow();
        _endRun();
        return;
      case Step::kAbort: _abortRun(result.code, result.value); return;
    }
  }
  _finishRun();
}

// ---- climbing -----------------------------------------------------------------------

Program::StepResult Program::_climb(Command* command, Command*& cursor) {
  Command* node = command->parent;
  while (true) {
    if (node == nullptr) {
      running.store(false);
      current.store(&NoneCommand);
      cursor = nullptr;
      return {Step::kNext};
    }
    if (node->type == CMD_LOOP) {
      if (auto* loop = dynamic_cast<Loop*>(node)) {
        if (loop->count == -1 || ++loop->iteration < loop->count) {
          loop->init();
          if (loop->children.empty() || loop->children.front() == nullptr) {
            running.store(false);
            current.store(&NoneCommand);
            cursor = nullptr;
            return {Step::kNext};
          }
          cursor = loop->children.front();
          return {Step::kNext};
        }
        loop->reset();
      }
    } else if (isBranch(node->type)) {
      Command* chain = node->parent;
      if (chain == nullptr || chain->type != CMD_COND_COMPOSITION) return {Step::kAbort, PERR_BRANCH_OUTSIDE_CHAIN};
      node = chain;
    }
    if (node->next != nullptr) {
      cursor = node->next;
      return {Step::kNext};
    }
    node = node->parent;
  }
}

// ---- one step -------------------------------------------------------------------------

Program::StepResult Program::StepCursor::advance() {
  if (command->next != nullptr) {
    cursor = command->next;
    return {Step::kNext};
  }
  return program._climb(command, cursor);
}

Program::StepResult Program::StepCursor::enter(Command* child) {
  if (child == nullptr) return advance();
  cursor = child;
  return {Step::kNext};
}

Program::StepResult Program::_step(Command*& cursor) {
  StepCursor at{*this, cursor, cursor, 0.0};
  if (!at.command->enable) return at.advance();
  at.now = controller != nullptr ? controller->time.load() : 0.0;
  const StepHandler handler = _stepHandler(at.command->type);
  if (handler == nullptr) return at.advance();
  return (this->*handler)(at);
}

Program::StepHandler Program::_stepHandler(int type) {
  struct Entry {
    int type;
    StepHandler handler;
  };
  // By type. A type without an entry has no action and only advances: 0, 2 (a
  // declaration after the first command), 999 and unknown types.
  static constexpr Entry kSteps[] = {
      {CMD_END, &Program::_stepEnd},
      {CMD_ASSIGNMENT, &Program::_stepAssign},
      {CMD_ASSIGNMENT_DO, &Program::_stepAssignDO},
      {CMD_ASSIGNMENT_AO, &Program::_stepAssignAO},
      {CMD_SUB_PROGRAM, &Program::_stepSubProgram},
      {CMD_LOOP, &Program::_stepLoop},
      {CMD_BREAK, &Program::_stepBreak},
      {CMD_WAIT, &Program::_stepWait},
      {CMD_WAIT_FOR, &Program::_stepWaitFor},
      {CMD_IF, &Program::_stepIf},
      {CMD_ELIF, &Program::_stepIf},
      {CMD_ELSE, &Program::_stepElse},
      {CMD_COND_COMPOSITION, &Program::_stepCondChain},
      {CMD_WAIT_FOR_DIS, &Program::_stepWaitForDIs},
      {CMD_IF_SMARTDI, &Program::_stepIfDIs},
      {CMD_ELIF_SMARTDI, &Program::_stepIfDIs},
      {CMD_TOOL, &Program::_stepTool},
      {CMD_MOVE_HOME, &Program::_stepMoveSpecific},
      {CMD_MOVE_ZERO, &Program::_stepMoveSpecific},
      {CMD_MOVE_JOINT, &Program::_stepMove},
      {CMD_MOVE_TASK, &Program::_stepMove},
      {CMD_GROUP, &Program::_stepGroup},
      {CMD_PICK, &Program::_stepPnP},
      {CMD_PLACE, &Program::_stepPnP},
      {CMD_PALLET_PICK, &Program::_stepPalletizing},
      {CMD_PALLET_PLACE, &Program::_stepPalletizing},
      {CMD_QUENVO_COUNT, &Program::_stepQuenvo},
      {CMD_QUENVO_MONITORING, &Program::_stepQuenvo},
  };
  static_assert(
      [] {
        for (size_t i = 1; i < std::size(kSteps); ++i)
          if (kSteps[i - 1].type >= kSteps[i].type) return false;
        return true;
      }(),
      "the step table is sorted by type, each type once");
  const Entry* found = std::lower_bound(std::begin(kSteps), std::end(kSteps), type,
                                        [](const Entry& entry, int wanted) { return entry.type < wanted; });
  return found != std::end(kSteps) && found->type == type ? found->handler : nullptr;
}

// ---- the steps of the plain commands ------------------------------------------------

Program::StepResult Program::_stepEnd(StepCursor&) { return {Step::kStop}; }

Program::StepResult Program::_stepAssign(StepCursor& at) {
  auto* command = dynamic_cast<Assignment*>(at.command);
  if (command == nullptr) return at.advance();
  for (const Variable& entry : command->variables) {
    bool writeThrough = false;
    {
      std::lock_guard<std::mutex> lock(variablesMutex);
      for (Variable& variable : variables) {
        if (std::strcmp(variable.name, entry.name) != 0) continue;
        variable.setValue(entry.value);
        if (variable.type == VAR_ADDRESS)
          writeThrough = true;
        else
          variable.type = entry.type;
      }
    }
    // A type-5 variable keeps its type; the entry itself says whether the
    // value goes through to its direct variable or Modbus register.
    if (writeThrough) {
      Variable written = entry;
      updateDirectVariable(&written);
    }
  }
  return at.advance();
}

Program::StepResult Program::_stepAssignDO(StepCursor& at) {
  if (auto* outputs = dynamic_cast<AssignmentDO*>(at.command)) {
    SmartIOManager* io = SmartIOManager::getInstance();
    for (const DIO& dio : outputs->doList) io->setSmartDO(dio.idx, dio.value != 0);
  }
  return at.advance();
}

Program::StepResult Program::_stepAssignAO(StepCursor& at) {
  if (auto* outputs = dynamic_cast<AssignmentAO*>(at.command)) {
    SmartIOManager* io = SmartIOManager::getInstance();
    for (const AIO& aio : outputs->aoList) io->setSmartAO(aio.idx, aio.value);
  }
  return at.advance();
}

Program::StepResult Program::_stepSubProgram(StepCursor& at) {
  if (auto* sub = dynamic_cast<SubProgramCommand*>(at.command)) {
    if (sub->program != nullptr && sub->program != this) {
      sub->program->running.store(true);
      sub->program->_runProgram();
      sub->program->running.store(false);
    }
  }
  return at.advance();
}

Program::StepResult Program::_stepTool(StepCursor& at) {
  if (auto* tool = dynamic_cast<ToolCmdCommand*>(at.command)) {
    ToolManager* tools = ToolManager::getInstance();
    if (tool->toolId == -1)
      tools->executeToolCommand(std::string(tool->toolName), std::string(tool->cmdName), true);
    else if (tool->cmdId == -1)
      tools->executeToolCommand(tool->toolId, std::string(tool->cmdName), true);
    else
      tools->executeToolCommand(tool->toolId, tool->cmdId, true);
  }
  return at.advance();
}

Program::StepResult Program::_stepQuenvo(StepCursor& at) {
  auto* report = dynamic_cast<QuenvoCommand*>(at.command);
  if (!quenvoEnabled || report == nullptr) return at.advance();
  StepResult r = _stepQuenvoReport(report);
  if (r.step == Step::kNext) return at.advance();
  return r;
}

// ---- loops, waits and blocks ----------------------------------------------------------

Program::StepResult Program::_stepLoop(StepCursor& at) {
  auto* loop = dynamic_cast<Loop*>(at.command);
  if (loop == nullptr) return at.advance();
  loop->reset();
  loop->init();
  if (loop->count == 0 || loop->children.empty()) return at.advance();
  return at.enter(loop->children.front());
}

Program::StepResult Program::_stepBreak(StepCursor& at) {
  Command* node = at.command->parent;
  while (node != nullptr && (node->type != CMD_LOOP || dynamic_cast<Loop*>(node) == nullptr)) node = node->parent;
  if (node == nullptr) return {Step::kAbort, PERR_BREAK_OUTSIDE_LOOP};
  node->reset();
  current.store(node);
  at.command = node;  // advance from the loop
  return at.advance();
}

Program::StepResult Program::_stepWait(StepCursor& at) {
  auto* wait = dynamic_cast<Wait*>(at.command);
  if (wait == nullptr) return at.advance();
  if (!wait->started) {
    wait->started = true;
    wait->startTime = at.now;
    return {Step::kStay};
  }
  if (at.now - wait->startTime < wait->duration) return {Step::kStay};
  wait->init();
  return at.advance();
}

Program::StepResult Program::_stepWaitFor(StepCursor& at) {
  auto* wait = dynamic_cast<WaitFor*>(at.command);
  if (wait == nullptr) return at.advance();
  if (!wait->started) {
    wait->started = true;
    wait->checkTime = 0.0;
  }
  if (at.now - wait->checkTime < wait->interval) return {Step::kStay};
  if (!_checkVariableOperand(wait->left) || !_checkVariableOperand(wait->right))
    return {Step::kAbort, PERR_INVALID_OPERAND};
  if (_checkConditional(wait->left, wait->right, wait->op)) {
    wait->init();
    return at.advance();
  }
  wait->checkTime = at.now;
  return {Step::kStay};
}

Program::StepResult Program::_stepWaitForDIs(StepCursor& at) {
  auto* wait = dynamic_cast<WaitForDIs*>(at.command);
  if (wait == nullptr) return at.advance();
  if (!wait->started) {
    wait->started = true;
    wait->checkTime = 0.0;
  }
  if (at.now - wait->checkTime < wait->interval) return {Step::kStay};
  if (_checkDIConditional(wait->diList)) {
    wait->init();
    return at.advance();
  }
  wait->checkTime = at.now;
  return {Step::kStay};
}

Program::StepResult Program::_stepGroup(StepCursor& at) { return at.enter(firstChild(at.command)); }

Program::StepResult Program::_stepPnP(StepCursor& at) {
  auto* pnp = dynamic_cast<PnP*>(at.command);
  if (pnp == nullptr) return at.advance();
  if (pnp->body == nullptr || pnp->body->children.empty() || pnp->body->children.front() == nullptr)
    return {Step::kAbort, PERR_PNP_EMPTY};
  at.cursor = pnp->body->children.front();
  return {Step::kNext};
}

// ---- condition chains -----------------------------------------------------------------

Program::StepResult Program::_stepIf(StepCursor& at) {
  ConditionalComposition* chain = chainOf(at.command);
  if (chain == nullptr) return {Step::kAbort, PERR_BRANCH_OUTSIDE_CHAIN};
  auto* branch = dynamic_cast<Conditional*>(at.command);
  if (branch == nullptr) return at.advance();
  if (at.command->type == CMD_ELIF && chain->taken) return at.advance();
  if (!_checkVariableOperand(branch->left) || !_checkVariableOperand(branch->right))
    return {Step::kAbort, PERR_INVALID_OPERAND};
  if (!_checkConditional(branch->left, branch->right, branch->op)) return at.advance();
  chain->taken = true;
  return at.enter(firstChild(branch));
}

Program::StepResult Program::_stepElse(StepCursor& at) {
  ConditionalComposition* chain = chainOf(at.command);
  if (chain == nullptr) return {Step::kAbort, PERR_BRANCH_OUTSIDE_CHAIN};
  if (chain->taken) return at.advance();
  chain->taken = true;
  return at.enter(firstChild(at.command));
}

Program::StepResult Program::_stepIfDIs(StepCursor& at) {
  ConditionalComposition* chain = chainOf(at.command);
  if (chain == nullptr) return {Step::kAbort, PERR_BRANCH_OUTSIDE_CHAIN};
  auto* branch = dynamic_cast<ConditionalDIs*>(at.command);
  if (branch == nullptr) return at.advance();
  if (at.command->type == CMD_ELIF_SMARTDI && chain->taken) return at.advance();
  if (!_checkDIConditional(branch->diList)) return at.advance();
  chain->taken = true;
  return at.enter(firstChild(branch));
}

Program::StepResult Program::_stepCondChain(StepCursor& at) {
  at.command->init();
  return at.enter(firstChild(at.command));
}

// ---- motions ----------------------------------------------------------------------

Program::StepResult Program::_afterMotionIssued(Command* command, int result) {
  if (!running.load()) {
    // Stopped or finished while the motion was being issued: it must not run
    // on; the loop ends at its next check.
    if (result == CMD_ACCEPTED && _armInMotion()) controller->stopSlow();
    moveIssued.store(false);
    return {Step::kNext};
  }
  if (paused.load()) {
    // A collision paused the run while the motion was being issued (an
    // operator's pause waits for the step). The motion stops the way the pause
    // stops the arm and is issued again on resume, from the list just issued.
    if (result == CMD_ACCEPTED) {
      if (pausedByCollision.load() != 0.0)
        controller->stopSafe();
      else
        controller->stopSlow();
    }
    if (command->type == CMD_MOVE_JOINT || command->type == CMD_MOVE_TASK) resumeWaypointIndex.store(0);
    moveIssued.store(false);
    command->init();
    return {Step::kNext};
  }
  if (result != CMD_ACCEPTED) return {Step::kStop};
  return {Step::kStay};
}

// The controller's isTargetReached looks into the interpolator that the
// real-time cycle is advancing; the cycle copies its answer into
// `targetReached` every period, and that copy is what another thread reads.
bool Program::_targetReached() const { return controller->targetReached.load() && !controller->moving.load(); }

// A motion that ended because something stopped it (the task's exception stop
// of a move it must not run, another client's stop) also leaves the arm held
// with `targetReached` set, possibly before that stop's event has ended the
// run: such a motion did not reach its target, and the run does not go on.
bool Program::_motionCutShort(const Command* command, const char* name) const {
  if (controller->movesCutShort.load() == cutShortBeforeMove) return false;
  std::printf("Program : Move [%s] (command %d) was stopped before its target; the program ends.\n", name, command->id);
  return true;
}

Program::StepResult Program::_stepMoveSpecific(StepCursor& at) {
  auto* command = dynamic_cast<MoveSpecific*>(at.command);
  if (command == nullptr) return at.advance();
  std::lock_guard<std::recursive_mutex> lock(stepMutex);
  if (!running.load() || paused.load()) return {Step::kNext};  // the loop looks at the flags again
  if (command->started) {
    if (!_targetReached()) return {Step::kStay};
    if (!running.load() || paused.load()) return {Step::kNext};  // the target was a stop's
    command->moving = false;
    moveIssued.store(false);
    if (_motionCutShort(command, command->type == CMD_MOVE_HOME ? "home" : "zero")) return {Step::kStop};
    return at.advance();
  }
  command->started = true;
  command->moving = true;
  const int result =
      command->type == CMD_MOVE_HOME ? controller->jointMoveHome(3.0, 1) : controller->jointMoveZero(3.0, 1);
  // Taken after the call: accepting the move cancels (and counts) the motion
  // it replaces, which is not this move cut short.
  cutShortBeforeMove = controller->movesCutShort.load();
  if (result == CMD_ACCEPTED) moveIssued.store(true);
  return _afterMotionIssued(command, result);
}

Program::StepResult Program::_stepMove(StepCursor& at) {
  auto* command = dynamic_cast<MoveCommand*>(at.command);
  if (command == nullptr) return at.advance();
  Move* move = command->move;
  if (move == nullptr || move->waypoints.empty()) {
    command->started = true;
    command->moving = false;
    return at.advance();
  }
  std::lock_guard<std::recursive_mutex> lock(stepMutex);
  if (!running.load() || paused.load()) return {Step::kNext};
  if (command->started) {
    if (!_targetReached()) return {Step::kStay};
    if (!running.load() || paused.load()) return {Step::kNext};
    command->moving = false;
    command->waypointOffset = 0;
    moveIssued.store(false);
    if (_motionCutShort(command, move->name)) return {Step::kStop};
    return at.advance();
  }

  command->moving = true;
  command->started = true;
  if (const char* refused = _reserveMoveFrames(*move)) {
    if (!running.load() || paused.load()) return _afterMotionIssued(command, -1);
    // The controller refuses a reservation only with a reason of its own
    // (moving, a value that is not a number) and publishes no event for it,
    // so the end of the run is told here.
    std::printf("Program : Move [%s] (command %d) ends the program: %s\n", move->name, command->id, refused);
    return {Step::kStop};
  }

  const int count = static_cast<int>(move->waypoints.size());
  const int resumeIndex = resumeWaypointIndex.exchange(-1);
  if (resumeIndex == -1) {
    command->waypointOffset = 0;
  } else {
    command->waypointOffset += resumeIndex;
    if (command->waypointOffset < 0) command->waypointOffset = 0;
    if (command->waypointOffset >= count) command->waypointOffset = count - 1;
  }
  moveWaypoints.assign(move->waypoints.begin() + command->waypointOffset, move->waypoints.end());
  const int result = _issueMove(*move, moveWaypoints, command->type == CMD_MOVE_JOINT);
  cutShortBeforeMove = controller->movesCutShort.load();  // after the call, as above
  if (result == CMD_ACCEPTED) moveIssued.store(true);
  return _afterMotionIssued(command, result);
}

// ---- palletising ----------------------------------------------------------------------

Program::StepResult Program::_stepPalletizing(StepCursor& at) {
  auto* palletizing = dynamic_cast<Palletizing*>(at.command);
  if (palletizing == nullptr) return at.advance();
  const int positions = palletizing->pallet ? palletizing->pallet->size[0] * palletizing->pallet->size[1] : 0;

  if (!palletizing->started) {
    if (!_checkVariableOperand(palletizing->startOperand)) return {Step::kAbort, PERR_INVALID_OPERAND};
    const Operand constant = convertToConstant(palletizing->startOperand);
    if (constant.type == OPERAND_INVALID || constant.type == OPERAND_INVALID_2)
      return {Step::kAbort, PERR_INVALID_OPERAND};
    long start = 0;
    if (constant.type == OPERAND_BOOL)
      start = std::strcmp(constant.value, "true") == 0 ? 1 : 0;
    else if (constant.type >= OPERAND_TEXT && constant.type <= OPERAND_DIGITAL)
      start = std::strtol(constant.value, nullptr, 10);
    // A program variable counts positions from 1.
    if (palletizing->startOperand.type == OPERAND_VARIABLE) start -= 1;
    if (start < 0 || start >= positions) return {Step::kAbort, PERR_PALLET_START, static_cast<int32_t>(start + 1)};
    palletizing->startIndex = static_cast<int32_t>(start);
    palletizing->currentIndex = static_cast<int32_t>(start);
    palletizing->started = true;
  }

  int index = palletizing->currentIndex;
  if (index < 0 || index >= positions) index = 0;
  for (int skipped = 0;;) {
    if (index >= static_cast<int>(palletizing->groups.size()) || palletizing->groups[index] == nullptr)
      return {Step::kAbort, PERR_PALLET_NO_GROUP, index};
    if (palletizing->groups[index]->enable) break;
    index = (index + 1) % positions;
    if (++skipped >= positions) return {Step::kAbort, PERR_PALLET_ALL_DISABLED};
  }

  if (palletizing->counterOperand.type == OPERAND_VARIABLE) {
    if (!_checkVariableOperand(palletizing->counterOperand)) return {Step::kAbort, PERR_INVALID_OPERAND};
    Variable written;
    {
      std::lock_guard<std::mutex> lock(variablesMutex);
      Variable* counter = findVariable(palletizing->counterOperand.value);
      if (counter == nullptr) return {Step::kAbort, PERR_INVALID_OPERAND};
      char text[16];
      std::snprintf(text, sizeof text, "%d", index + 1);
      counter->setValue(text);
      written = *counter;
    }
    updateDirectVariable(&written);
  }

  palletizing->currentIndex = (index + 1) % positions;
  at.cursor = palletizing->groups[index];
  return {Step::kNext};
}

// ---- automatic resume (collision policy 1) --------------------------------------------

Program::Step Program::_autoResume() {
  SharedData::ControlStatusRecord status;
  auto readStatus = [&]() {
    return readSharedBytes(shmemManager, SharedData::kControlStatusOffset, reinterpret_cast<uint8_t*>(&status),
                           sizeof status);
  };
  if (!readStatus()) {
    std::printf("Program : Auto Resume Failed! Unknown Status...!\n");
    _publishProgramEvent(kAutoResumeEventCode, PERR_AUTO_RESUME_STATUS, 0);
    return Step::kEnd;
  }
  if (status.isErrorState != 0) {
    _publishProgramEvent(kAutoResumeEventCode, PERR_AUTO_RESUME_ERROR, 0);
    return Step::kEnd;
  }
  if (status.isCollided == 0) {
    std::printf("Program : Auto Resume Failed! Unknown Status...!\n");
    _publishProgramEvent(kAutoResumeEventCode, PERR_AUTO_RESUME_STATUS, 0);
    return Step::kEnd;
  }

  Events::_Event reset;
  reset.type = Events::EVENT_TYPE_SYNC;
  reset.code = 90;
  reset.time = _controllerTime();
  Events::EventGenerator::getInstance()->publishEvent(reset);
  std::this_thread::sleep_for(kAutoResumePoll);
  for (int poll = 0; poll < kAutoResumePolls; ++poll) {
    if (!running.load()) return Step::kNext;  // stopped meanwhile: the loop ends
    readStatus();
    if (status.isReady != 0 && status.isInResetting == 0 && status.isCollided == 0) {
      resume();
      return Step::kNext;
    }
    std::this_thread::sleep_for(kAutoResumePoll);
  }
  std::printf("Program : Auto Resetting Timeout! Reset Failed and Finish Program\n");
  _publishProgramEvent(kAutoResumeEventCode, PERR_AUTO_RESUME_TIMEOUT, 0);
  return Step::kEnd;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
