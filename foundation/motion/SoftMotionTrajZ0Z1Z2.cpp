// Generators of the shapes below dsAmax with equal end states (Z0: four ramps
// of one length), with a plateau at +amax (Z1) and with a plateau at -amax
// (Z2), and the solvers of the plateau shapes on their valid stretches.
#include "foundation/motion/SoftMotionTrajInternal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace TOLMMotion {

using namespace softmotion;

// ---------------------------------------------------------------- Newton generators

namespace {
// The largest real root of x³ + p·x + q = 0, in the forms that keep their
// precision when one coefficient is small against the other (the sum of two
// cube roots of Cardano's formula cancels for a small q and a positive p).
double largestDepressedCubicRoot(double p, double q) {
  if (p == 0.0) return std::cbrt(-q);
  const double r = std::sqrt(std::fabs(p) / 3.0);
  if (p > 0.0) return -2.0 * r * std::sinh(std::asinh(1.5 * q / (p * r)) / 3.0);
  const double c = 1.5 * q / (p * r);  // cos(3θ) of the trigonometric form
  if (c <= -1.0) return -2.0 * r * std::cosh(std::acosh(-c) / 3.0);
  if (c >= 1.0) return 2.0 * r * std::cosh(std::acosh(c) / 3.0);
  return 2.0 * r * std::cos(std::acos(c) / 3.0);
}
}  // namespace

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_Z0() {
  // Equal end states (v, a): four ramps of the same length x about the
  // start and end accelerations travel D = 2·J·x³ + (4·v - 2·a²/J)·x, a
  // depressed cubic solved in closed form (from rest: x = cbrt(D/(2J))),
  // then one Newton step on the polynomial for the last bits.
  Problem pb = Problem::of(*this);
  const double J = pb.J, a0 = pb.a0, a1 = pb.a1;
  auto shape = [&](Dual x, Dual T[7]) {
    T[0] = x - a0 / J;
    T[1] = 0.0;
    T[2] = x;
    T[3] = 0.0;
    T[4] = x;
    T[5] = 0.0;
    T[6] = x + a1 / J;
  };
  double x;
  if (pb.v0 == 0.0 && a0 == 0.0) {
    x = std::cbrt(pb.D / (2.0 * J));
  } else {
    const double c = 4.0 * pb.v0 - 2.0 * a0 * a0 / J;
    x = largestDepressedCubicRoot(c / (2.0 * J), -pb.D / (2.0 * J));
    const double slope = 6.0 * J * x * x + c;
    if (slope > 0.0) {
      const double xn = x - ((2.0 * J * x * x + c) * x - pb.D) / slope;
      if (std::isfinite(xn)) x = xn;
    }
  }
  newtonIterations = 0;
  store(times, shape, x);
}

namespace {
// The first root of the shape's distance residual on the stretches
// [lo[i], hi[i]] taken in order (an empty stretch is skipped); false when no
// stretch brackets one. `evaluations` counts the residual's evaluations.
template <class Shape>
bool rootOnStretches(const Problem& pb, const Shape& shape, const double* lo, const double* hi, int n, double& x,
                     int& evaluations) {
  evaluations = 0;
  auto g = [&](double y, double& r, double& dr) {
    ++evaluations;
    residual(pb, shape, y, r, dr);
  };
  const double tol = 1e-13 * (1.0 + std::fabs(pb.D));
  for (int i = 0; i < n; ++i) {
    if (!(hi[i] >= lo[i])) continue;
    if (firstRootOnStretch(g, lo[i], hi[i], tol, x)) return true;
  }
  return false;
}

// The largest x >= 0 at which a hold shape's duration c + b·x + a·x² (a > 0,
// b >= 0: it grows with x there) is at most maxTotal; negative when even
// x = 0 takes longer. A root beyond it gives a longer profile than the one
// in hand, so the stretches end there.
double lastXWithin(double a, double b, double c, double maxTotal) {
  if (!(maxTotal < std::numeric_limits<double>::infinity())) return maxTotal;
  const double g = c - maxTotal, d = b * b - 4.0 * a * g;
  if (!(d >= 0.0)) return -1.0;
  return -2.0 * g / (b + std::sqrt(d));
}
}  // namespace

