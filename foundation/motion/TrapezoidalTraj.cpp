/*
 * Plans and samples a one-axis move of three constant-acceleration phases. The setters fill param
 * and the start entries of s, v and t; setupTraj then turns them into phase boundaries, which traj
 * reads. A move that has to run towards lower positions is mirrored in place, so the planning code
 * handles one direction and traj restores the sign through direction. Start, target, bounds and
 * start time therefore belong before setupTraj, and preparation (flag 1) before either profile.
 * Sampling keeps the current phase in phaseIndex and searches forward from it.
 */
#include "foundation/motion/TrapezoidalTraj.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace TOLMMotion {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

// Infinite bounds mean "not set": _usable refuses them, so no plan exists until finite velocity
// and acceleration bounds are given.
TrajectoryParam::TrajectoryParam() : vmax(kInf), vmin(-kInf), amax(kInf), amin(-kInf), jmax(kInf), jmin(-kInf) {}

// With an infinite start time each finite sample time lies before the start, so traj holds the
// start state until setInitialTime is called.
TrapezoidalTraj::TrapezoidalTraj() : t{kInf, 0.0, 0.0, 0.0} {}

// s[0] and v[0] are what _store integrates from; entries 1 and 2 are only placeholders until a
// plan overwrites them.
TrapezoidalTraj& TrapezoidalTraj::setInitialTraj(double si, double vi, double ai) {
  param.si = si;
  param.vi = vi;
  param.ai = ai;
  s[0] = s[1] = s[2] = si;
  v[0] = v[1] = v[2] = vi;
  return *this;
}

TrapezoidalTraj& TrapezoidalTraj::setTargetTraj(double sf, double vf, double af) {
  param.sf = sf;
  param.vf = vf;
  param.af = af;
  s[3] = sf;
  v[3] = vf;
  targetPending = true;
  return *this;
}

// Bounds are given in the caller's coordinates, since _prepare mirrors them together with the end
// points. The two unnamed jerk arguments are ignored and the jerk bounds stay infinite.
TrapezoidalTraj& TrapezoidalTraj::setBoundaryCond(double vmax, double vmin, double amax, double amin, double, double) {
  param.vmax = vmax;
  param.vmin = vmin;
  param.amax = amax;
  param.amin = amin;
  param.jmax = kInf;
  param.jmin = -kInf;
  return *this;
}

TrapezoidalTraj& TrapezoidalTraj::setTrajParam(const TrajectoryParam& p) {
  param = p;
  phaseIndex = 0;
  s[0] = s[1] = s[2] = p.si;
  v[0] = v[1] = v[2] = p.vi;
  s[3] = p.sf;
  v[3] = p.vf;
  return *this;
}

TrapezoidalTraj& TrapezoidalTraj::setInitialTime(double t0) {
  t[0] = t0;
  for (int k = 1; k < 4; ++k) t[k] += t0;
  return *this;
}

TrapezoidalTraj& TrapezoidalTraj::setPeriod(double T) {
  period = T;
  return *this;
}

// Rounds up to whole periods so that the move ends on a cycle and never gets less time than asked:
// 1.01 s with a period of 0.25 s becomes 1.25 s. Without a period the time is kept as it is.
TrapezoidalTraj& TrapezoidalTraj::setSyncTime(double T) {
  syncTime = period > 0.0 ? period * std::ceil(T / period) : T;
  return *this;
}

TrapezoidalTraj& TrapezoidalTraj::reset() {
  phaseIndex = 0;
  return *this;
}

void TrapezoidalTraj::trapezoidal(double dt, double si, double vi, double acc, double& sOut, double& vOut,
                                  double& dOut) const {
  vOut = vi + acc * dt;
  dOut = (vi + vOut) * dt / 2.0;
  sOut = si + dOut;
}

bool TrapezoidalTraj::_usable() const {
  // Bounds left at their infinite defaults (or of the wrong sign) give no
  // plan rather than one made of NaN.
  const TrajectoryParam& p = param;
  return std::isfinite(p.vmax) && p.vmax > 0.0 && std::isfinite(p.amax) && p.amax > 0.0 && std::isfinite(p.amin) &&
         p.amin < 0.0 && std::isfinite(p.si) && std::isfinite(p.sf) && std::isfinite(p.vi) && std::isfinite(p.vf);
}

