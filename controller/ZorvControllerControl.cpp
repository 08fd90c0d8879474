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

namespace TOLMZorv {

namespace {

// How many times friction's share of the error a hold begins pulling in
// with its integral (a finished move's residue).
constexpr double kSettlingShares = 4.0;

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
    case CMODE_DIRECT_TEACHING: _gravityComp(); break;
    case CMODE_TASK_IMPEDANCE:
      // The impedance law is empty; rather than leave the last torque command
      // of another posture on the drives, the arm is carried by gravity
      // compensation while this mode is selected.
      _gravityComp();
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

void ZorvController::_resetJointIntegral(int i) {
  jointControl.intError[i] = 0.0;
  jointControl.intError2[i] = 0.0;
}

void ZorvController::_jointSpaceControl() {
  _installJointGains(jointGainKp, jointGainKv, jointGainInvL2sqr);
  if (cmode == CMODE_HOLD)
    _giveWayInHold();
  else
    for (double& d : holdGivenWay) d = 0.0;
  // Only the TCP pose and velocity of this evaluation are used (taskActual*).
  taskKinematics.jacobian(robot, taskActualPose, taskActualVelocity, lawJ, lawJd);
  _runJointLaw(ConstMap6(&robot.q[0]), ConstMap6(&robot.qdot[0]), ConstMap6(qd), ConstMap6(qdotd), ConstMap6(qddotd),
               true);
}

void ZorvController::_carryIntegral() {
  for (int i = 0; i < 6; ++i) {
    const double g = jointControl.kp[i] * (jointControl.robust ? jointControl.invL2sqr[i] : 1.0);
    if (lawIntegralGain[i] > 0.0 && g > 0.0 && g != lawIntegralGain[i])
      jointControl.intError[i] *= lawIntegralGain[i] / g;
    lawIntegralGain[i] = g;
  }
}

void ZorvController::_takeUpCarriedTorque() {
  // The held arm at rest is carried by the model's torques and by what its
  // hold has found missing, which the law shares between its integral (the
  // robust term tauref) and the momentum observer's estimate (tauext, taken
  // off the command): at rest the observer's residual settles at −tauref, so
  // the two halves are equal. When the model's torque changes by −`tau`,
  // each half takes `tau`/2, so that the command stays as it was and the
  // pair stays settled. (The step this gives the law's reference velocity
  // enters the observer as momentum, as any such step does.)
  for (int i = 0; i < 6; ++i) {
    const double tau = carriedTorque[i];
    carriedTorque[i] = 0.0;
    if (tau == 0.0 || !jointControl.robust) continue;
    const double per = jointGainKp[i] * jointGainInvL2sqr[i];
    const double g = momentumObserver.gain[i];
    if (!(per > 0.0) || !(g > 0.0)) continue;
    const double half = 0.5 * tau;
    jointControl.intError[i] += half / per;
    momentumObserver.integral[i] -= half / g;
    residualFilter[i].xPrev -= half;
    residualFilter[i].yPrev -= half;
    tauext[i] -= half;
  }
}

double ZorvController::_frictionShare(int i) const {
  const double stiffness = 2.0 * (jointControl.robust ? jointControl.invL2sqr[i] : 1.0) * jointControl.kv[i] +
                           RobotSpecBounds::kSmallestJointInertia[i] * jointControl.kp[i];
  return stiffness > 0.0 ? jointFriction.coulomb[i] / stiffness : 0.0;
}

void ZorvController::_giveWayInHold() {
  // The hold carries the friction and what the model lacks: its integral
  // and its pull on a small error. A joint held back further than that is
  // pushed or blocked, and whatever the hold put against it would be let
  // loose on the joint when the push goes: a light wrist lets 1 N·m of it
  // go at about 30°/s, and a wound-up integral flung joint 6 34° at 1,670°/s.
  // So the hold pulls a joint back no faster than `holdPullLimit`: beyond,
  // its held position follows the joint (the joint gives way to the push
  // and stays where it is let go) and its integral stops winding.
  const double* q = _measuredQ();
  for (int i = 0; i < 6; ++i) {
    holdGivesWay[i] = false;
    // A held position the last cycle did not hold was set anew: the error
    // it starts with (a finished move's last bit, which friction mismatched
    // with the model leaves at a few times its share) is the hold's to pull
    // in; a larger one is a blocked joint's.
    if (qhold[i] != holdLastHeld[i]) {
      holdOrigin[i] = qhold[i];
      holdWindingBand[i] = std::min(std::fabs(qhold[i] - q[i]), kSettlingShares * _frictionShare(i));
    }
    const double kv = jointControl.kv[i];
    // A joint just switched on takes up what it carries first: its hold
    // pulls it back, as every hold did.
    if (robot.servo[i] == 1 && kv > 0.0 && time > holdLearnUntil[i]) {
      const double pull = kv * (qhold[i] - q[i]);
      if (std::fabs(pull) > holdPullLimit[i]) {
        qhold[i] = q[i] + std::copysign(holdPullLimit[i], pull) / kv;
        qd[i] = qhold[i];
        holdGivesWay[i] = true;
      }
    }
    holdLastHeld[i] = qhold[i];
    holdGivenWay[i] = qhold[i] - holdOrigin[i];
  }
}

void ZorvController::_runJointLaw(const Vector6d& q, const Vector6d& qdot, const Vector6d& qdD, const Vector6d& qdotD,
                                  const Vector6d& qddotD, bool jointSpace) {
  const bool continued = _lawContinues();
  _carryIntegral();
  Vector6d qdr, qddr, err, errDot;
  const Vector6d integral = jointControl.intError;
  jointControl.refAcceleration(q, qdot, qdD, qdotD, qddotD, qdr, qddr, err, errDot);
  // The integral carries the joints' friction and what the model lacks, and
  // no more (integralTorqueBound): at rest it adds 2·invL2sqr·kp·∫e, the
  // robust term's share and the observer's estimate of it, and a joint let
  // go releases that torque at once. A held joint that gives way does not
  // wind it.
  const bool hold = jointSpace && cmode == CMODE_HOLD;
  const bool settlingOn = !hold && settling.load(std::memory_order_relaxed);
  for (int i = 0; i < 6; ++i) {
    double& I = jointControl.intError[i];
    // The integral winds on the error within friction's share of it, and
    // no faster than at the share's edge beyond it. A held joint's does not
    // wind beyond its band (friction's share, or the residue the hold began
    // with) nor while it gives way, unless it unwinds or the joint was just
    // switched on (what it carries then is taken up at once).
    // A move whose plan has ended and which settles on its target is held
    // there like the hold: its integral pulls in the last few shares, not
    // a blocked joint's error.
    const double share = _frictionShare(i);
    const bool unwinding = err[i] * integral[i] < 0.0;
    const bool learning = hold && time <= holdLearnUntil[i];
    const double band = hold ? holdWindingBand[i] : kSettlingShares * share;
    const bool wind =
        (!hold && !settlingOn) || unwinding || learning || (!(hold && holdGivesWay[i]) && std::fabs(err[i]) <= band);
    const double input = learning ? err[i] : std::max(-share, std::min(share, err[i]));
    I = wind ? integral[i] + jointControl.dt * input : integral[i];
    if (hold) holdWindingBand[i] = std::max(share, std::min(holdWindingBand[i], std::fabs(err[i])));
    const double g = 2.0 * lawIntegralGain[i];
    if (!(g > 0.0)) continue;
    const double bound = integralTorqueBound[i] / g;
    I = std::max(-bound, std::min(bound, I));
  }
  Vector6d referenceStep = Vector6d::Zero();
  for (int i = 0; i < 6; ++i) {
    if (continued) referenceStep[i] = qdr[i] - lawQdotref[i] - period * lawQddotref[i];
    lawQdotref[i] = qdr[i];
    lawQddotref[i] = qddr[i];
  }
  lawTime = time;
  Map6{qdotref} = qdr;
  Map6{qddotref} = qddr;
  Map6{e} = err;
  Map6{edot} = errDot;
  Map6{velocityError} = qdr - qdot;

  // The observer runs on last cycle's robust term, before this cycle's.
  _momentumObserver(continued, referenceStep);

  if (!jointControl.robust) {
    robot.idyn(qdot, qddr, gravity);
    _compensateFriction(qdr, qdotD);
    return;
  }
  robot.idyn_passive(qdr, qddr, gravity);
  for (int i = 0; i < 6; ++i) {
    tauref[i] = jointControl.robustTerm[i];
    if (jointSpace) {
      // Only the joint-space law takes the estimated external torque out.
      // A held joint that gives way takes out no more of it than the robust
      // term's own mirror, invL2sqr·|q̇ref| (what the estimate comes to at
      // rest, where what the law pulls with holds the arm still), until the
      // estimate is back within it: more would carry on the push the hold
      // gives way to, and fling the joint back when the push goes.
      tauidyn[i] = robot.tau[i];
      const double mirror = std::fabs(jointControl.invL2sqr[i] * qdr[i]);
      if (hold && holdGivesWay[i]) estimateLimited[i] = true;
      if (!(std::fabs(tauext[i]) > mirror)) estimateLimited[i] = false;
      const double estimate = estimateLimited[i] ? std::max(-mirror, std::min(mirror, tauext[i])) : tauext[i];
      robot.tau[i] = tauidyn[i] + tauref[i] - estimate;
    } else {
      robot.tau[i] += tauref[i];
    }
  }
  _compensateFriction(qdr, qdotD);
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

void ZorvController::_gravityComp() {
  for (int i = 0; i < 6; ++i) qd[i] = robot.q[i];
  robot.idyn_gravity(gravity);
  for (int i = 0; i < 6; ++i) taugrav[i] = robot.tau[i];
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
}

bool ZorvController::_lawContinues() const {
  return lawTime >= 0.0 && std::fabs(time - lawTime - period) < 0.5 * period;
}

void ZorvController::_momentumObserver(bool continued, const Vector6d& referenceStep) {
  // The observer explains the change of the momentum M(q)·(q̇r − q̇) by the
  // torques of the law, which realise its reference acceleration q̈r; from one
  // cycle to the next q̇r moves by q̈r·period, give or take the period
  // squared, as long as the desired state runs on smoothly and the law keeps
  // its gains and integral. Where the law sets one of them anew (a move's
  // start and end, a stop, a mode switch: the integral cleared, the hold
  // position taken from the measured one, the task modes' gain set), q̇r
  // steps with no torque behind it. Unexplained, such a step read as a blow
  // on the arm of M·(kv∘Δe + kp∘eint): tens of N·m when a move ended after
  // the arm had been held against a push. The same goes for a measured
  // position that jumps (the bus coming up). Whatever q̇r moved beyond
  // q̈r·period enters the observer's integral as the momentum it is, not as
  // a torque. Where the law did not run in the cycle before
  // (the first cycle, gravity compensation, a skipped tick) there is nothing
  // to continue: the observer takes up the momentum it finds and its
  // residual goes on from the last one, instead of reading all of it as a
  // blow.
  const Vector6d saved = robot.tau;
  if (!continued) {
    robot.idyn_momentum(ConstMap6(velocityError));
    for (int i = 0; i < 6; ++i) {
      const double g = momentumObserver.gain[i];
      momentumObserver.integral[i] =
          robot.tau[i] + (g != 0.0 ? tauext[i] / g : 0.0) - momentumObserver.initialMomentum[i];
    }
  } else if (!referenceStep.isZero(0.0)) {
    robot.idyn_momentum(referenceStep);
    momentumObserver.integral += robot.tau;
  }
  robot.tau = saved;
  Vector6d residual = Map6(tauext);
  momentumObserver.estimate(robot, residual, ConstMap6(velocityError), ConstMap6(tauref));
  for (int i = 0; i < 6; ++i) tauext[i] = residualFilter[i].filter(residual[i]);
}

void ZorvController::_maintainPos() {
  const double* q = _measuredQ();
  for (int i = 0; i < 6; ++i) {
    if (robot.servo[i] != 1) {
      qhold[i] = q[i];
      _resetJointIntegral(i);
    }
  }
  _installJointGains(jointGainKp, jointGainKv, jointGainInvL2sqr);
  for (int i = 0; i < 6; ++i) qd[i] = qhold[i];
  _runJointLaw(ConstMap6(&robot.q[0]), ConstMap6(&robot.qdot[0]), ConstMap6(qhold), Vector6d::Zero(), Vector6d::Zero(),
               true);
}

void ZorvController::_estimate() {
  for (int i = 0; i < 6; ++i) {
    robot.qdot[i] = (robot.q[i] - qPrev[i]) / period;
    qPrev[i] = robot.q[i];
  }
}

}  // namespace TOLMZorv
