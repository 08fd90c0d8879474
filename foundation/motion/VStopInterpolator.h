#pragma once
// Slow stop of the joints: every joint's velocity falls linearly, at constant
// deceleration, from its start value to the target value within a given time.
#include <cmath>

namespace TOLMFoundation {

template <int N>
class VStopInterpolator {
 public:
  double startTime = 0.0;  // s
  double startPos[N] = {}, startVel[N] = {};
  double rampAcc[N] = {};
  double endTime = 0.0;
  double endPos[N] = {};
  double targetVel[N] = {}, targetAcc[N] = {};
  bool finished = false;

  // startTime, startPos and startVel are written before. An end time not
  // after the start time (or not a number) cannot be ramped: the call is
  // refused (false) and the stop holds the start position.
  template <class Vec>
  bool setTargetTraj(double tEnd, const Vec& vel, const Vec& acc) {
    finished = false;
    const double T = tEnd - startTime;
    if (!(T > 0.0) || !std::isfinite(T)) {
      endTime = startTime;
      for (int i = 0; i < N; ++i) {
        targetVel[i] = 0.0;
        targetAcc[i] = 0.0;
        rampAcc[i] = 0.0;
        endPos[i] = startPos[i];
      }
      return false;
    }
    endTime = tEnd;
    for (int i = 0; i < N; ++i) {
      targetVel[i] = vel[i];
      targetAcc[i] = acc[i];
      rampAcc[i] = (targetVel[i] - startVel[i]) / T;
      endPos[i] = startPos[i] + T * startVel[i] / 2.0;
    }
    return true;
  }

  template <class Vec>
  void traj(double t, Vec& p, Vec& v, Vec& a) {
    if (t > endTime) {
      finished = true;
      for (int i = 0; i < N; ++i) {
        p[i] = endPos[i];
        v[i] = targetVel[i];
        a[i] = targetAcc[i];
      }
      return;
    }
    finished = false;
    if (t < startTime) {
      for (int i = 0; i < N; ++i) {
        p[i] = startPos[i];
        v[i] = startVel[i];
        a[i] = rampAcc[i];
      }
      return;
    }
    const double tau = t - startTime;
    for (int i = 0; i < N; ++i) {
      const double vi = startVel[i] + rampAcc[i] * tau;
      p[i] = startPos[i] + tau * (startVel[i] + vi) / 2.0;
      v[i] = vi;
      a[i] = rampAcc[i];
    }
  }
};

}  // namespace TOLMFoundation
