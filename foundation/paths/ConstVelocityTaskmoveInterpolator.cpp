/*
 * Plans and samples a task-space move that keeps one path-length profile running through its
 * waypoints. The calls go in order: setPath turns the poses into a blended position path and a
 * list of turns, setTraj puts both on a common clock, and traj reads one sample per call. Path
 * length drives the position, and waypointTimes ties the orientation to it. When planning was
 * refused, has failed or has run out, traj returns the hold pose instead.
 */
#include "foundation/paths/ConstVelocityTaskmoveInterpolator.h"

#include <algorithm>

namespace TOLMFoundation {

void ConstVelocityTaskmoveInterpolator::setLimits(double linearVelocity, double angularVelocity,
                                                  double linearAcceleration, double angularAcceleration) {
  linearVelocityLimit = linearVelocity;
  angularVelocityLimit = angularVelocity;
  linearAccelerationLimit = linearAcceleration;
  angularAccelerationLimit = angularAcceleration;
  internal::setProfileLimits(pathProfile, linearVelocity, linearAcceleration);
  internal::setProfileLimits(firstLegRotationProfile, angularVelocity, angularAcceleration);
}

bool ConstVelocityTaskmoveInterpolator::setPath(const CompositeHTransformTaskPosition* poses, int n,
                                                const double* radii) {
  planned = false;
  finished = false;
  rotationLed = false;
  rotationIndex = 0;
  currentS = 0.0;
  waypointCount = 0;
  positionPath.reset();
  rotationPath.reset();
  if (!poses || n < 1) return false;
  // The hold pose is taken before the count is checked, so a refused list still leaves traj
  // holding at its first pose. waypointCount stays 0 then, which makes setTraj refuse too.
  holdRotation = poses[0].R;
  holdPosition = poses[0].p;
  if (n < 2 || n > MAX_WAYPOINTS) return false;
  waypointCount = n;

  Eigen::Vector3d points[MAX_WAYPOINTS];
  Eigen::Vector3d steps[MAX_WAYPOINTS];
  for (int i = 0; i < n; ++i) {
    waypointRotations[i] = poses[i].R;
    points[i] = poses[i].p;
    // The last waypoint has no successor: its step is no turn.
    steps[i] =
        i + 1 < n ? LieGroup::Rotation(poses[i].R.transpose() * poses[i + 1].R).expCoord() : Eigen::Vector3d::Zero();
  }
  positionPath.setPath(points, n, KunzPath<3>::BLEND_CIRCULAR, 0.0, radii, false);
  rotationPath.setPath(steps, n);
  waypointPathLengths[0] = 0.0;
  waypointAngles[0] = 0.0;
  // Both paths list their values from the second waypoint on, hence the shift: entry 0 of
  // waypointPositions belongs to waypoint 1.
  for (int j = 1; j < n; ++j) {
    waypointPathLengths[j] = positionPath.waypointPositions[j - 1];
    waypointAngles[j] = rotationPath.waypointPositions[j - 1];
  }
  return true;
}

bool ConstVelocityTaskmoveInterpolator::setTraj(double t0) {
  planned = false;
  rotationIndex = 0;
  if (waypointCount < 2 || positionPath.segments.empty()) return false;
  const int n = waypointCount;
  const double* wpl = waypointPathLengths;
  waypointTimes[0] = t0;

  // Trial plans of the first leg, both rest to rest from t0.
  pathProfile.begin(wpl[0], 0.0, 0.0, t0);
  pathProfile.setTargetTraj(wpl[1], 0.0, 0.0);
  pathProfile.setupTraj(7);
  // The longer trial decides who leads the first leg. With Tp = 1.2 s and Tr = 2.0 s the rotation
  // leads and the position is stretched to 2.0 s; on a tie the position leads.
  const double Tp = pathProfile.totalTime;
  firstLegRotationProfile.begin(0.0, 0.0, 0.0, t0);
  firstLegRotationProfile.setTargetTraj(waypointAngles[1], 0.0, 0.0);
  firstLegRotationProfile.setupTraj(7);
  const double Tr = firstLegRotationProfile.totalTime;

  // A corner left without a blend (no radius, or turning back) cannot be
  // passed at cruise speed: the velocity would jump there. The profile stops
  // at such corners instead; fully blended paths keep one cruise.
  auto addSharpCornerStops = [&](double offset) {
    // Waypoint 1 and the last one are stops already, so the loop covers 2 to n - 2. A kappa of 0
    // marks a straight pass and adds no stop.
    for (int u = 2; u + 1 < n; ++u)
      if (positionPath.cornerKappas[u - 1] < 0.0) pathProfile.setTargetTraj(wpl[u] - offset, 0.0, 0.0);
  };

  double profileStart = t0;
  double offset = 0.0;  // path length subtracted from the profile's coordinate
  int firstStep;
  rotationLed = Tr > Tp;
  if (rotationLed) {
    firstLegPosition.set(t0, wpl[0], 0.0, 0.0, t0 + Tr, wpl[1], 0.0, 0.0);
    waypointTimes[1] = t0 + Tr;
    if (n > 2) {
      // The profile restarts at 0 from waypoint 1, and traj adds the offset back. With path
      // lengths 0, 0.4 and 1.0 m it runs to 0.6, and 0.6 + 0.4 lands on the path's end.
      profileStart = t0 + Tr;
      offset = wpl[1];
      pathProfile.begin(0.0, 0.0, 0.0, profileStart);
      addSharpCornerStops(wpl[1]);
      pathProfile.setTargetTraj(wpl[n - 1] - wpl[1], 0.0, 0.0);
      pathProfile.setupTraj(7);
    }
    // Waypoint 1 has its time already and firstLegRotationProfile drives its turn, so the quintics
    // start with the second step.
    firstStep = 2;
  } else {
    pathProfile.begin(wpl[0], 0.0, 0.0, t0);
    if (n > 2) pathProfile.setTargetTraj(wpl[1], 0.0, 0.0);
    addSharpCornerStops(0.0);
    pathProfile.setTargetTraj(wpl[n - 1], 0.0, 0.0);
    pathProfile.setupTraj(7);
    firstStep = 1;
  }

  double d = 0.0;
  for (int u = firstStep; u < n; ++u) {
    internal::timeToReach(pathProfile, wpl[u] - offset, d);
    const double tu = profileStart + d;
    // A turn is measured from its own starting waypoint, so the angle begins at 0 and the quintic
    // spans the time between the two waypoints.
    rotationProfiles[u - 1].set(waypointTimes[u - 1], 0.0, 0.0, 0.0, tu, waypointAngles[u], 0.0, 0.0);
    waypointTimes[u] = tu;
  }
  // The first leg's rotation profile drives the orientation when it leads.
  planned = !pathProfile.failed && !(rotationLed && firstLegRotationProfile.failed);
  return planned;
}

void ConstVelocityTaskmoveInterpolator::traj(double t, CompositeHTransformTaskPosition& pose,
                                             CompositeHTransformTaskVelocity& vel,
                                             CompositeHTransformTaskVelocity& acc) {
  if (!planned) {
    internal::holdTaskPose(holdRotation, holdPosition, pose, vel, acc);
    return;
  }
  // Never beyond the last step that was planned.
  const int k = std::min(rotationIndex, std::max(0, waypointCount - 2));
  double s = 0.0, sd = 0.0, sdd = 0.0, a = 0.0, ad = 0.0, add = 0.0;
  const bool firstLeg = rotationLed && k == 0;
  if (firstLeg) {
    firstLegPosition.traj(t, s, sd, sdd);
    firstLegRotationProfile.traj(t, a, ad, add);
  } else {
    pathProfile.traj(t, s, sd, sdd);
    if (rotationLed) s += waypointPathLengths[1];
    rotationProfiles[k].traj(t, a, ad, add);
  }
  currentS = s;

  double local = 0.0;
  KunzPathSegment<3>* seg = internal::segmentAt(positionPath, s, local);
  const Eigen::Vector3d T = seg->getTangent(local);
  pose.p = seg->getConfig(local);
  // Chain rule for motion along a path by length: the unit tangent carries speed and tangential
  // acceleration, the curvature vector the centripetal part, which is sd * sd / radius on an arc.
  vel.v = sd * T;
  acc.v = sd * sd * seg->getCurvature(local) + sdd * T;

  const KunzPathSegment<3>* step = rotationPath.segments[k].segment;
  const Eigen::Vector3d axis = step->getTangent(0.0);
  LieGroup::Vector3D w, wd;
  internal::rotationFromExpCoords(waypointRotations[k], step->getConfig(a), ad * axis, add * axis, pose.R, w, wd);
  vel.w = w;
  acc.w = wd;

  if (k + 1 < waypointCount && t >= waypointTimes[k + 1]) rotationIndex = k + 1;
  // A two-waypoint move led by its rotation ends with the quintic; pathProfile still holds the
  // shorter trial plan in that case.
  const double end = rotationLed && waypointCount == 2 ? waypointTimes[1] : internal::profileEnd(pathProfile);
  if (t >= end) {
    holdRotation = pose.R;
    holdPosition = pose.p;
    planned = false;
    finished = true;
    currentS = 0.0;
  }
}

}  // namespace TOLMFoundation
