#pragma once
// Random boundary states of a one-axis segment under random limits, shared by
// the property harness and the planning benchmark: interior, rest and boundary
// states, and distances around the critical length, below it, tiny and negative.
#include "foundation/motion/SoftMotionTraj.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace TOLMMotionTesting {

struct Limits {
  double V, A, J;
};

// A state the arm can be in under the limits: it can bring its acceleration to
// zero without leaving the velocity band.
// A target state must also be reachable without exceeding vmax before it.
bool viable(double v, double a, const Limits& L, bool target) {
  if (std::fabs(v) > L.V || std::fabs(a) > L.A) return false;
  if (target && std::fabs(v) + a * a / (2.0 * L.J) > L.V) return false;
  if (a > 0.0 && v + a * a / (2.0 * L.J) > L.V) return false;
  if (a < 0.0 && v - a * a / (2.0 * L.J) < -L.V) return false;
  return true;
}

struct Sampler {
  std::mt19937_64 rng;
  explicit Sampler(uint64_t seed) : rng(seed) {}
  double uni(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  // wide: limits over five decades instead of the arm's range.
  bool wide = false;

  Limits limits() {
    Limits L;
    L.V = wide ? std::exp(uni(std::log(1e-3), std::log(10.0))) : std::exp(uni(std::log(0.05), std::log(4.0)));
    L.A = wide ? std::exp(uni(std::log(1e-2), std::log(100.0))) : std::exp(uni(std::log(0.1), std::log(20.0)));
    L.J = static_cast<double>(10.0f) * L.A;
    return L;
  }
  // Mix of interior, rest and boundary states.
  void state(const Limits& L, double& v, double& a, bool target) {
    for (;;) {
      switch (pick(9)) {
        case 0:
          v = 0.0;
          a = 0.0;
          break;
        case 1:
          v = uni(-L.V, L.V);
          a = 0.0;
          break;
        case 2:
          v = 0.0;
          a = uni(-L.A, L.A);
          break;
        case 3:
          a = uni(-L.A, L.A);
          v = (a >= 0 ? 1 : -1) * (L.V - a * a / (2.0 * L.J));
          break;
        case 4:
          a = (pick(2) ? L.A : -L.A);
          v = uni(-L.V, L.V);
          break;
        case 5:
          v = (pick(2) ? L.V : -L.V);
          a = 0.0;
          break;
        case 6:
          a = uni(-L.A, L.A);
          v = L.V - a * a / (2.0 * L.J);
          break;  // at the peak of vmax
        default:
          v = uni(-L.V, L.V);
          a = uni(-L.A, L.A);
          break;
      }
      if (viable(v, a, L, target)) return;
    }
  }
};

struct SegmentCase {
  Limits L;
  double v0, a0, v1, a1, D, p0, t0, criticalLength;

  void setUp(TOLMMotion::TrajSegment& seg) const {
    seg.setBoundaryCond(L.V, -L.V, L.A, -L.A, 0, 0);
    seg.setInitialTraj(p0, v0, a0);
    seg.setTargetTraj(p0 + D, v1, a1);
    seg.setInitialTime(t0);
  }
};

// A distance around the critical length cl: beyond it, short of it, within
// 1e-7 to 1e-2 of it, on it, tiny either way, or anywhere on the scale of the limits.
inline double randomDistance(Sampler& S, const Limits& L, double cl) {
  const double scale = L.V * L.V / L.A + L.V;
  switch (S.pick(7)) {
    case 0: return cl + S.uni(0.0, 3.0 * scale);
    case 1: return cl - S.uni(0.0, 3.0 * scale);
    case 2: return cl + (S.pick(2) ? 1 : -1) * std::exp(S.uni(std::log(1e-7), std::log(1e-2)));
    case 3: return cl;
    case 4: return (S.pick(2) ? 1 : -1) * std::exp(S.uni(std::log(1e-7), std::log(1e-2)));
    case 5: return S.uni(-20.0 * scale, 20.0 * scale);
    default: return cl + S.uni(-0.3, 0.3) * scale;
  }
}

inline SegmentCase randomCase(Sampler& S) {
  SegmentCase c;
  c.L = S.limits();
  const Limits& L = c.L;
  S.state(L, c.v0, c.a0, false);
  S.state(L, c.v1, c.a1, true);
  switch (S.pick(12)) {
    case 0:  // equal end states: critical case 0
      if (viable(c.v0, c.a0, L, true)) {
        c.v1 = c.v0;
        c.a1 = c.a0;
      }
      break;
    case 1: {  // equal vPeak, falling acceleration: critical case 6
      const double a1 = S.uni(-L.A, c.a0);
      const double v1 = (c.v0 + c.a0 * c.a0 / (2.0 * L.J)) - a1 * a1 / (2.0 * L.J);
      if (viable(v1, a1, L, true)) c.v1 = v1, c.a1 = a1;
      break;
    }
    case 2: {  // equal vDip, rising acceleration: critical case 5
      const double a1 = S.uni(c.a0, L.A);
      const double v1 = (c.v0 - c.a0 * c.a0 / (2.0 * L.J)) + a1 * a1 / (2.0 * L.J);
      if (viable(v1, a1, L, true)) c.v1 = v1, c.a1 = a1;
      break;
    }
    default: break;
  }
  // The critical length first, to place distances around it.
  TOLMMotion::TrajSegment probe;
  probe.setBoundaryCond(L.V, -L.V, L.A, -L.A, 0, 0);
  probe.setInitialTraj(0.0, c.v0, c.a0);
  probe.setTargetTraj(1.0, c.v1, c.a1);
  probe.setTrajConds();
  probe.calculateCriticalLengthLocal();
  const double cl = c.criticalLength = probe.criticalLength;
  const double D = randomDistance(S, L, cl);
  c.p0 = S.uni(-2.0, 2.0);
  c.t0 = S.uni(0.0, 5.0);
  c.D = (c.p0 + D) - c.p0;  // the distance the segment actually sees
  return c;
}

// Rest to rest (both velocities and accelerations zero) under random limits,
// over the same distances (the critical length is 0; a zero distance, a
// hold, is drawn again).
inline SegmentCase randomRestCase(Sampler& S) {
  SegmentCase c;
  c.L = S.limits();
  c.v0 = c.a0 = c.v1 = c.a1 = 0.0;
  c.criticalLength = 0.0;
  double D = 0.0;
  while (D == 0.0) D = randomDistance(S, c.L, 0.0);
  c.p0 = S.uni(-2.0, 2.0);
  c.t0 = S.uni(0.0, 5.0);
  c.D = (c.p0 + D) - c.p0;
  return c;
}

}  // namespace TOLMMotionTesting