// Chooses the planning direction and computes the values both profiles share. It rewrites param, s
// and v in place when mirroring, so afterwards they hold planning coordinates, not the caller's.
void TrapezoidalTraj::_prepare() {
  TrajectoryParam& p = param;
  {
    // d is the distance covered by changing straight from vi to vf at the full bound. If that
    // already overshoots ds, the move must first go the other way, hence the mirroring. From rest
    // to rest with ds = -1, d = 0 > -1 gives direction -1.
    const double dv = p.vf - p.vi, ds = p.sf - p.si;
    const double acc = dv >= 0.0 ? p.amax : p.amin;
    double sEnd, vEnd, d = 0.0;
    if (std::isfinite(acc) && acc != 0.0) trapezoidal(dv / acc, p.si, p.vi, acc, sEnd, vEnd, d);
    direction = d > ds ? -1 : 1;
    critical = (d == ds);
  }
  if (direction == -1) {
    p.si = -p.si;
    p.sf = -p.sf;
    p.vi = -p.vi;
    p.vf = -p.vf;
    p.ai = -p.ai;
    p.af = -p.af;
    // Negation turns the lower bound into the upper one, so the pairs are swapped as well: vmax 2,
    // vmin -1 become vmax 1, vmin -2.
    std::swap(p.vmax, p.vmin);
    p.vmax = -p.vmax;
    p.vmin = -p.vmin;
    std::swap(p.amax, p.amin);
    p.amax = -p.amax;
    p.amin = -p.amin;
    std::swap(p.jmax, p.jmin);
    p.jmax = -p.jmax;
    p.jmin = -p.jmin;
    for (int k = 0; k < 4; ++k) {
      s[k] = -s[k];
      v[k] = -v[k];
    }
  }
  a[0] = p.amax;
  a[1] = 0.0;
  a[2] = p.amin;
  a[3] = 0.0;
  accelTime = (p.vmax - p.vi) / p.amax;
  decelTime = (p.vf - p.vmax) / p.amin;

  // syncLower and syncUpper are the durations at which the cruise velocity equals the larger and
  // the smaller end velocity. Between them one acceleration serves both ramps. With vi = 1, vf =
  // 2, amax = 1 and ds = 4 they are 4.5 / 2 = 2.25 s and 3.5 / 1 = 3.5 s. A velocity that is not
  // positive gives infinity.
  const double dv = p.vf - p.vi, ds = p.sf - p.si;
  auto over = [](double num, double vel) { return vel > 0.0 ? num / vel : kInf; };
  if (dv > 0.0) {
    syncLower = over(ds + dv * dv / (2.0 * p.amax), p.vf);
    syncUpper = over(ds - dv * dv / (2.0 * p.amax), p.vi);
  } else if (dv < 0.0) {
    syncLower = over(ds - dv * dv / (2.0 * p.amin), p.vi);
    syncUpper = over(ds + dv * dv / (2.0 * p.amin), p.vf);
  } else {
    syncLower = syncUpper = over(ds, p.vi);
  }
}

// Integrates the three phases from s[0], v[0] so that each begins exactly where the last one
// ended. t[1] to t[3] receive durations here, not times; setupTraj adds them up afterwards.
void TrapezoidalTraj::_store(const double d[3], double a0, double a2) {
  a[0] = a0;
  a[1] = 0.0;
  a[2] = a2;
  a[3] = 0.0;
  double dist;
  trapezoidal(d[0], s[0], v[0], a0, s[1], v[1], dist);
  trapezoidal(d[1], s[1], v[1], 0.0, s[2], v[2], dist);
  trapezoidal(d[2], s[2], v[2], a2, s[3], v[3], dist);
  t[1] = d[0];
  t[2] = d[1];
  t[3] = d[2];
}

