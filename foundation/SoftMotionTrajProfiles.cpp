// Profile selection and generators of the jerk-limited segment: for a distance
// above the critical length, which of the seven-phase shapes the profile takes
// and the durations of that shape.
//
// Every generator builds its seven durations as a function of one free
// variable x, with the velocity balance folded into the shape; the distance
// residual is the exact integral of those phases, and its derivative comes
// from the same expressions evaluated on value/derivative pairs. So the Newton
// residuals cannot disagree with the end-state check that judges the result.
#include "foundation/SoftMotionTraj.h"
#include "foundation/SoftMotionTrajMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace TOLMMotion {

using namespace softmotion;

const char* profileGeneratorName(ProfileGenerator g) {
  switch (g) {
    case ProfileGenerator::None: return "none";
    case ProfileGenerator::Hold: return "hold";
    case ProfileGenerator::Critical: return "critical";
    case ProfileGenerator::VmaxAmin_7seg_maxi: return "VmaxAmin_7seg_maxi";
    case ProfileGenerator::VmaxAmin_6seg_maxi: return "VmaxAmin_6seg_maxi";
    case ProfileGenerator::Vmax_5seg_maxi: return "Vmax_5seg_maxi";
    case ProfileGenerator::VmaxAmin_5seg_maxi: return "VmaxAmin_5seg_maxi";
    case ProfileGenerator::Vmax_6seg_maxi: return "Vmax_6seg_maxi";
    case ProfileGenerator::VmaxAmin_4seg: return "VmaxAmin_4seg";
    case ProfileGenerator::inf_DSAmax_Z0: return "inf_DSAmax_Z0";
    case ProfileGenerator::inf_DSAmax_Z1: return "inf_DSAmax_Z1";
    case ProfileGenerator::inf_DSAmax_inf_DSZ1_Z1: return "inf_DSAmax_inf_DSZ1_Z1";
    case ProfileGenerator::inf_DSAmax_Z2: return "inf_DSAmax_Z2";
    case ProfileGenerator::inf_DSAmax_inf_DSAmaxT12_22_Z2: return "inf_DSAmax_inf_DSAmaxT12_22_Z2";
    case ProfileGenerator::inf_DSAmax_Z3: return "inf_DSAmax_Z3";
    case ProfileGenerator::inf_DSAmax_sup_DSAmax2_31_Z3: return "inf_DSAmax_sup_DSAmax2_31_Z3";
    case ProfileGenerator::inf_DSAmax_sup_DSAmax2_32_Z3: return "inf_DSAmax_sup_DSAmax2_32_Z3";
    case ProfileGenerator::inf_DSAmax_sup_DSAmax2_33_Z3: return "inf_DSAmax_sup_DSAmax2_33_Z3";
    case ProfileGenerator::Count: break;
  }
  return "?";
}

