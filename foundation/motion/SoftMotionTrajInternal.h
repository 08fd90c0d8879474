#pragma once
// Helpers shared by the profile generators of the jerk-limited segment (the
// SoftMotionTraj<family>.cpp files): the cruise durations, the velocity
// balance, a shape's distance residual and its storing, the bracketed root
// searches, the accelerations of the threshold shapes, and the shapes with a
// plateau at +amax or at -amax with their solvers.
//
// Every generator builds its seven durations as a function of one free
// variable x, with the velocity balance folded into the shape; the distance
// residual is the exact integral of those phases, and its derivative comes
// from the same expressions evaluated on value/derivative pairs. So the Newton
// residuals cannot disagree with the end-state check that judges the result.
#include "foundation/motion/SoftMotionTraj.h"
#include "foundation/motion/SoftMotionTrajMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace TOLMMotion {
namespace softmotion {

// Durations of the profile that reaches vmax and leaves it at once (Tvc = 0):
// the first part ends at (vmax, 0), the second starts there.
inline void cruiseDurations(const Problem& p, double T[7]) {
  const double V = p.V, A = p.A, J = p.J;
  for (int k = 0; k < 7; ++k) T[k] = 0.0;
  double ap;
  if (p.vlim <= p.s.vDip) {
    ap = sqrtc(J * (V - p.v0) + p.a0 * p.a0 / 2.0);
    T[0] = (ap - p.a0) / J;
  } else {
    ap = A;
    T[0] = (A - p.a0) / J;
    T[1] = (V - A * A / (2.0 * J) - p.s.vRise) / A;
  }
  if (V == p.s.vPeak && p.a0 >= 0.0) {
    // Already on the way to vmax: the fall starts at a0 itself. The peak
    // from the square root carries the rounding of vmax - v0 (a
    // difference of a0²/2J), enough to leave an acceleration of 1e-10
    // that a long cruise integrates into the velocity.
    T[0] = 0.0;
    ap = p.a0;
  }
  T[2] = ap / J;
  if (p.vlim >= p.t.vDip) {
    T[4] = A / J;
    T[6] = (A + p.a1) / J;
    T[5] = (V - A * A / (2.0 * J) - p.t.vRise) / A;
  } else {
    const double d = sqrtc(J * (V - p.v1) + p.a1 * p.a1 / 2.0);
    T[4] = d / J;
    T[6] = (p.a1 + d) / J;
  }
}

// The velocity balance constant of the no-cruise shapes: with peak p and
// trough q (plateau-free), p² - q² = K.
inline double balanceK(const Problem& p) { return p.J * (p.v1 - p.v0) + (p.a0 * p.a0 - p.a1 * p.a1) / 2.0; }

// Residual r(x) = distance(shape(x)) - D and its derivative.
template <class Shape>
void residual(const Problem& pb, const Shape& shape, double x, double& r, double& dr) {
  Dual T[7];
  shape(Dual(x, 1.0), T);
  Dual px, pv, pa;
  integrate7(T, pb.J, pb.v0, pb.a0, px, pv, pa);
  r = px.v - pb.D;
  dr = px.d;
}

template <class Shape>
void store(TrajTime& times, const Shape& shape, double x) {
  Dual T[7];
  shape(Dual(x, 0.0), T);
  double t[7];
  for (int k = 0; k < 7; ++k) t[k] = T[k].v;
  times.setAll(t);
}

// The step from x (value fx, slope dx) to the root of the quadratic through
// it with that slope and through (o, fo), the other end of the bracket; the
// root nearer x on the side of o. A Newton step only halves the distance to
// a root where the slope vanishes (a residual growing with the square of a
// ramp length); this model lands on it in a step or two and keeps Newton's
// order near the root. NaN when the model has no root there.
inline double quadraticModelStep(double x, double fx, double dx, double o, double fo) {
  const double h = o - x;
  const double k = (fo - fx - dx * h) / (h * h);
  const double disc = dx * dx - 4.0 * k * fx;
  if (!(disc >= 0.0) || !std::isfinite(k)) return std::numeric_limits<double>::quiet_NaN();
  const double sq = std::sqrt(disc);
  const double den = dx + (dx >= 0.0 ? sq : -sq);
  if (den == 0.0) return std::numeric_limits<double>::quiet_NaN();
  const double t1 = -2.0 * fx / den;
  const double t2 = k != 0.0 ? fx / (k * t1) : std::numeric_limits<double>::quiet_NaN();
  const bool ok1 = t1 * h > 0.0 && std::fabs(t1) < std::fabs(h);
  const bool ok2 = t2 * h > 0.0 && std::fabs(t2) < std::fabs(h);
  if (ok1 && (!ok2 || std::fabs(t1) <= std::fabs(t2))) return x + t1;
  if (ok2) return x + t2;
  return std::numeric_limits<double>::quiet_NaN();
}

// The root of a function given with its derivative on a bracket [a, b]
// (fa, fb of opposite signs, or one of them zero): steps to the root of the
// quadratic model from the last point (quadraticModelStep), Newton steps
// while they land inside the bracket, regula falsi with the Illinois
// modification otherwise, and a bisection whenever three steps have halved
// neither the bracket nor the residual (Newton converging from one side
// leaves the bracket wide while the residual falls quadratically). Stops when the residual is within tol or the bracket
// is at rounding; w is the point with the smallest residual seen.
template <class F>
bool bracketedRootFrom(const F& f, double a, double fa, double da, double b, double fb, double db, double tol,
                       double& w) {
  if (!(fa <= 0.0 && fb >= 0.0) && !(fa >= 0.0 && fb <= 0.0)) return false;
  double x = std::fabs(fa) <= std::fabs(fb) ? a : b;
  double fx = x == a ? fa : fb, dx = x == a ? da : db;
  double best = x, fBest = std::fabs(fx);
  int side = 0;
  double width3 = b - a, fBest3 = fBest;
  for (int it = 0; it < 100; ++it) {
    if (fBest <= tol) break;
    if (!(b - a > 1e-15 * std::fabs(b))) break;
    double c;
    if (it % 3 == 2 && b - a > 0.5 * width3 && fBest > 0.5 * fBest3) {
      c = 0.5 * (a + b);
    } else {
      c = quadraticModelStep(x, fx, dx, x == a ? b : a, x == a ? fb : fa);
      if (!(c > a && c < b)) c = (dx != 0.0 && std::isfinite(dx)) ? x - fx / dx : a;
      if (!(c > a && c < b)) {
        c = (fb == fa) ? 0.5 * (a + b) : (a * fb - b * fa) / (fb - fa);
        if (!(c > a && c < b)) c = 0.5 * (a + b);
      }
    }
    if (it % 3 == 2) width3 = b - a, fBest3 = fBest;
    double fc, dc;
    f(c, fc, dc);
    if (!std::isfinite(fc)) return false;
    if ((fc > 0.0) == (fb > 0.0)) {
      b = c;
      fb = fc;
      if (side == -1) fa /= 2.0;
      side = -1;
    } else {
      a = c;
      fa = fc;
      if (side == 1) fb /= 2.0;
      side = 1;
    }
    x = c;
    fx = fc;
    dx = dc;
    if (std::fabs(fc) < fBest) best = c, fBest = std::fabs(fc);
  }
  w = best;
  return true;
}

template <class F>
bool bracketedRoot(const F& f, double a, double b, double tol, double& w) {
  double fa, fb, da, db;
  f(a, fa, da);
  f(b, fb, db);
  return bracketedRootFrom(f, a, fa, da, b, fb, db, tol, w);
}

// The first root on [lo, hi] from lo. When the ends do not bracket one, the
// distance may still cross D and come back inside the stretch (two roots
// between ends of one sign): where the slope at both ends points into the
// stretch towards zero, the turning point is searched (regula falsi on the
// slope) until a point on the other side of zero brackets the first root
// with lo. The distances of the shapes searched here turn at most once on a
// stretch.
template <class F>
bool firstRootOnStretch(const F& f, double lo, double hi, double tol, double& w) {
  double fa, fb, da, db;
  f(lo, fa, da);
  f(hi, fb, db);
  if (bracketedRootFrom(f, lo, fa, da, hi, fb, db, tol, w)) return true;
  if (!std::isfinite(fa) || !std::isfinite(fb) || !std::isfinite(da) || !std::isfinite(db)) return false;
  const double s = fa > 0.0 ? 1.0 : -1.0;
  // A slope of zero at lo (a ramp of zero length whose distance grows with
  // its square) comes out as rounding of either sign.
  if (!(s * da <= 1e-9 * std::fabs(db) && s * db > 0.0)) return false;
  double a = lo, ra = s * fa, sa = s * da, ta = sa, b = hi, rb = s * fb, sb = s * db, tb = sb;
  int side = 0;
  for (int it = 0; it < 60 && b - a > 1e-15 * std::fabs(b); ++it) {
    // Once the turning point is held so closely that the distance
    // cannot move by more than twice the larger end slope across the
    // bracket, residuals of one sign at both ends leave no root in it.
    if (it > 0 && std::min(ra, rb) - 2.0 * std::max(-ta, tb) * (b - a) > tol) return false;
    double c = (a * sb - b * sa) / (sb - sa);
    if (!(c > a && c < b)) c = 0.5 * (a + b);
    double fc, dc;
    f(c, fc, dc);
    if (!std::isfinite(fc) || !std::isfinite(dc)) return false;
    if (s * fc <= 0.0) return bracketedRootFrom(f, lo, fa, da, c, fc, dc, tol, w);
    if (s * dc < 0.0) {
      a = c, ra = s * fc, sa = ta = s * dc;
      if (side == 1) sb /= 2.0;
      side = 1;
    } else {
      b = c, rb = s * fc, sb = tb = s * dc;
      if (side == -1) sa /= 2.0;
      side = -1;
    }
  }
  return false;
}

// ---------------------------------------------------------------- threshold shapes
//
// The peak of the rise from the start towards vmax (peakP), the trough after
// a peak pk from which the ramps meet the target (dipQ), and the trough of the
// fall from vmax to the target with the velocity there (cornerC).

inline double peakP(const Problem& p) {
  return (p.vlim >= p.s.vDip) ? p.A : sqrtc(p.J * (p.V - p.v0) + p.a0 * p.a0 / 2.0);
}
inline double dipQ(const Problem& p, double pk) {
  const double vp = p.v0 + (pk * pk - p.a0 * p.a0) / (2.0 * p.J);
  return sqrtc(p.J * (vp - p.v1) + (pk * pk + p.a1 * p.a1) / 2.0);
}
inline void cornerC(const Problem& p, double& c, double& vc) {
  if (p.vlim >= p.t.vDip) {
    c = -p.A;
    vc = p.t.vRise;
  } else {
    c = -sqrtc(p.J * (p.V - p.v1) + p.a1 * p.a1 / 2.0);
    vc = p.v1 + (c * c - p.a1 * p.a1) / (2.0 * p.J);
  }
}

// ---------------------------------------------------------------- plateau shapes
//
// z1Shape: a plateau at +amax, the fall to the trough q = a1 - J x and the
// ramp of length x up to a1. z2Shape: the ramp of length x up to the peak
// p = a0 + J x, the fall to -amax, a plateau there and the ramp up to a1.
// split: the fall as two phases, its part above zero acceleration and the
// part below.

template <class S>
void z1Shape(const Problem& pb, S x, S T[7], bool split) {
  const double J = pb.J, A = pb.A, a0 = pb.a0, a1 = pb.a1;
  const S q = a1 - J * x;
  const S fall = (A - a1) / J + x;
  T[0] = S((A - a0) / J);
  T[1] = ((pb.v1 - pb.v0) - (2.0 * A * A - a0 * a0 + a1 * a1 - 2.0 * (q * q)) / (2.0 * J)) / A;
  T[3] = S(0.0);
  T[5] = S(0.0);
  T[6] = x;
  if (split) {
    T[2] = minS(fall, S(A / J));
    T[4] = maxS(fall - A / J, S(0.0));
  } else {
    T[2] = fall;
    T[4] = S(0.0);
  }
}

template <class S>
void z2Shape(const Problem& pb, S x, S T[7], bool split) {
  const double J = pb.J, A = pb.A, a0 = pb.a0, a1 = pb.a1;
  const S p = a0 + J * x;
  const S f = (A + a0) / J + x;
  T[0] = x;
  T[1] = S(0.0);
  T[3] = S(0.0);
  T[5] = ((2.0 * (p * p) - a0 * a0 - 2.0 * A * A + a1 * a1) / (2.0 * J) - (pb.v1 - pb.v0)) / A;
  T[6] = S((A + a1) / J);
  if (split) {
    T[2] = val(f) < A / J ? S(0.0) : f - A / J;
    T[4] = minS(f, S(A / J));
  } else {
    T[2] = f;
    T[4] = S(0.0);
  }
}

// The root of the plateau-then-trough shape in the ramp length x, searched on
// the stretches where the shape is valid: the trough q = a1 - J x between -amax
// and a1, and the plateau at +amax (which grows with q²) of non-negative
// length, i.e. |q| at least sqrt(Q2). Stretches in order of rising x (a deeper
// trough); the first one whose ends bracket the distance holds the root. None
// bracketing: the shape cannot reach the distance and the iteration is not
// started at all. Returns false then.
bool solveZ1(const Problem& pb, bool split, double& x, int& evaluations,
             double maxTotal = std::numeric_limits<double>::infinity());

// The root of the peak-then-plateau-at-minus-amax shape in the ramp length x,
// as solveZ1 does for its mirror: the peak p = a0 + J x between a0 and amax,
// the plateau at -amax (which grows with p²) of non-negative length, i.e. |p|
// at least sqrt(P2); stretches in order of rising x.
bool solveZ2(const Problem& pb, bool split, double& x, int& evaluations,
             double maxTotal = std::numeric_limits<double>::infinity());

}  // namespace softmotion
}  // namespace TOLMMotion
