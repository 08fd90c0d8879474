// Stops, direct teaching, joint and axis selection, jogs and the key and
// short-code commands.
#include <algorithm>
#include <cmath>

#include "controller/MotionLimits.h"
#include "controller/ZorvController.h"

namespace TOLMZorv {

namespace {

constexpr double kMinStopRamp = 0.1;  // s
constexpr double kMaxStopRamp = 1.0;  // s
constexpr double kJogActiveJoint = 1e-12;
// What the jog stops pass on: a ramp to rest.
constexpr double kStopVelocity[6] = {0, 0, 0, 0, 0, 0};

}  // namespace

// ---------------------------------------------------------------- stops ------

void ZorvController::_clearSelections() {
  selectedJoints = 0;
  selectedAxes = 0;
}

void ZorvController::_enterPlannedMode(int mode, int kind) {
  // The mode switch comes last but for the flags of the new plan: the cycle
  // takes the plan up from the (reached, not reached) edge.
  _setCMode(mode);
  targetReached = false;
  targetReachedPrev = true;
  atHome = false;
  atZero = false;
  targetKind = kind;
}

// Each stop, from any thread, never waits for a command or a lock a client
// holds: it is posted, and the next tick applies it first (_request; see the
// header's "Threads." paragraph).

int ZorvController::stopEmergency() { return _request(kRequestEmergencyStop); }

int ZorvController::_stopEmergencyLocked() {
  const int m = cmode;
  const bool wasMoving = moving;
  if (wasMoving || (motionEventCode(m) >= 0 && !isTargetReached())) movesCutShort.fetch_add(1);
  for (int i = 0; i < 6; ++i) {
    robot.servo[i] = 0;
    robot.brake[i] = 1;
  }
  _resetIntegrals();
  _recoverFiniteState();
  emergencyLatch = true;
  _holdMeasuredPosition();
  _setCMode(CMODE_HOLD);
  _clearSelections();
  targetKind = TARGET_EMERGENCY;
  targetReached = true;
  targetReachedPrev = true;
  if (wasMoving) {
    const int code = motionEventCode(m);
    _publish(EVT_TYPE_CONTROL, (code < 0 || m == CMODE_JOINT_RECOVERY) ? EVT_EMERGENCY_OTHER : code,
             PHASE_EMERGENCY_STOPPED, 0, 0, time);
  }
  return CMD_ACCEPTED;
}

void ZorvController::_recoverFiniteState() {
  // The observer integrates last tick's robust term and velocity error: a
  // value that is not a number in any of them stays one in the integral, and
  // every later tick would compute a torque that is not a number again.
  bool finite = momentumObserver.integral.allFinite() && jointControl.robustTerm.allFinite();
  for (int i = 0; i < 6; ++i)
    finite = finite && std::isfinite(tauext[i]) && std::isfinite(tauref[i]) && std::isfinite(velocityError[i]) &&
             std::isfinite(residualFilter[i].xPrev) && std::isfinite(residualFilter[i].yPrev) &&
             std::isfinite(lawQdotref[i]) && std::isfinite(lawQddotref[i]);
  if (finite) return;
  // The observer takes up the momentum it finds on the next cycle of the law.
  lawTime = -1.0;
  momentumObserver.integral.setZero();
  jointControl.robustTerm.setZero();
  for (int i = 0; i < 6; ++i) {
    tauext[i] = 0.0;
    tauref[i] = 0.0;
    velocityError[i] = 0.0;
    residualFilter[i].xPrev = 0.0;
    residualFilter[i].yPrev = 0.0;
    lawQdotref[i] = 0.0;
    lawQddotref[i] = 0.0;
  }
}

int ZorvController::stopException() { return _request(kRequestExceptionStop); }

int ZorvController::_stopExceptionLocked() {
  // A move it ends is cancelled, told like every other cancellation; also
  // one accepted that the cycle has not taken up yet (`moving` still low).
  _checkAndPublishCancelEvent();
  // An arm already holding keeps what it holds; anything else is held where
  // it stands.
  if (cmode != CMODE_HOLD) _holdMeasuredPosition();
  _setCMode(CMODE_HOLD);
  _clearSelections();
  targetKind = TARGET_OTHER;
  targetReached = true;
  targetReachedPrev = true;
  return CMD_ACCEPTED;
}

bool ZorvController::_planPending() const {
  // A command has installed a plan the cycle has not taken up yet.
  return isPlannedMotionMode(cmode) && !moving;
}

int ZorvController::stopSafe() { return _request(kRequestSafeStop); }

int ZorvController::_stopSafeLocked() {
  const int m = cmode;
  if (m == CMODE_HOLD || m == CMODE_SLOW_STOP || m == CMODE_SAFE_STOP) return CMD_ALREADY_DONE;
  if (!checkServoOn()) return CMD_SERVO_OFF;
  _holdMeasuredPosition();
  safeStopCount = period > 0.0 ? static_cast<int>(0.05 / period) : 0;
  _setCMode(CMODE_SAFE_STOP);
  _clearSelections();
  targetKind = TARGET_STOP;
  targetReached = false;
  targetReachedPrev = true;
  return CMD_ACCEPTED;
}

int ZorvController::stopSlow(double T) { return _request(kRequestTimedSlowStop, T); }

int ZorvController::_stopSlowLocked(double T) {
  const int m = cmode;
  if (m == CMODE_HOLD || m == CMODE_SLOW_STOP || m == CMODE_SAFE_STOP) return CMD_ALREADY_DONE;
  if (!checkServoOn()) return CMD_SERVO_OFF;
  int result;
  // A plan that was accepted but not yet taken up is stopped like a running
  // one, so that it still ends with its stop events.
  if (m == CMODE_DIRECT_TEACHING || moving || _planPending()) {
    if (!(T >= kMinStopRamp)) T = kMinStopRamp;  // also catches NaN
    _startStopRamp(std::min(T, kMaxStopRamp));
    _setCMode(CMODE_SLOW_STOP);
    targetReached = false;
    result = CMD_ACCEPTED;
  } else {
    if (m != CMODE_HOLD) _holdMeasuredPosition();
    _setCMode(CMODE_HOLD);
    targetReached = true;
    result = CMD_ALREADY_DONE;
  }
  _clearSelections();
  targetKind = TARGET_STOP;
  targetReachedPrev = true;
  return result;
}

int ZorvController::stopSlow() { return _request(kRequestSlowStop); }

int ZorvController::_stopSlowLocked() {
  const int m = cmode;
  if (m == CMODE_SLOW_STOP || m == CMODE_SAFE_STOP) return CMD_ALREADY_STOPPING;
  const double* qdot = _measuredQdot();
  double fastest = 0.0;
  for (int i = 0; i < 6; ++i) fastest = std::max(fastest, std::fabs(qdot[i]));
  return _stopSlowLocked(std::max(0.2, 0.15915494309189535 * fastest));
}

// ------------------------------------------------- teaching and selection ----

int ZorvController::switchDirectTeaching() {
  return onCycle(kNotTaken, [&] { return _switchDirectTeaching(); });
}

int ZorvController::_switchDirectTeaching() {
  if (cmode != CMODE_DIRECT_TEACHING) {
    if (emergencyLatch) return CMD_EMERGENCY_LATCHED;
    if (moving) return CMD_MOVING;
    if (!checkServoOn()) return CMD_SERVO_OFF;
  }
  _resetIntegrals();
  if (cmode == CMODE_DIRECT_TEACHING) {
    _setCMode(CMODE_HOLD);
  } else {
    _checkAndPublishCancelEvent();
    _setCMode(CMODE_DIRECT_TEACHING);
  }
  _clearSelections();
  return CMD_ACCEPTED;
}

bool ZorvController::isNeedRecoverJointOverRange() {
  // The measured position is the cycle's: read on the cycle.
  return onCycle(false, [&] {
    const double* q = _measuredQ();
    for (int i = 0; i < 6; ++i)
      if (std::fabs(q[i] * ZORV_DEG_PER_RAD) >= ZORV_JOINT_RANGE_DEG[i]) return true;
    return false;
  });
}

int ZorvController::_selectJoint(int i, bool toggle) {
  return onCycle(kNotTaken, [&] { return _selectJointOnCycle(i, toggle); });
}

int ZorvController::_selectJointOnCycle(int i, bool toggle) {
  if (!checkServoOn()) return CMD_SERVO_OFF;
  if (i < -1 || i > 5) return CMD_INVALID_ARGUMENT;
  if (i == -1) {
    selectedJoints = 0;
    // Holding the measured position would cut a running motion short without
    // a stop ramp or an event: only an idle arm is re-held, and a holding
    // one keeps what it holds.
    if (!moving && !_planPending() && cmode != CMODE_HOLD) {
      _holdMeasuredPosition();
      _setCMode(CMODE_HOLD);
    }
  } else if (toggle) {
    selectedJoints = selectedJoints ^ (1 << i);
  } else {
    selectedJoints = 1 << i;
  }
  selectedAxes = 0;
  return CMD_ACCEPTED;
}

int ZorvController::selectJoint(int i) { return _selectJoint(i, false); }
int ZorvController::selectJoints(int i) { return _selectJoint(i, true); }

int ZorvController::selectAxis(int key) {
  return onCycle(kNotTaken, [&] {
    if (!checkServoOn()) return static_cast<int>(CMD_SERVO_OFF);
    if (key == 'X' || key == 'Y' || key == 'Z') selectedAxes = selectedAxes ^ (1 << (key - 'X'));
    selectedJoints = 0;
    return static_cast<int>(CMD_ACCEPTED);
  });
}

// ------------------------------------------------------------------ jogs -----

bool ZorvController::_jogRefused(int jogMode, int& result) {
  result = CMD_ACCEPTED;
  if (emergencyLatch)
    result = CMD_EMERGENCY_LATCHED;
  else if (!checkServoOn())
    result = CMD_SERVO_OFF;
  else if (moving && cmode != jogMode)
    result = CMD_MOVING;
  if (result == CMD_ACCEPTED) return false;
  _publishRefusal(EVT_JOG, result);
  return true;
}

double ZorvController::_jogRampTime(double accTime) const {
  // The ramp starts one period ahead and must end after it starts.
  return accTime >= doublePeriod ? accTime : doublePeriod;
}

int ZorvController::jointJogMove(const double* v, double accTime) {
  if (v == nullptr || !std::isfinite(accTime)) return CMD_INVALID_ARGUMENT;
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(v[i])) return CMD_INVALID_ARGUMENT;
  return onCycle(kNotTaken, [&] { return _jointJogMoveLocked(v, accTime); });
}

