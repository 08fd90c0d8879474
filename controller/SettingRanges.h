#pragma once
// The ranges of the motion settings that clients set through the pendant, the
// direct-control protocol and the shared-memory command block: the default
// waypoint times, the default blend radii, the motion limit levels and the
// collision sensitivity level.
//
// A finite value gets what its front end promises its clients: the
// controller's setters, the pendant and the shared-memory block clamp into
// these ranges and take the value; the direct-control protocol (TCP and
// ASCII) refuses levels and waypoint times outside them with 11, as its
// clients expect, and passes blend radii on to be clamped. A value that is
// not a finite number is refused everywhere. The shared-memory block stores
// its waypoint times without an upper bound; there the only bound is
// kMaxStoredWaypointTime, which keeps the timed planners' arithmetic finite
// and which the controller holds every timed move to.
//
// Also the range of a joint position a client gives as a target (the
// direct-control temporary program) or as the home position: inside the
// joints' software range.
#include <cmath>

#include "controller/MotionLimits.h"

namespace TOLMZorv {
namespace SettingRanges {

/// Default joint and task waypoint time, s: the setters and the pendant clamp
/// into it, the direct-control protocol refuses outside it.
constexpr double kMinWaypointTime = 0.5;
constexpr double kMaxWaypointTime = 60.0;
/// The largest waypoint time stored without a clamp (the shared-memory block
/// takes any time from 0.5 s up), s. A timed segment of time T is a quintic
/// whose coefficients divide by T³ and T⁵ after multiplying by T², and a plan
/// chains up to 499 segments after the controller's clock: beyond about
/// 1e61 s T⁵ overflows (the segment no longer reaches its waypoint), beyond
/// about 1e154 s T² does (its samples are no longer numbers). At 1e6 s per
/// segment every term is finite and a whole plan ends within about 5e8 s,
/// where the clock still resolves 1e-7 s, far below the control period.
constexpr double kMaxStoredWaypointTime = 1e6;
/// Default joint blend radius, rad (3 to 27 degrees).
constexpr double kMinJointBlendRadius = 0.05235987755982989;
constexpr double kMaxJointBlendRadius = 0.47123889803846897;
/// Default task blend radius, m; exactly 0 keeps task paths unblended.
constexpr double kMinTaskBlendRadius = 0.02;
constexpr double kMaxTaskBlendRadius = 0.2;
/// Collision sensitivity levels the direct-control protocol offers; the
/// controller keeps 1 to 6 (6 switches detection off) and clamps into that.
constexpr int kMinCollisionLevel = 1;
constexpr int kMaxDirectControlCollisionLevel = 5;

/// What the waypoint-time setters keep of a finite value.
inline double clampWaypointTime(double s) {
  return s < kMinWaypointTime ? kMinWaypointTime : (s > kMaxWaypointTime ? kMaxWaypointTime : s);
}

/// The direct-control protocol's ranges; the comparisons are false for NaN,
/// so these refuse it too.
inline bool isWaypointTime(double s) { return s >= kMinWaypointTime && s <= kMaxWaypointTime; }
inline bool isMotionLevel(long long level) { return level >= ZORV_MIN_LEVEL && level <= ZORV_MAX_LEVEL; }
inline bool isDirectControlCollisionLevel(long long level) {
  return level >= kMinCollisionLevel && level <= kMaxDirectControlCollisionLevel;
}
/// A waypoint time the shared-memory block stores: from 0.5 s (its own lower
/// bound) up to the arithmetic bound.
inline bool isStorableWaypointTime(double s) { return s >= kMinWaypointTime && s <= kMaxStoredWaypointTime; }

/// Joint `joint` (0..5) at `deg` degrees, strictly inside the software range.
inline bool isJointTargetDeg(int joint, double deg) {
  return joint >= 0 && joint < 6 && std::fabs(deg) < ZORV_JOINT_RANGE_DEG[joint];
}
/// A home position of joint `joint` (0..5) at `deg` degrees: strictly inside
/// the software range, as a joint target (RobotSpecBounds.h).
inline bool isHomeJointDeg(int joint, double deg) { return isJointTargetDeg(joint, deg); }

}  // namespace SettingRanges
}  // namespace TOLMZorv
