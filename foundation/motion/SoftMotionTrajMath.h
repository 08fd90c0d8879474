#pragma once
// Internal helpers of the jerk-limited segment: exact integration of constant
// jerk phases, the critical transitions, polynomial roots and a forward-mode
// derivative type for the Newton iterations of the profile generators.
#include "foundation/motion/SoftMotionTraj.h"

#include <algorithm>
#include <cmath>

namespace TOLMMotion {
namespace softmotion {

// Value and derivative with respect to the one free variable of a generator.
struct Dual {
  double v = 0.0, d = 0.0;
  Dual() = default;
  Dual(double value, double deriv = 0.0) : v(value), d(deriv) {}
};
inline Dual operator+(Dual a, Dual b) { return {a.v + b.v, a.d + b.d}; }
inline Dual operator-(Dual a, Dual b) { return {a.v - b.v, a.d - b.d}; }
inline Dual operator-(Dual a) { return {-a.v, -a.d}; }
inline Dual operator*(Dual a, Dual b) { return {a.v * b.v, a.d * b.v + a.v * b.d}; }
inline Dual operator/(Dual a, Dual b) { return {a.v / b.v, (a.d * b.v - a.v * b.d) / (b.v * b.v)}; }
inline Dual operator*(double s, Dual a) { return {s * a.v, s * a.d}; }
inline Dual operator*(Dual a, double s) { return {s * a.v, s * a.d}; }
inline Dual operator/(Dual a, double s) { return {a.v / s, a.d / s}; }
inline Dual operator+(Dual a, double s) { return {a.v + s, a.d}; }
inline Dual operator+(double s, Dual a) { return {a.v + s, a.d}; }
inline Dual operator-(Dual a, double s) { return {a.v - s, a.d}; }
inline Dual operator-(double s, Dual a) { return {s - a.v, -a.d}; }
// Square root of a quantity that may round slightly below zero: clipped at 0.
inline Dual sqrtc(Dual a) {
  if (!(a.v > 0.0)) return {0.0, 0.0};
  const double r = std::sqrt(a.v);
  return {r, a.d / (2.0 * r)};
}
inline double sqrtc(double a) { return a > 0.0 ? std::sqrt(a) : 0.0; }
inline double val(double x) { return x; }
inline double val(const Dual& x) { return x.v; }
template <class S>
inline S minS(const S& a, const S& b) {
  return val(a) <= val(b) ? a : b;
}
template <class S>
inline S maxS(const S& a, const S& b) {
  return val(a) >= val(b) ? a : b;
}

// Phase jerk signs of a forward profile.
constexpr double kForwardPattern[7] = {1, 0, -1, 0, -1, 0, 1};

// End state after the seven forward phases of durations T from (0, v0, a0).
template <class S>
inline void integrate7(const S T[7], double J, double v0, double a0, S& x, S& v, S& a) {
  x = S(0.0);
  v = S(v0);
  a = S(a0);
  for (int k = 0; k < 7; ++k) {
    const double j = kForwardPattern[k] * J;
    const S t = T[k];
    x = x + t * (v + t * (a / 2.0 + t * (j / 6.0)));
    v = v + t * (a + t * (j / 2.0));
    a = a + t * j;
  }
}

// Distance of a sequence of constant-jerk pieces from (v0, a0).
inline double integratePieces(const double* jerk, const double* T, int n, double v0, double a0, double* vEnd = nullptr,
                              double* aEnd = nullptr) {
  double x = 0.0, v = v0, a = a0;
  for (int k = 0; k < n; ++k) {
    const double t = T[k], j = jerk[k];
    x += t * (v + t * (a / 2.0 + t * j / 6.0));
    v += t * (a + t * j / 2.0);
    a += t * j;
  }
  if (vEnd) *vEnd = v;
  if (aEnd) *aEnd = a;
  return x;
}

// The limits and the conditioned end states of one planning problem.
struct Problem {
  double V, A, J, vlim, v0, a0, v1, a1, D;
  TrajPoint s, t;
  static Problem of(const TrajSegment& seg) {
    Problem p;
    p.V = seg.limit.vmax;
    p.A = seg.limit.amax;
    p.J = seg.limit.jmax;
    p.vlim = seg.limit.vlim;
    p.s = seg.start;
    p.t = seg.target;
    p.v0 = seg.start.vel;
    p.a0 = seg.start.acc;
    p.v1 = seg.target.vel;
    p.a1 = seg.target.acc;
    p.D = seg.target.pos;
    return p;
  }
  double distance(const double T[7]) const {
    double x, v, a;
    integrate7(T, J, v0, a0, x, v, a);
    return x;
  }
};

// The shortest change between the two end states without a cruise phase.
struct Transition {
  enum Kind { None, Swing, Peak, Dip, Single, PlateauPos, PlateauNeg } kind = None;
  // The critical case: in cases 5 and 6 the end states share vDip or vPeak
  // exactly, and the peak or dip follows from the accelerations alone.
  int criticalCase = -1;

