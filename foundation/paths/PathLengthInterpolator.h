#pragma once
// Blended joint-space move (control modes 1 and 11): a path through the joint
// waypoints with Bezier blends, whose path length s is driven by a
// jerk-limited profile that slows down or stops only at sharp corners.
//
// Calling order: setPath, setTraj, then traj once per control period with
// non-decreasing t. Planning (setPath, setTraj) and sampling (traj) of one
// instance must never overlap. A plan that fails leaves `planned` false and
// setTraj returns false: the caller must refuse the move, or the arm would
// wait at the hold configuration for a target it never reaches.
#include <Eigen/Core>

#include "foundation/paths/KunzPath.h"
#include "foundation/paths/PathTiming.h"

namespace TOLMFoundation {

class PathLengthInterpolator {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using Vector = Eigen::Matrix<double, 6, 1>;
  static constexpr int MAX_WAYPOINTS = PathLimits::MAX_WAYPOINTS;

  KunzPath<6> path;
  double pathVelocityLimit = 0.0;                      // rad/s of path length
  double pathAccelerationLimit = 0.0;                  // rad/s^2 of path length
  double jointVelocityLimits[6] = {0, 0, 0, 0, 0, 0};  // rad/s
  double waypointPathLengths[MAX_WAYPOINTS] = {};      // rad; entry 0 is 0
  double velocityScale[MAX_WAYPOINTS] = {};            // per leg: keeps every joint within its limit
  double currentS = 0.0;                               // path length of the last sample; 0 when idle
  double period = 0.0;                                 // control period, s
  bool planned = false;
  Vector holdConfig = Vector::Zero();  // output while not planned, rad
  bool finished = false;
  int waypointCount = 0;
  PathProfile profile;

  PathLengthInterpolator() = default;
  PathLengthInterpolator(const PathLengthInterpolator&) = delete;
  PathLengthInterpolator& operator=(const PathLengthInterpolator&) = delete;

  /// Builds the path through n joint waypoints; radii[i] is the blend size at
  /// waypoint i (interior ones only). Refused (false, path empty, holding at
  /// points[0]) for fewer than 2 or more than 500 waypoints.
  bool setPath(const Vector* points, int n, const double* radii);
  /// Plans the profile from time t0; true when planned.
  bool setTraj(double t0);
  /// Reference at time t: joint positions (rad), velocities and accelerations.
  void traj(double t, Vector& q, Vector& qd, Vector& qdd);
};

}  // namespace TOLMFoundation
