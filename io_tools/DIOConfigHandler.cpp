// The DI/DO mapping handler and the manager's operations that start and stop
// it. Its DI actions on programs (load, register, start, pause, resume, stop)
// go through the programs' port (io_tools/ProgramPort.h).
#include "io_tools/DIOConfigHandler.h"

#include <cstdio>
#include <exception>

#include "control_task/records/RobotSharedData.h"
#include "control_task/records/SharedStatusBytes.h"
#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "framework/ShmemManager.h"
#include "io_tools/ProgramPort.h"
#include "io_tools/SmartIOManager.h"

namespace TOLMZorv {
namespace HRI {

using RobotProgram::Program;
using Handler = UserConfigManager::DIOConfigHandler;

namespace {

// Outcomes of _carryOut as _handleDI reads them: 1 sets the success outputs, 0 the failure
// outputs, and -1 neither, so a mapping whose code names no action leaves the outputs alone.
constexpr int kCarriedOut = 1;
constexpr int kRefused = 0;
constexpr int kNotAnAction = -1;

bool inImage(const DIO& dio) { return dio.idx >= 0 && dio.idx < SmartIOManager::kDOCount; }

/// Drops outputs outside the 32 of the image, each with a line.
void dropOutside(std::vector<DIO>& list, int mapId, const char* what) {
  for (auto it = list.begin(); it != list.end();) {
    if (inImage(*it)) {
      ++it;
      continue;
    }
    std::printf("UserConfigManager::DIOConfigHandler : mapping %d: %s index %d is outside 0..31 and is skipped.\n",
                mapId, what, it->idx);
    // erase returns the element after the removed one, so the loop does not advance here; the line
    // above must print first, as it still reads the entry.
    it = list.erase(it);
  }
}

/// An input the image does not have can never be seen on: a pattern that
/// names one stays in the list (_compareDI never completes it) rather than
/// firing on the rest of its inputs.
void reportInputsOutside(const std::vector<DIO>& pattern, int mapId) {
  for (const DIO& dio : pattern)
    if (!inImage(dio))
      std::printf(
          "UserConfigManager::DIOConfigHandler : mapping %d: DI index %d is outside 0..31; the pattern never fires.\n",
          mapId, dio.idx);
}

/// "onStart"."defProgConfig"."onStartProgramIdx", -1 when not an integer.
int onStartProgramIdx(const Json::Value& config) {
  // Each level is checked to be an object before it is indexed, as JsonCpp rejects a key lookup on
  // a number or string. A missing key gives a null value, which fails the next check and ends in
  // -1.
  if (!config.isObject()) return -1;
  const Json::Value& onStart = config["onStart"];
  if (!onStart.isObject()) return -1;
  const Json::Value& program = onStart["defProgConfig"];
  if (!program.isObject() || !program["onStartProgramIdx"].isInt()) return -1;
  return program["onStartProgramIdx"].asInt();
}

// Takes a reference so that the one read of the shared int is the atomic one; a by-value parameter
// would copy it with a plain read first. Relaxed order is enough because no other data is read on
// the strength of this value.
int jointState(const int& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

/// The DI actions that need the robot programs.
bool onPrograms(int code) {
  using H = UserConfigManager::DIOConfigHandler;
  // _carryOut calls the port without a null check in the branches for these codes, so a new action
  // that uses the port the same way has to be covered here too.
  return (code >= H::kRegisterSlotFirst && code <= H::kRegisterSlotLast) ||
         (code >= H::kStartDefault && code <= H::kResume) || (code >= H::kNamedMoveFirst && code <= H::kNamedMoveLast);
}

}  // namespace

// ---- the manager's operations -----------------------------------------------------

void UserConfigManager::startDIOConfigHandler() {
  if (dioConfigHandler != nullptr) {
    std::printf("UserConfigManager : The DIO config handler is already running.\n");
    return;
  }
  dioConfigHandler = new DIOConfigHandler(*this);
  // Must come before the thread starts: run() leaves its loop as soon as it sees running false.
  dioConfigHandler->startHandler();
  // The thread keeps its own pointer, since stopDIOConfigHandler clears the member while the
  // thread may still be working.
  DIOConfigHandler* handler = dioConfigHandler;
  ++DIOConfigHandler::threadsAlive;
  dioConfigThread = std::thread([handler] {
    handler->run();
    handler->_threadEnded();
  });
}

// Returns true when the handler is gone or there was none, and false when its thread was left to
// finish alone. The member is cleared first, so a new handler can be started even while the old
// one is still in its last action.
bool UserConfigManager::stopDIOConfigHandler(double waitSeconds) {
  if (dioConfigHandler == nullptr) return true;
  DIOConfigHandler* handler = dioConfigHandler;
  dioConfigHandler = nullptr;
  handler->stopHandler();
  if (!handler->_waitForEndOrAbandon(std::chrono::duration<double>(waitSeconds))) {
    // A DI action that waits (for the program reference right, a program's
    // end) must not hold up whoever stops the handler: its thread finishes
    // the action and destroys the handler.
    std::printf(
        "UserConfigManager : The DI/DO mapping handler is still in a DI action after %.1f s; it ends by itself.\n",
        waitSeconds);
    std::fflush(stdout);
    dioConfigThread.detach();
    return false;
  }
  // The thread still notifies on the handler's condition variable after it has reported its end,
  // so it is joined before the handler is deleted.
  if (dioConfigThread.joinable()) dioConfigThread.join();
  delete handler;
  return true;
}

// ---- the handler --------------------------------------------------------------------

Handler::DIOConfigHandler(UserConfigManager& manager)
    : manager(manager),
      smartIO(SmartIOManager::getInstance()),
      controller(manager.controller),
      shmemManager(manager.shmemManager) {
  Events::EventGenerator::getInstance()->subscribe(this, &DIOConfigHandler::handleConfigEvent);
}

Handler::~DIOConfigHandler() {
  running.store(false);
  Events::EventGenerator::getInstance()->unsubscribe(this, &DIOConfigHandler::handleConfigEvent);
}

Handler* Handler::startHandler() {
  running.store(true);
  return this;
}

Handler* Handler::stopHandler() {
  {
    // The flag changes under the mutex so that it cannot fall between the loop's check of running
    // and its going to sleep; the notification would then be missed and the stop delayed by up to
    // a period.
    std::lock_guard<std::mutex> lock(wakeMutex);
    running.store(false);
  }
  wake.notify_all();
  return this;
}

// Only raises a flag; the loop reloads at its next pass. The working lists are therefore touched
// by the loop thread alone, and several requests between two passes cost one reload.
Handler* Handler::requestUpdate() {
  updateRequested.store(true);
  return this;
}

void Handler::handleConfigEvent(const void* sender, Events::_Event& event) {
  (void)sender;
  if (event.type != UserConfigManager::kConfigEventType || event.code != UserConfigManager::kConfigEventCode) return;
  const int subject = event.argInt[0];
  if (subject == UserConfigManager::kConfigAll || subject == UserConfigManager::kConfigDI) requestUpdate();
  if (subject == UserConfigManager::kConfigAll || subject == UserConfigManager::kConfigDO) requestUpdate();
}

uint32_t Handler::_readDIBits() const {
  uint32_t bits = 0;
  smartIO->getSmartDIBits(&bits, 0, SmartIOManager::kDICount);
  return bits;
}

// Replaces the loop's own copies of both lists. Outputs outside the image are removed here, while
// patterns with such an input are only reported and stay in the list.
void Handler::_reload(LoopState& state) {
  manager.copyConfigLists(state.diConfigList, state.doConfigList);
  for (DIConfigInfo& mapping : state.diConfigList) {
    reportInputsOutside(mapping.diList, mapping.mapId);
    dropOutside(mapping.successDoList, mapping.mapId, "success DO");
    dropOutside(mapping.failDoList, mapping.mapId, "failure DO");
  }
  for (DOConfigInfo& mapping : state.doConfigList) {
    dropOutside(mapping.trueDoList, mapping.mapId, "true DO");
    dropOutside(mapping.falseDoList, mapping.mapId, "false DO");
  }
}

void Handler::run() {
  try {
    LoopState state;
    _reload(state);
    // The inputs found at the start are the baseline: one that is already on triggers nothing
    // until a listed input changes.
    state.previousDIBits = _readDIBits();
    std::printf("UserConfigManager::DIOConfigHandler : InitDIBits = %d, %08X\n", static_cast<int>(state.previousDIBits),
                state.previousDIBits);
    while (running.load()) {
      _pass(state);
      {
        // Counted under the mutex so that waitForPasses cannot miss the notification between
        // testing the count and sleeping.
        std::lock_guard<std::mutex> lock(wakeMutex);
        passes.fetch_add(1);
      }
      wake.notify_all();
      std::unique_lock<std::mutex> lock(wakeMutex);
      // Sleeps for a period after each pass, so a long action pushes the next pass back; a stop
      // ends the sleep at once.
      wake.wait_for(lock, kPeriod, [this] { return !running.load(); });
    }
  } catch (const std::exception& e) {
    std::printf("UserConfigManager::DIOConfigHandler : stopped on an unexpected error: %s\n", e.what());
  }
  wake.notify_all();
}

std::atomic<int> Handler::threadsAlive{0};

// Last step of the handler's thread. Under one lock it sets ended and reads abandoned, the
// counterpart of _waitForEndOrAbandon, so exactly one side deletes the handler: the stopper if it
// saw the end in time, this thread otherwise.
void Handler::_threadEnded() {
  bool owned;
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    ended = true;
    owned = abandoned;
  }
  wake.notify_all();
  if (owned) delete this;
  // The counter is static, so it may be touched after the delete; for an abandoned handler it
  // drops only once the object is destroyed.
  --threadsAlive;
}

bool Handler::_waitForEndOrAbandon(std::chrono::duration<double> limit) {
  std::unique_lock<std::mutex> lock(wakeMutex);
  // The predicate is tested once more at the time limit, still under the lock, so an end that
  // arrives just then counts as ended and the handler is not abandoned.
  if (wake.wait_for(lock, limit, [this] { return ended; })) return true;
  abandoned = true;
  return false;
}

// The count is compared with the total number of passes, not with those made since the call: to
// wait for one more pass, ask for the present total plus one. Returns false on timeout.
bool Handler::waitForPasses(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(wakeMutex);
  return wake.wait_for(lock, timeout, [&] { return passes.load() >= count; });
}

void Handler::_pass(LoopState& state) {
  // The flag is cleared before the lists are copied, so a request that arrives during the reload
  // causes another one at the next pass.
  if (updateRequested.exchange(false)) _reload(state);

  const uint32_t current = _readDIBits();
  if (current != state.previousDIBits) {
    std::printf("UserConfigManager::DIOConfigHandler : DIBits Update! %08X -> %08X\n", state.previousDIBits, current);
    for (const DIConfigInfo& mapping : state.diConfigList)
      if (_compareDI(mapping.diList, state.previousDIBits, current)) _handleDI(mapping);
    // Updated only after the actions, with the value read before them. An input that changes
    // during a long action and stays changed is seen on the next pass; one that goes on and off
    // again in between is not.
    state.previousDIBits = current;
  }

  // Read after the DI actions and once per pass, so the DO mappings below all judge the same copy
  // of the status bytes.
  readSharedBytes(shmemManager, SharedData::kRobotStatusOffset, robotStatus, sizeof robotStatus);
  readSharedBytes(shmemManager, SharedData::kControlStatusOffset, controlStatus, sizeof controlStatus);

  for (const DOConfigInfo& mapping : state.doConfigList) _handleDO(mapping);
}

// Fires when the whole pattern matches and at least one of its inputs has just changed. With DI 0
// on and DI 1 off as pattern, 0x0 to 0x1 fires, and so does 0x3 to 0x1; 0x1 to 0x5 does not,
// because only DI 2 changed. An empty pattern never fires.
bool Handler::_compareDI(const std::vector<DIO>& pattern, uint32_t previous, uint32_t current) {
  if (pattern.empty()) return false;
  bool changed = false;
  for (const DIO& dio : pattern) {
    if (dio.idx < 0 || dio.idx >= SmartIOManager::kDICount) return false;
    const uint32_t bit = 1u << dio.idx;
    if (((current & bit) != 0) != dio.value) return false;
    if ((previous & bit) != (current & bit)) changed = true;
  }
  return changed;
}

void Handler::_setDO(const std::vector<DIO>& outputs) {
  for (const DIO& dio : outputs)
    if (inImage(dio)) smartIO->setSmartDO(dio.idx, dio.value);
}

bool Handler::_handleDI(const DIConfigInfo& mapping) {
  std::printf("UserConfigManager::DIOConfigHandler: Handle DIConfig[%d]!\n", mapping.mapId);
  int outcome = kRefused;
  actionInProgress.store(mapping.mapId);
  {
    ProgramPort* port = ProgramPort::installed();
    // Lives until the end of this block, so it is released before actionInProgress is cleared and
    // the outputs are set.
    ProgramPort::Holding holding(port);
    try {
      outcome = _carryOut(mapping.mapId, port);
    } catch (const std::exception& e) {
      // An action that throws counts as refused: the failure outputs are set and the loop goes on,
      // where an exception reaching run() would end it.
      std::printf("UserConfigManager::DIOConfigHandler: DIConfig[%d] failed: %s\n", mapping.mapId, e.what());
      outcome = kRefused;
    }
  }
  actionInProgress.store(-1);
  if (outcome == kCarriedOut) {
    _setDO(mapping.successDoList);
    return true;
  }
  if (outcome == kRefused) _setDO(mapping.failDoList);
  return false;
}

int Handler::_carryOut(int code, ProgramPort* programs) {
  if (programs == nullptr && onPrograms(code)) {
    std::printf("UserConfigManager::DIOConfigHandler: DIConfig[%d] refused: no robot programs in this process.\n",
                code);
    return kRefused;
  }
  const bool moving = controller != nullptr && controller->moving.load();
  std::shared_ptr<Program> current = programs != nullptr ? programs->currentProgram() : nullptr;
  // State 0 also stands for having no current program, so the cases below test current as well.
  // They start from 0, pause from 1 and resume from 2.
  const int state = current ? programs->runningState(*current) : 0;
  auto result = [](bool carried) { return carried ? kCarriedOut : kRefused; };

  if (code >= kRegisterSlotFirst && code <= kRegisterSlotLast) {
    // The slot counts as registered only when a default program really is:
    // a slot whose load failed at start-up is loaded again.
    if (code == onStartProgramIdx(manager.getUserConfig()) && programs->defaultProgram() != nullptr) return kCarriedOut;
    // Registration comes before saving, so a slot that cannot be registered is never stored as the
    // one to use at start-up. If the saving fails, the action is refused although the slot is
    // registered.
    if (!programs->registerDefaultSlot(code)) return kRefused;
    if (!manager.saveOnStartConfigProgIdx(code)) return kRefused;
    return kCarriedOut;
  }
  switch (code) {
    case kStartDefault: {
      if (moving || programs->defaultProgram() == nullptr || state != 0) return kRefused;
      // The replacement waits until nobody holds the idle program it retires:
      // this frame lets go of it first.
      current.reset();
      if (!programs->makeDefaultProgramCurrent()) return kRefused;
      // Fetched again because the replacement has changed the current program and the earlier
      // reference was given up.
      const std::shared_ptr<Program> made = programs->currentProgram();
      return result(made && programs->execute(*made));
    }
    case kStart:
      if (moving || !current || state != 0) return kRefused;
      return result(programs->execute(*current));
    case kStop:
      if (!current || state == 0) return kRefused;
      return result(programs->stop(*current));
    case kPause:
      if (!current || state != 1) return kRefused;
      programs->pause(*current);
      return kCarriedOut;
    case kResume:
      if (moving || !current || state != 2) return kRefused;
      programs->resume(*current);
      return kCarriedOut;
    case kSoftReset:
    case kHardReset: {
      // Both resets only publish an event, code 90 for soft and 91 for hard, and count as carried
      // out whatever the subscribers do. The time is -1.0 when there is no controller.
      Events::_Event event;
      event.type = Events::EVENT_TYPE_SYNC;
      event.code = code == kSoftReset ? 90 : 91;
      event.argInt[0] = 0;
      event.argInt[1] = 0;
      event.time = controller != nullptr ? controller->time.load() : -1.0;
      Events::EventGenerator::getInstance()->publishEvent(event);
      return kCarriedOut;
    }
    // The two stops are not held back by a motion or a running program, unlike the moves below.
    case kStopSlow:
      if (controller != nullptr) controller->stopSlow();
      return kCarriedOut;
    case kStopEmergency:
      if (controller != nullptr) controller->stopEmergency();
      return kCarriedOut;
    case kMoveHome:
    case kMoveZero:
      // A move needs a controller at rest and no program that is running or paused. Success means
      // that the controller accepted the command.
      if (controller == nullptr || moving || (current && state != 0)) return kRefused;
      return result((code == kMoveHome ? controller->jointMoveHome(3.0, 1) : controller->jointMoveZero(3.0, 1)) ==
                    CMD_ACCEPTED);
    // On and off make the same switchDirectTeaching call, so the check of cmode decides the
    // direction: a repeated "on" is refused instead of making the call again.
    case kTeachingOn:
      if (controller == nullptr || controller->cmode.load() == CMODE_DIRECT_TEACHING || moving ||
          (current && state != 0))
        return kRefused;
      return result(controller->switchDirectTeaching() == CMD_ACCEPTED);
    case kTeachingOff:
      if (controller == nullptr || controller->cmode.load() != CMODE_DIRECT_TEACHING) return kRefused;
      return result(controller->switchDirectTeaching() == CMD_ACCEPTED);
    default: break;
  }
  if (code >= kNamedMoveFirst && code <= kNamedMoveLast) {
    Program* program = programs->defaultProgram();
    if (program == nullptr || moving || (current && programs->isRunning(*current))) return kRefused;
    char name[16];
    // The name is built from the offset in the range, padded to two digits: kNamedMoveFirst + 3
    // gives "move-03".
    std::snprintf(name, sizeof name, "move-%02d", code - kNamedMoveFirst);
    return result(programs->executeMove(*program, controller, name));
  }
  return kNotAnAction;
}

// Sets one of the two output lists on each pass, not only when the condition changes, so an output
// changed elsewhere is written again. A code outside the ranges below returns false and touches no
// output.
bool Handler::_handleDO(const DOConfigInfo& mapping) {
  const int code = mapping.mapId;
  bool holds = false;
  // Codes 11 to 19 map to control status bytes 0 to 8, so 14 reads byte 3. Codes 83 and 84 share a
  // robot status byte: the value 2 satisfies both, another nonzero value only 83. Codes 200 to 205
  // and 210 to 215 select joints 0 to 5, and without a controller they count as false.
  if (code >= 11 && code <= 19)
    holds = controlStatus[code - 11] != 0;
  else if (code == 80)
    holds = controlStatus[10] != 0;
  else if (code == 81)
    holds = controlStatus[9] != 0;
  else if (code == 82)
    holds = robotStatus[2] != 0;
  else if (code == 83)
    holds = robotStatus[8] != 0;
  else if (code == 84)
    holds = robotStatus[8] == 2;
  else if (code >= 200 && code <= 205)
    holds = controller != nullptr && jointState(controller->robot.servo[code - 200]) != 0;
  else if (code >= 210 && code <= 215)
    holds = controller != nullptr && jointState(controller->robot.brake[code - 210]) != 0;
  else
    return false;
  _setDO(holds ? mapping.trueDoList : mapping.falseDoList);
  return true;
}

}  // namespace HRI
}  // namespace TOLMZorv