int ZorvController::_jointJogMoveLocked(const double* v, double accTime) {
  int result;
  if (_jogRefused(CMODE_JOINT_JOG, result)) return result;
  lastJogCommandTime = time.load();
  JogMemory& mem = jointJogMemory;
  if (jogActive && std::equal(v, v + 6, mem.prevVel) && accTime == mem.prevAccTime) return CMD_ACCEPTED;

  std::copy(v, v + 6, mem.prevVel);
  mem.prevAccTime = accTime;
  taskTargetPose = taskCurrentPose;
  // From the hold a jog starts where the hold holds each joint, so that a
  // joint the jog leaves alone keeps the pull its hold had on it (a load the
  // model lacks): the measured position would drop it.
  const double* q = _planStartQ();
  const double* qdot = q == qd ? qdotd : _measuredQdot();
  JointJogRamp& ramp = jointJogInterpolator;
  ramp.rampStart = time + period;
  ramp.rampEnd = time + _jogRampTime(accTime);
  bool active = false;
  for (int i = 0; i < 6; ++i) {
    ramp.fromPos[i] = q[i];
    ramp.fromVel[i] = qdot[i];
    ramp.fromAcc[i] = 0.0;
    // No jog faster than the joint can go.
    ramp.toVel[i] = std::max(-ZORV_BOUNDARY_JOINT_VEL_MAX[i], std::min(v[i], ZORV_BOUNDARY_JOINT_VEL_MAX[i]));
    if (std::fabs(v[i]) > kJogActiveJoint) active = true;
  }
  ramp.finished = false;
  if (cmode != CMODE_JOINT_JOG) _checkAndPublishCancelEvent();
  _clearSelections();
  _enterPlannedMode(CMODE_JOINT_JOG, TARGET_JOG);
  // Every jog with a velocity stays under the command-stream watch, also the
  // first command of a stream (the mode switch cleared the flag).
  jogActive = active;
  return CMD_ACCEPTED;
}