  // Square of the peak (sign +1) or dip (-1) of a peak or dip transition.
  // With equal vDip (case 5) or vPeak (case 6) the velocity terms cancel to
  // a0² or a1² exactly; computed from the velocities, rounding would leave a
  // radicand of order 1e-17 whose root (3e-9) would shift the end state.
  double cornerSquare(const Problem& p, int sign) const {
    const double a0 = p.a0, a1 = p.a1;
    if (criticalCase == 5) return sign > 0 ? a1 * a1 : a0 * a0;
    if (criticalCase == 6) return sign > 0 ? a0 * a0 : a1 * a1;
    return sign * p.J * (p.v1 - p.v0) + (a0 * a0 + a1 * a1) / 2.0;
  }

  void durations(const Problem& p, double T[7]) const {
    for (int k = 0; k < 7; ++k) T[k] = 0.0;
    const double J = p.J, A = p.A, a0 = p.a0, a1 = p.a1;
    switch (kind) {
      case None: break;
      case Swing:
        if (a0 > 0.0)
          T[4] = T[6] = 2.0 * a0 / J;
        else if (a0 < 0.0)
          T[0] = T[2] = -2.0 * a0 / J;
        break;
      case Peak: {
        const double m = sqrtc(cornerSquare(p, +1));
        T[0] = (m - a0) / J;
        T[2] = (m - a1) / J;
        break;
      }
      case Dip: {
        const double m = sqrtc(cornerSquare(p, -1));
        T[4] = (a0 + m) / J;
        T[6] = (a1 + m) / J;
        break;
      }
      case Single:
        if (a1 > a0)
          T[0] = (a1 - a0) / J;
        else
          T[4] = (a0 - a1) / J;
        break;
      case PlateauPos: {
        T[0] = (A - a0) / J;
        T[1] = (p.t.vFall - p.s.vRise) / A;
        const double r = (A - a1) / J;
        if (r >= A / J) {
          T[2] = A / J;
          T[4] = r - A / J;
        } else {
          T[2] = r;
        }
        break;
      }
      case PlateauNeg: {
        T[5] = (p.s.vFall - p.t.vRise) / A;
        T[6] = (A + a1) / J;
        const double r = (A + a0) / J;
        if (r >= A / J) {
          T[2] = r - A / J;
          T[4] = A / J;
        } else {
          T[4] = r;
        }
        break;
      }
    }
  }
  double distance(const Problem& p) const {
    double T[7];
    durations(p, T);
    return p.distance(T);
  }
};

// Classification of the critical transition; `c` keeps its value when no row matches.
inline Transition criticalTransition(const Problem& p, const TrajPoint& s, const TrajPoint& t, int& c) {
  const double a0 = p.a0, a1 = p.a1, v0 = p.v0, v1 = p.v1;
  Transition tr;
  const bool bothPos = a0 > 0.0 && a1 > 0.0, bothNeg = a0 < 0.0 && a1 < 0.0;

  if (a0 == a1 && v0 == v1) {
    c = 0;
    tr.kind = Transition::Swing;
  } else if (a0 < a1 && t.vDip == s.vDip) {
    c = 5;
    tr.kind = bothNeg ? Transition::Peak : bothPos ? Transition::Dip : Transition::Single;
  } else if (a0 > a1 && t.vPeak == s.vPeak) {
    c = 6;
    tr.kind = a1 == 0.0 ? Transition::Single : a1 > 0.0 ? Transition::Dip : Transition::Peak;
  } else if (t.vFall >= s.vRise) {
    c = 1;
    tr.kind = (bothPos && s.vPeak > t.vDip) ? Transition::Dip : Transition::PlateauPos;
  } else if (s.vFall >= t.vRise) {
    c = 2;
    tr.kind = (bothNeg && t.vPeak > s.vDip) ? Transition::Peak : Transition::PlateauNeg;
  } else if ((s.vRise < t.vRise && t.vFall > s.vFall) || (a1 <= 0.0 && t.vFall > s.vFall) ||
             (a0 <= a1 && s.vRise < t.vRise)) {
    c = 3;
    tr.kind = (bothPos && s.vPeak > t.vDip) ? Transition::Dip : Transition::Peak;
  } else if (t.vFall <= s.vFall || (a1 > 0.0 && s.vRise > t.vRise)) {
    c = 4;
    tr.kind = (bothNeg && t.vPeak > s.vDip) ? Transition::Peak : Transition::Dip;
  } else if (a0 < a1) {
    // No row matches only on the boundary of cases 5 and 6: the rise
    // velocities (or the fall velocities) come out equal while the dip
    // (peak) velocities differ by rounding. The states share vDip (vPeak)
    // to rounding; the transition of that case reaches the target within
    // the rounding, where keeping the previous plan's case would not.
    c = 5;
    tr.kind = bothNeg ? Transition::Peak : bothPos ? Transition::Dip : Transition::Single;
  } else if (a0 > a1) {
    c = 6;
    tr.kind = a1 == 0.0 ? Transition::Single : a1 > 0.0 ? Transition::Dip : Transition::Peak;
  } else {
    c = 0;
    tr.kind = Transition::Swing;
  }
  if (tr.kind != Transition::None) tr.criticalCase = c;
  return tr;
}

// Real roots of a·x² + b·x + c = 0. A leading coefficient below 1e-6 in
// magnitude leaves the linear equation, which has no answer for a slope below 1e-4.
inline int solveQuadratic(double a, double b, double c, double roots[2]) {
  if (std::fabs(a) < 1e-6) {
    if (std::fabs(b) < 1e-4) return 0;
    roots[0] = -c / b;
    return 1;
  }
  const double disc = b * b - 4.0 * a * c;
  if (disc < 0.0) return 0;
  if (disc == 0.0) {
    roots[0] = -b / (2.0 * a);
    return 1;
  }
  const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
  roots[0] = q / a;
  roots[1] = (q != 0.0) ? c / q : -b / a - roots[0];
  return 2;
}

// Real roots of a3·x³ + a2·x² + a1·x + a0 = 0 by Cardano's formula, each
// polished by two Newton steps.
inline int solveCubic(double a3, double a2, double a1, double a0, double roots[3]) {
  if (std::fabs(a3) < 1e-6) return solveQuadratic(a2, a1, a0, roots);
  const double b = a2 / a3, c = a1 / a3, d = a0 / a3;
  const double p = c - b * b / 3.0;
  const double q = 2.0 * b * b * b / 27.0 - b * c / 3.0 + d;
  const double disc = q * q / 4.0 + p * p * p / 27.0;
  int n;
  if (disc < 0.0) {
    const double r = std::sqrt(-p / 3.0);
    const double phi = std::atan2(std::sqrt(-disc), -q / 2.0) / 3.0;
    const double cs = std::cos(phi), sn = std::sin(phi);
    roots[0] = 2.0 * r * cs;
    roots[1] = -r * (cs + std::sqrt(3.0) * sn);
    roots[2] = -r * (cs - std::sqrt(3.0) * sn);
    n = 3;
  } else if (disc > 0.0) {
    const double s = std::sqrt(disc);
    roots[0] = std::cbrt(-q / 2.0 + s) + std::cbrt(-q / 2.0 - s);
    n = 1;
  } else {
    const double u = std::cbrt(-q / 2.0);
    roots[0] = 2.0 * u;
    roots[1] = -u;
    n = 2;
  }
  for (int i = 0; i < n; ++i) {
    double x = roots[i] - b / 3.0;
    for (int it = 0; it < 2; ++it) {
      const double f = ((x + b) * x + c) * x + d;
      const double fp = (3.0 * x + 2.0 * b) * x + c;
      if (fp == 0.0) break;
      const double nx = x - f / fp;
      if (!std::isfinite(nx)) break;
      x = nx;
    }
    roots[i] = x;
  }
  return n;
}

}  // namespace softmotion
}  // namespace TOLMMotion
