#pragma once
// Geometry and timing that the controller's constant-velocity feasibility
// check samples: the blended position path and the orientation steps of a
// constant-velocity move, one rest-to-rest jerk-limited profile of the path
// length from 1 s on, the times at which it passes each waypoint and a quintic
// timing of each orientation step. checkTraj gives the pose with its first and
// second derivatives by path length (not by time).
#include <Eigen/Core>
#include <utility>
#include <vector>

#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/paths/KunzPath.h"
#include "foundation/paths/PathTiming.h"

namespace TOLMFoundation {

class CheckConstVelocityTaskmoveInterpolator {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  static constexpr int MAX_WAYPOINTS = PathLimits::MAX_WAYPOINTS;

  KunzPath<3> positionPath;
  RotationPath<3> rotationPath;
  // Written with the profile's segment limits by the owner; not read here.
  double linearVelocityLimit = 0.0;
  double angularVelocityLimit = 0.0;
  double linearAccelerationLimit = 0.0;
  double angularAccelerationLimit = 0.0;
  double startTime = 0.0;  // s; the profile starts at 1 s
  double waypointPathLengths[MAX_WAYPOINTS] = {};
  double waypointAngles[MAX_WAYPOINTS] = {};
  double waypointTimes[MAX_WAYPOINTS] = {};
  std::vector<std::pair<double, double>> waypointBlendRanges;
  int waypointCount = 0;
  int rotationIndex = 0;
  LieGroup::Rotation waypointRotations[MAX_WAYPOINTS];
  LieGroup::Displacement endPosition = Eigen::Vector3d::Zero();
  PathProfile pathProfile;
  QuinticSegment rotationProfiles[MAX_WAYPOINTS];

  CheckConstVelocityTaskmoveInterpolator();
  CheckConstVelocityTaskmoveInterpolator(const CheckConstVelocityTaskmoveInterpolator&) = delete;
  CheckConstVelocityTaskmoveInterpolator& operator=(const CheckConstVelocityTaskmoveInterpolator&) = delete;

  /// Stores the four limits and gives every profile segment the linear ones.
  void setLimits(double linearVelocity, double angularVelocity, double linearAcceleration, double angularAcceleration);
  /// Rebuilds everything from n poses (radii: arc radius per waypoint, m).
  /// Refused (false, nothing to sample) for fewer than 2 or more than 500
  /// poses. Reads exactly n poses: the last waypoint's orientation step is no
  /// turn. True also when the profile plan failed: that shows in the segment's
  /// `failed` flag, as the check reports it itself.
  bool checkPath(const CompositeHTransformTaskPosition* poses, int n, const double* radii);
  /// Pose at time t with its first and second derivatives by path length
  /// (angular parts first). Calls must come with non-decreasing t unless the
  /// caller rewinds the profile and sets rotationIndex.
  void checkTraj(double t, CompositeHTransformTaskPosition& pose, CompositeHTransformTaskVelocity& firstDerivative,
                 CompositeHTransformTaskVelocity& secondDerivative);
};

}  // namespace TOLMFoundation
