// Trajectory evaluation of every control mode (real-time), and the loading and
// playback of external joint and task trajectories.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "controller/MotionLimits.h"
#include "controller/PoseArrays.h"
#include "controller/PoseBounds.h"
#include "controller/ZorvController.h"

namespace TOLMZorv {

namespace {

using Vector6d = ZorvController::Vector6d;
using Map6 = Eigen::Map<Vector6d>;
using Map3 = Eigen::Map<Eigen::Vector3d>;

// A trajectory must start where the arm is: its first sample may differ from
// the measured position by no more than this (rad for joints and angles, m).
constexpr double kStartToleranceAngle = 0.01;
constexpr double kStartTolerancePosition = 0.005;

// Body angular velocity (TCP frame) of R = Rz(w)·Ry(v)·Rx(u) from the angle
// rates, and its time derivative from the second rates.
void eulerRatesToBody(double u, double v, double du, double dv, double dw, double ddu, double ddv, double ddw,
                      Eigen::Vector3d& omega, Eigen::Vector3d& alpha) {
  const double su = std::sin(u), cu = std::cos(u), sv = std::sin(v), cv = std::cos(v);
  omega << du - dw * sv, dv * cu + dw * su * cv, -dv * su + dw * cu * cv;
  alpha << ddu - ddw * sv - dw * dv * cv, ddv * cu - dv * du * su + ddw * su * cv + dw * (du * cu * cv - dv * su * sv),
      -ddv * su - dv * du * cu + ddw * cu * cv + dw * (-du * su * cv - dv * cu * sv);
}

// Samples a joint interpolator at t into the desired joint state.
template <class Interpolator>
void sampleJoint(Interpolator& m, double t, double* qd, double* qdotd, double* qddotd) {
  Vector6d a, b, c;
  m.traj(t, a, b, c);
  Map6{qd} = a;
  Map6{qdotd} = b;
  Map6{qddotd} = c;
}

}  // namespace

int ZorvController::traj(double t, int mode) {
  // Waypoint moves are sampled on the time of their plan.
  const double tp = t - planTimeShift;
  switch (mode) {
    case CMODE_HOLD: {
      const double* q = _measuredQ();
      for (int i = 0; i < 6; ++i) {
        if (robot.servo[i] != 1) qhold[i] = q[i];
        qd[i] = qhold[i];
        qdotd[i] = 0.0;
        qddotd[i] = 0.0;
      }
      break;
    }
    case CMODE_JOINT_PATH:
    case CMODE_JOINT_RECOVERY: sampleJoint(jointPathInterpolator, tp, qd, qdotd, qddotd); break;
    case CMODE_TASK_PATH: taskPathInterpolator.traj(tp, taskStartPose, taskStartVelocity, taskStartAcceleration); break;
    case CMODE_SLOW_STOP: _evaluateStopRamp(t); break;
    case CMODE_JOINT_JOG: sampleJoint(jointJogInterpolator, t, qd, qdotd, qddotd); break;
    case CMODE_TASK_JOG: {
      LieGroup::Rotation R;
      LieGroup::Vector3D w, dw;
      taskJogInterpolator.orientation.traj(t, R, w, dw);
      taskStartPose.R = R;
      taskStartVelocity.w = w;
      taskStartAcceleration.w = dw;
      Eigen::Vector3d x, v, a;
      taskJogInterpolator.position.traj(t, x, v, a);
      taskStartPose.p = x;
      taskStartVelocity.v = v;
      taskStartAcceleration.v = a;
      break;
    }
    case CMODE_JOINT_TIMED: _evaluateJointTimed(tp); break;
    case CMODE_TASK_TIMED:
      taskTimedInterpolator.traj(tp, taskStartPose, taskStartVelocity, taskStartAcceleration);
      break;
    case CMODE_TASK_CONST_VEL: _evaluateConstVel(tp); break;
    case CMODE_EXT_JOINT: _playExternalJoint(t); break;
    case CMODE_EXT_TASK: _playExternalTask(t); break;
    default: break;
  }
  return 0;
}

void ZorvController::_evaluateStopRamp(double t) {
  StopRamp& r = slowStopRamp;
  if (t > r.endTime) {
    r.finished = true;
    for (int i = 0; i < 6; ++i) {
      qd[i] = r.endPos[i];
      qdotd[i] = r.targetVel[i];
      qddotd[i] = r.targetAcc[i];
    }
    return;
  }
  r.finished = false;
  if (t < r.startTime) {
    for (int i = 0; i < 6; ++i) {
      qd[i] = r.startPos[i];
      qdotd[i] = r.startVel[i];
      qddotd[i] = r.rampAcc[i];
    }
    return;
  }
  const double dt = t - r.startTime;
  for (int i = 0; i < 6; ++i) {
    const double v = r.startVel[i] + r.rampAcc[i] * dt;
    qdotd[i] = v;
    qd[i] = r.startPos[i] + dt * (r.startVel[i] + v) / 2.0;
    qddotd[i] = r.rampAcc[i];
  }
}

void ZorvController::_evaluateConstVel(double t) {
  const TaskPosition last = taskStartPose;
  constVelInterpolator.traj(t, taskStartPose, taskStartVelocity, taskStartAcceleration);
  if (taskStartPose.R.allFinite() && taskStartPose.p.allFinite() && taskStartVelocity.asVector().allFinite() &&
      taskStartAcceleration.asVector().allFinite())
    return;
  // A desired state that is not a number would drive the arm anywhere: stay
  // on the last sound pose, at rest, and stop the move.
  taskStartPose = last;
  taskStartVelocity = TaskVelocity();
  taskStartAcceleration = TaskVelocity();
  _stopSlowLocked();
}

void ZorvController::_evaluateJointTimed(double t) {
  JointTimedInterpolator& m = jointTimedInterpolator;
  const bool wasPlanned = m.planned;
  sampleJoint(m, t, qd, qdotd, qddotd);
  if (wasPlanned && m.interpolator.finished) {
    // Hold the end position from now on.
    m.planned = false;
    m.done = true;
    m.holdPos = Map6{qd};
  }
}

void ZorvController::_playExternalJoint(double t) {
  ExternalTrajectoryPlayer<6>& pl = extJointPlayer;
  // The mode is entered only with a valid player; should it ever be empty,
  // keep the last desired values rather than jump anywhere.
  if (pl.count <= 0 || pl.invalid) return;
  const long k = pl.sampleAt(t);
  if (k >= 0 && k < pl.count) {
    pl.index = static_cast<int32_t>(k);
    pl.endReached = false;
    for (int i = 0; i < 6; ++i) {
      qd[i] = pl.positions[k][i];
      qdotd[i] = pl.velocities[k][i];
      qddotd[i] = pl.accelerations[k][i];
    }
    return;
  }
  const long row = k < 0 ? 0 : pl.count - 1;
  if (k < 0) {
    pl.index = 0;
    pl.endReached = false;
  } else {
    pl.endReached = true;
    pl.playing = false;
    pl.index = pl.count - 1;
  }
  for (int i = 0; i < 6; ++i) {
    qd[i] = pl.positions[row][i];
    qdotd[i] = 0.0;
    qddotd[i] = 0.0;
  }
}

void ZorvController::_playExternalTask(double t) {
  ExternalRotationPlayer& rot = extTaskRotationPlayer;
  ExternalTrajectoryPlayer<3>& pos = extTaskPositionPlayer;
  if (rot.count <= 0 || rot.invalid || pos.count <= 0 || pos.invalid) return;

  long c = rot.sampleAt(t);
  bool inside = true;
  if (c >= rot.count) {
    rot.endReached = true;
    rot.playing = false;
    c = rot.count - 1;
    inside = false;
  } else {
    if (c < 0) {
      c = 0;
      inside = false;
    }
    rot.endReached = false;
  }
  rot.index = static_cast<int32_t>(c);
  // Rows hold (w, v, u) and their rates in the same order.
  const double* ang = rot.positions[c];
  taskStartPose.R = PoseArrays::uvwRotation(ang[2], ang[1], ang[0]);
  if (inside) {
    // The rates are Euler-angle rates; the task law wants the body angular
    // velocity and acceleration of the TCP.
    const double* d = rot.velocities[c];
    const double* dd = rot.accelerations[c];
    Eigen::Vector3d omega, alpha;
    eulerRatesToBody(ang[2], ang[1], d[2], d[1], d[0], dd[2], dd[1], dd[0], omega, alpha);
    taskStartVelocity.w = omega;
    taskStartAcceleration.w = alpha;
  } else {
    // Held before the start and after the end: no feed-forward.
    taskStartVelocity.w.setZero();
    taskStartAcceleration.w.setZero();
  }

  const long k = pos.sampleAt(t);
  if (k >= 0 && k < pos.count) {
    pos.index = static_cast<int32_t>(k);
    pos.endReached = false;
    taskStartPose.p = Map3(pos.positions[k]);
    taskStartVelocity.v = Map3(pos.velocities[k]);
    taskStartAcceleration.v = Map3(pos.accelerations[k]);
    return;
  }
  const long row = k < 0 ? 0 : pos.count - 1;
  if (k < 0) {
    pos.index = 0;
    pos.endReached = false;
  } else {
    pos.endReached = true;
    pos.playing = false;
    pos.index = pos.count - 1;
  }
  taskStartPose.p = Map3(pos.positions[row]);
  taskStartVelocity.v.setZero();
  taskStartAcceleration.v.setZero();
}

int ZorvController::extMove(const TOLMMotion::AbstractInterpolationData* data, bool unused) {
  if (data == nullptr) return CMD_INVALID_ARGUMENT;
  if (data->type == TOLMMotion::AbstractInterpolationData::JOINT_DATA) {
    if (data->getTrajDataSetSize() != 6) return CMD_INVALID_ARGUMENT;
    return extJointMove(static_cast<const TOLMMotion::JointInterpolationData<6>*>(data), unused);
  }
  if (data->type == TOLMMotion::AbstractInterpolationData::TASK_DATA)
    return extTaskMove(static_cast<const TOLMMotion::TaskInterpolationData*>(data), unused);
  return CMD_EXT_NOT_USABLE;
}

int ZorvController::_checkExternalLoad(double dataPeriod, int refusalCode) {
  int result = CMD_ACCEPTED;
  if (emergencyLatch)
    result = CMD_EMERGENCY_LATCHED;
  else if (moving)
    result = CMD_MOVING;
  else if (!checkServoOn())
    result = CMD_SERVO_OFF;
  else if (dataPeriod != period)
    result = CMD_EXT_NOT_USABLE;
  if (result != CMD_ACCEPTED) _publishRefusal(refusalCode, result);
  return result;
}

void ZorvController::_prepareExternalLoad() {
  // Hold position while the player is rewritten: the cycle does not read a
  // player in mode 0.
  _setCMode(CMODE_HOLD);
  _checkAndPublishCancelEvent();
  targetReachedPrev = true;
  targetReached = false;
}

int ZorvController::_failExternalLoad(bool joint) {
  _say(joint ? "ZorvController : set external joint move trajectory failed.\n"
             : "ZorvController : set external task move trajectory failed.\n");
  wpCount = 0;
  _publishRefusal(joint ? EVT_EXT_JOINT : EVT_EXT_TASK, CMD_PLANNING_FAILED);
  stopSlow();
  return CMD_PLANNING_FAILED;
}

bool ZorvController::_finishExternalLoad(uint64_t switchesBefore) {
  // Another command may have taken the arm while the samples were copied;
  // then this load gives way.
  return cmode == CMODE_HOLD && modeSwitches == switchesBefore && !emergencyLatch && !moving;
}

int ZorvController::extJointMove(const TOLMMotion::JointInterpolationData<6>* data, bool /*unused*/) {
  if (data == nullptr) return CMD_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> loadLock(extLoadMutex);
  ExternalTrajectoryPlayer<6>& pl = extJointPlayer;
  uint64_t switches = 0;
  const int accepted = onCycle(kNotTaken, [&]() -> int {
    const int refused = _checkExternalLoad(data->period, EVT_JOINT_MOVE);
    if (refused != CMD_ACCEPTED) return refused;
    _prepareExternalLoad();
    pl.endReached = false;
    pl.playing = false;
    pl.count = data->trajLen;
    bool usable = data->trajLen > 0 && data->trajLen <= EXTERNAL_TRAJECTORY_CAPACITY &&
                  data->dsSize == pl.sampleSetSize && data->period == pl.samplePeriod;
    if (usable) {
      const double* q = _measuredQ();
      for (int i = 0; i < 6; ++i)
        if (!(std::fabs(data->qd(0, i) - q[i]) <= kStartToleranceAngle)) usable = false;
    }
    if (!usable) {
      pl.invalidate();
      return _failExternalLoad(true);
    }
    pl.invalid = true;  // not playable until the copy is complete
    switches = modeSwitches;
    return CMD_ACCEPTED;
  });
  if (accepted != CMD_ACCEPTED) return accepted;
  const size_t rows = static_cast<size_t>(data->trajLen);
  std::memcpy(pl.positions, data->qd(), rows * sizeof(pl.positions[0]));
  std::memcpy(pl.velocities, data->qdotd(), rows * sizeof(pl.velocities[0]));
  std::memcpy(pl.accelerations, data->qddotd(), rows * sizeof(pl.accelerations[0]));
  // Every sample, not only the first: one that is not a number, or a
  // position at or beyond a joint's software range, would drive the law into
  // torques that are not numbers or the joint into its stop halfway through.
  for (int k = 0; k < data->trajLen; ++k) {
    const char* why = nullptr;
    int joint = 0;
    for (int i = 0; i < 6 && why == nullptr; ++i) {
      joint = i;
      if (!std::isfinite(pl.positions[k][i]) || !std::isfinite(pl.velocities[k][i]) ||
          !std::isfinite(pl.accelerations[k][i]))
        why = "not a number";
      else if (!(std::fabs(pl.positions[k][i] * ZORV_DEG_PER_RAD) < ZORV_JOINT_RANGE_DEG[i]))
        why = "at or beyond the software range";
    }
    if (why == nullptr) continue;
    std::printf("ZorvController : External joint trajectory refused. Sample %d, joint %d: %s!\n", k, joint + 1, why);
    return onCycle(kNotTaken, [&] {
      pl.invalidate();
      return _failExternalLoad(true);
    });
  }

  return onCycle(kNotTaken, [&]() -> int {
    if (!_finishExternalLoad(switches)) {
      pl.invalidate();
      _publishRefusal(EVT_JOINT_MOVE, CMD_MOVING);
      return CMD_MOVING;
    }
    pl.index = 0;
    pl.playing = true;
    pl.invalid = false;
    pl.startTime = time + doublePeriod;
    wpCount = 0;
    _enterPlannedMode(CMODE_EXT_JOINT, TARGET_JOINT);
    return CMD_ACCEPTED;
  });
}

int ZorvController::extTaskMove(const TOLMMotion::TaskInterpolationData* data, bool /*unused*/) {
  if (data == nullptr) return CMD_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> loadLock(extLoadMutex);
  ExternalRotationPlayer& rot = extTaskRotationPlayer;
  ExternalTrajectoryPlayer<3>& pos = extTaskPositionPlayer;
  uint64_t switches = 0;
  LieGroup::HTransform refFrame;
  Eigen::Vector3d toolOffset;
  const int accepted = onCycle(kNotTaken, [&]() -> int {
    const int refused = _checkExternalLoad(data->period, EVT_TASK_MOVE);
    if (refused != CMD_ACCEPTED) return refused;
    _prepareExternalLoad();
    bool usable = true;
    for (ExternalTrajectoryPlayer<3>* pl : {static_cast<ExternalTrajectoryPlayer<3>*>(&rot), &pos}) {
      pl->endReached = false;
      pl->playing = false;
      pl->count = data->trajLen;
      if (data->trajLen <= 0 || data->trajLen > EXTERNAL_TRAJECTORY_CAPACITY || data->period != pl->samplePeriod) {
        if (pl == &rot) {
          _say("Rotation Length : %d\n", 0);
          _say("Rotation Period : %f, %f\n", rot.samplePeriod, data->period);
        }
        pl->invalidate();
        usable = false;
      }
    }
    if (usable) {
      // The first sample must be the pose where the TCP is.
      const double* row = data->data.sets[0][0];
      const LieGroup::Rotation R0 = PoseArrays::uvwRotation(row);
      const Eigen::Vector3d p0(row[0], row[1], row[2]);
      const double angle = LieGroup::Rotation(taskCurrentPose.R.transpose() * R0).expCoord().norm();
      if (!((p0 - taskCurrentPose.p).norm() <= kStartTolerancePosition && angle <= kStartToleranceAngle)) {
        rot.invalidate();
        pos.invalidate();
        usable = false;
      }
    }
    if (!usable) return _failExternalLoad(false);
    rot.invalid = true;
    pos.invalid = true;
    switches = modeSwitches;
    refFrame = robot.refFrameTransform;
    toolOffset = robot.tcpTransform.p();
    return CMD_ACCEPTED;
  });
  if (accepted != CMD_ACCEPTED) return accepted;
  const Eigen::Matrix3d refR = refFrame.R();
  const Eigen::Vector3d refT = refFrame.p();
  const int n = data->trajLen;
  for (int k = 0; k < n; ++k) {
    // Every pose of the trajectory within the workspace and angle bounds and
    // within the arm's reach, and its rates numbers.
    const double* pose = data->data.sets[0][k];
    PoseBounds::Reason why = PoseBounds::checkPose(pose, PoseBounds::kWorkspaceTranslation, "workspace bound");
    if (!why.refused())
      why = PoseBounds::checkReach(refR * Eigen::Vector3d(pose[0], pose[1], pose[2]) + refT, toolOffset);
    for (int s = 1; s < 3 && !why.refused(); ++s)
      for (int i = 0; i < 6; ++i)
        if (!std::isfinite(data->data.sets[s][k][i])) {
          std::snprintf(why.text, sizeof why.text, "its %s is not a number", s == 1 ? "velocity" : "acceleration");
          break;
        }
    if (why.refused()) {
      std::printf("ZorvController : External task trajectory refused. Sample %d: %s!\n", k, why.text);
      return onCycle(kNotTaken, [&] {
        rot.invalidate();
        pos.invalidate();
        return _failExternalLoad(false);
      });
    }
    for (int s = 0; s < 3; ++s) {
      const double* src = data->data.sets[s][k];
      double* angles = s == 0 ? rot.positions[k] : s == 1 ? rot.velocities[k] : rot.accelerations[k];
      double* xyz = s == 0 ? pos.positions[k] : s == 1 ? pos.velocities[k] : pos.accelerations[k];
      angles[0] = src[5];
      angles[1] = src[4];
      angles[2] = src[3];
      xyz[0] = src[0];
      xyz[1] = src[1];
      xyz[2] = src[2];
    }
  }
  rot.firstRotation = PoseArrays::uvwRotation(rot.positions[0][2], rot.positions[0][1], rot.positions[0][0]);

  return onCycle(kNotTaken, [&]() -> int {
    if (!_finishExternalLoad(switches)) {
      rot.invalidate();
      pos.invalidate();
      _publishRefusal(EVT_TASK_MOVE, CMD_MOVING);
      return CMD_MOVING;
    }
    for (ExternalTrajectoryPlayer<3>* pl : {static_cast<ExternalTrajectoryPlayer<3>*>(&rot), &pos}) {
      pl->index = 0;
      pl->playing = true;
      pl->invalid = false;
      pl->startTime = time + doublePeriod;
    }
    wpCount = 0;
    _enterPlannedMode(CMODE_EXT_TASK, TARGET_TASK);
    return CMD_ACCEPTED;
  });
}

}  // namespace TOLMZorv
