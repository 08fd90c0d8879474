// The control laws of the real-time cycle: joint space, task space with its
// singularity guard, gravity compensation, the safe-stop countdown and the
// momentum observer. Everything here runs on the real-time thread inside
// _compute and allocates nothing.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "controller/PseudoInverse.h"
#include "controller/ZorvController.h"
#include "foundation/model/RobotSpecBounds.h"
#include "foundation/model/Zorv7Limits.h"

namespace TOLMZorv {

namespace {

using Vector6d = ZorvController::Vector6d;
using Map6 = Eigen::Map<Vector6d>;
using ConstMap6 = Eigen::Map<const Vector6d>;

}  // namespace

void ZorvController::control(int mode, int /*prevMode*/) {
  switch (mode) {
    case CMODE_HOLD:
    case CMODE_JOINT_PATH:
    case CMODE_SLOW_STOP:
    case CMODE_JOINT_JOG:
    case CMODE_JOINT_TIMED:
    case CMODE_JOINT_RECOVERY:
    case CMODE_EXT_JOINT: _jointSpaceControl(); break;
    case CMODE_TASK_PATH:
    case CMODE_TASK_JOG:
    case CMODE_TASK_TIMED:
    case CMODE_TASK_CONST_VEL:
    case CMODE_EXT_TASK: _taskSpaceControl(); break;
    case CMODE_DIRECT_TEACHING: _gravityComp(true); break;
    case CMODE_TASK_IMPEDANCE:
      // The impedance law is empty; rather than leave the last torque command
      // of another posture on the drives, the arm is carried by gravity
      // compensation while this mode is selected.
      _gravityComp(true);
      _taskImpedanceControl();
      break;
    case CMODE_SAFE_STOP:
      _gravityComp();
      _safeStopCountdown();
      break;
    default: break;
  }
}

void ZorvController::_installJointGains(const double* kp, const double* kv, const double* invL2sqr) {
  for (int i = 0; i < 6; ++i) {
    jointControl.kp[i] = kp[i];
    jointControl.kv[i] = kv[i];
    if (jointControl.robust) jointControl.invL2sqr[i] = invL2sqr[i];
  }
}

void ZorvController::_installTaskGains() {
  for (int i = 0; i < 6; ++i) {
    taskControl.kp[i] = taskGainKp[i];
    taskControl.kv[i] = taskGainKv[i];
    taskControl.invL2sqr[i] = taskGainInvL2sqr[i];
  }
  taskControl.dt = period;
  taskControl.distributeGains();
}

void ZorvController::_resetIntegrals() {
  jointControl.resetIntError();
  taskControl.rotation.intError.setZero();
  taskControl.rotation.intError2.setZero();
  taskControl.displacement.intError.setZero();
  taskControl.displacement.intError2.setZero();
}

void ZorvController::_jointSpaceControl() {
  _installJointGains(jointGainKp, jointGainKv, jointGainInvL2sqr);
  // Only the TCP pose and velocity of this evaluation are used (taskActual*).
  taskKinematics.jacobian(robot, taskActualPose, taskActualVelocity, lawJ, lawJd);
  _runJointLaw(ConstMap6(&robot.q[0]), ConstMap6(&robot.qdot[0]), ConstMap6(qd), ConstMap6(qdotd), ConstMap6(qddotd),
               true);
}

void ZorvController::_runJointLaw(const Vector6d& q, const Vector6d& qdot, const Vector6d& qdD, const Vector6d& qdotD,
                                  const Vector6d& qddotD, bool jointSpace) {
  const bool continued = _lawContinues();
  teachingWatched = false;
  // The hold pulls a joint back towards where it is held no faster than its
  // pull (CarriedTorque::kHoldPull): the law sees no more error than that.
  const bool hold = jointSpace && cmode == CMODE_HOLD;
  Vector6d target = qdD;
  if (hold)
    for (int i = 0; i < 6; ++i) target[i] = q[i] + CarriedTorque::heldError(i, qdD[i] - q[i], jointControl.kv[i]);
  Vector6d qdr, qddr, err, errDot;
  jointControl.refAcceleration(q, qdot, target, qdotD, qddotD, qdr, qddr, err, errDot);
  Vector6d referenceStep = Vector6d::Zero();
  for (int i = 0; i < 6; ++i) {
    if (continued) referenceStep[i] = qdr[i] - lawQdotref[i] - period * lawQddotref[i];
    lawQdotref[i] = qdr[i];
    lawQddotref[i] = qddr[i];
  }
  lawTime = time;
  Map6{qdotref} = qdr;
  Map6{qddotref} = qddr;
  Map6{e} = qdD - q;
  Map6{edot} = errDot;
  Map6{velocityError} = qdr - qdot;

  // The observers run on last cycle's robust term, before this cycle's.
  _momentumObserver(continued, referenceStep);
  // What nobody carries: what the carried torque's estimator sees, and what
  // the joint-space law's observer takes out of the command besides.
  for (int i = 0; i < 6; ++i) {
    if (robot.servo[i] != 1) continue;
    const CarriedTorque::Tick tick{carried.residual()[i] + (jointSpace ? tauext[i] : 0.0),
                                   hold,
                                   jointFriction.coulomb[i],
                                   q[i],
                                   qdot[i],
                                   target[i] - q[i],
                                   period,
                                   momentumObserver.gain[i]};
    carried.step(i, tick);
  }

  if (!jointControl.robust) {
    robot.idyn(qdot, qddr, gravity);
    _compensateFriction(qdr, qdotD);
    _addCarriedTorque();
    lawRanLast = true;
    return;
  }
  robot.idyn_passive(qdr, qddr, gravity);
  for (int i = 0; i < 6; ++i) {
    tauref[i] = jointControl.robustTerm[i];
    if (jointSpace) {
      // Only the joint-space law takes the estimated external torque out.
      tauidyn[i] = robot.tau[i];
      robot.tau[i] = tauidyn[i] + tauref[i] - tauext[i];
    } else {
      robot.tau[i] += tauref[i];
    }
  }
  _compensateFriction(qdr, qdotD);
  _addCarriedTorque();
  lawRanLast = true;
}

void ZorvController::_watchOverload() {
  for (int i = 0; i < 6; ++i) {
    const double tau = robot.tau[i];
    const double qdot = robot.qdot[i];
    const double peak = ZORV_DRIVE_PEAK_TORQUE[i];
    const bool atPeak = std::fabs(tau) >= peak;
    const bool atBound = std::fabs(carried.torque[i]) >= CarriedTorque::kBound[i];
    // The way the drive pushes with all it has, and the joint turning the
    // other way.
    const double pushes = atPeak ? tau : carried.torque[i];
    const bool dragged =
        robot.servo[i] == 1 && (atPeak || atBound) && pushes * qdot < 0.0 && std::fabs(qdot) >= kOverloadSpeed;
    if (!dragged) {
      overloadTicks[i] = 0;
      continue;
    }
    if (overloadTicks[i]++ == 0) overloadFrom[i] = robot.q[i];
    // Dragged, not only said to turn: it has moved the drive's other way.
    if (overloadTicks[i] < kOverloadTicks || !((overloadFrom[i] - robot.q[i]) * pushes >= kOverloadDrag)) continue;
    // What it lacked: what its command asked beyond the drive, and what the
    // estimator sees nobody carries.
    const double lacked = std::max(0.0, std::fabs(tau) - peak) + std::fabs(carried.residual()[i]);
    _cutDrives();
    _stopEmergencyLocked();
    for (int& n : overloadTicks) n = 0;
    overloadLacked.store(std::isfinite(lacked) ? lacked : 0.0, std::memory_order_relaxed);
    overloadForLine.store(i + 1, std::memory_order_release);
    overloadForEvent.store(i + 1, std::memory_order_release);
    return;
  }
}

void ZorvController::_releaseContact() {
  // What a joint that stands took up towards the law's pull, and what the
  // law's observer estimates pushes it: both are an obstacle's reaction to
  // the pull (CarriedTorque::releaseStanding), which the law's target put
  // where the joint stands no longer asks for. The observer takes up the
  // momentum it finds at its next pass, from an estimate of nothing.
  const unsigned stood = carried.releaseStanding();
  if (stood == 0) return;
  for (int i = 0; i < 6; ++i) {
    if (!(stood & (1u << i))) continue;
    tauext[i] = 0.0;
    residualFilter[i].xPrev = 0.0;
    residualFilter[i].yPrev = 0.0;
  }
  lawTime = -1.0;
}

void ZorvController::_addCarriedTorque() {
  for (int i = 0; i < 6; ++i)
    if (robot.servo[i] == 1) robot.tau[i] += carried.torque[i];
}

void ZorvController::_compensateFriction(const Vector6d& qdotRef, const Vector6d& qdotPlan) {
  // A model torque, like the inverse dynamics': the observer does not count
  // it as the law's, so that what it estimates is the friction the model
  // leaves unexplained, not the friction itself.
  for (int i = 0; i < 6; ++i) {
    taufric[i] = jointFriction.torque(i, qdotRef[i], qdotPlan[i], jointControl.kv[i]);
    robot.tau[i] += taufric[i];
  }
}

void ZorvController::_taskSpaceControl() {
  const Vector6d q = ConstMap6(&robot.q[0]);
  const Vector6d qdot = ConstMap6(&robot.qdot[0]);

  // The reach test of the guard compares with the actual TCP: refresh it
  // here, since the joint-space law (its only other writer) is not running.
  TaskPosition pose;
  TaskVelocity vel;
  taskKinematics.jacobian(robot, pose, vel, lawJ, lawJd);
  taskActualPose = pose;
  taskActualVelocity = vel;

  if (isAroundSingular(4)) {
    const int before = cmode;
    const bool wasJog = before == CMODE_JOINT_JOG || before == CMODE_TASK_JOG;
    _stopSlowLocked();
    _publish(EVT_TYPE_SYNC, EVT_SINGULAR, cmode, wasJog ? 3 : 4, 0, time);
    robot.idyn_gravity(gravity);
    for (int i = 0; i < 6; ++i) taugrav[i] = robot.tau[i];
    return;
  }

  _installJointGains(taskJointGainKp, taskJointGainKv, taskJointGainInvL2sqr);

  // Orientation and position errors against the desired task state.
  Eigen::Vector3d eR, eRdot;
  taskControl.rotation.error(pose.R, vel.w, taskStartPose.R, taskStartVelocity.w, eR, eRdot);
  Vector6d taskErr, taskErrDot;
  taskErr << eR, taskStartPose.p - pose.p;
  taskErrDot << eRdot, taskStartVelocity.v - vel.v;
  Map6{taskError} = taskErr;
  Map6{taskErrorRate} = taskErrDot;

  Map6{pd} = taskStartPose.asVector();
  Vector6d xdotd, xddotd;
  xdotd << taskStartVelocity.w, taskStartVelocity.v;
  xddotd << taskStartAcceleration.w, taskStartAcceleration.v;
  Map6{pdotd} = xdotd;
  Map6{pddotd} = xddotd;

  // Desired joint state from the task error through J⁺ = Jᵀ(J·Jᵀ)⁻¹.
  Matrix6d Jplus;
  rightPseudoInverse(lawJ, Jplus);
  const Vector6d qdD = q + Jplus * taskErr;
  const Vector6d qdotD = Jplus * xdotd;
  const Vector6d qddotD = Jplus * (xddotd - lawJd * qdotD);
  Map6{qd} = qdD;
  Map6{qdotd} = qdotD;
  Map6{qddotd} = qddotD;

  _runJointLaw(q, qdot, qdD, qdotD, qddotD, false);
}

void ZorvController::_gravityComp(bool takeOver) {
  // The arm's weight as the model has it and what the law found the model
  // lacks (the carried torque): an arm nobody touches stays where it is.
  // (Carried by the model's weight alone, an unknown 0.3 kg below the flange
  // collapsed the arm 65° in direct teaching.)
  //
  // Direct teaching and the impedance mode (`takeOver`) are guided by hand.
  // Each joint has a damping of its own, so that a joint the hand lets go of
  // comes to rest (on its friction alone the shoulder coasted 150°), and the
  // law carries half the joint's friction while the hand moves it. The
  // carried torque takes over what held the arm in the hold (the hold stands
  // where the arm is: after a contact it presses nothing) and then follows
  // what moves a joint: a part put into the gripper or taken out stays, a
  // hand's push goes (CarriedTorque::teach). Its estimator watches the arm
  // for that: what moves it beyond the model's weight, the carried torque
  // and the damping.
  //
  // A stop's gravity compensation keeps the carried torque as it is.
  if (!takeOver) {
    lawRanLast = false;
    teachingWatched = false;
    for (int i = 0; i < 6; ++i) qd[i] = robot.q[i];
    robot.idyn_gravity(gravity);
    for (int i = 0; i < 6; ++i) {
      taugrav[i] = robot.tau[i];
      if (robot.servo[i] == 1) robot.tau[i] += carried.torque[i];
    }
    return;
  }
  if (lawRanLast) {
    // What held the arm: the law's command beyond the model's weight (the
    // carried torque, and the pull and friction share of a hold that
    // stands where the arm is).
    const Vector6d lastCommand = robot.tau;
    robot.idyn_gravity(gravity);
    for (int i = 0; i < 6; ++i)
      if (robot.servo[i] == 1) carried.takeOver(i, lastCommand[i] - robot.tau[i]);
  }
  lawRanLast = false;
  for (int i = 0; i < 6; ++i) qd[i] = robot.q[i];
  Matrix6d M;
  robot.massMatrix(M);
  Vector6d guided = Vector6d::Zero();
  for (int i = 0; i < 6; ++i) {
    const double v = robot.qdot[i];
    if (!std::isfinite(v)) continue;
    const double r = std::min(kTeachingDampingRise, (v / kTeachingSpeed) * (v / kTeachingSpeed));
    guided[i] = -M(i, i) * kTeachingDamping[i] * (1.0 + r) * v;
  }
  Observer& load = carried.estimator();
  Vector6d& loadResidual = carried.residual();
  const Vector6d v = -ConstMap6(&robot.qdot[0]);
  if (!teachingWatched) {
    // The estimator takes up the momentum it finds, its residual going on.
    robot.idyn_momentum(v);
    for (int i = 0; i < 6; ++i) {
      const double gl = load.gain[i];
      load.integral[i] = robot.tau[i] + (gl != 0.0 ? loadResidual[i] / gl : 0.0) - load.initialMomentum[i];
    }
  }
  Vector6d momentum, coriolisT;
  robot.momentumTerms(v, momentum, coriolisT);
  load.estimate(momentum, coriolisT, guided, loadResidual);
  teachingWatched = true;
  for (int i = 0; i < 6; ++i)
    if (robot.servo[i] == 1) carried.teach(i, loadResidual[i], period);
  robot.idyn_gravity(gravity);
  for (int i = 0; i < 6; ++i) {
    taugrav[i] = robot.tau[i];
    if (robot.servo[i] != 1) continue;
    const double friction = 0.5 * jointFriction.coulomb[i] * std::tanh(robot.qdot[i] / kTeachingFrictionSpeed);
    robot.tau[i] += carried.torque[i] + guided[i] + (std::isfinite(friction) ? friction : 0.0);
  }
}

void ZorvController::_safeStopCountdown() {
  --safeStopCount;
  if (safeStopCount > 0) return;
  _startStopRamp(0.1);
  _setCMode(CMODE_SLOW_STOP);
}

void ZorvController::_startStopRamp(double duration) {
  const double* q = _measuredQ();
  const double* qdot = _measuredQdot();
  slowStopRamp.startTime = time;
  for (int i = 0; i < 6; ++i) {
    slowStopRamp.startPos[i] = q[i];
    slowStopRamp.startVel[i] = qdot[i];
  }
  const Vector6d zero = Vector6d::Zero();
  slowStopRamp.setTargetTraj(time + duration, zero, zero);
  _releaseContact();
}

bool ZorvController::_lawContinues() const {
  return lawTime >= 0.0 && std::fabs(time - lawTime - period) < 0.5 * period;
}

void ZorvController::_momentumObserver(bool continued, const Vector6d& referenceStep) {
  // The observer explains the change of the momentum M(q)·(q̇r − q̇) by the
  // torques of the law, which realise its reference acceleration q̈r; from one
  // cycle to the next q̇r moves by q̈r·period, give or take the period
  // squared, as long as the desired state runs on smoothly and the law keeps
  // its gains. Where the law sets one of them anew (a move's start and end,
  // a stop, a mode switch: the hold position taken from the measured one,
  // the task modes' gain set), q̇r steps with no torque behind it.
  // Unexplained, such a step read as a blow on the arm of M·(kv∘Δe): tens of
  // N·m when a move ended after the arm had been held against a push. The
  // same goes for a measured position that jumps (the bus coming up).
  // Whatever q̇r moved beyond q̈r·period enters the observer's integral as the
  // momentum it is, not as a torque. Where the law did not run in the cycle
  // before (the first cycle, gravity compensation, a skipped tick) there is
  // nothing to continue: the observer takes up the momentum it finds and its
  // residual goes on from the last one, instead of reading all of it as a
  // blow. The carried torque's estimator watches the same momentum, with a
  // gain of its own: one pass of the model serves both.
  Observer& load = carried.estimator();
  Vector6d& loadResidual = carried.residual();
  const Vector6d saved = robot.tau;
  if (!continued) {
    robot.idyn_momentum(ConstMap6(velocityError));
    for (int i = 0; i < 6; ++i) {
      const double g = momentumObserver.gain[i];
      momentumObserver.integral[i] =
          robot.tau[i] + (g != 0.0 ? tauext[i] / g : 0.0) - momentumObserver.initialMomentum[i];
      const double gl = load.gain[i];
      load.integral[i] = robot.tau[i] + (gl != 0.0 ? loadResidual[i] / gl : 0.0) - load.initialMomentum[i];
    }
  } else if (!referenceStep.isZero(0.0)) {
    robot.idyn_momentum(referenceStep);
    momentumObserver.integral += robot.tau;
    load.integral += robot.tau;
  }
  robot.tau = saved;
  Vector6d momentum, coriolisT;
  robot.momentumTerms(ConstMap6(velocityError), momentum, coriolisT);
  Vector6d residual = Map6(tauext);
  momentumObserver.estimate(momentum, coriolisT, ConstMap6(tauref), residual);
  load.estimate(momentum, coriolisT, ConstMap6(tauref), loadResidual);
  for (int i = 0; i < 6; ++i) tauext[i] = residualFilter[i].filter(residual[i]);
}

void ZorvController::_estimate() {
  for (int i = 0; i < 6; ++i) {
    robot.qdot[i] = (robot.q[i] - qPrev[i]) / period;
    qPrev[i] = robot.q[i];
  }
}

}  // namespace TOLMZorv
