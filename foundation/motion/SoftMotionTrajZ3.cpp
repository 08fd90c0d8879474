// Generators of the shapes below dsAmax of case 3 (Z3: a peak and a trough
// without plateaus, or the shortest of that shape and the plateau shapes that
// reach the distance), their Newton iteration, and the solver of one no-cruise
// shape on its valid stretches.
#include "foundation/motion/SoftMotionTrajInternal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace TOLMMotion {

using namespace softmotion;

namespace {

// The distance residual at which an iteration has converged: the end state
// is then exact to rounding (the velocity and acceleration balances are built
// into every shape), far inside the end-state check's tolerance.
inline double residualTolerance(const Problem& pb) { return 1e-13 * std::fabs(pb.D) + 1e-300; }

// The last residual evaluation of an iteration, so that a step whose trial
// point was evaluated does not evaluate it again.
struct NewtonCache {
  double x = std::numeric_limits<double>::quiet_NaN(), r = 0.0, dr = 0.0;
  int steps = 0;
  double rRef = std::numeric_limits<double>::infinity();  // |r| at the last progress check
};

// Steps between progress checks: a converging iteration, damped or not,
// at least halves the residual over this many steps (a full step near a
// root with a vanishing slope still quarters it); one that has not is
// stalled and gives up rather than running to its cap.
constexpr int kProgressSteps = 4;

// Steps after which an iteration that has not converged is given up (the
// bracketed solver takes over): with full steps near the root every
// generator converges within 15 on the property harness's mix, and one that
// has not converged by then stalls in a corner of its shape (a clipped root
// at zero) until its cap of 151 or 301.
constexpr int kMaxNewtonSteps = 24;

template <class Shape>
void cachedResidual(const Problem& pb, const Shape& shape, double x, NewtonCache& c) {
  if (x == c.x) return;
  residual(pb, shape, x, c.r, c.dr);
  c.x = x;
}

// One Newton step; false when the iteration has converged (the residual is
// within residualTolerance, or the step is below rounding: x stays) or when
// the derivative gives no step. Every iteration stops on the residual rather
// than on the step size. The full step is taken when it reduces the residual,
// otherwise the generator's damped step: damping keeps a far start inside the
// shape's range, the full step converges quadratically near the root, where a
// damped one only shrinks the error by a constant factor per step.
template <class Shape>
bool newtonStep(const Problem& pb, const Shape& shape, double& x, double damping, double& step, NewtonCache& c) {
  cachedResidual(pb, shape, x, c);
  const double r = c.r, dr = c.dr;
  step = 0.0;
  if (++c.steps > kMaxNewtonSteps) return false;
  if (!std::isfinite(r) || std::fabs(r) <= residualTolerance(pb)) return false;
  if (c.steps % kProgressSteps == 1) {
    if (!(std::fabs(r) <= 0.5 * c.rRef)) return false;
    c.rRef = std::fabs(r);
  }
  if (!(dr != 0.0) || !std::isfinite(dr)) return false;
  const double full = r / dr;
  if (!std::isfinite(full) || std::fabs(full) <= 1e-15 * (std::fabs(x) + pb.A / pb.J)) return false;
  const double trial = x - full;
  NewtonCache t;
  cachedResidual(pb, shape, trial, t);
  if (std::isfinite(t.r) && std::fabs(t.r) < std::fabs(r)) {
    step = full;
    x = trial;
    t.steps = c.steps;  // the trial's evaluation, this iteration's count
    t.rRef = c.rRef;
    c = t;
    return true;
  }
  step = damping * full;
  x -= step;
  return std::isfinite(x);
}

// Ramp a0 up to a peak P, down to a trough -u, up to a1, without plateaus;
// the velocity balance keeps P² - u² = K. The iteration runs on the fall
// amplitude w = P + u rather than on the peak: P = (w + K/w)/2 and
// u = (w - K/w)/2 are smooth in w, where the trough as a function of the
// peak, sqrt(P² - K), has an infinite slope where it crosses zero (at the
// critical transition when the target acceleration is zero) and stalls an
// iteration there. A negative u is a trough above zero.
template <class S>
void peakTroughShape(const Problem& pb, double K, S w, S T[7]) {
  const double J = pb.J;
  const S Kw = K / w;
  const S P = (w + Kw) / 2.0, u = (w - Kw) / 2.0;
  T[0] = (P - pb.a0) / J;
  T[1] = S(0.0);
  T[2] = w / J;
  T[3] = S(0.0);
  T[4] = S(0.0);
  T[5] = S(0.0);
  T[6] = (pb.a1 + u) / J;
}

// Newton on w from the amplitude w0; returns the iterate and the step count.
double solvePeakTrough(const Problem& pb, double K, double w0, int& iterations) {
  auto shape = [&](Dual w, Dual T[7]) { peakTroughShape(pb, K, w, T); };
  double x = w0, step;
  NewtonCache cache;
  int it = 0;
  for (; it < 301; ++it) {
    const double prev = x;
    if (!newtonStep(pb, shape, x, 0.5, step, cache)) break;
    if (!(x > 0.0)) x = 0.5 * prev;
  }
  iterations = it;
  return x;
}
}  // namespace

