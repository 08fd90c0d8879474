#pragma once
// Constant-velocity task move (control mode 15): a rest-to-rest first leg from
// waypoint 0 to waypoint 1, then one jerk-limited path-length profile over a
// circularly blended Cartesian path to the last waypoint, so the TCP cruises
// at constant speed through the waypoints between. The orientation turns from
// each waypoint's orientation to the next by a rest-to-rest quintic timed to
// the position. When the first leg's rotation takes longer than its
// translation, the rotation leads the first leg and the position follows a
// quintic of the same duration.
//
// A corner without a blend (radius 0, or a leg that turns back) is passed at
// rest, never at cruise speed.
//
// Same calling order and failure rule as PathLengthInterpolator. The segment
// limits of `pathProfile` (linear) and `firstLegRotationProfile` (angular) are
// set by the owner, for example through setLimits.
#include <Eigen/Core>

#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/paths/KunzPath.h"
#include "foundation/paths/PathTiming.h"

namespace TOLMFoundation {

class ConstVelocityTaskmoveInterpolator {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  static constexpr int MAX_WAYPOINTS = PathLimits::MAX_WAYPOINTS;

  KunzPath<3> positionPath;
  RotationPath<3> rotationPath;
  double linearVelocityLimit = 0.0;       // m/s
  double angularVelocityLimit = 0.0;      // rad/s
  double linearAccelerationLimit = 0.0;   // m/s^2
  double angularAccelerationLimit = 0.0;  // rad/s^2
  double currentS = 0.0;
  double waypointPathLengths[MAX_WAYPOINTS] = {};  // m
  double waypointAngles[MAX_WAYPOINTS] = {};       // rad: turn from waypoint k - 1 to k
  double waypointTimes[MAX_WAYPOINTS] = {};        // s: when the move passes each waypoint
  bool planned = false;
  bool finished = false;
  bool rotationLed = false;
  int waypointCount = 0;
  int rotationIndex = 0;  // rotation step in progress
  LieGroup::Rotation waypointRotations[MAX_WAYPOINTS];
  LieGroup::Rotation holdRotation = Eigen::Matrix3d::Identity();
  LieGroup::Displacement holdPosition = Eigen::Vector3d::Zero();
  PathProfile pathProfile;
  PathProfile firstLegRotationProfile;
  QuinticSegment rotationProfiles[MAX_WAYPOINTS];
  QuinticSegment firstLegPosition;

  ConstVelocityTaskmoveInterpolator() = default;
  ConstVelocityTaskmoveInterpolator(const ConstVelocityTaskmoveInterpolator&) = delete;
  ConstVelocityTaskmoveInterpolator& operator=(const ConstVelocityTaskmoveInterpolator&) = delete;

  /// Stores the four limits and gives every segment of `pathProfile` the
  /// linear and of `firstLegRotationProfile` the angular ones.
  void setLimits(double linearVelocity, double angularVelocity, double linearAcceleration, double angularAcceleration);
  /// Refused (false, holding at poses[0]) for fewer than 2 or more than 500 poses;
  /// radii[i] is the arc radius at waypoint i, m.
  bool setPath(const CompositeHTransformTaskPosition* poses, int n, const double* radii);
  bool setTraj(double t0);
  void traj(double t, CompositeHTransformTaskPosition& pose, CompositeHTransformTaskVelocity& vel,
            CompositeHTransformTaskVelocity& acc);
};

}  // namespace TOLMFoundation
