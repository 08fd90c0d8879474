#pragma once
// Time-based task waypoint move: rest-to-rest quintic segments through the task
// poses, the orientation in exponential coordinates about the start orientation.
#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/model/LieGroup.h"
#include "foundation/motion/CompositeHTransformTaskInterpolator.h"

#include <cmath>
#include <cstdint>

namespace TOLMFoundation {

class TaskMoveInterpolator {
 public:
  static constexpr int kMaxWaypoints = 500;

  bool planned = false;
  LieGroup::Rotation finalR = LieGroup::Rotation(Eigen::Matrix3d::Identity());  // held after the end
  LieGroup::Displacement finalP = LieGroup::Displacement(0.0, 0.0, 0.0);        // m
  bool done = false;
  int32_t wpCount = 0;
  CompositeHTransformTaskPosition waypoints[kMaxWaypoints];  // waypoint 0 is the start pose
  CompositeHTransformTaskInterpolator interpolator;

  void setPeriod(double dt) { interpolator.setPeriod(dt); }

  // Plans through waypoints[0 .. wpCount-1] from t0 with wpCount-1 segment
  // times (s). Refused (false, no plan) for fewer than two waypoints, more than
  // the room, or a segment time that is not a number or below 1e-6 s while
  // the pose changes (a step).
  bool setTraj(double t0, const double* segTimes) {
    done = false;
    if (wpCount < 2 || wpCount > kMaxWaypoints || !std::isfinite(t0)) return false;
    RotationInterpolator& rot = interpolator.rotation;
    const LieGroup::Rotation R0 = waypoints[0].R;
    for (int i = 1; i < wpCount; ++i) {
      const double T = segTimes[i - 1];
      if (!std::isfinite(T) || T < 0.0) return false;
      if (T < 1e-6) {
        const LieGroup::Rotation dR(waypoints[i - 1].R.transpose() * waypoints[i].R);
        const bool moves =
            (waypoints[i].p - waypoints[i - 1].p).cwiseAbs().maxCoeff() > 1e-12 || dR.expCoord().norm() > 1e-12;
        if (moves) return false;
      }
    }
    rot.R0 = R0;
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    rot.rotationVector.setInitial(t0, zero, zero, zero);
    interpolator.position.setInitial(t0, waypoints[0].p, zero, zero);
    double t = t0;
    for (int i = 1; i < wpCount; ++i) {
      t += segTimes[i - 1];
      // Every rotation vector about the same R0, angle in [0, π].
      const LieGroup::Rotation rel(R0.transpose() * waypoints[i].R);
      rot.rotationVector.addKnot(t, rel.expCoord(), zero, zero);
      interpolator.position.addKnot(t, waypoints[i].p, zero, zero);
    }
    planned = true;
    return true;
  }

  void traj(double t, CompositeHTransformTaskPosition& pose, CompositeHTransformTaskVelocity& vel,
            CompositeHTransformTaskVelocity& acc) {
    if (planned) {
      interpolator.traj(t, pose, vel, acc);
      if (interpolator.finished()) {
        planned = false;
        done = true;
        finalR = pose.R;
        finalP = pose.p;
      }
      return;
    }
    pose.R = finalR;
    pose.p = finalP;
    vel.w.setZero();
    vel.v.setZero();
    acc.w.setZero();
    acc.v.setZero();
  }
};

}  // namespace TOLMFoundation