void TrapezoidalTraj::_optimal() {
  const TrajectoryParam& p = param;
  const double ds = p.sf - p.si;
  const double Ta = accelTime, Td = decelTime;
  // c is the distance left for cruising at vmax after both full ramps. If negative, vmax is out of
  // reach and the ramps meet at a lower peak vp. With vi = vf = 0, bounds ±1 and vmax = 2, ds = 6
  // leaves c = 2 and takes 2 + 1 + 2 = 5 s; ds = 1 gives c = -3, vp = 1 and 2 s.
  const double c = ds - ((p.vmax + p.vi) * Ta / 2.0 + (p.vmax + p.vf) * Td / 2.0);
  double d[3];
  if (c >= 0.0) {
    d[0] = Ta;
    d[1] = c / p.vmax;
    d[2] = Td;
  } else {
    const double vp =
        critical ? std::max(p.vi, p.vf)
                 : std::sqrt(std::max(0.0, (p.amax * p.vf * p.vf - p.amin * p.vi * p.vi - 2.0 * p.amax * p.amin * ds) /
                                               (p.amax - p.amin)));
    d[0] = (vp - p.vi) / p.amax;
    d[1] = 0.0;
    d[2] = (p.vf - vp) / p.amin;
  }
  _store(d, p.amax, p.amin);
  optimalDuration = d[0] + d[1] + d[2];

  // Durations between these two values cannot be met; -1 means there is no such gap. The lower one
  // brakes to w and speeds up again, the upper one reverses to -w. With vi = vf = 1, bounds ±1 and
  // ds = 0.75, r = 0.25 and w = 0.5, giving 1 s and 3 s if vmin is below -0.5. If r is not
  // positive, the axis can come to rest within ds and no gap arises.
  inaccessibleLower = inaccessibleUpper = -1.0;
  if (p.vi > 0.0 && p.vf > 0.0) {
    const double r = (p.amax * (p.vi * p.vi + 2.0 * p.amin * ds) - p.amin * p.vf * p.vf) / (p.amax - p.amin);
    if (r > 0.0) {
      const double w = std::sqrt(r);
      inaccessibleLower = (w - p.vi) / p.amin + (p.vf - w) / p.amax;
      if (-w > p.vmin)
        inaccessibleUpper = (-w - p.vi) / p.amin + (p.vf + w) / p.amax;
      else
        inaccessibleUpper =
            (ds + (p.vi * p.vi - p.vmin * p.vmin) / (2.0 * p.amin) + (p.vmin * p.vmin - p.vf * p.vf) / (2.0 * p.amax)) /
                p.vmin +
            (p.vmin - p.vi) / p.amin + (p.vf - p.vmin) / p.amax;
    }
  } else if (p.vi < 0.0 && p.vf < 0.0) {
    const double r = (p.amin * (p.vi * p.vi + 2.0 * p.amax * ds) - p.amax * p.vf * p.vf) / (p.amin - p.amax);
    if (r > 0.0) {
      const double w = std::sqrt(r);
      inaccessibleLower = -(p.vi + w) / p.amax + (p.vf + w) / p.amin;
      // Mirror image of the case above: the reversal peak w must stay below vmax.
      if (w < p.vmax)
        inaccessibleUpper = (w - p.vi) / p.amax + (p.vf - w) / p.amin;
      else
        inaccessibleUpper =
            (ds + (p.vi * p.vi - p.vmax * p.vmax) / (2.0 * p.amax) + (p.vmax * p.vmax - p.vf * p.vf) / (2.0 * p.amin)) /
                p.vmax +
            (p.vmax - p.vi) / p.amax + (p.vf - p.vmax) / p.amin;
    }
  }
  // This replaces any synchronisation time set earlier, so a duration chosen by the caller must be
  // set after the optimal pass and before the synchronised one.
  setSyncTime(optimalDuration);
}

void TrapezoidalTraj::_synchronised() {
  const TrajectoryParam& p = param;
  double T = syncTime;
  if (T < optimalDuration - 1e-6) {
    infeasible = true;
    return;
  }
  // Keeps T slightly above the optimum, where rounding could otherwise leave the quadratic without
  // a real root.
  if (T < optimalDuration + 1e-6) T = optimalDuration + 1e-6;
  const double A = p.amax, D = p.amin, ds = p.sf - p.si, vi = p.vi, vf = p.vf;

  // Cruise at vc between a first ramp of acceleration x and a last one of y.
  auto cruise = [&](double x, double y, bool smaller, double d[3], double& vc) {
    // Coefficients of the distance equation in vc, with the cruise time replaced by T minus both
    // ramps. For vi = vf = 0, x = 1, y = -1, T = 5 and ds = 4 the roots are 1 and 4; the smaller
    // gives phases of 1, 3 and 1 s, while 4 would need a cruise of -3 s.
    const double qa = -1.0 / (2.0 * x) + 1.0 / (2.0 * y);
    const double qb = T + vi / x - vf / y;
    const double qc = vf * vf / (2.0 * y) - vi * vi / (2.0 * x) - ds;
    double r1, r2;
    if (std::fabs(qa) < 1e-15) {
      if (qb == 0.0) return false;
      r1 = r2 = -qc / qb;
    } else {
      const double disc = qb * qb - 4.0 * qa * qc;
      if (disc < 0.0) return false;
      r1 = (-qb - std::sqrt(disc)) / (2.0 * qa);
      r2 = (-qb + std::sqrt(disc)) / (2.0 * qa);
    }
    vc = smaller ? std::min(r1, r2) : std::max(r1, r2);
    d[0] = (vc - vi) / x;
    d[2] = (vf - vc) / y;
    d[1] = T - d[0] - d[2];
    return true;
  };
  auto valid = [](const double d[3]) { return d[0] >= -1e-9 && d[1] >= -1e-9 && d[2] >= -1e-9; };
  double d[3], vc;
  double a0 = A, a2 = D;
  bool ok = false;
  // Regimes by T; at their borders a neighbour takes over when the chosen
  // one would need a negative phase.
  const int order[3][3] = {{0, 1, 2}, {1, 0, 2}, {2, 1, 0}};
  const int first = T < syncLower ? 0 : (T <= syncUpper ? 1 : 2);
  for (int i = 0; i < 3 && !ok; ++i) {
    switch (order[first][i]) {
      case 0:
        ok = cruise(A, D, true, d, vc) && valid(d);
        a0 = A;
        a2 = D;
        break;
      case 1: {
        // With equal end velocities this regime has no ramps, so it only fits if constant velocity
        // covers ds in T.
        if (vf == vi) {
          d[0] = 0.0;
          d[1] = T;
          d[2] = 0.0;
          a0 = a2 = 0.0;
          ok = std::fabs(vi * T - ds) < 1e-9 * (1.0 + std::fabs(ds));
          break;
        }
        const double X = vf > vi ? A : D;
        const double den = T * X - (vf - vi);
        if (den == 0.0) break;
        // Equal ramp accelerations cancel the quadratic term, leaving a linear equation. With vi =
        // 1, vf = 2, X = 1, ds = 4 and T = 3, vc = 2.5 / 2 = 1.25 and the phases last 0.25, 2 and
        // 0.75 s.
        vc = (X * ds + (vi * vi - vf * vf) / 2.0) / den;
        d[0] = (vc - vi) / X;
        d[2] = (vf - vc) / X;
        d[1] = T - d[0] - d[2];
        a0 = a2 = X;
        ok = valid(d);
        break;
      }
      case 2:
        // For long durations the axis first slows below both end velocities, cruises there and
        // then speeds up, so the ramp accelerations swap places.
        ok = cruise(D, A, false, d, vc) && valid(d);
        a0 = D;
        a2 = A;
        break;
    }
  }
  if (!ok) {
    infeasible = true;
    return;
  }
  // valid accepts phases down to -1e-9 s; clamping them keeps the phase times from running
  // backwards.
  for (double& x : d) x = std::max(x, 0.0);
  _store(d, a0, a2);
  infeasible = false;
}

