// Safety checks of the real-time cycle and the reactions to safety conditions.
//
// Minimal versions until the safety checks are completed: the robot-ready
// check is whole; the emergency check watches the slave count, the emergency
// input and the start-up completeness (not yet the position, velocity and
// direct-teaching limits); the system check watches drive faults (not yet the
// switched-on-but-not-enabled drives, the torque limit and the tracking
// error); the collision check keeps the external-torque window but detects
// nothing yet; the reactions stop the controller (programs are not stopped
// yet) and publish each condition once per 5 s.
#include <cmath>
#include <cstring>

#include "control_task/ZorvControlTask.h"
#include "framework/EventGenerator.h"
#include "io_tools/SmartIOManager.h"

namespace TOLMZorv {

namespace Config = ControlTaskConfig;

namespace {

/// Task time (s) after which the robot may report ready.
constexpr double kReadyTime = 15.0;
/// A repeated condition (same code and first argument) is published again
/// only after this much task time, s.
constexpr double kRepeatInterval = 5.0;
/// Drive faults and missing slaves are ignored until this task time, s.
constexpr double kStartupGrace = 15.0;
/// Control event of the robot-ready state.
constexpr int kRobotReadyEvent = 300;

}  // namespace

void ZorvControlTask::_publishControlEvent(int code, int sub) {
  Events::_Event e;
  e.type = Events::EVENT_TYPE_CONTROL;
  e.code = code;
  e.argInt[0] = sub;
  e.time = controller.time.load(std::memory_order_relaxed);
  eventGenerator->publishEvent(e);
}

void ZorvControlTask::_applyMonitorResets() {
  const int request = monitorResetRequest.exchange(0, std::memory_order_acq_rel);
  if (!request) return;
  if (request & kResetLastEvent) {
    lastSafetyEvent = Events::_Event();
    lastSafetyEventTime = taskTime();
  }
  if (request & kResetCounters) {
    velocityViolationCount = 0;
    collision = CollisionMonitor();
  }
}

void ZorvControlTask::_checkRobotReady() {
  const Zorv7& robot = controller.robot;
  bool servosOn = true;
  for (int j = 0; j < Config::kJointCount; ++j) servosOn = servosOn && robot.servo[j].load() == 1;
  const bool timeReached = taskTime() >= kReadyTime;
  bool slavesReady = true;
  for (int b = 0; b < Config::kSlaveCount; ++b) slavesReady = slavesReady && systemInterface.etherCAT.slaveReady[b];
  const bool ready = servosOn && timeReached && slavesReady;

  if (ready && !readyReported) {
    readyReported = true;
    _publishControlEvent(kRobotReadyEvent, 1);
  }
  if (!servosOn || !timeReached) {
    if (controller.moving.load())
      controller.stopEmergency();
    else if (controller.cmode.load() != CMODE_HOLD)
      controller.stopException();
  }
  if (!ready && readyReported) {
    readyReported = false;
    _publishControlEvent(kRobotReadyEvent, 0);
  }
}

void ZorvControlTask::_checkEmergency() {
  if (!controlEnabled.load(std::memory_order_acquire)) return;
  if (slavesResponding < Config::kSlaveCount) {
    _handleEmergencyEvent(kSlavesMissing, slavesResponding, masterStateSummary);
    return;
  }
  if (smartIOManager->getEmgDI()) {
    _handleEmergencyEvent(kEmergencyInput, -1, 0);
    return;
  }
  // Position, velocity and direct-teaching limits: not checked yet.
  const TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  if (!si.slavesInitialized)
    _handleEmergencyEvent(kStartupIncomplete, kStartupBus, 0);
  else if (!si.zeroPositionsSet)
    _handleEmergencyEvent(kStartupIncomplete, kStartupZeroPositions, 0);
  else if (!si.torqueConstantsValid)
    _handleEmergencyEvent(kStartupIncomplete, kStartupTorqueConstants, 0);
  else if (!si.serialNumberSet)
    _handleEmergencyEvent(kStartupIncomplete, kStartupSerialNumber, 0);
}

void ZorvControlTask::_checkSystem() {
  const TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  for (int j = 0; j < Config::kJointCount; ++j) {
    const int b = si.jointPosition(j);
    if (si.etherCAT.servoOnRequest[b] && (si.statusWord[b] & 0x0008)) {
      _handleEmergencyEvent(kDriveFault, j, si.statusWord[b]);
      return;
    }
  }
  // Drives switched on but not enabled, the torque limit and the tracking
  // error: not checked yet.
}

void ZorvControlTask::_detectCollision() {
  // Detection is not done yet; the window of external torques is kept.
  CollisionMonitor& c = collision;
  TOLMControl::CollisionWindow::advance(c.history, controller.tauext);
}

void ZorvControlTask::_handleEmergencyEvent(int code, int first, int second) {
  const double now = taskTime();
  const bool duplicate = code == lastSafetyEvent.code && first == lastSafetyEvent.argInt[0] &&
                         now - lastSafetyEventTime < kRepeatInterval;
  Events::_Event event;
  event.type = Events::EVENT_TYPE_SYNC;
  event.code = code;
  event.argInt[0] = first;
  event.argInt[1] = second;
  event.argInt[2] = controller.cmode.load();

  const bool latched = controller.emergencyLatch.load();
  const int lastCode = lastSafetyEvent.code;
  // "Stop hard": the current program's emergency stop once programs run
  // here; the controller's until then.
  switch (code) {
    case -1:
      return;
    case kEmergencyInput:
    case 8:
    case 16:
      if (lastCode == code || latched) return;
      controller.stopEmergency();
      break;
    case kDriveFault:
    case kSlavesMissing:
    case 20:
      if (now <= kStartupGrace) return;
      if (lastCode == code && latched) return;
      controller.stopEmergency();
      break;
    case kStartupIncomplete:
      if (lastCode == code && latched) return;
      controller.stopEmergency();
      break;
    default:
      controller.stopEmergency();
      break;
  }
  if (duplicate) return;
  event.time = controller.time.load();
  eventGenerator->publishEvent(event);
  lastSafetyEvent = event;
  lastSafetyEventTime = now;
}

}  // namespace TOLMZorv
