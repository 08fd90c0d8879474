/*
 * Runs a pose path as one six-dimensional curve and converts its samples back to poses. setPath
 * stores the first orientation, against which the rotation parts are expressed, setTraj plans the
 * timing, and traj applies the same reference again. Once the end time is reached, the last pose
 * becomes the hold pose.
 */
#include "foundation/paths/TaskmovePathLengthInterpolator.h"

#include <algorithm>
#include <vector>

namespace TOLMFoundation {

using Vector6 = Eigen::Matrix<double, 6, 1>;

bool TaskmovePathLengthInterpolator::setPath(const CompositeHTransformTaskPosition* poses, int n, const double* radii) {
  planned = false;
  finished = false;
  currentS = 0.0;
  waypointCount = 0;
  path.reset();
  if (!poses || n < 1) return false;
  referenceRotation = holdRotation = poses[0].R;
  holdPosition = poses[0].p;
  if (n < 2 || n > MAX_WAYPOINTS) return false;
  waypointCount = n;

  Vector6 points[MAX_WAYPOINTS];
  points[0] << poses[0].p, Eigen::Vector3d::Zero();
  // With 0.5 m/s and 1 rad/s the ratio is 0.5 m per rad; without a positive angular limit,
  // rotation carries no weight.
  const double ratio = angularVelocityLimit > 0.0 ? linearVelocityLimit / angularVelocityLimit : 0.0;
  for (int i = 1; i < n; ++i) {
    points[i] << poses[i].p, LieGroup::Rotation(referenceRotation.transpose() * poses[i].R).expCoord();
    // Length of the leg in metres when rotation is weighed by the ratio of the
    // speed limits; the scale converts the 6-D path speed to it.
    const double a = std::max((points[i].head<3>() - points[i - 1].head<3>()).norm(),
                              (points[i].tail<3>() - points[i - 1].tail<3>()).norm() * ratio);
    // A leg of 0.3 m and 0.4 rad at ratio 0.5 has a = 0.3 and norm 0.5, so the scale is 1.667.
    // With a limit of 0.5 m/s the path speed may reach 0.833, which moves at 0.5 m/s and turns at
    // 0.667 rad/s. Very short legs keep 1 to avoid dividing by almost zero.
    velocityScale[i - 1] = a < 0.01 ? 1.0 : (points[i] - points[i - 1]).norm() / a;
  }
  path.setPath(points, n, 1, period, radii, false);
  internal::fillWaypointPathLengths(path, n, waypointPathLengths);
  return true;
}

bool TaskmovePathLengthInterpolator::setTraj(double t0) {
  planned = internal::planThroughCorners(profile, path, waypointPathLengths, velocityScale, waypointCount,
                                         linearVelocityLimit, linearAccelerationLimit, t0);
  return planned;
}

void TaskmovePathLengthInterpolator::traj(double t, CompositeHTransformTaskPosition& pose,
                                          CompositeHTransformTaskVelocity& vel, CompositeHTransformTaskVelocity& acc) {
  if (!planned) {
    internal::holdTaskPose(holdRotation, holdPosition, pose, vel, acc);
    return;
  }
  double s = 0.0, sd = 0.0, sdd = 0.0;
  profile.traj(t, s, sd, sdd);
  currentS = s;
  double local = 0.0;
  KunzPathSegment<6>* seg = internal::segmentAt(path, s, local);
  const Vector6 T = seg->getTangent(local);
  const Vector6 P = seg->getConfig(local);
  const Vector6 A = sd * sd * seg->getCurvature(local) + sdd * T;
  pose.p = P.head<3>();
  vel.v = sd * T.head<3>();
  acc.v = A.head<3>();
  LieGroup::Vector3D w, wd;
  // The derivative of a rotation vector is in general not an angular velocity, so rates and
  // accelerations go through this conversion.
  internal::rotationFromExpCoords(referenceRotation, P.tail<3>(), sd * T.tail<3>(), A.tail<3>(), pose.R, w, wd);
  vel.w = w;
  acc.w = wd;
  if (t >= internal::profileEnd(profile)) {
    holdRotation = pose.R;
    holdPosition = pose.p;
    planned = false;
    finished = true;
    currentS = 0.0;
  }
}

}  // namespace TOLMFoundation