namespace {
// The root of the peak-and-trough shape in the fall amplitude w, searched on
// the stretches where the shape is valid: both ramps at the ends of
// non-negative length (peak P at least a0, trough -u at most a1) and peak
// and trough within amax. Each bound is a quadratic in w; its roots split
// w > 0 into stretches, taken in order of rising w. False when none of them
// brackets the distance: the shape cannot reach it within the limits.
bool solvePeakTroughBracketed(const Problem& pb, double K, double& w, int& evaluations,
                              double maxTotal = std::numeric_limits<double>::infinity()) {
  const double A = pb.A, a0 = pb.a0, a1 = pb.a1;
  auto shape = [&](Dual y, Dual T[7]) { peakTroughShape(pb, K, y, T); };
  evaluations = 0;
  auto g = [&](double y, double& r, double& dr) {
    ++evaluations;
    residual(pb, shape, y, r, dr);
  };
  auto valid = [&](double y) {
    const double P = (y + K / y) / 2.0, u = (y - K / y) / 2.0;
    return P >= a0 && u >= -a1 && P <= A && u <= A;
  };
  double bp[10];
  int n = 0;
  // w near zero: P and u grow without bound unless K is zero.
  bp[n++] = 1e-12 * (A + std::fabs(a0) + std::fabs(a1));
  // The positive roots of w² + b w + c = 0.
  auto roots = [&](double b, double c) {
    const double d = b * b - 4.0 * c;
    if (d < 0.0) return;
    const double sq = std::sqrt(d);
    const double r1 = (-b - sq) / 2.0, r2 = (-b + sq) / 2.0;
    if (r1 > bp[0]) bp[n++] = r1;
    if (r2 > bp[0]) bp[n++] = r2;
  };
  roots(-2.0 * a0, K);  // P = a0
  roots(2.0 * a1, -K);  // u = -a1
  roots(-2.0 * A, K);   // P = A
  roots(-2.0 * A, -K);  // u = A
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && bp[j] < bp[j - 1]; --j) std::swap(bp[j], bp[j - 1]);
  const double tol = 1e-13 * (1.0 + std::fabs(pb.D));
  // The duration, (P - a0 + w + a1 + u)/J = (2w - a0 + a1)/J, grows with
  // w: a root beyond wMax is slower than maxTotal.
  const double wMax = (pb.J * maxTotal + a0 - a1) / 2.0;
  for (int i = 0; i + 1 < n; ++i) {
    const double lo = bp[i];
    if (!(lo < wMax)) break;
    if (!(bp[i + 1] > lo) || !valid(0.5 * (lo + bp[i + 1]))) continue;
    const double hi = std::min(bp[i + 1], wMax);
    if (firstRootOnStretch(g, lo, hi, tol, w)) return true;
  }
  return false;
}
}  // namespace

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_Z3() {
  // The peak and trough within amax, and the shapes with the peak or the
  // trough held at amax: each may reach the distance, and the profile is
  // the shortest of those that do (a peak and trough can reach it where a
  // short hold at amax is faster).
  Problem pb = Problem::of(*this);
  const double K = balanceK(pb);
  int evaluations = 0, more = 0;
  double best[7];
  double bestTotal = std::numeric_limits<double>::infinity();
  auto offer = [&](const auto& shape, double x) {
    Dual T[7];
    shape(Dual(x, 0.0), T);
    double total = 0.0;
    for (int k = 0; k < 7; ++k) total += T[k].v;
    if (!(total < bestTotal)) return;
    bestTotal = total;
    for (int k = 0; k < 7; ++k) best[k] = T[k].v;
  };
  double x = 0.0;
  if (solvePeakTroughBracketed(pb, K, x, more)) offer([&](Dual y, Dual T[7]) { peakTroughShape(pb, K, y, T); }, x);
  evaluations += more;
  // A hold at +amax takes at least the ramps a0 -> amax -> a1, one at
  // -amax at least a0 -> -amax -> a1: a shape that cannot beat the profile
  // in hand is not solved.
  const double J = pb.J, A = pb.A;
  if ((2.0 * A - pb.a0 - pb.a1) / J < bestTotal) {
    const bool found = solveZ1(pb, true, x, more, bestTotal);
    evaluations += more;
    if (found) offer([&](Dual y, Dual T[7]) { z1Shape(pb, y, T, true); }, x);
  }
  if ((2.0 * A + pb.a0 + pb.a1) / J < bestTotal) {
    const bool found = solveZ2(pb, true, x, more, bestTotal);
    evaluations += more;
    if (found) offer([&](Dual y, Dual T[7]) { z2Shape(pb, y, T, true); }, x);
  }
  newtonIterations = evaluations;
  if (bestTotal < std::numeric_limits<double>::infinity()) {
    times.setAll(best);
    return;
  }
  times.clear();
  times.Tjpa = -1.0;  // no profile of these shapes: the fallback takes over
}

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_31_Z3() {
  Problem pb = Problem::of(*this);
  const double J = pb.J, A = pb.A, a0 = pb.a0, a1 = pb.a1;
  const double pk = peakP(pb);
  const double q = dipQ(pb, pk);
  auto shape = [&](Dual x, Dual T[7]) {
    const Dual Q = q + J * x;
    // The fall runs from the peak pk to -Q; its length follows the peak
    // actually reached (pk, which is amax unless the velocity limit cuts it).
    const Dual fall = (pk + q) / J + x;
    T[0] = (pk - a0) / J;
    T[1] = ((pb.v1 - pb.v0) - (2.0 * pk * pk - a0 * a0 + a1 * a1 - 2.0 * (Q * Q)) / (2.0 * J)) / pk;
    T[2] = minS(fall, Dual(A / J));
    T[3] = 0.0;
    T[4] = maxS(fall - A / J, Dual(0.0));
    T[5] = 0.0;
    T[6] = (a1 + q) / J + x;
  };
  double x = A / J, step;
  NewtonCache cache;
  int it = 0;
  for (; it < 24; ++it)
    if (!newtonStep(pb, shape, x, 5.0 / 9.0, step, cache)) break;
  newtonIterations = it;
  store(times, shape, x);
}

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_32_Z3() {
  Problem pb = Problem::of(*this);
  const double J = pb.J, A = pb.A, a0 = pb.a0, a1 = pb.a1;
  double c, vc;
  cornerC(pb, c, vc);
  if (c == -A) {
    // The corner at -amax: the shape with the plateau at -amax, solved
    // on its valid stretches.
    double x = 0.0;
    int evaluations = 0;
    if (solveZ2(pb, true, x, evaluations)) {
      newtonIterations = evaluations;
      store(
          times, [&](Dual y, Dual T[7]) { z2Shape(pb, y, T, true); }, x);
      return;
    }
  }
  const double m = sqrtc(J * (vc - pb.v0) + (a0 * a0 + c * c) / 2.0);
  auto shape = [&](Dual x, Dual T[7]) {
    const Dual P = m + J * x;
    const Dual Y = (m - c) / J + x;
    T[0] = (m - a0) / J + x;
    T[1] = 0.0;
    T[2] = minS(Y, Dual(A / J));
    T[3] = 0.0;
    T[4] = maxS(Y - A / J, Dual(0.0));
    T[5] = ((pb.v1 - pb.v0) - (2.0 * (P * P) - a0 * a0 + a1 * a1 - 2.0 * c * c) / (2.0 * J)) / c;
    T[6] = (a1 - c) / J;
  };
  double x = 0.0, step;
  NewtonCache cache;
  int it = 0;
  for (; it < 29; ++it)
    if (!newtonStep(pb, shape, x, 5.0 / 9.0, step, cache)) break;
  newtonIterations = it;
  store(times, shape, x);
}

