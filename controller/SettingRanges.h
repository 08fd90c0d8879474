#pragma once
// The ranges of the motion settings that clients set through the pendant, the
// direct-control protocol and the shared-memory command block: the default
// waypoint times, the default blend radii, the motion limit levels and the
// collision sensitivity level. Every front end refuses a value outside its
// range (or one that is not a finite number) with its usual refusal, so a
// client is never told that a value it sent was taken while the controller
// kept another; the controller's own setters clamp into the same ranges.
//
// Also the range of a joint position a client gives as a target (the
// direct-control temporary program) or as the home position: inside the
// joints' software range.
#include <cmath>

#include "controller/MotionLimits.h"

namespace TOLMZorv {
namespace SettingRanges {

/// Default joint and task waypoint time, s.
constexpr double kMinWaypointTime = 0.5;
constexpr double kMaxWaypointTime = 60.0;
/// Default joint blend radius, degrees (the controller keeps radians).
constexpr double kMinJointBlendRadiusDeg = 3.0;
constexpr double kMaxJointBlendRadiusDeg = 27.0;
/// Default task blend radius, m; exactly 0 keeps task paths unblended.
constexpr double kMinTaskBlendRadius = 0.02;
constexpr double kMaxTaskBlendRadius = 0.2;
/// Collision sensitivity levels; 6 switches detection off.
constexpr int kMinCollisionLevel = 1;
constexpr int kMaxCollisionLevel = 6;

/// The comparisons are false for NaN, so these refuse it too.
inline bool isWaypointTime(double s) { return s >= kMinWaypointTime && s <= kMaxWaypointTime; }
inline bool isJointBlendRadiusDeg(double deg) {
  return deg >= kMinJointBlendRadiusDeg && deg <= kMaxJointBlendRadiusDeg;
}
/// In radians, as the shared-memory block passes it: the bounds converted,
/// with room for the rounding of a client's own conversion.
inline bool isJointBlendRadiusRad(double rad) {
  constexpr double kSlack = 1e-9;  // degrees
  const double deg = rad * ZORV_DEG_PER_RAD;
  return deg >= kMinJointBlendRadiusDeg - kSlack && deg <= kMaxJointBlendRadiusDeg + kSlack;
}
inline bool isTaskBlendRadius(double m) { return m == 0.0 || (m >= kMinTaskBlendRadius && m <= kMaxTaskBlendRadius); }
inline bool isMotionLevel(long long level) { return level >= ZORV_MIN_LEVEL && level <= ZORV_MAX_LEVEL; }
inline bool isCollisionLevel(long long level) { return level >= kMinCollisionLevel && level <= kMaxCollisionLevel; }
/// Joint `joint` (0..5) at `deg` degrees, strictly inside the software range.
inline bool isJointTargetDeg(int joint, double deg) {
  return joint >= 0 && joint < 6 && std::fabs(deg) < ZORV_JOINT_RANGE_DEG[joint];
}

}  // namespace SettingRanges
}  // namespace TOLMZorv
