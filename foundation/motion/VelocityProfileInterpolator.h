#pragma once
// Jog ramp: every axis's velocity changes from its start value to a target
// velocity along half a cosine wave, after which the axis moves on at the
// target velocity.
#include <cmath>

namespace TOLMFoundation {

template <int N>
class VelocityProfileInterpolator {
 public:
  double rampStart = 0.0;  // s
  double fromPos[N] = {}, fromVel[N] = {}, fromAcc[N] = {};
  double rampEnd = 0.0;
  double contPos[N] = {};  // where the motion continues after rampEnd
  double toVel[N] = {};
  bool finished = false;

  // Writes a new ramp (the fields can also be written directly).
  template <class Vec>
  void setRamp(double tStart, const Vec& pos, const Vec& vel, const Vec& acc, double tEnd, const Vec& target) {
    rampStart = tStart;
    rampEnd = tEnd;
    for (int i = 0; i < N; ++i) {
      fromPos[i] = pos[i];
      fromVel[i] = vel[i];
      fromAcc[i] = acc[i];
      toVel[i] = target[i];
      contPos[i] = pos[i];
    }
    finished = false;
  }

  template <class Vec>
  void traj(double t, Vec& p, Vec& v, Vec& a) {
    const double T = rampEnd - rampStart;
    if (t > rampEnd) {
      // Continue from the exact end of the ramp: the cosine ramp covers
      // its mean velocity times its length. A ramp of no length (end not
      // after start) is a velocity step at rampStart.
      const double T0 = T > 0.0 ? T : 0.0;
      const double tFrom = T > 0.0 ? rampEnd : rampStart;
      for (int i = 0; i < N; ++i) {
        contPos[i] = fromPos[i] + 0.5 * (fromVel[i] + toVel[i]) * T0;
        p[i] = contPos[i] + toVel[i] * (t - tFrom);
        v[i] = toVel[i];
        a[i] = 0.0;
      }
      finished = true;
      return;
    }
    if (t < rampStart) {
      for (int i = 0; i < N; ++i) {
        p[i] = fromPos[i];
        v[i] = fromVel[i];
        a[i] = fromAcc[i];
      }
      finished = false;
      return;
    }
    if (!(T > 0.0)) {
      for (int i = 0; i < N; ++i) {
        p[i] = contPos[i] = fromPos[i];
        v[i] = toVel[i];
        a[i] = 0.0;
      }
      finished = false;
      return;
    }
    const double tau = t - rampStart;
    const double w = 3.14159265359 / T;
    const double s = std::sin(w * tau), c = std::cos(w * tau);
    for (int i = 0; i < N; ++i) {
      const double m = 0.5 * (fromVel[i] + toVel[i]);
      const double h = 0.5 * (toVel[i] - fromVel[i]);
      v[i] = m - h * c;
      p[i] = fromPos[i] + m * tau - (T * 0.3183098861837697) * h * s;
      a[i] = h * w * s;
      contPos[i] = p[i];
    }
    finished = false;
  }
};

}  // namespace TOLMFoundation
