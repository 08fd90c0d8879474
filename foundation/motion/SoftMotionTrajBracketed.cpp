// The bracketed fallback solver of the jerk-limited segment: every forward
// no-cruise profile as one family in the fall amplitude, searched for the
// distance with a bracketing root finder, or the cruise at vmax beyond it.
#include "foundation/motion/SoftMotionTrajInternal.h"

#include <algorithm>
#include <cmath>

namespace TOLMMotion {

using namespace softmotion;

// Every forward seven-phase profile without cruise is: ramp a0 up to a peak p,
// plateau at p (only at +amax), fall to a trough q, plateau at q (only at
// -amax), ramp up to a1. With the unclipped peak and trough on p² - q² = K,
// the fall amplitude w = p - q moves monotonically from the critical
// transition to the profile that just touches vmax; with w as the single
// variable, the distance is continuous and a bracketing root finder cannot
// leave the family. Beyond vmax the cruise profile is closed form.

namespace {
template <class S>
struct FamilyPoint {
  S T[7];
  bool valid;      // ramps of non-negative length
  bool overSpeed;  // the velocity at the zero crossing of the fall exceeds vmax
  S vTop;          // that velocity (the start velocity when the fall does not cross zero)
};

template <class S>
FamilyPoint<S> familyAt(const Problem& pb, double K, S w) {
  FamilyPoint<S> f{};
  const double A = pb.A, J = pb.J;
  const S Kw = K / w;
  const S pu = (w + Kw) / 2.0, qu = (Kw - w) / 2.0;
  S p = pu, q = qu, Tp = S(0.0), Tq = S(0.0);
  if (val(pu) > A) {
    p = S(A);
    Tp = (pu * pu - A * A) / (J * A);
  }
  if (val(qu) < -A) {
    q = S(-A);
    Tq = (qu * qu - A * A) / (J * A);
  }
  const double tol = 1e-12 * (1.0 + A);
  f.valid = val(pu) >= pb.a0 - tol && val(qu) <= pb.a1 + tol && std::isfinite(val(pu)) && std::isfinite(val(qu));
  const S fall = (p - q) / J;
  const S beforeZero = val(p) > 0.0 ? minS(fall, p / J) : S(0.0);
  f.T[0] = maxS((p - pb.a0) / J, S(0.0));
  f.T[1] = Tp;
  f.T[2] = beforeZero;
  f.T[3] = S(0.0);
  f.T[4] = fall - beforeZero;
  f.T[5] = Tq;
  f.T[6] = maxS((pb.a1 - q) / J, S(0.0));
  f.overSpeed = false;
  f.vTop = S(pb.v0);
  if (val(p) > 0.0 && val(q) < 0.0) {
    f.vTop = pb.v0 + (p * p - pb.a0 * pb.a0) / (2.0 * J) + p * Tp + p * p / (2.0 * J);
    f.overSpeed = val(f.vTop) > pb.V;
  }
  return f;
}

}  // namespace

bool TrajSegment::_solveBracketed() {
  Problem pb = Problem::of(*this);
  const double V = pb.V, A = pb.A, J = pb.J;
  if (!(V > 0.0 && A > 0.0 && J > 0.0)) return false;

  // Cruise at vmax when the distance is long enough.
  double Tc[7];
  cruiseDurations(pb, Tc);
  bool cruiseValid = true;
  for (double t : Tc)
    if (t < -1e-12) cruiseValid = false;
  if (cruiseValid) {
    double x, v, a;
    integrate7(Tc, J, pb.v0, pb.a0, x, v, a);
    if (pb.D >= x && std::fabs(v - pb.v1) < 1e-9 * (1.0 + V) && std::fabs(a - pb.a1) < 1e-9 * (1.0 + A)) {
      double Tf[7] = {Tc[0], Tc[1], Tc[2], 0, 0, 0, 0};
      double x1, vc, a1;
      integrate7(Tf, J, pb.v0, pb.a0, x1, vc, a1);
      if (vc > 0.0) {
        Tc[3] = (pb.D - x) / vc;
        times.setAll(Tc);
        return true;
      }
    }
  }

  // Breakpoints of the family: where the first or the last ramp has zero length.
  const double K = balanceK(pb);
  double bp[16];
  int nb = 0;
  const double scale = A + std::fabs(pb.a0) + std::fabs(pb.a1);
  bp[nb++] = 1e-12 * scale;
  double r[2];
  for (int i = 0, n = solveQuadratic(1.0, -2.0 * pb.a0, K, r); i < n; ++i)
    if (r[i] > bp[0]) bp[nb++] = r[i];
  for (int i = 0, n = solveQuadratic(1.0, 2.0 * pb.a1, -K, r); i < n; ++i)
    if (r[i] > bp[0]) bp[nb++] = r[i];
  double top = 2.0 * scale;
  for (int i = 0; i < nb; ++i) top = std::max(top, 2.0 * bp[i]);
  for (int i = 0; i < 200 && !familyAt(pb, K, top).overSpeed; ++i) top *= 2.0;
  bp[nb++] = top;
  std::sort(bp, bp + nb);

  const double tol = 1e-13 * (1.0 + std::fabs(pb.D));
  auto g = [&](double w, double& gv, double& gd) {
    FamilyPoint<Dual> f = familyAt(pb, K, Dual(w, 1.0));
    Dual x, v, a;
    integrate7(f.T, J, pb.v0, pb.a0, x, v, a);
    gv = x.v - pb.D;
    gd = x.d;
  };
  for (int i = 0; i + 1 < nb; ++i) {
    double lo = bp[i], hi = bp[i + 1];
    if (!(hi > lo)) continue;
    if (!familyAt(pb, K, 0.5 * (lo + hi)).valid) continue;
    if (familyAt(pb, K, lo).overSpeed) continue;
    double w;
    // The root on the whole interval first: it is a plan when the profile
    // there stays within vmax, and then the cut below is not needed.
    const bool rootOk = bracketedRoot(g, lo, hi, tol, w);
    if (rootOk && !familyAt(pb, K, w).overSpeed) {
      times.setAll(familyAt(pb, K, w).T);
      return true;
    }
    if (familyAt(pb, K, hi).overSpeed) {
      // Cut the interval where the family reaches vmax.
      double a = lo, b = hi;
      for (int it = 0; it < 200 && b - a > 1e-15 * b; ++it) {
        const double m = 0.5 * (a + b);
        (familyAt(pb, K, m).overSpeed ? b : a) = m;
      }
      hi = a;
    }
    if (!bracketedRoot(g, lo, hi, tol, w)) {
      // The root lies on the cut itself (the profile touches vmax),
      // rounding placing it just beyond: the cut is the plan when it
      // reaches the distance to the end-state tolerance.
      double gh, dh;
      g(hi, gh, dh);
      if (!(std::fabs(gh) <= 1e-10 * std::max(1.0, std::fabs(pb.D)))) continue;
      w = hi;
    }
    times.setAll(familyAt(pb, K, w).T);
    return true;
  }
  return false;
}

}  // namespace TOLMMotion
