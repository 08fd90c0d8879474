/*
 * Builds a blended position path and a chain of orientation steps from the same waypoints, then
 * ties them together through one rest-to-rest profile of path length. checkPath finds when that
 * profile passes each waypoint and fits one quintic angle timing between each pair of neighbours.
 * checkTraj evaluates the profile at a time, looks up position by path length and orientation by
 * the current step's angle, and converts rates in time to rates along the path. Limits go in
 * before checkPath, which plans with them, and rotationIndex carries the current step from one
 * sample to the next.
 */
#include "foundation/paths/CheckConstVelocityTaskmoveInterpolator.h"

#include <algorithm>

namespace TOLMFoundation {

CheckConstVelocityTaskmoveInterpolator::CheckConstVelocityTaskmoveInterpolator() {
  // checkPath clears this vector and refills it with one entry per waypoint; clearing keeps the
  // reserved room.
  waypointBlendRanges.reserve(PathLimits::SEGMENT_SLOTS);
}

void CheckConstVelocityTaskmoveInterpolator::setLimits(double linearVelocity, double angularVelocity,
                                                       double linearAcceleration, double angularAcceleration) {
  linearVelocityLimit = linearVelocity;
  angularVelocityLimit = angularVelocity;
  linearAccelerationLimit = linearAcceleration;
  angularAccelerationLimit = angularAcceleration;
  internal::setProfileLimits(pathProfile, linearVelocity, linearAcceleration);
}

bool CheckConstVelocityTaskmoveInterpolator::checkPath(const CompositeHTransformTaskPosition* poses, int n,
                                                       const double* radii) {
  // State is cleared before the arguments are tested, so a refused call leaves waypointCount at 0
  // and checkTraj returns default values rather than the previous path.
  positionPath.reset();
  rotationPath.reset();
  waypointBlendRanges.clear();
  rotationIndex = 0;
  waypointCount = 0;
  pathProfile.begin(0.0, 0.0, 0.0, 1.0);
  if (!poses || n < 2 || n > MAX_WAYPOINTS) return false;
  waypointCount = n;
  endPosition = poses[n - 1].p;

  Eigen::Vector3d points[MAX_WAYPOINTS];
  Eigen::Vector3d steps[MAX_WAYPOINTS];
  for (int k = 0; k < n; ++k) {
    waypointRotations[k] = poses[k].R;
    points[k] = poses[k].p;
    // Each step is the turn to the next pose, expressed in the frame of pose k. The last one is
    // zero, so poses[n] is never read.
    steps[k] =
        k + 1 < n ? LieGroup::Rotation(poses[k].R.transpose() * poses[k + 1].R).expCoord() : Eigen::Vector3d::Zero();
  }
  positionPath.setPath(points, n, KunzPath<3>::BLEND_CIRCULAR, 0.0, radii, false);
  rotationPath.setPath(steps, n);
  for (int k = 0; k < n; ++k) {
    const bool first = k == 0;
    // The paths store no entry for the first waypoint, so waypoint k is found at index k - 1.
    waypointPathLengths[k] = first ? 0.0 : positionPath.waypointPositions[k - 1];
    waypointAngles[k] = first ? 0.0 : rotationPath.waypointPositions[k - 1];
    waypointBlendRanges.push_back(first ? std::make_pair(0.0, 0.0) : positionPath.blendRanges[k - 1]);
  }

  startTime = 1.0;
  pathProfile.begin(waypointPathLengths[0], 0.0, 0.0, startTime);
  pathProfile.setTargetTraj(waypointPathLengths[n - 1], 0.0, 0.0);
  pathProfile.segments[0].setupTraj(7);
  pathProfile.totalTime = pathProfile.segments[0].times.sum();

  double prev = startTime, d = 0.0;
  waypointTimes[0] = startTime;
  for (int k = 1; k < n; ++k) {
    double answer = d;
    // d is counted from the profile's start. If the query fails, d keeps the previous waypoint's
    // value and this waypoint gets the same time as the one before.
    if (pathProfile.segments[0].durationBeforeSetup(waypointPathLengths[k], answer) == 0) d = answer;
    pathProfile.segments[0].reset();
    const double Tk = d + startTime;
    // Step k - 1 turns from angle 0 to its full angle, at rest at both ends, exactly while the
    // profile travels between the two waypoints. With d = 0.8, Tk is 1.8 s.
    rotationProfiles[k - 1].set(prev, 0.0, 0.0, 0.0, Tk, waypointAngles[k], 0.0, 0.0);
    waypointTimes[k] = Tk;
    prev = Tk;
  }
  return true;
}

void CheckConstVelocityTaskmoveInterpolator::checkTraj(double t, CompositeHTransformTaskPosition& pose,
                                                       CompositeHTransformTaskVelocity& firstDerivative,
                                                       CompositeHTransformTaskVelocity& secondDerivative) {
  if (waypointCount < 2) {
    pose = CompositeHTransformTaskPosition();
    firstDerivative = secondDerivative = CompositeHTransformTaskVelocity();
    return;
  }
  double s = 0.0, sd = 0.0, sdd = 0.0;
  pathProfile.traj(t, s, sd, sdd);

  double local = 0.0;
  KunzPathSegment<3>* seg = internal::segmentAt(positionPath, s, local);
  pose.p = seg->getConfig(local);
  firstDerivative.v = seg->getTangent(local);
  secondDerivative.v = seg->getCurvature(local);

  // n waypoints have n - 1 steps, yet rotationIndex can reach n - 1 once the last waypoint is
  // passed, so it is limited to the final step.
  const int j = std::min(rotationIndex, waypointCount - 2);
  double theta = 0.0, thetaDot = 0.0, thetaDdot = 0.0;
  rotationProfiles[j].traj(t, theta, thetaDot, thetaDdot);
  const KunzPathSegment<3>* step = rotationPath.segments[j].segment;
  const Eigen::Vector3d r = step->getConfig(theta);
  Eigen::Vector3d dr = Eigen::Vector3d::Zero(), ddr = Eigen::Vector3d::Zero();
  if (sd != 0.0) {
    // Dividing the two time rates gives the angle turned per unit of path length: 0.4 rad/s at 0.2
    // m/s is 2 rad/m. At standstill this ratio is undefined, so the angular derivatives are
    // returned as zero.
    const double rate = thetaDot / sd;
    dr = step->getTangent(theta) * rate;
    ddr = step->getCurvature(theta) * rate * rate;
  }
  LieGroup::Vector3D w, wd;
  internal::rotationFromExpCoords(waypointRotations[j], r, dr, ddr, pose.R, w, wd);
  firstDerivative.w = sd != 0.0 ? w : Eigen::Vector3d::Zero();
  secondDerivative.w = sd != 0.0 ? wd : Eigen::Vector3d::Zero();

  // The index moves on after evaluation and by at most one step per call, so samples must be close
  // enough in time not to skip waypoints.
  if (j + 1 < waypointCount && waypointTimes[j + 1] <= t) rotationIndex = j + 1;
}

}  // namespace TOLMFoundation
