#pragma once
// Fifth-order polynomial segments between knots of given position, velocity and
// acceleration, chained per axis (up to N segments) and sampled by time.
#include <cstdint>

namespace TOLMFoundation {

enum class PolynomialInterpolatorMode : int32_t { Quintic = 4 };

namespace internal {

class _QuinticPolynomialInterpolator {
 public:
  double ts = 0.0, te = 0.0, T = 0.0;  // start, end, duration (s)
  double qs = 0.0, vs = 0.0, as = 0.0;
  double qe = 0.0, ve = 0.0, ae = 0.0;
  double c[6] = {0, 0, 0, 0, 0, 0};  // coefficients in tau = t - ts

  void set(double tStart, double q0, double v0, double a0, double tEnd, double q1, double v1, double a1) {
    ts = tStart;
    te = tEnd;
    T = tEnd - tStart;
    qs = q0;
    vs = v0;
    as = a0;
    qe = q1;
    ve = v1;
    ae = a1;
    c[0] = q0;
    c[1] = v0;
    c[2] = a0 / 2.0;
    if (!(T >= 1e-6)) {
      c[3] = c[4] = c[5] = 0.0;
      return;
    }
    const double dq = q1 - q0, T2 = T * T, T3 = T2 * T;
    c[3] = (T2 * (a1 - 3.0 * a0) - T * (8.0 * v1 + 12.0 * v0) + 20.0 * dq) / (2.0 * T3);
    c[4] = (T * (14.0 * v1 + 16.0 * v0) + T2 * (3.0 * a0 - 2.0 * a1) - 30.0 * dq) / (2.0 * T3 * T);
    c[5] = (T2 * (a1 - a0) + 12.0 * dq - 6.0 * T * (v0 + v1)) / (2.0 * T3 * T2);
  }

  void traj(double t, double& q, double& v, double& a) const {
    const double x = t - ts;
    q = c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * (c[4] + x * c[5]))));
    v = c[1] + x * (2.0 * c[2] + x * (3.0 * c[3] + x * (4.0 * c[4] + x * 5.0 * c[5])));
    a = 2.0 * c[2] + x * (6.0 * c[3] + x * (12.0 * c[4] + x * 20.0 * c[5]));
  }
};

// One axis: knot 0 is the start; segment k joins knot k and knot k+1.
template <PolynomialInterpolatorMode Mode, int N>
class _MultiSegmentInterpolator {
 public:
  double period = 0.0;  // sampling period (s)
  double knotTime[N + 1] = {};
  double knotPos[N + 1] = {};
  double knotVel[N + 1] = {};
  double knotAcc[N + 1] = {};
  int32_t curSeg = 0;
  int32_t segCount = 0;
  _QuinticPolynomialInterpolator segments[N];

  void setInitial(double t, double q, double v, double a) {
    knotTime[0] = t;
    knotPos[0] = q;
    knotVel[0] = v;
    knotAcc[0] = a;
    segCount = 0;
    curSeg = 0;
  }

  // Knots beyond N segments are ignored.
  void addKnot(double t, double q, double v, double a) {
    if (segCount >= N) return;
    ++segCount;
    knotTime[segCount] = t;
    knotPos[segCount] = q;
    knotVel[segCount] = v;
    knotAcc[segCount] = a;
    const int k = segCount - 1;
    segments[k].set(knotTime[k], knotPos[k], knotVel[k], knotAcc[k], t, q, v, a);
  }

  // The next segment is entered up to 0.9 of a period before its knot, at
  // most one segment per call: sample every period.
  void traj(double t, double& q, double& v, double& a) {
    if (segCount == 0) {
      q = knotPos[0];
      v = knotVel[0];
      a = knotAcc[0];
      return;
    }
    if (curSeg < segCount - 1 && t >= knotTime[curSeg + 1] - 0.9 * period) ++curSeg;
    segments[curSeg].traj(t, q, v, a);
  }
};

}  // namespace internal
}  // namespace TOLMFoundation