// The plateau-at-plus-amax shape on its valid stretches (SoftMotionTrajInternal.h).
bool softmotion::solveZ1(const Problem& pb, bool split, double& x, int& evaluations, double maxTotal) {
  const double J = pb.J, A = pb.A, a1 = pb.a1;
  auto shape = [&](Dual y, Dual T[7]) { z1Shape(pb, y, T, split); };
  const double Q2 = (2.0 * A * A - pb.a0 * pb.a0 + a1 * a1) / 2.0 - J * (pb.v1 - pb.v0);
  const double qs = Q2 > 0.0 ? std::sqrt(Q2) : 0.0;
  const double xEnd = (A + a1) / J;
  double lo[2], hi[2];
  int n = 0;
  if (Q2 <= 0.0) {
    lo[n] = 0.0, hi[n++] = xEnd;
  } else {
    if (qs <= a1) lo[n] = 0.0, hi[n++] = (a1 - qs) / J;
    if (qs <= A) lo[n] = std::max(0.0, (a1 + qs) / J), hi[n++] = xEnd;
  }
  // Duration (A - a0)/J + plateau + (A - a1)/J + 2x, the plateau growing
  // with q² = (a1 - J x)².
  const double c =
      (2.0 * A - pb.a0 - a1) / J + ((pb.v1 - pb.v0) - (2.0 * A * A - pb.a0 * pb.a0 - a1 * a1) / (2.0 * J)) / A;
  const double xMax = lastXWithin(J / A, 2.0 - 2.0 * a1 / A, c, maxTotal);
  for (int i = 0; i < n; ++i) hi[i] = std::min(hi[i], xMax);
  return rootOnStretches(pb, shape, lo, hi, n, x, evaluations);
}

namespace {
// The plateau-then-trough profile stored, or, when the shape cannot reach the
// distance, marked impossible so that the fallback takes over.
void generateZ1(const Problem& pb, bool split, TrajTime& times, int& iterations) {
  double x = 0.0;
  if (solveZ1(pb, split, x, iterations)) {
    store(
        times, [&](Dual y, Dual T[7]) { z1Shape(pb, y, T, split); }, x);
  } else {
    times.clear();
    times.Tjpa = -1.0;
  }
}
}  // namespace

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_Z1() {
  generateZ1(Problem::of(*this), true, times, newtonIterations);
}

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_inf_DSZ1_Z1() {
  generateZ1(Problem::of(*this), false, times, newtonIterations);
}

// The plateau-at-minus-amax shape on its valid stretches (SoftMotionTrajInternal.h).
bool softmotion::solveZ2(const Problem& pb, bool split, double& x, int& evaluations, double maxTotal) {
  const double J = pb.J, A = pb.A, a0 = pb.a0;
  auto shape = [&](Dual y, Dual T[7]) { z2Shape(pb, y, T, split); };
  const double P2 = J * (pb.v1 - pb.v0) + A * A + (a0 * a0 - pb.a1 * pb.a1) / 2.0;
  const double ps = P2 > 0.0 ? std::sqrt(P2) : 0.0;
  const double xEnd = (A - a0) / J;
  double lo[2], hi[2];
  int n = 0;
  if (P2 <= 0.0) {
    lo[n] = 0.0, hi[n++] = xEnd;
  } else {
    if (-ps >= a0) lo[n] = 0.0, hi[n++] = (-ps - a0) / J;
    if (ps <= A) lo[n] = std::max(0.0, (ps - a0) / J), hi[n++] = xEnd;
  }
  // Duration 2x + (A + a0)/J + plateau + (A + a1)/J, the plateau growing
  // with p² = (a0 + J x)².
  const double c =
      (2.0 * A + a0 + pb.a1) / J + ((a0 * a0 + pb.a1 * pb.a1 - 2.0 * A * A) / (2.0 * J) - (pb.v1 - pb.v0)) / A;
  const double xMax = lastXWithin(J / A, 2.0 + 2.0 * a0 / A, c, maxTotal);
  for (int i = 0; i < n; ++i) hi[i] = std::min(hi[i], xMax);
  return rootOnStretches(pb, shape, lo, hi, n, x, evaluations);
}

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_Z2() {
  Problem pb = Problem::of(*this);
  auto shape = [&](Dual x, Dual T[7]) { z2Shape(pb, x, T, true); };
  const double A = pb.A;
  if (pb.D == criticalLength) {
    double T[7];
    Dual Td[7];
    shape(Dual(0.0), Td);
    for (int k = 0; k < 7; ++k) T[k] = Td[k].v;
    T[5] = (start.vFall - target.vRise) / A;
    times.setAll(T);
    return;
  }
  double x = 0.0;
  int evaluations = 0;
  const bool found = solveZ2(pb, true, x, evaluations);
  newtonIterations = evaluations;
  if (!found) {
    times.clear();
    times.Tjpa = -1.0;  // no profile of this shape: the fallback takes over
    return;
  }
  store(times, shape, x);
}

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_inf_DSAmaxT12_22_Z2() {
  Problem pb = Problem::of(*this);
  auto shape = [&](Dual x, Dual T[7]) { z2Shape(pb, x, T, false); };
  double x = 0.0;
  int evaluations = 0;
  const bool found = solveZ2(pb, false, x, evaluations);
  newtonIterations = evaluations;
  if (!found) {
    times.clear();
    times.Tacb = -1.0;  // no plateau at -amax reaches the distance
    return;
  }
  store(times, shape, x);
}

}  // namespace TOLMMotion
