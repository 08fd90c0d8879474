#pragma once
// Time-based joint waypoint move: rest-to-rest quintic segments through the
// joint waypoints, each lasting its given segment time.
#include "foundation/motion/VectorInterpolator.h"

#include <Eigen/Core>
#include <cmath>
#include <cstdint>

namespace TOLMFoundation {

class JointMoveInterpolator {
 public:
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  static constexpr int kMaxWaypoints = 500;

  bool planned = false;
  Vector6 holdPos = Vector6::Zero();  // output while no plan is in force (rad)
  bool done = false;
  int32_t wpCount = 0;
  Vector6 waypoints[kMaxWaypoints];  // waypoint 0 is the start position (rad)
  VectorInterpolator<6> interpolator;

  void setPeriod(double dt) { interpolator.setPeriod(dt); }

  // Plans through waypoints[0 .. wpCount-1] from t0; segTimes holds wpCount-1
  // durations (s). Refused (false, no plan) for fewer than two waypoints, more
  // than the room, or a segment time that is not a number or too short for
  // its segment (below 1e-6 s with the position changing: a step).
  bool setTraj(double t0, const double* segTimes) {
    done = false;
    if (wpCount < 2 || wpCount > kMaxWaypoints || !std::isfinite(t0)) return false;
    for (int i = 1; i < wpCount; ++i) {
      const double T = segTimes[i - 1];
      if (!std::isfinite(T) || T < 0.0) return false;
      if (T < 1e-6 && (waypoints[i] - waypoints[i - 1]).cwiseAbs().maxCoeff() > 1e-12) return false;
    }
    const Vector6 zero = Vector6::Zero();
    interpolator.setInitial(t0, waypoints[0], zero, zero);
    double t = t0;
    for (int i = 1; i < wpCount; ++i) {
      t += segTimes[i - 1];
      interpolator.addKnot(t, waypoints[i], zero, zero);
    }
    planned = true;
    return true;
  }

  // Samples the plan; without one, the hold position at rest.
  void traj(double t, Vector6& q, Vector6& qd, Vector6& qdd) {
    if (!planned) {
      q = holdPos;
      qd.setZero();
      qdd.setZero();
      return;
    }
    interpolator.traj(t, q, qd, qdd);
  }
};

}  // namespace TOLMFoundation