namespace {

// Durations of the profile that reaches vmax and leaves it at once (Tvc = 0):
// the first part ends at (vmax, 0), the second starts there.
void cruiseDurations(const Problem& p, double T[7]) {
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
double balanceK(const Problem& p) { return p.J * (p.v1 - p.v0) + (p.a0 * p.a0 - p.a1 * p.a1) / 2.0; }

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
}  // namespace

// ---------------------------------------------------------------- threshold distances

void TrajSegment::calculateDSVmaxType1() {
  Problem p = Problem::of(*this);
  double T[7];
  cruiseDurations(p, T);
  dsVmax = p.distance(T);
}

void TrajSegment::calculateDSAmaxType1() {
  Problem p = Problem::of(*this);
  const double V = p.V, A = p.A, J = p.J;
  double jerk[5], T[5];
  int n = 0;
  double pk, vt;
  if (p.vlim < p.s.vDip) {
    pk = sqrtc(J * (V - p.v0) + p.a0 * p.a0 / 2.0);
    jerk[n] = J, T[n++] = (pk - p.a0) / J;
    vt = p.v0 + (pk * pk - p.a0 * p.a0) / (2.0 * J);
  } else {
    pk = A;
    vt = p.s.vRise;
    if (p.t.vRise >= p.s.vRise) vt = (p.vlim >= p.t.vDip) ? p.t.vRise : V - A * A / (2.0 * J);
    jerk[n] = J, T[n++] = (A - p.a0) / J;
    jerk[n] = 0.0, T[n++] = (vt - p.s.vRise) / A;
  }
  if (p.vlim >= p.t.vDip) {
    const double vAfterFall = vt + (pk * pk - A * A) / (2.0 * J);
    jerk[n] = -J, T[n++] = (pk + A) / J;
    jerk[n] = 0.0, T[n++] = (std::max(vAfterFall, p.t.vRise) - p.t.vRise) / A;
    jerk[n] = J, T[n++] = (A + p.a1) / J;
  } else {
    const double d = sqrtc(J * (V - p.v1) + p.a1 * p.a1 / 2.0);
    jerk[n] = -J, T[n++] = (pk + d) / J;
    jerk[n] = J, T[n++] = (p.a1 + d) / J;
  }
  dsAmax = integratePieces(jerk, T, n, p.v0, p.a0);
}

namespace {
double peakP(const Problem& p) { return (p.vlim >= p.s.vDip) ? p.A : sqrtc(p.J * (p.V - p.v0) + p.a0 * p.a0 / 2.0); }
double dipQ(const Problem& p, double pk) {
  const double vp = p.v0 + (pk * pk - p.a0 * p.a0) / (2.0 * p.J);
  return sqrtc(p.J * (vp - p.v1) + (pk * pk + p.a1 * p.a1) / 2.0);
}
void cornerC(const Problem& p, double& c, double& vc) {
  if (p.vlim >= p.t.vDip) {
    c = -p.A;
    vc = p.t.vRise;
  } else {
    c = -sqrtc(p.J * (p.V - p.v1) + p.a1 * p.a1 / 2.0);
    vc = p.v1 + (c * c - p.a1 * p.a1) / (2.0 * p.J);
  }
}
double threeRamps(const Problem& p, double r1End, double r2End) {
  // a0 -> r1End -> r2End -> a1, each a full-jerk ramp.
  const double J = p.J;
  const double pts[4] = {p.a0, r1End, r2End, p.a1};
  double jerk[3], T[3];
  for (int i = 0; i < 3; ++i) {
    const double d = pts[i + 1] - pts[i];
    jerk[i] = d >= 0.0 ? J : -J;
    T[i] = std::fabs(d) / J;
  }
  return integratePieces(jerk, T, 3, p.v0, p.a0);
}
double lFor4(const Problem& p) { return sqrtc((p.a0 * p.a0 + p.A * p.A) / 2.0 + p.J * (p.t.vRise - p.v0)); }
}  // namespace

void TrajSegment::_calculateDSAmax2_31_Type1(double& d) {
  Problem p = Problem::of(*this);
  const double pk = peakP(p);
  d = threeRamps(p, pk, -dipQ(p, pk));
}

void TrajSegment::_calculateDSAmax2_311_Type1(double& d) {
  Problem p = Problem::of(*this);
  const double pk = peakP(p);
  d = threeRamps(p, pk, dipQ(p, pk));
}

void TrajSegment::_calculateDSAmax2_32_Type1(double& d) {
  Problem p = Problem::of(*this);
  double c, vc;
  cornerC(p, c, vc);
  const double m = sqrtc(p.J * (vc - p.v0) + (p.a0 * p.a0 + c * c) / 2.0);
  d = threeRamps(p, m, c);
}

void TrajSegment::_calculateDSAmax2_33_Type1(double& d) {
  Problem p = Problem::of(*this);
  const double h = sqrtc(p.J * (p.t.vDip - p.v0) + p.a0 * p.a0 / 2.0);
  d = threeRamps(p, h, 0.0);
}

void TrajSegment::_calculateDSAmax2_4_Type1(double& d) {
  Problem p = Problem::of(*this);
  if (!(p.t.vRise > p.s.vFall)) {
    d = criticalLength;
    return;
  }
  d = threeRamps(p, lFor4(p), -p.A);
}

void TrajSegment::_calculateDSAmax2_2_Type1(double& d) {
  Problem p = Problem::of(*this);
  d = threeRamps(p, lFor4(p), -p.A);
}

void TrajSegment::_calculateDSAmax2_22_Type1(double& d) {
  Problem p = Problem::of(*this);
  d = threeRamps(p, -lFor4(p), -p.A);
}

// ---------------------------------------------------------------- selection

int TrajSegment::_generateJerkProfile_Type1() {
  // A row without a generator must not leave the previous plan's durations
  // for the end-state check to judge: start from an empty profile.
  times.clear();
  newtonIterations = 0;
  calculateDSVmaxType1();
  calculateDSAmaxType1();
  const double V = limit.vmax, A = limit.amax, J = limit.jmax, vlim = limit.vlim;
  const double D = target.pos, a0 = start.acc, a1 = target.acc;
  const TrajPoint& s = start;
  const TrajPoint& t = target;
  ProfileGenerator g = ProfileGenerator::None;

  if (D >= dsVmax) {
    if (vlim < t.vDip) {
      if (V != t.vPeak)
        g = ProfileGenerator::Vmax_6seg_maxi;
      else if (a1 < 0.0)
        g = ProfileGenerator::Vmax_5seg_maxi;
      else
        g = ProfileGenerator::VmaxAmin_7seg_maxi;
    } else if (a1 > 0.0) {
      g = ProfileGenerator::VmaxAmin_7seg_maxi;
    } else if (-A < a1 && a1 <= 0.0 && t.vPeak < V) {
      g = ProfileGenerator::VmaxAmin_7seg_maxi;
    } else if (-A < a1 && a1 < 0.0 && t.vPeak == V) {
      g = ProfileGenerator::VmaxAmin_5seg_maxi;
    } else if (a1 <= -A && t.vPeak == V) {
      g = ProfileGenerator::VmaxAmin_5seg_maxi;
    } else if (a1 == -A && t.vPeak != V) {
      g = ProfileGenerator::VmaxAmin_6seg_maxi;
    }
  } else if (D >= dsAmax) {
    if (vlim >= t.vDip && vlim >= s.vDip) g = ProfileGenerator::VmaxAmin_4seg;
  } else if (D >= criticalLength) {
    const double A2J = A * A / (2.0 * J);
    double d31, d311, d32, d33, d4, d2, d22;
    switch (criticalCase) {
      case 0: g = ProfileGenerator::inf_DSAmax_Z0; break;
      case 1:
        _calculateDSAmax2_31_Type1(d31);
        if (a1 > 0.0 && t.vDip <= A2J + s.vRise && D < d31) {
          _calculateDSAmax2_33_Type1(d33);
          _calculateDSAmax2_311_Type1(d311);
          if (D >= d33 || (t.vDip < s.vPeak && a0 > 0.0))
            g = ProfileGenerator::inf_DSAmax_Z3;
          else if (D >= d311)
            g = ProfileGenerator::inf_DSAmax_sup_DSAmax2_33_Z3;
          else
            g = ProfileGenerator::inf_DSAmax_inf_DSZ1_Z1;
        } else if (a1 > 0.0 && t.vDip > A2J + s.vRise && D < d31) {
          g = ProfileGenerator::inf_DSAmax_inf_DSZ1_Z1;
        } else {
          g = ProfileGenerator::inf_DSAmax_Z1;
        }
        break;
      case 2:
        if (a0 < 0.0 && s.vDip - A2J < t.vRise) {
          _calculateDSAmax2_2_Type1(d2);
          _calculateDSAmax2_22_Type1(d22);
          if (D >= d2) {
            g = ProfileGenerator::inf_DSAmax_Z2;
          } else if ((t.vPeak <= s.vDip || a1 >= 0.0) && D < d22) {
            _runGenerator(ProfileGenerator::inf_DSAmax_inf_DSAmaxT12_22_Z2);
            if (times.Tacb >= 0.0) {
              generator = ProfileGenerator::inf_DSAmax_inf_DSAmaxT12_22_Z2;
              return 0;
            }
            times.clear();
            g = ProfileGenerator::inf_DSAmax_Z3;
          } else {
            g = ProfileGenerator::inf_DSAmax_Z3;
          }
        } else {
          g = ProfileGenerator::inf_DSAmax_Z2;
        }
        break;
      case 3:
        if (t.vRise < s.vRise) {
          _calculateDSAmax2_32_Type1(d32);
          g = D > d32 ? ProfileGenerator::inf_DSAmax_Z2 : ProfileGenerator::inf_DSAmax_Z3;
        } else if (a1 <= 0.0) {
          _calculateDSAmax2_31_Type1(d31);
          g = D > d31 ? ProfileGenerator::inf_DSAmax_sup_DSAmax2_31_Z3 : ProfileGenerator::inf_DSAmax_Z3;
        } else {
          _calculateDSAmax2_33_Type1(d33);
          _calculateDSAmax2_31_Type1(d31);
          if (D <= d33 && (s.vPeak <= t.vDip || a0 <= 0.0))
            g = ProfileGenerator::inf_DSAmax_sup_DSAmax2_33_Z3;
          else if (D > d31)
            g = ProfileGenerator::inf_DSAmax_sup_DSAmax2_31_Z3;
          else
            g = ProfileGenerator::inf_DSAmax_Z3;
        }
        break;
      case 4:
        if (t.vRise <= s.vRise) {
          _calculateDSAmax2_4_Type1(d4);
          g = D > d4 ? ProfileGenerator::inf_DSAmax_Z2 : ProfileGenerator::inf_DSAmax_Z3;
        } else {
          _calculateDSAmax2_31_Type1(d31);
          g = D >= d31 ? ProfileGenerator::inf_DSAmax_sup_DSAmax2_31_Z3 : ProfileGenerator::inf_DSAmax_Z3;
        }
        break;
      case 5: g = ProfileGenerator::inf_DSAmax_Z3; break;
      case 6:
        _calculateDSAmax2_32_Type1(d32);
        g = D > d32 ? ProfileGenerator::inf_DSAmax_sup_DSAmax2_32_Z3 : ProfileGenerator::inf_DSAmax_Z3;
        break;
      default: break;
    }
  }
  generator = g;
  _runGenerator(g);
  return 0;
}

void TrajSegment::_runGenerator(ProfileGenerator g) {
  switch (g) {
    case ProfileGenerator::VmaxAmin_7seg_maxi: _generateJerkProfile_Type1_VmaxAmin_7seg_maxi(); break;
    case ProfileGenerator::VmaxAmin_6seg_maxi: _generateJerkProfile_Type1_VmaxAmin_6seg_maxi(); break;
    case ProfileGenerator::Vmax_5seg_maxi: _generateJerkProfile_Type1_Vmax_5seg_maxi(); break;
    case ProfileGenerator::VmaxAmin_5seg_maxi: _generateJerkProfile_Type1_VmaxAmin_5seg_maxi(); break;
    case ProfileGenerator::Vmax_6seg_maxi: _generateJerkProfile_Type1_Vmax_6seg_maxi(); break;
    case ProfileGenerator::VmaxAmin_4seg: _generateJerkProfile_Type1_VmaxAmin_4seg(); break;
    case ProfileGenerator::inf_DSAmax_Z0: _generateJerkProfile_Type1_inf_DSAmax_Z0(); break;
    case ProfileGenerator::inf_DSAmax_Z1: _generateJerkProfile_Type1_inf_DSAmax_Z1(); break;
    case ProfileGenerator::inf_DSAmax_inf_DSZ1_Z1: _generateJerkProfile_Type1_inf_DSAmax_inf_DSZ1_Z1(); break;
    case ProfileGenerator::inf_DSAmax_Z2: _generateJerkProfile_Type1_inf_DSAmax_Z2(); break;
    case ProfileGenerator::inf_DSAmax_inf_DSAmaxT12_22_Z2:
      _generateJerkProfile_Type1_inf_DSAmax_inf_DSAmaxT12_22_Z2();
      break;
    case ProfileGenerator::inf_DSAmax_Z3: _generateJerkProfile_Type1_inf_DSAmax_Z3(); break;
    case ProfileGenerator::inf_DSAmax_sup_DSAmax2_31_Z3:
      _generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_31_Z3();
      break;
    case ProfileGenerator::inf_DSAmax_sup_DSAmax2_32_Z3:
      _generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_32_Z3();
      break;
    case ProfileGenerator::inf_DSAmax_sup_DSAmax2_33_Z3:
      _generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_33_Z3();
      break;
    default: break;
  }
}

// ---------------------------------------------------------------- cruise shapes

void TrajSegment::_cruiseProfile() {
  Problem p = Problem::of(*this);
  double T[7];
  cruiseDurations(p, T);
  double x, v, a;
  integrate7(T, p.J, p.v0, p.a0, x, v, a);
  // Velocity at the start of the cruise: the first three phases only.
  double Tfirst[7] = {T[0], T[1], T[2], 0, 0, 0, 0};
  double x1, vc, a1;
  integrate7(Tfirst, p.J, p.v0, p.a0, x1, vc, a1);
  T[3] = vc > 0.0 ? (p.D - x) / vc : 0.0;
  times.setAll(T);
}

void TrajSegment::_generateJerkProfile_Type1_VmaxAmin_7seg_maxi() { _cruiseProfile(); }
// The 6- and 5-phase cruise shapes are the 7-phase one with a ramp or a plateau
// of zero length (target acceleration -amax, or the target at vmax's peak).
void TrajSegment::_generateJerkProfile_Type1_VmaxAmin_6seg_maxi() { _cruiseProfile(); }
void TrajSegment::_generateJerkProfile_Type1_Vmax_5seg_maxi() { _cruiseProfile(); }
void TrajSegment::_generateJerkProfile_Type1_VmaxAmin_5seg_maxi() { _generateJerkProfile_Type1_Vmax_5seg_maxi(); }
void TrajSegment::_generateJerkProfile_Type1_Vmax_6seg_maxi() { _cruiseProfile(); }

void TrajSegment::_generateJerkProfile_Type1_VmaxAmin_4seg() {
  Problem p = Problem::of(*this);
  const double A = p.A, J = p.J;
  const double c = (p.t.vRise - p.s.vRise) / A;  // Taca - Tacb
  auto shape = [&](double y, double T[7]) {
    T[0] = (A - p.a0) / J;
    T[1] = c >= 0.0 ? y + c : y;
    T[2] = A / J;
    T[3] = 0.0;
    T[4] = A / J;
    T[5] = c >= 0.0 ? y : y - c;
    T[6] = (A + p.a1) / J;
  };
  // The distance is quadratic in the shorter plateau y.
  double T[7];
  shape(0.0, T);
  const double f0 = p.distance(T);
  shape(1.0, T);
  const double f1 = p.distance(T);
  shape(2.0, T);
  const double f2 = p.distance(T);
  const double qa = (f2 - 2.0 * f1 + f0) / 2.0, qb = f1 - f0 - qa, qc = f0 - p.D;
  double y = 0.0;
  if (std::fabs(qa) > 0.0) {
    const double disc = qb * qb - 4.0 * qa * qc;
    y = (-qb + std::sqrt(std::max(disc, 0.0))) / (2.0 * qa);
  } else if (qb != 0.0) {
    y = -qc / qb;
  }
  // One Newton step on the distance itself: the coefficients come from
  // differences of distances that can be much longer than D (a long swing
  // back to a nearby target), and the closed-form root inherits their
  // rounding.
  shape(y, T);
  const double slope = qb + 2.0 * qa * y;
  if (slope != 0.0 && std::isfinite(slope)) {
    const double yn = y - (p.distance(T) - p.D) / slope;
    if (std::isfinite(yn)) {
      y = yn;
      shape(y, T);
    }
  }
  times.setAll(T);
}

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
}  // namespace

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

// The root of the plateau-then-trough shape in the ramp length x, searched on
// the stretches where the shape is valid: the trough q = a1 - J x between -amax
// and a1, and the plateau at +amax (which grows with q²) of non-negative
// length, i.e. |q| at least sqrt(Q2). Stretches in order of rising x (a deeper
// trough); the first one whose ends bracket the distance holds the root. None
// bracketing: the shape cannot reach the distance and the iteration is not
// started at all. Returns false then.
bool solveZ1(const Problem& pb, bool split, double& x, int& evaluations,
             double maxTotal = std::numeric_limits<double>::infinity()) {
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

namespace {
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
}  // namespace

namespace {
// The root of the peak-then-plateau-at-minus-amax shape in the ramp length x,
// as solveZ1 does for its mirror: the peak p = a0 + J x between a0 and amax,
// the plateau at -amax (which grows with p²) of non-negative length, i.e. |p|
// at least sqrt(P2); stretches in order of rising x.
bool solveZ2(const Problem& pb, bool split, double& x, int& evaluations,
             double maxTotal = std::numeric_limits<double>::infinity()) {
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
}  // namespace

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

namespace {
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

// ---------------------------------------------------------------- bracketed solver
//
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