int ZorvController::jointJogStop(double accTime) { return jointJogMove(kStopVelocity, accTime); }

int ZorvController::_jointJogStopLocked(double accTime) {
  if (!std::isfinite(accTime)) return CMD_INVALID_ARGUMENT;
  return _jointJogMoveLocked(kStopVelocity, accTime);
}

int ZorvController::taskJogMove(const double* v, double accTime, int frame) {
  if (v == nullptr || !std::isfinite(accTime)) return CMD_INVALID_ARGUMENT;
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(v[i])) return CMD_INVALID_ARGUMENT;
  return onCycle(kNotTaken, [&] { return _taskJogMoveLocked(v, accTime, frame); });
}

int ZorvController::_taskJogMoveLocked(const double* v, double accTime, int frame) {
  int result;
  if (_jogRefused(CMODE_TASK_JOG, result)) return result;
  lastJogCommandTime = time.load();
  JogMemory& mem = taskJogMemory;
  if (jogActive && std::equal(v, v + 6, mem.prevVel) && accTime == mem.prevAccTime && frame == mem.prevTCmode)
    return CMD_ACCEPTED;

  std::copy(v, v + 6, mem.prevVel);
  mem.prevAccTime = accTime;
  mem.prevTCmode = frame;
  if (frame != 0 && frame != 1) frame = jogFrame;
  if (cmode != CMODE_TASK_JOG) _checkAndPublishCancelEvent();

  // The TCP state of the last cycle (the cycle owns the live model).
  const TaskPosition current = taskCurrentPose;
  const TaskVelocity currentVel = taskCurrentVelocity;
  taskTargetPose = current;
  taskStartPose = current;

  Eigen::Vector3d linear(v[0], v[1], v[2]);
  Eigen::Vector3d angular(v[3], v[4], v[5]);
  // No jog faster than the task ranges allow.
  if (linear.norm() > ZORV_TASK_VEL_MAX) linear *= ZORV_TASK_VEL_MAX / linear.norm();
  if (angular.norm() > ZORV_TASK_ANG_VEL_MAX) angular *= ZORV_TASK_ANG_VEL_MAX / angular.norm();
  if (frame == 1) linear = current.R * linear;

  const double start = time + period;
  const double end = time + _jogRampTime(accTime);
  auto& inner = _rotationRamp();
  inner.rampStart = start;
  inner.rampEnd = end;
  taskJogInterpolator.orientation.R0 = current.R;
  for (int i = 0; i < 3; ++i) {
    inner.fromPos[i] = 0.0;
    inner.fromVel[i] = currentVel.w[i];
    inner.fromAcc[i] = 0.0;
    inner.toVel[i] = angular[i];
  }
  inner.finished = false;
  PositionJogRamp& pos = taskJogInterpolator.position;
  pos.rampStart = start;
  pos.rampEnd = end;
  for (int i = 0; i < 3; ++i) {
    pos.fromPos[i] = current.p[i];
    pos.fromVel[i] = currentVel.v[i];
    pos.fromAcc[i] = 0.0;
    pos.toVel[i] = linear[i];
  }
  pos.finished = false;

  bool active = false;
  for (int i = 0; i < 6; ++i)
    if (v[i] != 0.0) active = true;
  jogActive = active;
  _clearSelections();
  _enterPlannedMode(CMODE_TASK_JOG, TARGET_JOG);
  return CMD_ACCEPTED;
}

