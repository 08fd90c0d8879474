/*
 * Turns joint waypoints into one blended path and samples it by time. setPath builds the geometry
 * and a speed scale per leg, setTraj plans path length over time against these scales, and traj
 * maps t to s and s to joint values. While the planned flag is false, traj only outputs
 * holdConfig.
 */
#include "foundation/paths/PathLengthInterpolator.h"

#include <algorithm>
#include <cmath>

namespace TOLMFoundation {

bool PathLengthInterpolator::setPath(const Vector* points, int n, const double* radii) {
  planned = false;
  finished = false;
  currentS = 0.0;
  path.reset();
  waypointCount = 0;
  if (!points || n < 1) return false;
  holdConfig = points[0];
  if (n < 2 || n > MAX_WAYPOINTS) return false;
  waypointCount = n;
  for (int i = 0; i + 1 < n; ++i) {
    const Vector diff = points[i + 1] - points[i];
    const double len = diff.norm();
    double w = 0.0;
    // A joint without a positive limit gives no finite scale: the plan fails.
    for (int j = 0; len > 0.0 && j < 6; ++j)
      w = std::max(w, pathVelocityLimit * std::abs(diff[j] / len) / jointVelocityLimits[j]);
    // With pathVelocityLimit 2 and a leg along one joint limited to 1, w = 2 and the scale 0.5
    // allow 1 rad/s; a joint limit of 4 gives 2, above the path limit.
    velocityScale[i] = w < 1e-4 ? 1.0 : 1.0 / w;
  }
  path.setPath(points, n, 0, period, radii, false);
  internal::fillWaypointPathLengths(path, n, waypointPathLengths);
  return true;
}

bool PathLengthInterpolator::setTraj(double t0) {
  planned = internal::planThroughCorners(profile, path, waypointPathLengths, velocityScale, waypointCount,
                                         pathVelocityLimit, pathAccelerationLimit, t0);
  return planned;
}

void PathLengthInterpolator::traj(double t, Vector& q, Vector& qd, Vector& qdd) {
  if (!planned) {
    q = holdConfig;
    qd.setZero();
    qdd.setZero();
    return;
  }
  double s = 0.0, sd = 0.0, sdd = 0.0;
  profile.traj(t, s, sd, sdd);
  currentS = s;
  double local = 0.0;
  KunzPathSegment<6>* seg = internal::segmentAt(path, s, local);
  const Vector T = seg->getTangent(local);
  q = seg->getConfig(local);
  qd = sd * T;
  qdd = sd * sd * seg->getCurvature(local) + sdd * T;
  // The end sample itself is still output; later calls repeat it from holdConfig.
  if (t >= internal::profileEnd(profile)) {
    planned = false;
    finished = true;
    holdConfig = q;
    currentS = 0.0;
  }
}

}  // namespace TOLMFoundation