void TrajSegment::_generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_33_Z3() {
  Problem pb = Problem::of(*this);
  const double J = pb.J, a0 = pb.a0, a1 = pb.a1;
  const double h = sqrtc(J * (target.vDip - pb.v0) + a0 * a0 / 2.0);
  const double K = balanceK(pb);
  // Start halfway between the boundary shape (peak h, trough 0) and the
  // peak transition (trough a1), with the trough at or above zero.
  const double m = sqrtc(K + a1 * a1);
  const double P0 = (m + h) / 2.0;
  int it = 0;
  double w = 0.0;
  // The bracketed search over the valid stretches, rising w: a trough at
  // or above zero comes first. Without a root there, the damped iteration
  // from between the two boundary shapes.
  if (!solvePeakTroughBracketed(pb, K, w, it)) {
    int more = 0;
    w = solvePeakTrough(pb, K, P0 - sqrtc(P0 * P0 - K), more);
    it += more;
  }
  newtonIterations = it;
  auto shape = [&](Dual x, Dual T[7]) { peakTroughShape(pb, K, x, T); };
  store(times, shape, w);
}

bool TrajSegment::_solveShape(int shape, double maxTotal) {
  Problem pb = Problem::of(*this);
  double x = 0.0;
  int evaluations = 0;
  bool found = false;
  if (shape == 0) {
    const double K = balanceK(pb);
    found = solvePeakTroughBracketed(pb, K, x, evaluations, maxTotal);
    if (found)
      store(
          times, [&](Dual y, Dual T[7]) { peakTroughShape(pb, K, y, T); }, x);
  } else if (shape == 1) {
    found = solveZ1(pb, true, x, evaluations, maxTotal);
    if (found)
      store(
          times, [&](Dual y, Dual T[7]) { z1Shape(pb, y, T, true); }, x);
  } else {
    found = solveZ2(pb, true, x, evaluations, maxTotal);
    if (found)
      store(
          times, [&](Dual y, Dual T[7]) { z2Shape(pb, y, T, true); }, x);
  }
  return found;
}

}  // namespace TOLMMotion
