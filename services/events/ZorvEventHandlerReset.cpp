// ZorvEventHandler: the reset service.
//
// Threads: the decision (_resetSoft) runs in the requesting thread (a bus
// publisher's thread for event 90, the command thread for 0x102 and 0x104);
// the soft reset proper and the over-current reset run as one-shot tasks on
// the thread pool (or in the deciding thread when asked); the hard reset runs
// in its caller's thread. The servo and brake states and the latch are plain
// writes into the controller, which the real-time cycle takes up next tick.
//
// One reset at a time: the decision and the over-current request take
// `_resetScheduled`, and the reset they start gives it back when it ends, so
// two requests that both arrive before `isInResetting` is set cannot both
// switch servos. The byte keeps its meaning (a reset runs).
//
// The waits are the robot's (500 ms per joint switched on, ...); they scale
// with ZORV_DELAY_SCALE so that tests run quickly.
#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>

#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "io_tools/SmartIOManager.h"
#include "platform/Settings.h"
#include "services/events/EventHandlerTypes.h"
#include "services/events/ResetDecision.h"
#include "services/events/ZorvEventHandler.h"

namespace TOLMZorv {
namespace Service {

using SharedData::ControlStatusRecord;
using SharedData::RobotStatusRecord;

namespace {
constexpr size_t kInResetting = offsetof(ControlStatusRecord, isInResetting);
constexpr size_t kIsReady = offsetof(ControlStatusRecord, isReady);

/// A stage that would switch a joint on onto a torque command or state that
/// is not a number, or while the torque command of any joint lies above its
/// limit (the reset could not end with every joint on), is refused, and the
/// stages end there (the reset then fails with event 94); the line names the
/// value.
bool stageRefused(const ZorvController& controller) {
  char why[160];
  if (!controller.servoOnRefused(why, sizeof why)) return false;
  std::printf("SharedMemoryCommand : Servo on refused: %s\n", why);
  return true;
}
}  // namespace

void ZorvEventHandler::_sleepMs(double ms) const {
  if (_waitHook) return _waitHook(ms);
  const double scaled = TOLMPlatform::Settings::startupDelay(ms / 1000.0) * 1000.0;
  if (scaled >= 1.0) Poco::Thread::sleep(static_cast<long>(scaled + 0.5));
}

void ZorvEventHandler::_sleepBusMs(long ms) const {
  if (_waitHook) return _waitHook(static_cast<double>(ms));
  Poco::Thread::sleep(ms);
}

void ZorvEventHandler::_publishResetEvent(int32_t code, int32_t sub, int32_t value, int32_t third, double time,
                                          uint8_t flag) {
  Events::_Event event;
  event.type = Events::EVENT_TYPE_SYNC;
  event.code = code;
  event.argInt[0] = sub;
  event.argInt[1] = value;
  event.argInt[2] = third;
  event.time = time;
  event.flag = flag;
  _eventGenerator->publishEvent(event);
}

int ZorvEventHandler::_servo(int joint) const { return _controller.robot.servo[joint].load(); }

void ZorvEventHandler::_setServo(int joint, int state) { _controller.robot.servo[joint].store(state); }

void ZorvEventHandler::_setBrake(int joint, int state) { _controller.robot.brake[joint].store(state); }

// ---- one reset at a time ------------------------------------------------------------------

bool ZorvEventHandler::_resetBusy() const { return _resetScheduled.load(); }

bool ZorvEventHandler::_takeResetSlot() {
  bool expected = false;
  return _resetScheduled.compare_exchange_strong(expected, true);
}

void ZorvEventHandler::_releaseResetSlot() { _resetScheduled.store(false); }

bool ZorvEventHandler::_startResetTask(Poco::Runnable& runnable, const char* what) {
  {
    std::lock_guard<std::mutex> lock(_taskMutex);
    ++_runningTasks;
  }
  try {
    _threadPool->start(runnable);
    return true;
  } catch (const std::exception& e) {
    std::printf("SharedMemoryCommandHandler : Cannot start the %s: %s\n", what, e.what());
  }
  {
    std::lock_guard<std::mutex> lock(_taskMutex);
    --_runningTasks;
  }
  _taskEnded.notify_all();
  _releaseResetSlot();
  return false;
}

void ZorvEventHandler::_runSoftResetTask() {
  try {
    _runSoftReset();
  } catch (const std::exception& e) {
    std::printf("SharedMemoryCommandHandler : The soft reset ended: %s\n", e.what());
    _setControlByte(kInResetting, 0, true);
    _releaseResetSlot();
  }
  std::lock_guard<std::mutex> lock(_taskMutex);
  --_runningTasks;
  _taskEnded.notify_all();
}

void ZorvEventHandler::_runSpecialResetTask() {
  try {
    _runSpecialReset();
  } catch (const std::exception& e) {
    std::printf("SharedMemoryCommandHandler : The over-current reset ended: %s\n", e.what());
    _setControlByte(kInResetting, 0, true);
    _releaseResetSlot();
  }
  std::lock_guard<std::mutex> lock(_taskMutex);
  --_runningTasks;
  _taskEnded.notify_all();
}

// ---- the decision ------------------------------------------------------------------------------

bool ZorvEventHandler::_resetSoft(bool withThread) {
  std::printf("EventHandler : reset Soft! (withThread=%d)\n", withThread ? 1 : 0);
  if (_controlByte(kInResetting) != 0) return false;
  if (!_takeResetSlot()) {
    std::printf("EventHandler : A reset is already scheduled.\n");
    return false;
  }
  bool refused = false;
  bool handedOver = false;
  // On a failure: a reset that ran (or failed) in this thread ends here; one
  // handed to the pool gives the slot back itself.
  auto giveBack = [&] {
    if (handedOver && !withThread) _setControlByte(kInResetting, 0, true);
    if (!handedOver || !withThread) _releaseResetSlot();
  };
  try {
    if (_controller.moving.load()) _controller.stopEmergency();

    ResetInputs in;
    in.emergencySignal = _smartIOManager->getEmgDI() || _smartIOManager->getEmgDO();
    _smartIOManager->setEmgDO(false);
    _sleepMs(100);
    in.robotSpecsErrorCode = _robotSpecsErrorCode();
    {
      std::lock_guard<std::mutex> lock(_recordMutex);
      in.emergencyCode = _emergency.code;
    }
    if (in.emergencyCode != EVT_OVERCURRENT) _readDriveErrorCodes(in.errorCode, in.statusWord);

    const ResetDecision d = decideReset(in);
    if (in.emergencyCode != EVT_OVERCURRENT && d.joint >= 0) {
      switch (classifyDrive(in.errorCode[d.joint], in.statusWord[d.joint])) {
        case DriveCondition::ErrorBit: std::printf("SharedMemoryCommandHandler : Error Bit Checked!\n"); break;
        case DriveCondition::LowBattery: std::printf("SharedMemoryCommandHandler : Low Battery checked!\n"); break;
        case DriveCondition::OverCurrent:
          std::printf("SharedMemoryCommandHandler : Overcurrent checked! statusWord=0x%04X, errorCode=0x%04X\n",
                      in.statusWord[d.joint], in.errorCode[d.joint]);
          break;
        default: break;
      }
    }

    switch (d.outcome) {
      case ResetOutcome::OverCurrentReset:
        std::printf("SharedMemoryCommand : Reset Overcurrent by Error Code or Motor State!\n");
        if (withThread) {
          handedOver = true;  // the task, or its failed start, gives the slot back
          _startResetTask(_specialResetRunnable, "over-current reset");
        } else {
          handedOver = true;
          _runSpecialReset();
        }
        break;
      case ResetOutcome::SoftReset:
        handedOver = true;
        if (withThread)
          _startResetTask(_softResetRunnable, "soft reset");
        else
          _runSoftReset();
        break;
      case ResetOutcome::HardReset: _resetHard(); break;
      case ResetOutcome::RefusedErrorBit:
        refused = true;
        _sayResetRefused(RESET_REFUSED_ERROR_BIT, d.joint);
        _publishResetEvent(EVT_RESET_REFUSED, RESET_REFUSED_ERROR_BIT, d.joint, DRIVE_ERROR_BIT, -1.0, 1);
        break;
      case ResetOutcome::RefusedLowBattery:
        refused = true;
        _sayResetRefused(RESET_REFUSED_LOW_BATTERY, d.joint);
        _publishResetEvent(EVT_RESET_REFUSED, RESET_REFUSED_LOW_BATTERY, d.joint, DRIVE_ERROR_LOW_BATTERY, -1.0, 1);
        break;
      case ResetOutcome::RefusedRobotSpecs:
        refused = true;
        _sayResetRefused(RESET_REFUSED_ROBOT_SPECS, in.robotSpecsErrorCode);
        _publishResetEvent(EVT_RESET_REFUSED, RESET_REFUSED_ROBOT_SPECS, in.robotSpecsErrorCode, 0, -1.0, 1);
        break;
    }
  } catch (const std::exception& e) {
    std::printf("EventHandler : reset Soft failed: %s\n", e.what());
    giveBack();
    throw;
  } catch (...) {
    std::printf("EventHandler : reset Soft failed: an exception that is not a std::exception\n");
    giveBack();
    throw;
  }
  if (!handedOver) _releaseResetSlot();
  return !refused;
}

// ---- soft reset proper ---------------------------------------------------------------------------

void ZorvEventHandler::_runSoftReset() {
  std::printf("SharedMemoryCommand : Start Resetting Controller...\n");
  _setControlByte(kInResetting, 1, true);
  _setControlByte(kIsReady, 0, true);
  bool allOn = true;
  for (int j = 0; j < 6; ++j) allOn = allOn && _servo(j) == 1;
  const bool held = allOn || _switchOnInStages();
  _switchServosOnAndFinish(true, held);
}

bool ZorvEventHandler::_switchOnInStages() {
  // Going on after a joint went off again would switch the others on around
  // it (a torque above its limit switches every joint off, the next stage
  // switched one on again): the reset ends at once and fails instead.
  unsigned asked = 0;
  auto holds = [&] {
    if (stageRefused(_controller)) return false;
    for (int j = 0; j < 6; ++j) {
      if ((asked & (1u << j)) && _servo(j) == 0) {
        std::printf("SharedMemoryCommand : Joint %d went off during the reset.\n", j + 1);
        return false;
      }
    }
    return true;
  };
  for (int j = 5; j >= 0; --j) {
    if (!holds()) return false;
    asked |= 1u << j;
    if (_servo(j) != 0) continue;
    _setServo(j, 2);
    _sleepMs(500);
  }
  _sleepMs(1000);
  return holds();
}

void ZorvEventHandler::_switchAllOff() {
  for (int j = 0; j < 6; ++j) {
    _setServo(j, 0);
    _setBrake(j, 1);
  }
}

void ZorvEventHandler::_switchServosOnAndFinish(bool recoverRange, bool stagesHeld) {
  bool success = stagesHeld;
  for (int j = 0; j < 6; ++j) success = success && _servo(j) == 1;
  if (success) {
    if (recoverRange && _controller.isNeedRecoverJointOverRange()) {
      _controller.recoverJointOverRange();
      _sleepMs(2500);
    }
    // The latch is cleared before the records: a safety event the cycle
    // raises from here on latches again and is recorded after them, instead
    // of losing its latch to a clear that came after it. Records one such
    // event already wrote are kept.
    _controller.emergencyLatch.store(false);
    {
      std::lock_guard<std::mutex> lock(_recordMutex);
      if (!_controller.emergencyLatch.load()) {
        _emergency = SharedData::noEmergencyRecord();
        ControlStatusRecord& s = _controlStatus;
        s.isEmergencyState = s.isCollided = s.isErrorState = s.isTeachingState = s.isDirectTeaching = 0;
        _writeControlStatusLocked();
        _writeEmergencyLocked();
      }
    }
    _publishResetEvent(EVT_RESET_DONE, 0, 0, 0, _controller.time.load(), 0);
    _setControlByte(kInResetting, 0, true);
    _setControlByte(kIsReady, 1, true);
  } else {
    std::printf("SharedMemoryCommand : Servo can't on.. reset failed!\n");
    // All or nothing: the joints that did come on go off again, so that none
    // stays powered beside one that is off (restoring a setting afterwards
    // would move them alone).
    _switchAllOff();
    const double now = _controller.time.load();
    {
      std::lock_guard<std::mutex> lock(_recordMutex);
      _emergency = SharedData::noEmergencyRecord();
      _emergency.code = EVT_RESET_FAILED;
      _emergency.time = now;
      ControlStatusRecord& s = _controlStatus;
      s.isEmergencyState = 1;
      s.isCollided = s.isErrorState = s.isTeachingState = s.isDirectTeaching = 0;
      _writeControlStatusLocked();
      _writeEmergencyLocked();
    }
    _controller.emergencyLatch.store(true);
    _publishResetEvent(EVT_RESET_FAILED, 0, 0, 0, now, 0);
    _setControlByte(kInResetting, 0, true);
  }
  _releaseResetSlot();
}

// ---- over-current reset ------------------------------------------------------------------------------

void ZorvEventHandler::_runSpecialReset() {
  _setControlByte(kInResetting, 1, true);
  _setControlByte(kIsReady, 0, true);
  for (int j = 0; j < 6; ++j) {
    _setServo(j, 0);
    _setBrake(j, 1);
    _sleepMs(250);
  }
  _sleepMs(2000);
  if (!_runOverCurrentTool()) {
    std::printf("SharedMemoryCommand : No ResetOverCurrent Command... try normal soft reset!\n");
    _runSoftReset();
    return;
  }
  _sleepMs(2000);
  const bool held = _switchOnInStages();
  _switchServosOnAndFinish(false, held);
}

// ---- hard reset ------------------------------------------------------------------------------------------

void ZorvEventHandler::_resetHard() {
  {
    // Latch first, records after, as in the soft reset's end; the flag under
    // the same lock, where the stop's motion event looks for it.
    std::lock_guard<std::mutex> lock(_recordMutex);
    _controller.emergencyLatch.store(false);
    std::memset(&_controlStatus, 0, sizeof _controlStatus);
    _emergency = SharedData::noEmergencyRecord();
    _writeControlStatusLocked();
    _writeEmergencyLocked();
    _robotStatus.controlTaskRunning = 0;
    _writeRobotStatusByteLocked(offsetof(RobotStatusRecord, controlTaskRunning));
    _bHardResetRequested.store(true);
  }
  _publishResetEvent(EVT_HARD_RESET_DONE, 0, 0, 0, _controller.time.load(), 1);
}

}  // namespace Service
}  // namespace TOLMZorv
