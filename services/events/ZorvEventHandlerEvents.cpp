// ZorvEventHandler: the event-bus subscriber that keeps the status records.
//
// Threads: types 0 and 1 arrive on the publisher's thread, type 2 on the
// bus's robot-status thread, type 4 on its control thread, type 6 on its
// general thread; each queued type is delivered one event after another. On
// the real-time cycle's thread an event is only latched and handed over (no
// lock, no allocation, no print); the records thread, or the next thread that
// handles an event or reads the records, records it.
#include <Poco/Thread.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "controller/ControllerTypes.h"
#include "controller/ZorvController.h"
#include "io_tools/ToolManager.h"
#include "platform/RealtimeThread.h"
#include "services/ProgramCalls.h"
#include "services/events/EventHandlerTypes.h"
#include "services/events/ZorvEventHandler.h"

namespace TOLMZorv {
namespace Service {

using SharedData::ControlStatusRecord;
using SharedData::RobotStatusRecord;

namespace {

bool isTeachingMode(int mode) {
  return mode == CMODE_DIRECT_TEACHING || mode == CMODE_TASK_IMPEDANCE || mode == CMODE_JOINT_JOG ||
         mode == CMODE_TASK_JOG;
}

/// The event's text into a 256-byte field: at most 255 characters, NUL-padded
/// (the event's own field need not end in a NUL).
void copyEventText(char (&dst)[256], const char (&src)[256]) {
  size_t n = 0;
  while (n < 255 && src[n] != '\0') ++n;
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, sizeof dst - n);
}

/// Whether a type-0 event latches the emergency stop: every code but the
/// reset requests and reports, and but a joint limit reached while direct
/// teaching (third argument: the control mode).
bool latchesEmergency(const Events::_Event& event) {
  switch (event.code) {
    case EVT_SOFT_RESET_REQUEST:
    case EVT_HARD_RESET_REQUEST:
    case EVT_OVERCURRENT_RESET_REQUEST:
    case EVT_RESET_DONE:
    case EVT_HARD_RESET_DONE: return false;
    case EVT_JOINT_LIMIT_POSITION:
    case EVT_JOINT_LIMIT_VELOCITY: return event.argInt[2] != kDirectTeachingMode;
    default: return true;
  }
}

/// The reset requests and reports: a safety event that asks for more than
/// its records (a reset, a stop, the controller's lock).
bool asksBeyondRecords(const Events::_Event& event) {
  if (event.type != Events::EVENT_TYPE_SYNC) return false;
  switch (event.code) {
    case EVT_SOFT_RESET_REQUEST:
    case EVT_HARD_RESET_REQUEST:
    case EVT_OVERCURRENT_RESET_REQUEST:
    case EVT_RESET_DONE:
    case EVT_HARD_RESET_DONE: return true;
    default: return false;
  }
}

/// Set while this thread records handed-over events: a handler it runs that
/// reads the records (or publishes an event) does not start another round.
/// Initial-exec: a plain load inside a plug-in too.
__attribute__((tls_model("initial-exec"))) thread_local bool tRecording = false;

/// Set while the control task's shutdown report runs the hard reset (on this
/// thread, which its report event reaches at once): the line it prints says
/// so, and a normal stop does not read as a hard reset.
__attribute__((tls_model("initial-exec"))) thread_local bool tShutdownReset = false;

}  // namespace

void ZorvEventHandler::_handleEvent(const void* sender, Events::_Event& event) {
  (void)sender;
  if (!_bActive.load()) return;
  if (event.type < Events::EVENT_TYPE_SYNC || event.type > Events::EVENT_TYPE_GENERAL) return;
  if (TOLMPlatform::RealtimeThread::current()) {
    _handOverEvent(event);
    return;
  }
  try {
    recordHandedOverEvents();
    _handleHere(event);
  } catch (const std::exception& e) {
    std::printf("SharedMemoryCommandHandler : Handling event (type %d, code %d) failed: %s\n", event.type, event.code,
                e.what());
  } catch (...) {
    // A publisher of types 0 and 1 may be a thread that must not print: the
    // failure is kept and the command thread prints it.
    if (event.type == Events::EVENT_TYPE_SYNC || event.type == Events::EVENT_TYPE_SYNC_1)
      _recordEventFailure(event);
    else
      std::printf(
          "SharedMemoryCommandHandler : Handling event (type %d, code %d) failed: an exception that is not a std::exception\n",
          event.type, event.code);
  }
}

void ZorvEventHandler::_handOverEvent(const Events::_Event& event) {
  // The latch is the controller's and holds from this cycle on; only the
  // records wait for the records thread.
  if (event.type == Events::EVENT_TYPE_SYNC && latchesEmergency(event)) _controller.emergencyLatch.store(true);
  _handOver.push(event);
}

void ZorvEventHandler::_handleHere(Events::_Event& event) {
  _copyLastEvent(event);
  switch (event.type) {
    case Events::EVENT_TYPE_SYNC:
      if (!_actOnResetEvent(event)) _recordSafetyEvent(event, false);
      break;
    case Events::EVENT_TYPE_ROBOT_STATUS: _handleRobotStatusEvent(event); break;
    case Events::EVENT_TYPE_CONTROL: _handleControlEvent(event); break;
    case Events::EVENT_TYPE_GENERAL: _handleGeneralEvent(event); break;
    default: break;
  }
}

// ---- the hand-over ring -------------------------------------------------------------------

void ZorvEventHandler::HandOver::push(const Events::_Event& event) {
  // A push that met its place still being written by an earlier one gave
  // its event up: never in the ring, it is counted apart, so that a round
  // names the loss for what it is and does not take it for an overflow.
  if (_ring.push(event))
    _count.fetch_add(1, std::memory_order_release);
  else
    _givenUp.fetch_add(1, std::memory_order_release);
}

bool ZorvEventHandler::HandOver::waiting(bool roundInProgressToo) const {
  if (_givenUp.load(std::memory_order_acquire) != _givenUpReported.load(std::memory_order_relaxed)) return true;
  // The ring may be empty while a round still records what it took: the
  // counts tell whether every handed-over event is recorded.
  if (roundInProgressToo) return _count.load(std::memory_order_acquire) > _done.load(std::memory_order_acquire);
  return _ring.size() != 0;
}

template <class Record>
bool ZorvEventHandler::HandOver::round(Record&& record, Events::_Event& request) {
  std::lock_guard<std::mutex> order(_mutex);
  struct Recording {
    Recording() { tRecording = true; }
    ~Recording() { tRecording = false; }
  } recording;
  const uint64_t handed = _count.load(std::memory_order_acquire);
  const uint64_t done = _done.load(std::memory_order_relaxed);
  uint64_t recorded = 0;
  Events::_Event event;
  while (_ring.pop(event)) {
    ++recorded;
    try {
      record(event);
    } catch (const std::exception& e) {
      std::printf("SharedMemoryCommandHandler : Recording event (type %d, code %d) failed: %s\n", event.type,
                  event.code, e.what());
    } catch (...) {
      std::printf(
          "SharedMemoryCommandHandler : Recording event (type %d, code %d) failed: an exception that is not a "
          "std::exception\n",
          event.type, event.code);
    }
    if (asksBeyondRecords(event)) {
      // Acted on by the caller once this lock is released; the events after
      // it wait for the next round.
      request = event;
      _done.store(done + recorded, std::memory_order_release);
      return true;
    }
  }
  const uint64_t givenUp = _givenUp.load(std::memory_order_acquire);
  const uint64_t givenUpBefore = _givenUpReported.load(std::memory_order_relaxed);
  if (givenUp != givenUpBefore) {
    std::printf(
        "SharedMemoryCommandHandler : %llu events of the control cycle were given up at the hand-over: their place "
        "in the ring was still being written by another thread; the records miss them (the emergency latch took "
        "every one).\n",
        static_cast<unsigned long long>(givenUp - givenUpBefore));
    _givenUpReported.store(givenUp, std::memory_order_relaxed);
  }
  // Every event counted before the look at the count was pushed completely:
  // what the ring did not give back of them was overwritten.
  const uint64_t accounted = done + recorded;
  if (handed > accounted) {
    std::printf(
        "SharedMemoryCommandHandler : %llu events of the control cycle came faster than they could be recorded; the "
        "records hold the latest %d (the emergency latch took every one).\n",
        static_cast<unsigned long long>(handed - accounted), kHandOverCapacity);
    _done.store(handed, std::memory_order_release);
  } else {
    _done.store(accounted, std::memory_order_release);
  }
  return false;
}

void ZorvEventHandler::recordHandedOverEvents(bool roundInProgressToo) {
  if (TOLMPlatform::RealtimeThread::current() || tRecording) return;
  if (!_handOver.waiting(roundInProgressToo)) return;
  // Under the hand-over lock only records are written; a reset request or
  // report the cycle handed over is acted on between two rounds.
  const auto record = [this](const Events::_Event& event) {
    _copyLastEvent(event);
    if (event.type == Events::EVENT_TYPE_SYNC) _recordSafetyEvent(event, true);
  };
  Events::_Event request;
  while (_handOver.round(record, request)) {
    try {
      _actOnResetEvent(request);
    } catch (const std::exception& e) {
      std::printf("SharedMemoryCommandHandler : Handling event (type %d, code %d) failed: %s\n", request.type,
                  request.code, e.what());
    } catch (...) {
      std::printf(
          "SharedMemoryCommandHandler : Handling event (type %d, code %d) failed: an exception that is not a "
          "std::exception\n",
          request.type, request.code);
    }
  }
}

void ZorvEventHandler::_runRecordHandedOver() {
  while (_recordThreadRuns.load()) {
    try {
      recordHandedOverEvents();
    } catch (const std::exception& e) {
      std::printf("SharedMemoryCommandHandler : Recording the cycle's events failed: %s\n", e.what());
    } catch (...) {
      std::printf(
          "SharedMemoryCommandHandler : Recording the cycle's events failed: an exception that is not a "
          "std::exception\n");
    }
    Poco::Thread::sleep(kRecordPeriodMs);
  }
}

void ZorvEventHandler::_recordEventFailure(const Events::_Event& event) {
  const uint64_t typeAndCode =
      (static_cast<uint64_t>(static_cast<uint32_t>(event.type)) << 32) | static_cast<uint32_t>(event.code);
  _lastFailedEvent.store(typeAndCode, std::memory_order_relaxed);
  _unreportedEventFailures.fetch_add(1, std::memory_order_release);
}

void ZorvEventHandler::_printRecordedEventFailures() {
  const uint32_t count = _unreportedEventFailures.exchange(0, std::memory_order_acquire);
  if (count == 0) return;
  const uint64_t typeAndCode = _lastFailedEvent.load(std::memory_order_relaxed);
  std::printf(
      "SharedMemoryCommandHandler : Handling event (type %d, code %d) failed: an exception that is not a std::exception\n",
      static_cast<int32_t>(typeAndCode >> 32), static_cast<int32_t>(typeAndCode & 0xFFFFFFFFu));
  if (count > 1)
    std::printf("SharedMemoryCommandHandler : %u events failed so since the last report; the last one is above.\n",
                count);
}

void ZorvEventHandler::_copyLastEvent(const Events::_Event& event) {
  // Slots 0x200 apart: each holds the whole latest event of its type.
  std::lock_guard<std::mutex> lock(_recordMutex);
  _writeBlockLocked(kLastEventOffset + kLastEventSpacing * static_cast<uint32_t>(event.type), &event, sizeof event);
}

// ---- type 0: safety events and reset requests ------------------------------------------

bool ZorvEventHandler::_actOnResetEvent(const Events::_Event& event) {
  if (!asksBeyondRecords(event)) return false;
  const bool request = event.code == EVT_SOFT_RESET_REQUEST || event.code == EVT_HARD_RESET_REQUEST ||
                       event.code == EVT_OVERCURRENT_RESET_REQUEST;
  if (request && _bHardResetRequested.load()) {
    // The hard reset is terminal: a request after it (a pendant's reset sent
    // while the task stops) is refused, so that its answer is no "Success"
    // and no second hard reset is reported.
    _sayResetRefused(RESET_REFUSED_TASK_ENDING, 0);
    _publishResetEvent(EVT_RESET_REFUSED, RESET_REFUSED_TASK_ENDING, 0, 0, -1.0, 1);
    return true;
  }
  switch (event.code) {
    case EVT_SOFT_RESET_REQUEST: _resetSoft(true); break;
    case EVT_HARD_RESET_REQUEST:
      if (_controller.moving.load()) _controller.stopEmergency();
      _resetHard();
      break;
    case EVT_OVERCURRENT_RESET_REQUEST:
      if (_controlByte(offsetof(ControlStatusRecord, isInResetting)) != 0) break;
      if (!_takeResetSlot()) {
        std::printf("SharedMemoryCommandHandler : A reset is already scheduled; over-current reset ignored.\n");
        break;
      }
      if (_controller.moving.load()) _controller.stopEmergency();
      _startResetTask(_specialResetRunnable, "over-current reset");
      break;
    case EVT_RESET_DONE:
      _controller.resetQZero();
      std::printf("SharedMemoryCommand : Reset Done!\n");
      break;
    case EVT_HARD_RESET_DONE:
      std::printf(tShutdownReset ? "SharedMemoryCommand : Status cleared: the control task stops.\n"
                                 : "SharedMemoryCommand : Reset Hard Done!\n");
      break;
    default: break;
  }
  return true;
}

void ZorvEventHandler::_recordSafetyEvent(const Events::_Event& event, bool handedOver) {
  if (asksBeyondRecords(event)) return;

  // Joint limits reached while direct teaching (third argument: the control
  // mode) stop nothing and latch nothing. An event the cycle handed over was
  // latched when it came.
  const bool exempt = !latchesEmergency(event);
  if (!exempt && !handedOver) _controller.emergencyLatch.store(true);
  // A joint limit that ended direct teaching latches nothing, but it is the
  // last emergency all the same: a client that asks why teaching ended is
  // told, and the line says it.
  const bool endsTeaching =
      exempt && (event.code == EVT_JOINT_LIMIT_POSITION || event.code == EVT_JOINT_LIMIT_VELOCITY);
  if (endsTeaching)
    std::printf("SharedMemoryCommandHandler : Direct teaching stopped: joint %d %s %d %s\n", event.argInt[0] + 1,
                event.code == EVT_JOINT_LIMIT_VELOCITY ? "moved at" : "reached", event.argInt[1],
                event.code == EVT_JOINT_LIMIT_VELOCITY ? "deg/s, beyond the teaching speed limit of 90 deg/s"
                                                       : "deg, inside its margin to the joint's limit");

  std::lock_guard<std::mutex> lock(_recordMutex);
  // Only a reset clears the latch: a handed-over event that finds it clear
  // came before a reset and is not recorded over the reset's records (nor
  // latched again).
  if (handedOver && !exempt && !_controller.emergencyLatch.load()) return;
  ControlStatusRecord& s = _controlStatus;
  if (!exempt) {
    s.isEmergencyState = 1;
    s.isCollided = event.code == EVT_COLLISION ? 1 : 0;
    s.isErrorState = (event.code != EVT_SAFETY_STOPPED && event.code != EVT_COLLISION) ? 1 : 0;
  }
  s.isBusy = s.isMoveFinished = s.isHome = s.isZero = s.isTeachingState = s.isDirectTeaching = 0;
  if (s.isEmergencyState || endsTeaching) {
    _emergency.code = event.code;
    for (int i = 0; i < 3; ++i) {
      _emergency.args[i] = event.argInt[i];
      _emergency.values[i] = event.argFloat[i];
    }
    _emergency.time = event.time;
    copyEventText(_emergency.text, event.text);
  }
  _writeControlStatusLocked();
  if (s.isEmergencyState || endsTeaching) _writeEmergencyLocked();
}

// ---- type 2: robot status and configuration --------------------------------------------

void ZorvEventHandler::_handleRobotStatusEvent(const Events::_Event& event) {
  if (event.code == EVT_ROBOT_STATUS) {
    const int32_t value = event.argInt[1];
    switch (event.argInt[0]) {
      case STATUS_CONTROL_TASK_RUNNING:
        if (value != 0) {
          _setRobotStatusByte(offsetof(RobotStatusRecord, controlTaskRunning), 1);
        } else {
          // The control task is shutting down.
          if (_controller.moving.load()) _controller.stopEmergency();
          tShutdownReset = true;
          _resetHard();
          tShutdownReset = false;
        }
        break;
      case STATUS_PENDANT_CONNECTED:
        _setRobotStatusByte(offsetof(RobotStatusRecord, pendantConnected), value != 0 ? 1 : 0);
        if (value == 0 && isTeachingMode(_controller.cmode.load()) && _controller.moving.load()) {
          std::printf("SharedMemoryCommandHandler: Stop motion by Druxo disconnected with Teaching State.\n");
          _controller.stopSlow();
        }
        break;
      case STATUS_SUB4: _setRobotStatusByte(offsetof(RobotStatusRecord, statusSub4Flag), value != 0 ? 1 : 0); break;
      case STATUS_PROGRAM_MODE:
        _setRobotStatusByte(offsetof(RobotStatusRecord, programMode), static_cast<uint8_t>(value & 0xFF));
        _setRobotStatusByte(offsetof(RobotStatusRecord, programState), static_cast<uint8_t>(event.argInt[2] & 0xFF));
        break;
      case STATUS_PROGRAM_STATE: _handleProgramStateEvent(event); break;
      default: break;
    }
    return;
  }
  if (event.code == EVT_CONFIG_APPLIED) {
    _refreshConfigSubject(event.argInt[0]);
    return;
  }
  if (event.code == EVT_CONFIG_REFUSED) {
    // A running program whose configuration was refused would go on with
    // the wrong one: it stops. A refusal changes nothing else; a move that
    // runs meanwhile goes on to its end.
    ProgramCalls::RefRight right;
    const std::shared_ptr<HRI::RobotProgram::Program> program = ProgramCalls::manager().getCurrentProgramShared();
    if (program != nullptr && program->isRunning()) ProgramCalls::stop(*program);
  }
}

void ZorvEventHandler::_handleProgramStateEvent(const Events::_Event& event) {
  const uint8_t state = static_cast<uint8_t>(event.argInt[1] & 0xFF);
  uint8_t previous;
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    previous = _robotStatus.programState;
    _robotStatus.programState = state;
    _writeRobotStatusByteLocked(offsetof(RobotStatusRecord, programState));
  }
  if (state == previous) return;
  switch (state) {
    case 0: {
      std::printf("SharedMemoryCommandHandler : Program Stopped. Reset Robot Tools/Configuration!\n");
      HRI::ToolManager::getInstance()->executeAllToolCommands("Reset");
      if (!ProgramCalls::hasCurrentProgram()) break;
      // Let the last motion of the program come to rest (at most 1 s), slow-stop
      // it when it does not, then restore the program's configuration.
      auto waitWhileMoving = [this] {
        for (int i = 0; i < 20 && _controller.moving.load(); ++i) Poco::Thread::sleep(50);
      };
      waitWhileMoving();
      if (_controller.moving.load()) {
        _controller.stopSlow();
        waitWhileMoving();
      }
      ProgramCalls::RefRight right;
      const std::shared_ptr<HRI::RobotProgram::Program> program = ProgramCalls::manager().getCurrentProgramShared();
      if (program != nullptr) ProgramCalls::recoverConfiguration(*program);
      break;
    }
    case 2:
      std::printf("SharedMemoryCommandHandler : Program Paused. Reset Robot Tools\n");
      HRI::ToolManager::getInstance()->executeAllToolCommands("Reset");
      break;
    case 1: break;
    default:
      std::printf(
          "SharedMemoryCommandHandler : Current Program is already Finished (null). Do not recovering "
          "configuration.\n");
      break;
  }
}

