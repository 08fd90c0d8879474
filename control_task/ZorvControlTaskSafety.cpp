// Safety checks of the real-time cycle and the reactions to safety conditions.
//
// Every check runs on the real-time thread and allocates nothing; the
// reactions call the controller and the current program without waiting:
// the controller's stops, called on this thread, try its lock once and
// otherwise become requests its next tick applies first (an emergency stop
// switches the drives off at once either way); the current program is read
// through the program manager's lock-free view; a program's stop that would
// have to wait for its run thread becomes a finish plus the controller's slow
// stop, which the run thread honours after its step. The safety state (last published event, velocity counter,
// collision monitor) has one writer, the cycle: the event subscriber and the
// system thread post requests that `_applyMonitorResets` takes at the start
// of the next cycle.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "control_task/ZorvControlTask.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "framework/EventGenerator.h"
#include "io_tools/SmartIOManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {

namespace Config = ControlTaskConfig;
using HRI::RobotProgram::Program;

namespace {

/// A repeated condition (same code and first argument) is published again
/// only after this much task time, s.
constexpr double kRepeatInterval = 5.0;
/// Drive faults, missing slaves and code 20 are ignored until this task time, s.
constexpr double kStartupGrace = 15.0;
/// Control event of the robot-ready state.
constexpr int kRobotReadyEvent = 300;
/// Command torque above which a powered joint is stopped, N·m.
constexpr double kCommandTorqueLimit = ZorvController::kCommandTorqueLimit;
/// Tracking error of a joint move above which it is stopped (5°), rad.
constexpr double kTrackingLimit = 0.08726646259971647;
/// Joint velocity in direct teaching above which it is stopped (90°/s), rad/s.
constexpr double kTeachingVelocityLimit = 1.5707963267948966;
/// Checks with a velocity violation before it is raised.
constexpr int32_t kVelocityChecks = 40;
/// Collision detection: cycles without detection after one, and the
/// thresholds of modes that have none.
constexpr int kCollisionHoldOff = 1500;
constexpr double kNoThreshold = 999.0;
/// Slow stop of the direct-teaching margin, s.
constexpr double kTeachingStopTime = 0.06;
/// Emergency output: GPIO port 1 bit 7, active low.
constexpr int kEmergencyOutputPort = 1;
constexpr unsigned char kEmergencyLine = 0x80;
/// Status word of a drive switched on but not enabled (masked with 0x0FFF).
constexpr uint16_t kSwitchedOnNotEnabled = 0x0233;
constexpr uint16_t kFaultBit = 0x0008;

bool collisionMode(int mode) {
  return mode == CMODE_JOINT_PATH || mode == CMODE_TASK_PATH || mode == CMODE_JOINT_TIMED || mode == CMODE_TASK_TIMED ||
         mode == CMODE_TASK_CONST_VEL || mode == CMODE_EXT_JOINT || mode == CMODE_EXT_TASK;
}

bool jointTrackingMode(int mode) {
  return mode == CMODE_JOINT_PATH || mode == CMODE_JOINT_TIMED || mode == CMODE_EXT_JOINT || mode == CMODE_JOINT_JOG;
}

}  // namespace

// The stop itself when the program's step lock is free, otherwise the run is
// ended through its flags (the run thread looks at them again after the
// motion it is issuing) and the arm slows down.
void ZorvControlTask::_stopProgramWithoutWaiting(Program& program, ZorvController& controller) {
  if (program.stepMutex.try_lock()) {
    program.stop();
    program.stepMutex.unlock();
    return;
  }
  program.resumeWaypointIndex.store(-1);
  program.pausedByCollision.store(0.0);
  program.collisionTime.store(0.0);
  program.finish();
  controller.stopSlow();
}

int32_t ZorvControlTask::eventInt(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<int32_t>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<int32_t>::max());
  if (value <= lo) return std::numeric_limits<int32_t>::min();
  if (value >= hi) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);  // toward zero
}

