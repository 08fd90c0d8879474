// Waypoint moves: joint and task moves through waypoints (blended paths,
// time-based segments, constant velocity), the one-target shortcuts, the
// recovery of joints beyond the software range and the tool re-orientation.
//
// Threads. Every command plans in its caller's thread while holding
// `waypointMoveMutex`, so two callers never plan at once, and never plans
// on the cycle: the interpolator of the new move is written while the
// cycle does not sample it (the cycle samples only the interpolator of the
// current mode). When it might (a plan of the same kind accepted but not yet
// taken up), that plan is cancelled first and the cycle holds the arm while
// the new one is made. The mode switch comes last, on the cycle, after a
// second look at the state: a stop, a jog or an emergency stop that came in
// while the plan was made wins over it.
//
// Planning takes time while the cycle runs on: a plan is made to start two
// periods after the controller time it read, and when the cycle has passed
// that start by the switch, the cycle samples the plan that much later
// (`planTimeShift`), so that every move starts from its first sample.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "controller/MotionLimits.h"
#include "controller/PoseArrays.h"
#include "controller/PoseBounds.h"
#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"

namespace TOLMZorv {

using TOLMMotion::Waypoint;
using TOLMMotion::WaypointMoveInfo;
using TOLMMotion::WaypointOffset;
using TOLMMotion::WaypointRequest;

namespace {

using PlanningLock = std::lock_guard<std::recursive_mutex>;

/// The store holds the start point and at most this many waypoints.
constexpr size_t kMaxRequest = ZorvController::MAX_WAYPOINTS - 1;

constexpr double kDegToRad = M_PI / 180.0;
constexpr double kJointStep = 0.2617993877991494;      // rad (15°)
constexpr double kJointStepTime = 2.0;                 // s
constexpr double kTaskStepLength = 0.05;               // m
constexpr double kTaskStepAngle = 0.2617993877991494;  // rad
constexpr double kTaskStepTime = 1.0;                  // s

// Rest-to-rest quintic over a distance d in T: peak speed 1.875·d/T at mid
// segment, peak acceleration (10/√3)·d/T².
constexpr double kQuinticPeakVelocity = 1.875;
constexpr double kQuinticPeakAcceleration = 5.773502691896258;

bool allFinite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

/// Shortest rest-to-rest quintic over distance d within vmax and amax.
double quinticMinTime(double d, double vmax, double amax) {
  return std::max(kQuinticPeakVelocity * d / vmax, std::sqrt(kQuinticPeakAcceleration * d / amax));
}

/// Checks a request before anything changes: its length (the store holds 499
/// waypoints), its types and frames, that every value the move reads is a
/// number and every task pose and offset lies within the workspace and angle
/// bounds (PoseBounds.h, the reason in `why`). 0, 3 (invalid argument) or 5
/// (invalid type or frame).
int checkRequest(const WaypointRequest& request, bool task, int mode, const WaypointOffset* offset,
                 PoseBounds::Reason& why) {
  if (request.size() > kMaxRequest) return CMD_INVALID_ARGUMENT;
  for (const auto& item : request)
    if (!TOLMMotion::movesTo(item.first, task)) return CMD_INVALID_WAYPOINT;
  for (const auto& item : request) {
    const Waypoint& wp = item.first;
    for (int i = 0; i < 6; ++i)
      if (!std::isfinite(task ? wp.p[i] : wp.q[i])) return CMD_INVALID_ARGUMENT;
    // A finite time beyond the longest a setting stores (1e6 s) is refused:
    // the plan raises it to the fifth power, so 1e61 s never ends and
    // 1e155 s is no longer a number.
    if (mode == 0 && !(item.second.time >= 0.0 && item.second.time <= SettingRanges::kMaxStoredWaypointTime))
      return CMD_INVALID_ARGUMENT;
    if (!wp.stopBlend && !(std::isfinite(wp.blendRadius) && wp.blendRadius >= 0.0)) return CMD_INVALID_ARGUMENT;
  }
  if (offset != nullptr &&
      (offset->kind == WaypointOffset::REFERENCE_FRAME || offset->kind == WaypointOffset::WAYPOINT)) {
    const double xyz[3] = {offset->x, offset->y, offset->z};
    if (!allFinite(xyz, 3)) return CMD_INVALID_ARGUMENT;
    why = PoseBounds::checkPosition(xyz, PoseBounds::kWorkspaceTranslation, "workspace bound");
    if (why.refused()) return CMD_INVALID_ARGUMENT;
  }
  if (task) {
    for (size_t k = 0; k < request.size(); ++k) {
      double pose[6];
      for (int i = 0; i < 6; ++i) pose[i] = request[k].first.p[i];  // packed record: copied out by value
      why = PoseBounds::checkPose(pose, PoseBounds::kWorkspaceTranslation, "workspace bound");
      if (why.refused()) {
        const std::string line = "waypoint " + std::to_string(k + 1) + ": " + why.text;
        std::snprintf(why.text, sizeof why.text, "%s", line.c_str());
        return CMD_INVALID_ARGUMENT;
      }
    }
  }
  return CMD_ACCEPTED;
}

/// Lengthens a segment time that would ask more of the arm than its maximum
/// speed or acceleration allows (a rest-to-rest segment far too short for its
/// distance is a step command); prints what it changed.
double boundedSegmentTime(int segment, double requested, double shortest) {
  if (requested >= shortest) return requested;
  std::printf("ZorvController : segment %d time %.4f s too short for its distance, %.4f s used\n", segment + 1,
              requested, shortest);
  return shortest;
}

}  // namespace

// -------------------------------------------------------------- acceptance --

bool ZorvController::_motionBusy() const {
  // The modes that run by themselves are busy from the moment they are
  // switched on, before the cycle has raised `moving`: a stop that was just
  // requested is never overtaken by a new move.
  const int m = cmode;
  return moving || m == CMODE_DIRECT_TEACHING || m == CMODE_TASK_IMPEDANCE || m == CMODE_SLOW_STOP ||
         m == CMODE_SAFE_STOP;
}

int ZorvController::_acceptWaypointMove(int eventCode, size_t count) {
  int result = CMD_ACCEPTED;
  if (emergencyLatch)
    result = CMD_EMERGENCY_LATCHED;
  else if (_motionBusy())
    result = CMD_MOVING;
  else if (!checkServoOn())
    result = CMD_SERVO_OFF;
  else if (count == 0)
    result = CMD_EMPTY_WAYPOINTS;
  if (result != CMD_ACCEPTED) _publishRefusal(eventCode, result, cmode);
  return result;
}

bool ZorvController::_planFromNextCycle(const std::function<bool(double)>& plan) {
  plannedStart = time + doublePeriod;
  return plan(plannedStart);
}

int ZorvController::_refuseWaypointPlan(int eventCode) {
  wpCount = 0;
  _publishRefusal(eventCode, CMD_PLANNING_FAILED, 0);
  stopSlow();
  return CMD_PLANNING_FAILED;
}

int ZorvController::_recheckWaypointMove(int eventCode) {
  int result = CMD_ACCEPTED;
  if (emergencyLatch)
    result = CMD_EMERGENCY_LATCHED;
  else if (_motionBusy())
    result = CMD_MOVING;
  else if (!checkServoOn())
    result = CMD_SERVO_OFF;
  if (result != CMD_ACCEPTED) {
    wpCount = 0;
    _publishRefusal(eventCode, result, cmode);
  }
  return result;
}

void ZorvController::_switchToWaypointMove(int mode, int kind) {
  _checkAndPublishCancelEvent();
  targetReachedPrev = true;
  targetReached = false;
  _setCMode(mode);
  // The cycle's next tick comes at time + period; a plan whose start lies
  // before the second tick from now is sampled later by the difference.
  planTimeShift = std::max(0.0, time + doublePeriod - plannedStart);
  if (kind < 0) return;  // the tool re-orientation keeps the kind of the last target
  atZero = false;
  atHome = false;
  targetKind = kind;
}

int ZorvController::_parkSampledPlan(int eventCode) {
  // The cycle may have taken the plan up since the acceptance; if not, the
  // plan about to be rewritten is cancelled while it is still itself, and
  // the cycle holds the arm (which that plan never moved) meanwhile.
  return onCycle(kNotTaken, [&] {
    const int taken = _recheckWaypointMove(eventCode);
    if (taken != CMD_ACCEPTED) return taken;
    _checkAndPublishCancelEvent();
    _setCMode(CMODE_HOLD);
    return static_cast<int>(CMD_ACCEPTED);
  });
}

int ZorvController::_planWaypointMove(bool sampled, int eventCode, int mode, int kind, const TaskPosition* start,
                                      const std::function<bool()>& plan) {
  if (sampled) {
    const int parked = _parkSampledPlan(eventCode);
    if (parked != CMD_ACCEPTED) return parked;
  }
  const bool planned = plan();
  return _finishWaypointPlan(planned, eventCode, mode, kind, start);
}

int ZorvController::_finishWaypointPlan(bool planned, int eventCode, int mode, int kind, const TaskPosition* start) {
  return onCycle(kNotTaken, [&] { return _switchToPlan(planned, eventCode, mode, kind, start); });
}

int ZorvController::_switchToPlan(bool planned, int eventCode, int mode, int kind, const TaskPosition* start) {
  if (!planned) {
    if (start != nullptr) {
      taskTargetPose = *start;
      taskStartPose = *start;
    }
    return _refuseWaypointPlan(eventCode);
  }
  const int taken = _recheckWaypointMove(eventCode);
  if (taken != CMD_ACCEPTED) return taken;
  if (start != nullptr) {
    taskStartPose = *start;
    taskTargetPose = wpTaskPoints[wpCount - 1];
  }
  _switchToWaypointMove(mode, kind);
  return CMD_ACCEPTED;
}

// -------------------------------------------------------------- joint moves --

int ZorvController::jointMove(const WaypointRequest& request, int mode, int /*unused*/) {
  PlanningLock planning(waypointMoveMutex);
  return _jointMove(request, mode, TARGET_JOINT);
}

int ZorvController::_jointMove(const WaypointRequest& request, int mode, int kind) {
  const int eventCode = EVT_JOINT_MOVE;
  const bool timed = mode == 0;
  const int newMode = timed ? CMODE_JOINT_TIMED : CMODE_JOINT_PATH;
  Vector6d start;
  bool sampled = false;  // the cycle may sample the interpolator of the new move
  // The request on its own first, on this thread (its text may allocate).
  PoseBounds::Reason unused;
  const int checked = checkRequest(request, false, mode, nullptr, unused);
  const int accepted = onCycle(kNotTaken, [&]() -> int {
    const int accepted = _acceptWaypointMove(EVT_JOINT_MOVE, request.size());
    if (accepted != CMD_ACCEPTED) return accepted;
    if (checked != CMD_ACCEPTED) {
      if (checked == CMD_INVALID_WAYPOINT) wpCount = 0;
      _publishRefusal(EVT_JOINT_MOVE, checked, checked == CMD_INVALID_WAYPOINT ? 0 : cmode.load());
      return checked;
    }
    start = Eigen::Map<const Vector6d>(_planStartQ());
    // A target at or beyond a joint's software range would drive the joint
    // into its stop (or, planned far enough, spin it): refused as an invalid
    // argument before anything changes.
    Vector6d point = start;
    for (const auto& item : request) {
      const Waypoint& wp = item.first;
      for (int j = 0; j < 6; ++j) {
        point[j] = (wp.type == Waypoint::ABSOLUTE ? 0.0 : point[j]) + wp.q[j];
        if (!(std::fabs(point[j] * ZORV_DEG_PER_RAD) < ZORV_JOINT_RANGE_DEG[j])) {
          _publishRefusal(EVT_JOINT_MOVE, CMD_INVALID_ARGUMENT, cmode.load());
          return CMD_INVALID_ARGUMENT;
        }
      }
    }
    const int m = cmode;
    sampled = timed ? m == CMODE_JOINT_TIMED : (m == CMODE_JOINT_PATH || m == CMODE_JOINT_RECOVERY);
    return CMD_ACCEPTED;
  });
  if (accepted != CMD_ACCEPTED) return accepted;

  // Path points: point 0 is where the arm stands; relative waypoints add up.
  wpJointPoints[0] = start;
  wpStopBlend[0] = true;
  wpJointBlendRadii[0] = 0.0;
  wpCount = 1;
  const int n = static_cast<int>(request.size());
  for (int i = 1; i <= n; ++i) {
    const Waypoint& wp = request[i - 1].first;
    // (The record is packed: its doubles are read one by one, never through a pointer.)
    Vector6d q;
    for (int j = 0; j < 6; ++j) q[j] = wp.q[j];
    wpJointPoints[i] = wp.type == Waypoint::ABSOLUTE ? q : Vector6d(wpJointPoints[i - 1] + q);
    wpStopBlend[i] = wp.stopBlend;
    wpJointBlendRadii[i] = wp.stopBlend ? 0.0 : wp.blendRadius;
    if (timed) {
      double shortest = 0.0;
      for (int j = 0; j < 6; ++j) {
        const double d = std::fabs(wpJointPoints[i][j] - wpJointPoints[i - 1][j]);
        shortest =
            std::max(shortest, quinticMinTime(d, ZORV_BOUNDARY_JOINT_VEL_MAX[j], ZORV_BOUNDARY_JOINT_ACC_MAX[j]));
      }
      wpSegmentTimes[i - 1] = boundedSegmentTime(i - 1, request[i - 1].second.time, shortest);
    }
    wpCount = i + 1;
  }

  return _planWaypointMove(sampled, eventCode, newMode, kind, nullptr, [&] {
    if (!timed) return _planJointPath(wpCount);
    JointTimedInterpolator& ip = jointTimedInterpolator;
    ip.planned = false;
    ip.done = false;
    ip.holdPos = start;
    ip.wpCount = wpCount;
    for (int k = 0; k < wpCount; ++k) ip.waypoints[k] = wpJointPoints[k];
    return _planFromNextCycle([&](double t0) { return ip.setTraj(t0, wpSegmentTimes); });
  });
}

// --------------------------------------------------------------- task moves --

int ZorvController::taskMove(const WaypointRequest& request, int mode, WaypointOffset offset, int flags) {
  PlanningLock planning(waypointMoveMutex);
  return _taskMove(request, mode, offset, flags);
}

int ZorvController::_taskMove(const WaypointRequest& request, int mode, const WaypointOffset& offset, int flags) {
  const int eventCode = EVT_TASK_MOVE;
  const int newMode =
      mode == 0 ? CMODE_TASK_TIMED : ((mode == 1 && (flags & 2) != 0) ? CMODE_TASK_CONST_VEL : CMODE_TASK_PATH);
  TaskPosition S;
  Eigen::Matrix3d tcpAxes;  // TCP axes in reference-frame coordinates, now
  bool sampled = false;
  LieGroup::HTransform refFrame;  // the reference frame and tool in force
  Eigen::Vector3d toolOffset;
  // The request on its own first, on this thread (its text may allocate).
  PoseBounds::Reason why;
  const int checked = checkRequest(request, true, mode, &offset, why);
  const int accepted = onCycle(kNotTaken, [&]() -> int {
    const int accepted = _acceptWaypointMove(EVT_TASK_MOVE, request.size());
    if (accepted != CMD_ACCEPTED) return accepted;
    if (why.refused()) _say("ZorvController : Task move refused. %s!\n", why.text);
    if (checked != CMD_ACCEPTED) {
      if (checked == CMD_INVALID_WAYPOINT) wpCount = 0;
      _publishRefusal(EVT_TASK_MOVE, checked, checked == CMD_INVALID_WAYPOINT ? 0 : cmode.load());
      return checked;
    }
    const int m = cmode;
    // A task move of which the cycle has the plan starts where that plan
    // stands (the desired pose of the cycle), otherwise at the measured TCP.
    const bool fromPlan = m == CMODE_TASK_PATH || m == CMODE_TASK_TIMED || m == CMODE_TASK_CONST_VEL;
    S = fromPlan ? taskStartPose : taskCurrentPose;
    tcpAxes = taskCurrentPose.R;
    sampled = m == newMode;
    refFrame = robot.refFrameTransform;
    toolOffset = robot.tcpTransform.p();
    return CMD_ACCEPTED;
  });
  if (accepted != CMD_ACCEPTED) return accepted;

  wpTaskPoints[0] = S;
  wpStopBlend[0] = true;
  wpTaskBlendRadii[0] = 0.0;
  wpCount = 1;
  const bool withOffset = offset.kind == WaypointOffset::REFERENCE_FRAME || offset.kind == WaypointOffset::WAYPOINT;
  const Eigen::Vector3d off(offset.x, offset.y, offset.z);
  Eigen::Vector3d previous = S.p;  // running position before the offset
  const int n = static_cast<int>(request.size());
  for (int i = 1; i <= n; ++i) {
    const Waypoint& wp = request[i - 1].first;
    double pose[6];
    for (int j = 0; j < 6; ++j) pose[j] = wp.p[j];  // packed record: copied out by value
    const Eigen::Vector3d xyz(pose[0], pose[1], pose[2]);
    const LieGroup::Rotation turn = PoseArrays::uvwRotation(pose[3], pose[4], pose[5]);
    TaskPosition& point = wpTaskPoints[i];
    if (wp.type == Waypoint::ABSOLUTE) {
      point.R = turn;
      point.p = xyz;
      if (offset.kind == WaypointOffset::REFERENCE_FRAME) point.p += off;
      if (offset.kind == WaypointOffset::WAYPOINT) point.p += turn * off;
      previous = xyz;
    } else {
      // Relative: along the reference-frame axes, or along the TCP axes at the
      // moment of the command; the turn about the previous point's own axes.
      const Eigen::Matrix3d M = wp.tBase == Waypoint::TCP ? tcpAxes : Eigen::Matrix3d::Identity();
      const Eigen::Vector3d next = previous + M * xyz;
      point.p = next;
      if (withOffset) point.p += M * off;
      point.R = LieGroup::Rotation(wpTaskPoints[i - 1].R * turn);
      previous = next;
    }
    wpStopBlend[i] = wp.stopBlend;
    wpTaskBlendRadii[i] = wp.stopBlend ? 0.0 : wp.blendRadius;
    if (mode == 0) {
      const TaskPosition& last = wpTaskPoints[i - 1];
      const double dp = (point.p - last.p).norm();
      // The timed move turns along rotation vectors about the start orientation.
      const double dr = (LieGroup::Rotation(S.R.transpose() * point.R).expCoord() -
                         LieGroup::Rotation(S.R.transpose() * last.R).expCoord())
                            .norm();
      const double shortest = std::max(quinticMinTime(dp, ZORV_TASK_VEL_MAX, ZORV_TASK_ACC_MAX),
                                       quinticMinTime(dr, ZORV_TASK_ANG_VEL_MAX, ZORV_TASK_ANG_ACC_MAX));
      wpSegmentTimes[i - 1] = boundedSegmentTime(i - 1, request[i - 1].second.time, shortest);
    }
    wpCount = i + 1;
  }
  const int unfit = _refuseUnfitTaskTargets(refFrame, toolOffset);
  if (unfit != CMD_ACCEPTED) return unfit;

  return _planWaypointMove(sampled, eventCode, newMode, TARGET_TASK, &S, [&] {
    if (newMode != CMODE_TASK_TIMED) return _planTaskPath(newMode, wpCount);
    TaskTimedInterpolator& ip = taskTimedInterpolator;
    ip.planned = false;
    ip.done = false;
    ip.finalR = S.R;
    ip.finalP = S.p;
    ip.wpCount = wpCount;
    for (int k = 0; k < wpCount; ++k) ip.waypoints[k] = wpTaskPoints[k];
    return _planFromNextCycle([&](double t0) { return ip.setTraj(t0, wpSegmentTimes); });
  });
}

int ZorvController::_refuseUnfitTaskTargets(const LieGroup::HTransform& refFrame, const Eigen::Vector3d& toolOffset) {
  // The poses the plan would be made from, checked before anything moves: one
  // that is not finite, or that no joint position can reach, would leave the
  // task law chasing it into torques that are not numbers.
  const Eigen::Matrix3d R = refFrame.R();
  const Eigen::Vector3d t = refFrame.p();
  for (int k = 0; k < wpCount; ++k) {
    const TaskPosition& point = wpTaskPoints[k];
    PoseBounds::Reason why;
    if (!point.R.allFinite() || !point.p.allFinite())
      std::snprintf(why.text, sizeof why.text, "%s pose is not finite", k == 0 ? "the start" : "a converted target");
    else if (k > 0)
      why = PoseBounds::checkReach(R * point.p + t, toolOffset);
    if (!why.refused()) continue;
    _say("ZorvController : Task move refused. Waypoint %d: %s!\n", k, why.text);
    wpCount = 0;
    _publishRefusal(EVT_TASK_MOVE, CMD_INVALID_ARGUMENT, cmode.load());
    return CMD_INVALID_ARGUMENT;
  }
  return CMD_ACCEPTED;
}

// ------------------------------------------------------- joint shortcuts ----

int ZorvController::_jointMoveTo(const double* q, double time_, int mode, int type, int kind) {
  PlanningLock planning(waypointMoveMutex);
  WaypointRequest request(1);
  Waypoint& wp = request[0].first;
  wp.id = -1;
  for (int i = 0; q != nullptr && i < 6; ++i) wp.q[i] = q[i];
  wp.type = type;
  wp.tBase = 0;
  wp.stopBlend = true;
  wp.blendRadius = 0.0;
  request[0].second.time = time_ > 0.0 ? time_ : defaultJointWaypointTime.load();
  return _jointMove(request, mode, kind);
}

int ZorvController::jointMoveTo(const double* q, double time_, int mode) {
  return _jointMoveTo(q, time_, mode, Waypoint::ABSOLUTE, TARGET_JOINT);
}

int ZorvController::jointMoveBy(const double* dq, double time_, int mode) {
  return _jointMoveTo(dq, time_, mode, Waypoint::JOINT_RELATIVE, TARGET_JOINT);
}

int ZorvController::jointMoveHome(double time_, int mode) {
  double home[6];
  if (!onCycle([&] {
        for (int i = 0; i < 6; ++i) home[i] = robot.jointHome[i];
      }))
    return kNotTaken;
  // The kind goes with the accepted plan only: a refused home move must not
  // turn the running move into one.
  return _jointMoveTo(home, time_, mode, Waypoint::ABSOLUTE, TARGET_HOME);
}

int ZorvController::jointMoveZero(double time_, int mode) {
  static const double zero[6] = {0, 0, 0, 0, 0, 0};
  return _jointMoveTo(zero, time_, mode, Waypoint::ABSOLUTE, TARGET_ZERO);
}

int ZorvController::jointMoveToAngle(double degrees, double time_, int mode) {
  const int joints = selectedJoints;
  if (joints == 0) return CMD_NO_JOINT_SELECTED;
  double q[6];
  for (int i = 0; i < 6; ++i) q[i] = (joints & (1 << i)) ? degrees * kDegToRad : 0.0;
  return jointMoveTo(q, time_, mode);
}

int ZorvController::jointMoveByAngle(double degrees, double time_, int mode) {
  const int joints = selectedJoints;
  if (joints == 0) return CMD_NO_JOINT_SELECTED;
  double dq[6];
  for (int i = 0; i < 6; ++i) dq[i] = (joints & (1 << i)) ? degrees * kDegToRad : 0.0;
  return jointMoveBy(dq, time_, mode);
}

int ZorvController::jointMoveStep(bool positive, int mode) {
  const int joints = selectedJoints;
  if (joints == 0) return CMD_NO_JOINT_SELECTED;
  double dq[6];
  for (int i = 0; i < 6; ++i) dq[i] = (joints & (1 << i)) ? (positive ? kJointStep : -kJointStep) : 0.0;
  return jointMoveBy(dq, kJointStepTime, mode);
}

// -------------------------------------------------------- task shortcuts ----

int ZorvController::_taskMoveTo(const double* pose, double time_, int mode, int frame, int type) {
  PlanningLock planning(waypointMoveMutex);
  WaypointRequest request(1);
  Waypoint& wp = request[0].first;
  wp.id = -1;
  for (int i = 0; pose != nullptr && i < 6; ++i) wp.p[i] = pose[i];
  wp.type = type;
  wp.tBase = (frame == 0 || frame == 1) ? frame : jogFrame.load();
  wp.stopBlend = true;
  wp.blendRadius = 0.0;
  request[0].second.time = time_ > 0.0 ? time_ : defaultTaskWaypointTime.load();
  return _taskMove(request, mode, WaypointOffset{}, 0);
}

int ZorvController::taskMoveTo(const double* pose, double time_, int mode, int frame) {
  return _taskMoveTo(pose, time_, mode, frame, Waypoint::ABSOLUTE);
}

int ZorvController::taskMoveBy(const double* delta, double time_, int mode, int frame) {
  return _taskMoveTo(delta, time_, mode, frame, Waypoint::TASK_RELATIVE);
}

int ZorvController::taskMoveHome(double time_, int mode) {
  const double pose[6] = {taskHomePosition[0], taskHomePosition[1], taskHomePosition[2], 0.0, 0.0, 0.0};
  return taskMoveTo(pose, time_, mode, 0);
}

int ZorvController::taskMoveXYZBy(const double* xyz, double time_, int mode, int frame) {
  double delta[6] = {0, 0, 0, 0, 0, 0};
  if (xyz != nullptr) std::copy(xyz, xyz + 3, delta);
  return taskMoveBy(delta, time_, mode, frame);
}

int ZorvController::taskMoveUVWBy(const double* uvw, double time_, int mode, int frame) {
  double delta[6] = {0, 0, 0, 0, 0, 0};
  if (uvw != nullptr) std::copy(uvw, uvw + 3, delta + 3);
  return taskMoveBy(delta, time_, mode, frame);
}

int ZorvController::taskMoveStep(int key, int mode) {
  const int axes = selectedAxes;
  if (axes == 0) return CMD_NO_AXIS_SELECTED;
  double length = 0.0, angle = 0.0;
  switch (key) {
    case '%': length = -kTaskStepLength; break;
    case '\'': length = kTaskStepLength; break;
    case '&': angle = kTaskStepAngle; break;
    case '(': angle = -kTaskStepAngle; break;
    default: return CMD_INVALID_ARGUMENT;
  }
  double delta[6] = {0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (axes & (1 << k)) {
      delta[k] = length;
      delta[3 + k] = angle;
    }
  }
  return taskMoveBy(delta, kTaskStepTime, mode, jogFrame);
}

// ------------------------------------------------------------ path planning --

bool ZorvController::_planJointPath(int n) {
  JointPathInterpolator& ip = jointPathInterpolator;
  if (!ip.setPath(wpJointPoints, n, wpJointBlendRadii)) return false;
  // A plan that fails leaves the interpolator unplanned: refused, never left
  // waiting in a mode whose target it would never reach.
  return _planFromNextCycle([&](double t0) { return ip.setTraj(t0); });
}

bool ZorvController::_planTaskPath(int mode, int n) {
  if (mode == CMODE_TASK_CONST_VEL) {
    ConstVelInterpolator& ip = constVelInterpolator;
    if (!ip.setPath(wpTaskPoints, n, wpTaskBlendRadii)) return false;
    return _planFromNextCycle([&](double t0) { return ip.setTraj(t0); });
  }
  TaskPathInterpolator& ip = taskPathInterpolator;
  if (!ip.setPath(wpTaskPoints, n, wpTaskBlendRadii)) return false;
  return _planFromNextCycle([&](double t0) { return ip.setTraj(t0); });
}

// -------------------------------------------------------- joint recovery ----

int ZorvController::recoverJointOverRange() {
  PlanningLock planning(waypointMoveMutex);
  Vector6d start, target;
  bool beyond = false;
  bool sampled = false;
  const int accepted = onCycle(kNotTaken, [&]() -> int {
    const int m = cmode;
    if (m == CMODE_JOINT_RECOVERY) return CMD_ALREADY_DONE;
    // Like every move, none under the emergency latch, and none that would
    // rewrite a plan while the cycle samples it.
    if (emergencyLatch) return CMD_EMERGENCY_LATCHED;
    if (_motionBusy()) return CMD_MOVING;
    if (!checkServoOn()) return CMD_SERVO_OFF;
    start = Eigen::Map<const Vector6d>(_measuredQ());
    for (int i = 0; i < 6; ++i) {
      const double a = start[i] * ZORV_DEG_PER_RAD;
      const double bound = ZORV_JOINT_RANGE_DEG[i];
      const double inside = i < 5 ? 3.01941960595019 : 3.717551306747922;  // 173°, 213°
      target[i] = start[i];
      if (a >= bound) target[i] = inside;
      if (a <= -bound) target[i] = -inside;
      if (target[i] != start[i]) beyond = true;
    }
    if (!beyond) {
      _checkAndPublishCancelEvent();
      _holdMeasuredPosition();
      _setCMode(CMODE_HOLD);
      _say("ZorvController : Don't need to recover joints' angle");
      return CMD_ACCEPTED;
    }
    sampled = m == CMODE_JOINT_PATH;
    return CMD_ACCEPTED;
  });
  if (accepted != CMD_ACCEPTED || !beyond) return accepted;
  wpJointPoints[0] = start;
  wpJointPoints[1] = target;
  wpStopBlend[0] = wpStopBlend[1] = true;
  wpJointBlendRadii[0] = wpJointBlendRadii[1] = 0.0;
  wpCount = 2;

  if (sampled) {
    const int parked = onCycle(kNotTaken, [&]() -> int {
      if (_motionBusy() || emergencyLatch) return _motionBusy() ? CMD_MOVING : CMD_EMERGENCY_LATCHED;
      _checkAndPublishCancelEvent();
      _setCMode(CMODE_HOLD);
      return CMD_ACCEPTED;
    });
    if (parked != CMD_ACCEPTED) return parked;
  }
  const bool planned = _planJointPath(2);
  return onCycle(kNotTaken, [&]() -> int {
    if (!planned) {
      // The recovery's events are its started and finished phases only.
      wpCount = 0;
      stopSlow();
      return CMD_PLANNING_FAILED;
    }
    if (emergencyLatch) return CMD_EMERGENCY_LATCHED;
    if (_motionBusy()) return CMD_MOVING;
    if (!checkServoOn()) return CMD_SERVO_OFF;
    _switchToWaypointMove(CMODE_JOINT_RECOVERY, TARGET_OTHER);
    _say("ZorvController : Recover Joint to {%.3f, %.3f, %.3f, %.3f, %.3f, %.3f}\n", target[0] * ZORV_DEG_PER_RAD,
         target[1] * ZORV_DEG_PER_RAD, target[2] * ZORV_DEG_PER_RAD, target[3] * ZORV_DEG_PER_RAD,
         target[4] * ZORV_DEG_PER_RAD, target[5] * ZORV_DEG_PER_RAD);
    return CMD_ACCEPTED;
  });
}

// ------------------------------------------------------ tool re-orientation --

int ZorvController::_alignTool(const Eigen::Matrix3d& orientation) {
  PlanningLock planning(waypointMoveMutex);
  const int eventCode = EVT_TASK_MOVE;
  TaskPosition S;
  bool sampled = false;
  const int accepted = onCycle(kNotTaken, [&]() -> int {
    if (!checkServoOn()) return CMD_SERVO_OFF;
    // A running move is not replaced mid-way: its plan is the one the cycle
    // samples. The latch holds every move.
    int result = CMD_ACCEPTED;
    if (emergencyLatch)
      result = CMD_EMERGENCY_LATCHED;
    else if (_motionBusy())
      result = CMD_MOVING;
    if (result != CMD_ACCEPTED) {
      _publishRefusal(eventCode, result, cmode);
      return result;
    }
    const int m = cmode;
    S = m == CMODE_TASK_PATH ? taskStartPose : taskCurrentPose;
    sampled = m == CMODE_TASK_PATH;
    return CMD_ACCEPTED;
  });
  if (accepted != CMD_ACCEPTED) return accepted;
  wpTaskPoints[0] = S;
  wpTaskPoints[1] = TaskPosition(orientation, S.p);
  wpStopBlend[0] = wpStopBlend[1] = true;
  wpTaskBlendRadii[0] = wpTaskBlendRadii[1] = 0.0;
  wpCount = 2;

  return _planWaypointMove(sampled, eventCode, CMODE_TASK_PATH, -1, &S,
                           [&] { return _planTaskPath(CMODE_TASK_PATH, 2); });
}

int ZorvController::alignToHorizontal(double /*unused*/) {
  Eigen::Matrix3d R;
  R << -1, 0, 0, 0, 1, 0, 0, 0, -1;  // a half turn about y: the tool axis points down
  return _alignTool(R);
}

int ZorvController::alignToVertical(double /*unused*/) {
  Eigen::Matrix3d R;
  R << 0, 0, 1, 0, 1, 0, -1, 0, 0;  // a quarter turn about y
  return _alignTool(R);
}

}  // namespace TOLMZorv
