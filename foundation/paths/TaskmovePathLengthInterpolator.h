#pragma once
// Blended task-space move (control mode 2): the blended path runs in the
// six-dimensional space of TCP position (m) and rotation vector (rad) relative
// to the first waypoint's orientation; its path length is driven by a
// jerk-limited profile as for joint moves. Same calling order and failure rule
// as PathLengthInterpolator.
#include <Eigen/Core>

#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/paths/KunzPath.h"
#include "foundation/paths/PathTiming.h"

namespace TOLMFoundation {

class TaskmovePathLengthInterpolator {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  static constexpr int MAX_WAYPOINTS = PathLimits::MAX_WAYPOINTS;

  KunzPath<6> path;
  double linearVelocityLimit = 0.0;       // m/s
  double angularVelocityLimit = 0.0;      // rad/s
  double linearAccelerationLimit = 0.0;   // m/s^2
  double angularAccelerationLimit = 0.0;  // rad/s^2
  double currentS = 0.0;
  double waypointPathLengths[MAX_WAYPOINTS] = {};
  double velocityScale[MAX_WAYPOINTS] = {};
  bool planned = false;
  bool finished = false;
  int waypointCount = 0;
  double period = 0.0;                                                 // control period, s
  LieGroup::Rotation referenceRotation = Eigen::Matrix3d::Identity();  // first waypoint's orientation
  LieGroup::Rotation holdRotation = Eigen::Matrix3d::Identity();
  LieGroup::Displacement holdPosition = Eigen::Vector3d::Zero();
  PathProfile profile;

  TaskmovePathLengthInterpolator() = default;
  TaskmovePathLengthInterpolator(const TaskmovePathLengthInterpolator&) = delete;
  TaskmovePathLengthInterpolator& operator=(const TaskmovePathLengthInterpolator&) = delete;

  /// Refused (false, holding at poses[0]) for fewer than 2 or more than 500 poses.
  bool setPath(const CompositeHTransformTaskPosition* poses, int n, const double* radii);
  bool setTraj(double t0);
  /// Pose, velocity and acceleration at t (angular parts: body rates).
  void traj(double t, CompositeHTransformTaskPosition& pose, CompositeHTransformTaskVelocity& vel,
            CompositeHTransformTaskVelocity& acc);
};

}  // namespace TOLMFoundation