int ZorvController::taskJogStop(double accTime) { return taskJogMove(kStopVelocity, accTime, 0); }

int ZorvController::_taskJogStopLocked(double accTime) {
  if (!std::isfinite(accTime)) return CMD_INVALID_ARGUMENT;
  return _taskJogMoveLocked(kStopVelocity, accTime, 0);
}

int ZorvController::jogStop(double accTime) {
  int result = CMD_ACCEPTED;
  if (onCycle([&] { result = _jogStopLocked(accTime); })) return result;
  // Not taken in time: the arm is slowed all the same.
  return _request(kRequestTimedSlowStop, accTime);
}

int ZorvController::_jogStopLocked(double accTime) {
  switch (cmode.load()) {
    case CMODE_JOINT_JOG: return _jointJogStopLocked(accTime);
    case CMODE_TASK_JOG: return _taskJogStopLocked(accTime);
    default: return _stopSlowLocked(accTime);
  }
}

int ZorvController::switchTaskCtrlMode() {
  // Answers the frame in force: the one it switched to, or (not taken in
  // time) the one that stays.
  const int before = jogFrame;
  if (!onCycle([&] {
        const int frame = jogFrame;
        if (frame == 1)
          jogFrame = 0;
        else if (frame == 0)
          jogFrame = 1;
        if (cmode == CMODE_TASK_JOG) _taskJogStopLocked(0.2);
      }))
    return before;
  return jogFrame;
}