// ---- type 4: control events -------------------------------------------------------------

void ZorvEventHandler::_handleControlEvent(const Events::_Event& event) {
  const int32_t sub = event.argInt[0];
  if (event.code == EVT_ROBOT_READY) {
    if (_controlByte(offsetof(ControlStatusRecord, isInResetting)) != 0) return;
    _controller.targetKind.store(TARGET_OTHER);
    _controller.atHome.store(false);
    _controller.atZero.store(false);
    const bool moving = _controller.moving.load();
    const int mode = _controller.cmode.load();
    {
      std::lock_guard<std::mutex> lock(_recordMutex);
      ControlStatusRecord& s = _controlStatus;
      s.isReady = sub != 0 ? 1 : 0;
      s.isMoveFinished = s.isHome = s.isZero = 0;
      if (sub == 1) {
        s.isBusy = moving ? 1 : 0;
        s.isTeachingState = isTeachingMode(mode) ? 1 : 0;
        s.isDirectTeaching = mode == CMODE_DIRECT_TEACHING ? 1 : 0;
      } else {
        s.isBusy = s.isTeachingState = s.isDirectTeaching = 0;
      }
    }
    _controller.resetQZero();
    std::lock_guard<std::mutex> lock(_recordMutex);
    _writeControlStatusLocked();
    return;
  }

  if (event.code == EVT_MODE_CHANGED) {
    const int mode = _controller.cmode.load();
    std::lock_guard<std::mutex> lock(_recordMutex);
    ControlStatusRecord& s = _controlStatus;
    if (sub == CMODE_DIRECT_TEACHING || sub == CMODE_TASK_IMPEDANCE) {
      s.isBusy = 1;
      s.isMoveFinished = s.isHome = s.isZero = 0;
      s.isTeachingState = isTeachingMode(mode) ? 1 : 0;
      s.isDirectTeaching = mode == CMODE_DIRECT_TEACHING ? 1 : 0;
    } else if (sub == CMODE_HOLD) {
      s.isBusy = 0;
      s.isTeachingState = s.isDirectTeaching = 0;
    } else {
      s.isTeachingState = isTeachingMode(mode) ? 1 : 0;
      s.isDirectTeaching = 0;
    }
    _writeControlStatusLocked();
    return;
  }

  // Motion events, by phase.
  const bool moving = _controller.moving.load();
  // A motion that ended off its target (an obstacle, a load beyond what the
  // hold carries) says so; its finish names the joint and the error.
  if (sub == PHASE_FINISHED && event.argInt[2] > 0)
    std::printf("ZorvEventHandler : the motion ended off its target: %.255s\n", event.text);
  switch (sub) {
    case PHASE_SLOW_STOPPED: {
      ProgramCalls::RefRight right;
      break;
    }
    case PHASE_CANCELLED:
    case PHASE_REFUSED: {
      ProgramCalls::RefRight right;
      const std::shared_ptr<HRI::RobotProgram::Program> program = ProgramCalls::manager().getCurrentProgramShared();
      if (program != nullptr && program->isRunning()) {
        if (sub == PHASE_CANCELLED)
          ProgramCalls::finish(*program);
        else
          ProgramCalls::stop(*program);
      }
      break;
    }
    default: break;
  }
  const bool atHome = _controller.atHome.load();
  const bool atZero = _controller.atZero.load();
  const int mode = _controller.cmode.load();
  std::lock_guard<std::mutex> lock(_recordMutex);
  if (sub == PHASE_EMERGENCY_STOPPED) {
    // The stop a hard reset begins with reaches this thread in its own time,
    // before or after the reset has cleared the latch and the records under
    // this lock: once it has, the stop changes neither.
    if (_bHardResetRequested.load()) return;
    _controller.emergencyLatch.store(true);
  }
  ControlStatusRecord& s = _controlStatus;
  s.isBusy = moving ? 1 : 0;
  switch (sub) {
    case PHASE_FINISHED:
      s.isMoveFinished = 1;
      s.isHome = atHome ? 1 : 0;
      s.isZero = atZero ? 1 : 0;
      s.isTeachingState = s.isDirectTeaching = 0;
      break;
    case PHASE_SLOW_STOPPED:
    case PHASE_CANCELLED: s.isMoveFinished = s.isHome = s.isZero = s.isTeachingState = s.isDirectTeaching = 0; break;
    case PHASE_REFUSED:
      // A refused move changed nothing: at rest, the last move stays finished
      // (a client that polls for the end of its refused move is not kept
      // waiting for one that never started); a motion under way keeps its
      // flags.
      if (!moving) {
        s.isMoveFinished = 1;
        s.isHome = atHome ? 1 : 0;
        s.isZero = atZero ? 1 : 0;
      }
      break;
    case PHASE_EMERGENCY_STOPPED:
      s.isMoveFinished = s.isHome = s.isZero = s.isTeachingState = s.isDirectTeaching = 0;
      if (s.isEmergencyState == 0) {
        s.isEmergencyState = 1;
        _emergency.code = EVT_SAFETY_STOPPED;
        _emergency.args[0] = 6;
        _emergency.args[1] = event.argInt[1];
        _emergency.args[2] = event.argInt[2];
        for (int i = 0; i < 3; ++i) _emergency.values[i] = event.argFloat[i];
        _emergency.time = event.time;
        copyEventText(_emergency.text, event.text);
        _writeEmergencyLocked();
      }
      break;
    default:
      s.isMoveFinished = s.isHome = s.isZero = 0;
      s.isTeachingState = isTeachingMode(mode) ? 1 : 0;
      s.isDirectTeaching = mode == CMODE_DIRECT_TEACHING ? 1 : 0;
      break;
  }
  _writeControlStatusLocked();
}

// ---- type 6: general events ---------------------------------------------------------------

void ZorvEventHandler::_handleGeneralEvent(const Events::_Event& event) {
  if (event.code != EVT_USER_CONFIG_CHANGED) return;
  if (event.argInt[0] == 0 || event.argInt[0] == 1) {
    const int32_t index = _userConfigOnStartIndex();
    std::lock_guard<std::mutex> lock(_recordMutex);
    _onStartProgramIndex = index;
  }
  std::lock_guard<std::mutex> lock(_recordMutex);
  _writeOnStartIndexLocked();
}

}  // namespace Service
}  // namespace TOLMZorv
