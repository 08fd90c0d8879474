// Motion limits of the blended moves (given directly or as levels), the default
// waypoint times of the one-target moves and the default blend radii.
#include <cmath>
#include <cstdio>

#include "controller/MotionLimits.h"
#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"

namespace TOLMZorv {

namespace {

using PlanningLock = std::lock_guard<std::recursive_mutex>;

using SettingRanges::kMaxJointBlendRadius;
using SettingRanges::kMaxTaskBlendRadius;
using SettingRanges::kMinJointBlendRadius;
using SettingRanges::kMinTaskBlendRadius;

// Both comparisons are false for a value that is not a number, so such an x comes back unchanged.
// The callers here therefore test std::isfinite before they clamp.
double clampTo(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Value of the refusal event of a setter: the argument was not a number.
constexpr int kNotANumber = CMD_INVALID_ARGUMENT;

}  // namespace

// Called last, after the new values are stored and, for motion limits, handed to the
// interpolators, so a receiver of the event finds the setting in force.
void ZorvController::_publishConfigApplied(int subject) {
  _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, subject, 0, 0, time);
}

// A value that is not a finite number would reach the planners' divisions or
// the segment times; it is refused with event 102 and changes nothing. Every
// finite value is clamped into its range.

void ZorvController::setJointWaypointTime(double t) {
  // The planning commands hold this same mutex, so a default or limit cannot change halfway
  // through the making of a plan.
  PlanningLock lock(waypointMoveMutex);
  if (!std::isfinite(t)) {
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_WAYPOINT_TIME, kNotANumber, 0, time);
    return;
  }
  defaultJointWaypointTime = SettingRanges::clampWaypointTime(t);
  _publishConfigApplied(CFG_WAYPOINT_TIME);
}

// Shares the subject CFG_WAYPOINT_TIME with the joint setter, so the event alone does not tell
// which of the two defaults changed.
void ZorvController::setTaskWaypointTime(double t) {
  PlanningLock lock(waypointMoveMutex);
  if (!std::isfinite(t)) {
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_WAYPOINT_TIME, kNotANumber, 0, time);
    return;
  }
  defaultTaskWaypointTime = SettingRanges::clampWaypointTime(t);
  _publishConfigApplied(CFG_WAYPOINT_TIME);
}

// All six joints are checked before the first is stored, so one bad value leaves every limit as it
// was. The levels kept by setJointBoundaryCondLevel are not touched here.
void ZorvController::setJointBoundaryCond(std::array<double, 6> velocity, std::array<double, 6> acceleration) {
  PlanningLock lock(waypointMoveMutex);
  // A limit of zero or below divides by zero in the path planners; one above
  // the arm's maximum would plan motions the drives cannot follow.
  for (int i = 0; i < 6; ++i) {
    if (!(std::isfinite(velocity[i]) && velocity[i] > 0.0 && std::isfinite(acceleration[i]) && acceleration[i] > 0.0)) {
      std::printf("ZorvController : joint limits refused: joint %d velocity %f acceleration %f\n", i + 1, velocity[i],
                  acceleration[i]);
      _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_MOTION_LIMITS, kNotANumber, 0, time);
      return;
    }
  }
  for (int i = 0; i < 6; ++i) {
    // Only the upper bound is applied: a request of twice the maximum stores the maximum, while a
    // small positive one is kept as given.
    jointVelLimits[i] = std::fmin(velocity[i], ZORV_BOUNDARY_JOINT_VEL_MAX[i]);
    jointAccLimits[i] = std::fmin(acceleration[i], ZORV_BOUNDARY_JOINT_ACC_MAX[i]);
  }
  // Must follow the whole loop, because the push takes the largest limit over all six joints.
  _pushJointLimits();
  _publishConfigApplied(CFG_MOTION_LIMITS);
}

void ZorvController::setJointBoundaryCondLevel(int velocityLevel, int accelerationLevel) {
  PlanningLock lock(waypointMoveMutex);
  jointVelLevel = clampMotionLevel(velocityLevel);
  jointAccLevel = clampMotionLevel(accelerationLevel);
  std::array<double, 6> vel, acc;
  for (int i = 0; i < 6; ++i) {
    // Linear scale between the two tables: level 1 gives the minimum, level 5 the midpoint (4 /
    // 8.0 = 0.5) and level 9 the maximum. The divisor has to stay a double, since integer division
    // would turn level 5 into 0.
    vel[i] = ZORV_BOUNDARY_JOINT_VEL_MIN[i] +
             (jointVelLevel - 1) / 8.0 * (ZORV_BOUNDARY_JOINT_VEL_MAX[i] - ZORV_BOUNDARY_JOINT_VEL_MIN[i]);
    acc[i] = ZORV_BOUNDARY_JOINT_ACC_MIN[i] +
             (jointAccLevel - 1) / 8.0 * (ZORV_BOUNDARY_JOINT_ACC_MAX[i] - ZORV_BOUNDARY_JOINT_ACC_MIN[i]);
  }
  // Takes waypointMoveMutex a second time on this thread, which works only because the mutex is
  // recursive. The event is published there too.
  setJointBoundaryCond(vel, acc);
}