void TrapezoidalTraj::setupTraj(int flags) {
  const double t0 = t[0];
  // Preparing comes before the bounds test because mirroring decides which velocity bound ends up
  // in vmax and is tested.
  if (flags & 1) _prepare();
  if (!_usable()) {
    infeasible = true;
    return;
  }
  bool planned = false;
  if (flags & 2) {
    _optimal();
    planned = true;
  }
  if (flags & 4) {
    if (optimalDuration < 0.0) {
      // The optimum bounds the requested duration; the caller's
      // synchronisation time stays what it was set to.
      const double requested = syncTime;
      _optimal();
      syncTime = requested;
    }
    _synchronised();
    if (infeasible) return;
    planned = true;
  }
  if (planned) {
    t[0] = t0;
    // Turns the durations from _store into absolute times; the order matters, as each sum uses the
    // one before.
    t[1] = t0 + t[1];
    t[2] = t[1] + t[2];
    t[3] = t[2] + t[3];
    duration = t[3] - t[0];
    phaseIndex = 0;
  }
}

// Samples the plan. Times must not decrease between calls unless reset() is called, because the
// phase search only moves forward.
void TrapezoidalTraj::traj(double time, double& pos, double& vel, double& acc) {
  const double sign = direction == -1 ? -1.0 : 1.0;
  if (time < t[0]) {
    // Outputs are always in the caller's coordinates, mirrored plan or not.
    pos = sign * param.si;
    vel = sign * param.vi;
    acc = 0.0;
    targetPending = true;
    return;
  }
  // After the end the exact target is returned instead of the integrated s[3], which carries
  // rounding. The position stays at sf even if vf is not zero.
  if (time - t[0] > duration) {
    pos = sign * param.sf;
    vel = sign * param.vf;
    acc = 0.0;
    targetPending = false;
    return;
  }
  // At exactly t[3] the index reaches 3, where a[3] = 0 and tau = 0 yield the end state.
  int k = phaseIndex;
  while (k < 3 && time >= t[k + 1]) ++k;
  phaseIndex = k;
  const double tau = time - t[k];
  pos = sign * (s[k] + tau * (v[k] + a[k] * tau / 2.0));
  vel = sign * (v[k] + a[k] * tau);
  acc = sign * a[k];
}

// Rewinds the phase before and after, so a batch neither depends on earlier samples nor affects
// later ones; times must be in ascending order.
void TrapezoidalTraj::generate(unsigned n, const double times[], double pos[], double vel[], double acc[]) {
  phaseIndex = 0;
  for (unsigned i = 0; i < n; ++i) traj(times[i], pos[i], vel[i], acc[i]);
  phaseIndex = 0;
}

}  // namespace TOLMMotion