int32_t ZorvControlTask::eventDegrees(double radians) { return eventInt(radians * 57.29577951308232); }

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
  if (request & kResetLastEvent) {
    lastSafetyEvent = Events::_Event();
    lastSafetyEventTime = taskTime();
  }
  if (request & kResetCounters) {
    velocityViolationCount = 0;
    collision = CollisionMonitor();
  }
  // A drive-monitor condition the system thread found.
  const uint64_t monitor = driveMonitorRequest.exchange(0, std::memory_order_acq_rel);
  if (monitor & kMonitorRequestValid) {
    const int joint = static_cast<int>((monitor >> 32) & 0xFF);
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(monitor & 0xFFFFFFFFu));
    _handleEmergencyEvent(kDriveMonitor, joint, value);
  }
}

void ZorvControlTask::postDriveMonitorEvent(int joint, int32_t value) {
  const uint64_t packed = kMonitorRequestValid | (static_cast<uint64_t>(joint & 0xFF) << 32) |
                          static_cast<uint64_t>(static_cast<uint32_t>(value));
  driveMonitorRequest.store(packed, std::memory_order_release);
}

void ZorvControlTask::_checkRobotReady() {
  const Zorv7& robot = controller.robot;
  bool servosOn = true;
  for (int j = 0; j < Config::kJointCount; ++j) servosOn = servosOn && robot.servo[j].load() == 1;
  const bool timeReached = taskTime() >= Config::kReadyTime;
  bool slavesReady = true;
  for (int b = 0; b < Config::kSlaveCount; ++b) slavesReady = slavesReady && systemInterface.etherCAT.slaveReady[b];
  const bool ready = servosOn && timeReached && slavesReady;
  // Commands are refused (servo off) until the arm may move, rather than
  // accepted and then stopped below; and from the moment a stop winds the
  // task down.
  controller.motionPermitted.store(servosOn && timeReached && windDown.load() < kWindDownRequested,
                                   std::memory_order_release);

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
  const Zorv7& robot = controller.robot;
  int servo[Config::kJointCount];
  bool servoRequested = false;
  for (int j = 0; j < Config::kJointCount; ++j) {
    servo[j] = robot.servo[j].load(std::memory_order_relaxed);
    servoRequested = servoRequested || servo[j] != 0;
  }
  // Before start-up is done the emergency input and the limits are watched
  // as soon as a servo is asked to switch on; the bus and start-up steps wait
  // for the end of start-up.
  const bool enabled = controlEnabled.load(std::memory_order_acquire);
  if (!enabled && !servoRequested) return;

  // 1. Missing slaves.
  if (enabled && slavesResponding < Config::kSlaveCount) {
    _handleEmergencyEvent(kSlavesMissing, slavesResponding, masterStateSummary);
    return;
  }
  // 2. The emergency input.
  if (smartIOManager->getEmgDI()) {
    _handleEmergencyEvent(kEmergencyInput, -1, 0);
    return;
  }

  const TOLMHelper::AxisRecord* axes = systemInterface.axes;
  const int mode = controller.cmode.load(std::memory_order_relaxed);
  // 3. Position limits: the first powered joint beyond its limit (a joint
  // whose servo is off does not hide a powered one).
  bool anyOutside = false;
  for (int j = 0; j < Config::kJointCount; ++j) {
    const double q = axes[j].position;
    if (q > axes[j].maxPosition || q < axes[j].minPosition) {
      anyOutside = true;
      if (servo[j] == 1) {
        _handleEmergencyEvent(kPositionLimit, j, eventDegrees(q));
        return;
      }
    }
  }
  // 4. Direct-teaching margin, only while every joint is inside its limits.
  if (!anyOutside && mode == CMODE_DIRECT_TEACHING) {
    for (int j = 0; j < Config::kJointCount; ++j) {
      const double q = axes[j].position;
      const double margin = axes[j].positionMargin;
      if (servo[j] == 1 && (q > axes[j].maxPosition - margin || q < axes[j].minPosition + margin)) {
        _handleEmergencyEvent(kTeachingMargin, j, eventDegrees(q));
        return;
      }
    }
  }
  // 5. Velocity limits: every check with a violation counts; the first
  // powered joint over its limit is raised after 40 such checks.
  bool anyFast = false;
  int poweredFast = -1;
  for (int j = 0; j < Config::kJointCount; ++j) {
    const double v = axes[j].velocity;
    if (v > axes[j].maxVelocity || v < axes[j].minVelocity) {
      anyFast = true;
      if (servo[j] == 1 && poweredFast < 0) poweredFast = j;
    }
  }
  if (anyFast) {
    if (velocityViolationCount < std::numeric_limits<int32_t>::max()) ++velocityViolationCount;
    if (poweredFast >= 0 && velocityViolationCount > kVelocityChecks) {
      _handleEmergencyEvent(kVelocityLimit, poweredFast, eventDegrees(axes[poweredFast].velocity));
      return;
    }
  } else if (mode == CMODE_DIRECT_TEACHING) {
    // 6. Direct-teaching speed; the counter is left as it is.
    for (int j = 0; j < Config::kJointCount; ++j) {
      const double v = controlData.qdot[j];
      if (servo[j] == 1 && (v > kTeachingVelocityLimit || v < -kTeachingVelocityLimit)) {
        _handleEmergencyEvent(kTeachingVelocity, j, eventDegrees(v));
        return;
      }
    }
  } else {
    velocityViolationCount = 0;
  }

  // 7. Start-up completeness.
  if (!enabled) return;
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

void ZorvControlTask::_reportOverload() {
  int joint = 0;
  double lacked = 0.0;
  if (!controller.takeOverload(true, joint, lacked)) return;
  HRI::ProgramManager& programs = *HRI::ProgramManager::getInstance();
  const HRI::ProgramManager::CurrentProgramView view(programs);
  if (Program* program = view.get()) program->stopEmergency();
  Events::_Event event;
  event.type = Events::EVENT_TYPE_SYNC;
  event.code = kTorqueLimit;
  event.argInt[0] = joint;
  event.argInt[1] = eventInt(lacked);
  event.argInt[2] = controller.cmode.load();
  event.time = controller.time.load();
  eventGenerator->publishEvent(event);
  lastSafetyEvent = event;
  lastSafetyEventTime = taskTime();
}

void ZorvControlTask::_checkSystem() {
  _reportOverload();
  const TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  const Zorv7& robot = controller.robot;
  int servo[Config::kJointCount];
  for (int j = 0; j < Config::kJointCount; ++j) servo[j] = robot.servo[j].load(std::memory_order_relaxed);

  // The drives asked to switch on that report a fault, for the system thread.
  unsigned faulted = 0;
  for (int j = 0; j < Config::kJointCount; ++j) {
    const int b = si.jointPosition(j);
    if (si.etherCAT.servoOnRequest[b] && (si.statusWord[b] & kFaultBit)) faulted |= 1u << j;
  }
  faultedDrives.store(faulted, std::memory_order_release);

  // 0. A torque command or a state of the controller that is not a number:
  // zero torque with the brakes open would let the arm fall, so the drives
  // go off with their brakes holding, as for a drive fault.
  // A period whose tick did not have the controller's state (a command's
  // body has it) reads none of it: only the torque the tick commanded.
  const bool hadState = controller.lastTickHadState();
  const struct {
    const double* values;
    NonFiniteValue what;
  } states[] = {{&robot.tau[0], kNonFiniteTorque},
                {controller.qd, kNonFiniteDesiredPosition},
                {controller.qdotd, kNonFiniteDesiredVelocity},
                {controller.p, kNonFiniteTaskPose},
                {controller.tauext, kNonFiniteExternalTorque}};
  const size_t checked = hadState ? std::size(states) : 1;
  for (size_t k = 0; k < checked; ++k) {
    const auto& state = states[k];
    for (int j = 0; j < Config::kJointCount; ++j) {
      if (!std::isfinite(state.values[j])) {
        _handleEmergencyEvent(kNonFinite, j, state.what);
        return;
      }
    }
  }
  // 1. Drive fault.
  for (int j = 0; j < Config::kJointCount; ++j) {
    if (faulted & (1u << j)) {
      _handleEmergencyEvent(kDriveFault, j, si.statusWord[si.jointPosition(j)]);
      return;
    }
  }
  // 2. Switched on but not enabled while the servo is on.
  for (int j = 0; j < Config::kJointCount; ++j) {
    const uint16_t sw = si.statusWord[si.jointPosition(j)];
    if ((sw & 0x0FFF) == kSwitchedOnNotEnabled && servo[j] == 1) {
      _handleEmergencyEvent(kDriveNotEnabled, j, sw);
      return;
    }
  }
  // 3. Command torque.
  for (int j = 0; j < Config::kJointCount; ++j) {
    const double tau = robot.tau[j];
    if (servo[j] == 1 && std::fabs(tau) > kCommandTorqueLimit) {
      _handleEmergencyEvent(kTorqueLimit, j, eventInt(tau));
      return;
    }
  }
  // 4. Tracking error of a joint move or jog, and of the hold: a held joint
  // yields to what pushes it harder than the hold carries (CarriedTorque.h),
  // and one pushed as far from where it is held as a joint move may fall
  // behind is stopped the same way.
  const int trackedMode = controller.cmode.load(std::memory_order_relaxed);
  if (hadState && (trackedMode == CMODE_HOLD || jointTrackingMode(trackedMode))) {
    for (int j = 0; j < Config::kJointCount; ++j) {
      const double error = controller.qd[j] - robot.q[j];
      if (servo[j] == 1 && std::fabs(error) > kTrackingLimit) {
        _handleEmergencyEvent(kTrackingError, j, eventDegrees(error));
        return;
      }
    }
  }
}

void ZorvControlTask::_detectCollision() {
  namespace Window = TOLMControl::CollisionWindow;
  CollisionMonitor& c = collision;
  // No estimate this period: the tick did not have the controller's state.
  if (!controller.lastTickHadState()) return;
  // The estimate counts what came since the motion began
  // (CarriedTorque::restartEstimate): so does the window, which otherwise
  // held what came in the hold before as a collision at the motion's start.
  const uint64_t motion = controller.motionSerial.load(std::memory_order_relaxed);
  if (motion != c.motion) {
    c.motion = motion;
    std::memset(c.history, 0, sizeof c.history);
  }
  const int level = controller.collisionLevel.load(std::memory_order_relaxed);
  const int mode = controller.cmode.load(std::memory_order_relaxed);
  if (level <= 5 && collisionMode(mode)) {
    c.detectedThisCycle = false;
    if (c.holdOff > 0) {
      --c.holdOff;
    } else {
      const double factor = 1.0 + 0.1 * (level - 3);
      const double jointLevel = controller.jointVelLevel.load(std::memory_order_relaxed);
      const double taskLevel = controller.taskVelLevel.load(std::memory_order_relaxed);
      for (int j = 0; j < Config::kJointCount; ++j) {
        const double a = std::fabs(controller.carried.collisionEstimate[j]);
        const double m = Window::mean(c.history, j);
        if (m > c.peakMean[j]) c.peakMean[j] = m;
        if (a > c.peakAbs[j]) c.peakAbs[j] = a;
        c.currentMean[j] = m;
        c.currentAbs[j] = a;
        double torque = kNoThreshold, error = kNoThreshold;
        switch (mode) {
          case CMODE_JOINT_PATH:
          case CMODE_JOINT_TIMED:
          case CMODE_EXT_JOINT:
            torque = controller.jTorqueBase[j] + jointLevel * controller.jTorqueTangent[j];
            error = controller.ErrBase[j] + jointLevel * controller.ErrTangent[j];
            break;
          case CMODE_TASK_PATH:
          case CMODE_TASK_TIMED:
          case CMODE_EXT_TASK:
            torque = controller.tTorqueBase[j] + taskLevel * controller.tTorqueTangent[j];
            error = controller.ErrBase[j] + taskLevel * controller.ErrTangent[j];
            break;
          case CMODE_TASK_CONST_VEL:
            torque = controller.tConstVelTorqueBase[j] + taskLevel * controller.tConstVelTorqueTangent[j];
            error = controller.ErrBase[j] + taskLevel * controller.ErrTangent[j];
            break;
          default: break;
        }
        if (std::fabs(controller.e[j]) > error * factor || m > torque * factor) {
          // The highest tripping joint is the one reported.
          c.detectedAbs = a;
          c.detectedMean = m;
          c.detectedJoint = j;
          c.holdOff = kCollisionHoldOff;
          c.detectedThisCycle = true;
        }
      }
      if (c.detectedThisCycle && !c.reported) {
        c.reported = true;
        _handleEmergencyEvent(kCollision, c.detectedJoint, eventInt(c.detectedAbs));
      }
    }
    if (!c.detectedThisCycle)
      c.reported = false;
    else
      c.detectedThisCycle = false;
  }
  Window::advance(c.history, controller.carried.collisionEstimate);
}

void ZorvControlTask::_handleEmergencyEvent(int code, int first, int second) {
  const double now = taskTime();
  const int modeAtEntry = controller.cmode.load();
  const bool duplicate =
      code == lastSafetyEvent.code && first == lastSafetyEvent.argInt[0] && now - lastSafetyEventTime < kRepeatInterval;
  const bool latched = controller.emergencyLatch.load();
  const int lastCode = lastSafetyEvent.code;

  // The current program, kept for the moment of the reaction without a lock:
  // the manager does not replace it while the view is open.
  HRI::ProgramManager& programs = *HRI::ProgramManager::getInstance();
  const HRI::ProgramManager::CurrentProgramView view(programs);
  Program* const program = code == -1 ? nullptr : view.get();
  auto stopHard = [&] {
    if (program)
      program->stopEmergency();
    else
      controller.stopEmergency();
  };
  auto stopProgramOrSlow = [&] {
    if (program)
      _stopProgramWithoutWaiting(*program, controller);
    else
      controller.stopSlow();
  };
  const Zorv7& robot = controller.robot;

  switch (code) {
    case -1: return;
    case kEmergencyInput:
      // The button switches the drives off whatever stop came before it: a
      // latch from a collision or a slow stop leaves the servos on, and an
      // emergency stop that did nothing there would not be one.
      if (lastCode == code) return;
      stopHard();
      break;
    case 8:
    case 16:
      if (lastCode == code || latched) return;
      stopHard();
      break;
    case kCollision: {
      const int programMode = programs.getProgramMode();
      if (programMode == HRI::RobotProgram::PROGRAM_MODE_COMMAND ||
          programMode == HRI::RobotProgram::PROGRAM_MODE_PENDANT) {
        if (latched)
          stopHard();
        else if (!program || !program->isRunning())
          controller.stopSafe();
        else if (program->collisionPolicy == 3)
          return;
        else if (program->isPaused())
          program->stopSafe();
        else
          program->pauseByCollision();
      } else {
        controller.stopSafe();
      }
      break;
    }
    case kPositionLimit: {
      if (modeAtEntry == CMODE_HOLD) {
        if (controlStatus && __atomic_load_n(&controlStatus->isInResetting, __ATOMIC_RELAXED)) return;
        controller.stopEmergency();
      } else if (modeAtEntry == CMODE_JOINT_RECOVERY) {
        return;
      } else {
        stopHard();
      }
      break;
    }
    case kVelocityLimit: {
      bool overTorque = false;
      for (int j = 0; j < Config::kJointCount && !overTorque; ++j)
        overTorque = robot.servo[j].load() == 1 && std::fabs(robot.tau[j]) > kCommandTorqueLimit;
      if (overTorque)
        stopHard();
      else
        stopProgramOrSlow();
      break;
    }
    case kDriveFault:
    case kSlavesMissing:
    case 20:
      if (now <= kStartupGrace) return;
      if (lastCode == code && latched) return;
      stopHard();
      break;
    case kNonFinite:
      if (lastCode == code && latched) return;
      stopHard();
      break;
    case kTorqueLimit:
      if (latched && !controller.moving.load()) {
        Zorv7& arm = controller.robot;
        for (int j = 0; j < Config::kJointCount; ++j) {
          arm.servo[j] = 0;
          arm.brake[j] = 1;
        }
        controller.stopException();
        return;
      }
      stopHard();
      break;
    case kTrackingError:
    case 9: stopHard(); break;
    case kDriveNotEnabled:
      stopHard();
      smartIOManager->setEmgDO(true);
      tp_offpin(kEmergencyOutputPort, kEmergencyLine);
      break;
    case kTeachingMargin:
      if (modeAtEntry != CMODE_DIRECT_TEACHING) return;
      controller.stopSlow(kTeachingStopTime);
      break;
    case kTeachingVelocity:
    case 14: stopProgramOrSlow(); break;
    case kStartupIncomplete:
      if (lastCode == code && latched) return;
      controller.stopEmergency();
      break;
    default: controller.stopEmergency(); break;
  }
  if (duplicate) return;

  Events::_Event event;
  event.type = Events::EVENT_TYPE_SYNC;
  event.code = code;
  event.argInt[0] = first;
  event.argInt[1] = second;
  event.argInt[2] = modeAtEntry;
  event.time = controller.time.load();
  eventGenerator->publishEvent(event);
  lastSafetyEvent = event;
  lastSafetyEventTime = now;
}

}  // namespace TOLMZorv