// Unlike the joint limits, a zero or negative value is not refused but raised to the minimum by
// the clamp. One value that is not finite refuses all four.
void ZorvController::setTaskBoundaryCond(double linearVelocity, double angularVelocity, double linearAcceleration,
                                         double angularAcceleration) {
  PlanningLock lock(waypointMoveMutex);
  if (!(std::isfinite(linearVelocity) && std::isfinite(angularVelocity) && std::isfinite(linearAcceleration) &&
        std::isfinite(angularAcceleration))) {
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_MOTION_LIMITS, kNotANumber, 0, time);
    return;
  }
  taskVelLimit = clampTo(linearVelocity, ZORV_TASK_VEL_MIN, ZORV_TASK_VEL_MAX);
  taskAngVelLimit = clampTo(angularVelocity, ZORV_TASK_ANG_VEL_MIN, ZORV_TASK_ANG_VEL_MAX);
  taskAccLimit = clampTo(linearAcceleration, ZORV_TASK_ACC_MIN, ZORV_TASK_ACC_MAX);
  taskAngAccLimit = clampTo(angularAcceleration, ZORV_TASK_ANG_ACC_MIN, ZORV_TASK_ANG_ACC_MAX);
  _pushTaskLimits();
  _publishConfigApplied(CFG_MOTION_LIMITS);
}

void ZorvController::setTaskBoundaryCondLevel(int velocityLevel, int accelerationLevel) {
  PlanningLock lock(waypointMoveMutex);
  taskVelLevel = clampMotionLevel(velocityLevel);
  taskAccLevel = clampMotionLevel(accelerationLevel);
  const TaskLimits limits = taskLimitsOfLevels(taskVelLevel, taskAccLevel);
  setTaskBoundaryCond(limits.linearVelocity, limits.angularVelocity, limits.linearAcceleration,
                      limits.angularAcceleration);
}

// Holding the lock across both calls keeps a plan from being made with the new joint limits and
// the old task limits. Each call publishes its own event.
void ZorvController::setBoundaryCondLevel(int jointLevel, int taskLevel) {
  PlanningLock lock(waypointMoveMutex);
  setJointBoundaryCondLevel(jointLevel, jointLevel);
  setTaskBoundaryCondLevel(taskLevel, taskLevel);
}

void ZorvController::setDefaultJointBlendRadius(double radius) {
  PlanningLock lock(waypointMoveMutex);
  if (!std::isfinite(radius)) {
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_BLEND_RADIUS, kNotANumber, 0, time);
    return;
  }
  // Zero has no special meaning for joints and is clamped like any other radius.
  defaultJointBlendRadius = clampTo(radius, kMinJointBlendRadius, kMaxJointBlendRadius);
  _publishConfigApplied(CFG_BLEND_RADIUS);
}

// Only exact zero bypasses the clamp: a negative or tiny radius becomes kMinTaskBlendRadius, not
// an unblended path.
void ZorvController::setDefaultTaskBlendRadius(double radius) {
  PlanningLock lock(waypointMoveMutex);
  if (!std::isfinite(radius)) {
    _publish(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_BLEND_RADIUS, kNotANumber, 0, time);
    return;
  }
  // Exactly 0 keeps task paths unblended.
  defaultTaskBlendRadius = radius == 0.0 ? 0.0 : clampTo(radius, kMinTaskBlendRadius, kMaxTaskBlendRadius);
  _publishConfigApplied(CFG_BLEND_RADIUS);
}

void ZorvController::_pushJointLimits() {
  // Planning reads these; the cycle's sampling does not, so a change acts on
  // the next plan only.
  JointPathInterpolator& ip = jointPathInterpolator;
  // The path has one scalar speed and acceleration limit, taken from the largest joint value:
  // joint velocities of 2, 2, 2, 3, 3, 3 give 3. The slower joints' velocities are passed on
  // singly in jointVelocityLimits.
  double vmax = 0.0, amax = 0.0;
  for (int i = 0; i < 6; ++i) {
    ip.jointVelocityLimits[i] = jointVelLimits[i];
    vmax = std::fmax(vmax, jointVelLimits[i]);
    amax = std::fmax(amax, jointAccLimits[i]);
  }
  ip.pathVelocityLimit = vmax;
  ip.pathAccelerationLimit = amax;
  TOLMFoundation::internal::setProfileLimits(ip.profile, vmax, amax);
}

// Both interpolators get the same four limits, because _planTaskPath picks one of them by mode.
// Timed moves take their shortest segment times from the ZORV maxima instead, so these limits do
// not lengthen them.
void ZorvController::_pushTaskLimits() {
  const double v = taskVelLimit, w = taskAngVelLimit, a = taskAccLimit, alpha = taskAngAccLimit;
  TaskPathInterpolator& path = taskPathInterpolator;
  path.linearVelocityLimit = v;
  path.angularVelocityLimit = w;
  path.linearAccelerationLimit = a;
  path.angularAccelerationLimit = alpha;
  // The profile receives the linear pair only; the angular limits reach this interpolator through
  // its own fields.
  TOLMFoundation::internal::setProfileLimits(path.profile, v, a);
  constVelInterpolator.setLimits(v, w, a, alpha);
}

}  // namespace TOLMZorv