int ZorvController::taskJogMoveSelected(int key) {
  double a = 0.0, b = 0.0;
  switch (key) {
    case '%': a = -0.1; break;
    case '\'': a = 0.1; break;
    case '&': b = 0.1; break;
    case '(': b = -0.1; break;
    default: return CMD_INVALID_ARGUMENT;
  }
  const int axes = selectedAxes;
  if (axes == 0) return CMD_INVALID_ARGUMENT;
  double v[6] = {0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (axes & (1 << k)) {
      v[k] = a;
      v[3 + k] = b;
    }
  }
  return taskJogMove(v, 0.2, jogFrame);
}

// ------------------------------------------------------------------ keys -----

int ZorvController::_keyResult(bool done) const {
  if (done) return CMD_ACCEPTED;
  return moving ? CMD_MOVING : CMD_INVALID_ARGUMENT;
}

int ZorvController::kbCommand(unsigned char key) {
  switch (key) {
    case 4:
    case 13: return switchDirectTeaching();
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6': return selectJoint(key - '1');
    case 'Q': return stopSlow();
    case 'T': return switchTaskCtrlMode();
    case 'X':
    case 'Y':
    case 'Z': return selectAxis(key);
    case 'G': return _keyResult(loadGains());
    case 'p': return _keyResult(loadJointGains());
    case 'q': return _keyResult(loadTaskGains());
    case 's': return _keyResult(resetGains());
    case '%':
    case '&':
    case '\'':
    case '(': return taskMoveStep(key, 1);
    case 'H': return jointMoveHome(3.0, 1);
    case 'I': return jointMoveZero(3.0, 1);
    case 'J': return taskMoveHome(3.0, 1);
    case 'k': return jointMoveStep(true, 1);
    case 'm': return jointMoveStep(false, 1);
    default: return CMD_INVALID_ARGUMENT;
  }
}

int ZorvController::command(const short& code, const int& arg) {
  switch (code) {
    case 0x1001: selectJoints(arg - '1'); break;
    case 0x1002: selectAxis(arg); break;
    case 0x1004: jointMoveByAngle(arg, 3.0, 1); break;
    case 0x1005: selectJoint(arg - '1'); break;
    case 0x1008: jointMoveToAngle(arg, 3.0, 1); break;
    case 0x100A: taskMoveStep(arg, 1); break;
    case 0x100E: taskMoveHome(3.0, 1); break;
    case 0x2003:
      if (arg == 'H') jointMoveHome(3.0, 1);
      if (arg == 'I') jointMoveZero(3.0, 1);
      if (arg == 'k') jointMoveStep(true, 1);
      if (arg == 'm') jointMoveStep(false, 1);
      break;
    case 0x100C: switchDirectTeaching(); break;
    case 0x100D: stopSafe(); break;
    case 0x103E: switchTaskCtrlMode(); break;
    case 0x2004: stopEmergency(); break;
    case 0x2005: stopSlow(); break;
    default: break;
  }
  return 0;
}

int ZorvController::command(const short& code, const float& arg) {
  (void)code;
  (void)arg;
  return 0;
}

}  // namespace TOLMZorv
