#include "foundation/motion/SoftMotionTraj.h"
#include "foundation/motion/SoftMotionTrajMath.h"

#include <algorithm>
#include <cmath>

namespace TOLMMotion {

using namespace softmotion;

// ---------------------------------------------------------------- TrajLimit

void TrajLimit::setTrajLimit(double v, double a, double j) {
  vmax = v;
  amax = a;
  jmax = j;
  _computeVlim();
}

void TrajLimit::_computeVlim() { vlim = (jmax != 0.0) ? vmax - amax * amax / jmax : vmax; }

// ---------------------------------------------------------------- TrajPoint

void TrajPoint::setPoint(double p, double v, double a) {
  pos = p;
  vel = v;
  acc = a;
}

void TrajPoint::reflectPoint() {
  pos = -pos;
  vel = -vel;
  acc = -acc;
}

void TrajPoint::trunPrecision(int n) {
  const double s = static_cast<double>(n);
  pos = std::trunc(s * pos) / s;
  vel = std::trunc(s * vel) / s;
  acc = std::trunc(s * acc) / s;
}

void TrajPoint::_computeCharacteriticVels(double amax, double jmax) {
  const double v = vel, a = acc;
  const double plateau = (amax * amax - a * a) / (2.0 * jmax);
  const double ramp = a * a / (2.0 * jmax);
  vFall = v - plateau;
  vRise = v + plateau;
  vDip = v - ramp;
  vPeak = v + ramp;
}

bool TrajPoint::verifyCondition(double V, double A, double J) { return verifyCondition(V, A, J, false); }

bool TrajPoint::verifyCondition(double V, double A, double J, bool startPoint) {
  bool changed = false;
  if (acc > A) {
    acc = A;
    changed = true;
  } else if (acc < -A) {
    acc = -A;
    changed = true;
  }
  if (vel > V) {
    vel = V;
    changed = true;
  } else if (vel < -V) {
    vel = -V;
    changed = true;
  }
  _computeCharacteriticVels(A, J);
  // A target state must be reachable from below vmax: with v > 0 its vPeak
  // bounds the velocity it came from (a < 0) or runs on to (a > 0). A start
  // state is where the axis is now; only an acceleration still driving the
  // velocity out of the band is corrected there, a state whose acceleration
  // already points back into the band is planned from as it is.
  if (vel > 0.0 && (!startPoint || acc > 0.0) && vPeak > V) {
    vel = V - acc * acc / (2.0 * J);
    _computeCharacteriticVels(A, J);
    vPeak = V;
    if (vel >= 0.0) return changed;
  }
  if (vel < 0.0 && (!startPoint || acc < 0.0) && vDip < -V) {
    vel = acc * acc / (2.0 * J) - V;
    _computeCharacteriticVels(A, J);
    vDip = -V;
  }
  return changed;
}

// ---------------------------------------------------------------- TrajTime

void TrajTime::setAll(const double T[7]) {
  dropped = false;
  for (int k = 0; k < 7; ++k) given[k] = T[k];
  setTjpa(T[0]);
  setTaca(T[1]);
  setTjna(T[2]);
  setTvc(T[3]);
  setTjnb(T[4]);
  setTacb(T[5]);
  setTjpb(T[6]);
}

void TrajTime::get(double T[7]) const {
  T[0] = Tjpa;
  T[1] = Taca;
  T[2] = Tjna;
  T[3] = Tvc;
  T[4] = Tjnb;
  T[5] = Tacb;
  T[6] = Tjpb;
}

// ---------------------------------------------------------------- set-up

void TrajSegment::setBoundaryCond(double d1, double, double d3, double, double, double) {
  limit.setTrajLimit(d1, d3, static_cast<double>(10.0f) * d3);
  limitSet = true;
}

void TrajSegment::setTrajLimit(double v, double a, double j) {
  if (start.isSet && target.isSet) {
    start.verifyCondition(v, a, j, true);
    target.verifyCondition(v, a, j);
  }
}

void TrajSegment::setInitialTraj(double p, double v, double a) {
  start.setPoint(0.0, v, a);
  start.isSet = true;
  phasePos[0] = p;
  phaseVel[0] = v;
  phaseAcc[0] = a;
}

void TrajSegment::setTargetTraj(double p, double v, double a) {
  target.setPoint(p - phasePos[0], v, a);
  target.isSet = true;
  phasePos[7] = p;
}

void TrajSegment::setInitialTime(double t) {
  t0 = t;
  for (double& s : switchTime) s += t;
}

bool TrajSegment::setTrajConds() {
  if (!limitSet) return false;
  start.verifyCondition(limit.vmax, limit.amax, limit.jmax, true);
  return target.verifyCondition(limit.vmax, limit.amax, limit.jmax);
}

// ---------------------------------------------------------------- critical transition

void TrajSegment::calculateCriticalLengthLocal() {
  Problem pb = Problem::of(*this);
  int c = criticalCase;
  Transition tr = criticalTransition(pb, start, target, c);
  criticalCase = c;
  criticalLength = tr.kind == Transition::None ? 0.0 : tr.distance(pb);
}

void TrajSegment::_generateJerkProfile_dc() {
  Problem pb = Problem::of(*this);
  int c = criticalCase;
  Transition tr = criticalTransition(pb, start, target, c);
  double T[7] = {0, 0, 0, 0, 0, 0, 0};
  tr.durations(pb, T);
  times.setAll(T);
}

void TrajSegment::_reflectPathType() {
  start.reflectPoint();
  target.reflectPoint();
  start._computeCharacteriticVels(limit.amax, limit.jmax);
  target._computeCharacteriticVels(limit.amax, limit.jmax);
  criticalLength = -criticalLength;
  static const int swapped[7] = {0, 2, 1, 4, 3, 6, 5};
  if (criticalCase >= 0 && criticalCase <= 6) criticalCase = swapped[criticalCase];
}

// ---------------------------------------------------------------- planning

void TrajSegment::_adjust_times() {
  double T[7];
  times.get(T);
  double acc = t0;
  for (int k = 0; k < 7; ++k) {
    acc += T[k];
    switchTime[k] = acc;
  }
}

bool TrajSegment::verifyTimesType1(double tol) { return _verifyTimes(tol, +1); }
bool TrajSegment::verifyTimesType2(double tol) { return _verifyTimes(tol, -1); }

bool TrajSegment::_verifyTimes(double tol, int sign, double posScale) {
  static const double pattern[8] = {1, 0, -1, 0, -1, 0, 1, 0};
  double T[7];
  times.get(T);
  const double J = limit.jmax;
  // The plan starts from the conditioned start state: that is what the
  // profile was built for and what `traj` reports before t0.
  phaseVel[0] = start.vel;
  phaseAcc[0] = start.acc;
  bool negative = false;
  for (int k = 0; k < 7; ++k) {
    switchTime[k] = T[k];
    phaseJerk[k] = (T[k] != 0.0) ? sign * pattern[k] * J : 0.0;
    if (T[k] < 0.0) negative = true;
    const double t = T[k], j = phaseJerk[k];
    const double a = phaseAcc[k], v = phaseVel[k], p = phasePos[k];
    // The cruise phase is integrated exactly like every other jerk-free
    // phase, so the check judges the same polynomial that `traj` samples.
    phaseAcc[k + 1] = a + j * t;
    phaseVel[k + 1] = v + a * t + j * t * t / 2.0;
    phasePos[k + 1] = p + v * t + a * t * t / 2.0 + j * t * t * t / 6.0;
  }
  phaseJerk[7] = 0.0;
  const double travelled = phasePos[7] - phasePos[0];
  const double D = target.pos;
  const bool bad = !(std::fabs(D - travelled) < tol * posScale) || !(std::fabs(target.vel - phaseVel[7]) < tol) ||
                   !(std::fabs(target.acc - phaseAcc[7]) < tol);
  // A profile with a phase running backwards in time, or one whose
  // acceleration leaves the limit (the end-state check alone would accept
  // both), is no plan.
  bool overLimit = false;
  const double aTol = limit.amax * (1.0 + 1e-9) + 1e-12;
  for (int k = 0; k < 8; ++k)
    if (!(std::fabs(phaseAcc[k]) <= aTol)) overLimit = true;
  return bad || negative || overLimit;
}

// The end-state check of a plan: within 1e-9 of the target (velocity and
// acceleration; position relative to the distance when it exceeds 1). A plan that ends further away is refused rather
// than reported as reaching the target; the iterations converge to rounding.
constexpr double kEndStateTolerance = 1e-9;
// The end-state check of the critical transition within posTol of the
// critical length.
constexpr double kCriticalWindowTolerance = 1e-4;

bool TrajSegment::computeSoftMotionLocal() {
  const double V = limit.vmax, A = limit.amax, J = limit.jmax;
  start.verifyCondition(V, A, J, true);
  target.verifyCondition(V, A, J);
  calculateCriticalLengthLocal();
  times.keepShort = false;
  return _planOnce();
}

bool TrajSegment::_checkProfile(int sign, double posScale) {
  if (!_verifyTimes(kEndStateTolerance, sign, posScale)) return false;
  if (!times.dropped) return true;
  // Phases shorter than timeEps are dropped; when dropping one moved the
  // end state off the target (by up to jmax·1e-8 in acceleration), the
  // profile is stored again keeping them.
  double T[7];
  for (int k = 0; k < 7; ++k) T[k] = times.given[k];
  times.keepShort = true;
  times.setAll(T);
  times.keepShort = false;
  return _verifyTimes(kEndStateTolerance, sign, posScale);
}

bool TrajSegment::_planOnce() {
  const double V = limit.vmax, A = limit.amax, J = limit.jmax;
  // Position to 1e-9 of the distance beyond one unit: a long cruise
  // integrates the rounding of its velocity.
  const double posScale = std::max(1.0, std::fabs(target.pos));
  generator = ProfileGenerator::None;
  generatorPassed = false;
  usedFallback = false;
  newtonIterations = 0;

  const double D = target.pos;
  const int preferred = D >= criticalLength ? +1 : -1;
  bool bad = true;
  if (std::fabs(D - criticalLength) < posTol) {
    direction = +1;
    generator = ProfileGenerator::Critical;
    _generateJerkProfile_dc();
    // Within posTol of the critical length the critical transition is
    // the plan as it is, ending up to posTol from the target: planning
    // the exact distance there adds phases of a few 1e-7 s (or, short of
    // the critical length, a blip the other way before it). Its velocity
    // and acceleration end exact; should rounding leave them off, the
    // end-state check of the selection's tolerance (1e-4) judges it.
    bad = _checkProfile(+1, posScale + posTol / kEndStateTolerance);
    if (bad) bad = verifyTimesType1(kCriticalWindowTolerance);
  }
  if (bad && D > criticalLength) {
    direction = +1;
    _generateJerkProfile_Type1();
    bad = _checkProfile(+1, posScale);
  } else if (bad && D < criticalLength) {
    direction = -1;
    _reflectPathType();
    start.verifyCondition(V, A, J, true);
    target.verifyCondition(V, A, J);
    _generateJerkProfile_Type1();
    _reflectPathType();
    bad = _checkProfile(-1, posScale);
  }
  generatorPassed = !bad;
  if (!bad) {
    if (generator != ProfileGenerator::Critical) _tryOppositeDirection(posScale);
    return false;
  }

  // The selected generator did not reach the target (a shape outside its
  // basin, or a selection row without a generator). First the no-cruise
  // shapes of the chosen direction, each solved on its valid stretches (a
  // few evaluations each); then the bracketed solver over the whole
  // family, in the chosen direction first, then in the other; the
  // end-state check judges again.
  TrajTime primary = times;
  usedFallback = true;
  for (int shape = 0; shape < 3; ++shape) {
    if (preferred < 0) _reflectPathType();
    const bool solved = _solveShape(shape);
    if (preferred < 0) _reflectPathType();
    if (!solved) continue;
    direction = preferred;
    if (!_checkProfile(preferred, posScale)) return false;
  }
  for (int dir : {preferred, -preferred}) {
    if (dir < 0) _reflectPathType();
    const bool solved = _solveBracketed();
    if (dir < 0) _reflectPathType();
    if (!solved) continue;
    direction = dir;
    if (!_checkProfile(dir, posScale)) return false;
  }
  times = primary;
  direction = preferred;
  _verifyTimes(kEndStateTolerance, preferred, posScale);
  usedFallback = false;
  return true;
}

// Where the case table takes the dip transition although both accelerations
// are positive (or the peak although both are negative), the fastest change
// of the end states is another transition (a hold at amax, the peak or a
// single ramp), and distances between the two transitions' can be reached
// by profiles of both directions: the selection's one can then be several
// times longer. Only there are the no-cruise shapes of the other direction
// solved too, and the shorter plan kept.
void TrajSegment::_tryOppositeDirection(double posScale) {
  Problem pb = Problem::of(*this);
  int c = criticalCase;
  const Transition tr = criticalTransition(pb, start, target, c);
  Transition fastest = tr;
  switch (c) {
    case 1:
      if (tr.kind == Transition::Dip) fastest.kind = Transition::PlateauPos;
      break;
    case 2:
      if (tr.kind == Transition::Peak) fastest.kind = Transition::PlateauNeg;
      break;
    case 3:
      if (tr.kind == Transition::Dip) fastest.kind = Transition::Peak;
      break;
    case 4:
      if (tr.kind == Transition::Peak) fastest.kind = Transition::Dip;
      break;
    case 5:
    case 6: fastest.kind = Transition::Single; break;
    default: break;
  }
  if (fastest.kind == tr.kind) return;
  double Tf[7];
  fastest.durations(pb, Tf);
  for (double t : Tf)
    if (!(t >= 0.0)) return;
  const double dFastest = pb.distance(Tf), D = pb.D;
  if (!(D > std::min(criticalLength, dFastest) && D < std::max(criticalLength, dFastest))) return;
  // No profile is faster than the fastest change itself.
  double tFastest = 0.0;
  for (double t : Tf) tFastest += t;
  const double tFound = times.sum();
  if (!(tFound > tFastest)) return;

  // The other direction's profiles there grow out of the fastest change:
  // a peak and trough, and for the plateau transitions (cases 1 and 2) a
  // hold at +amax or -amax, seen from that direction a hold at the limit
  // of the same or the other sign. A hold shape that cannot beat the plan
  // in hand (its ramps to and from the limit alone take longer) is skipped.
  const int dir = -direction, foundDirection = direction;
  const TrajTime found = times;
  const double A = limit.amax, J = limit.jmax, a0 = dir * start.acc, a1 = dir * target.acc;
  const double holdBound[3] = {0.0, (2.0 * A - a0 - a1) / J, (2.0 * A + a0 + a1) / J};
  int shapes[2] = {0, -1};
  if (c == 1) shapes[1] = dir > 0 ? 1 : 2;
  if (c == 2) shapes[1] = dir > 0 ? 2 : 1;
  double bestTotal = tFound;
  TrajTime best = found;
  for (int shape : shapes) {
    if (shape < 0 || !(holdBound[shape] < bestTotal)) continue;
    if (dir < 0) _reflectPathType();
    const bool solved = _solveShape(shape, bestTotal);
    if (dir < 0) _reflectPathType();
    if (!solved || !(times.sum() < bestTotal)) continue;
    bestTotal = times.sum();
    best = times;
  }
  times = found;
  if (!(bestTotal < tFound)) return;  // the phase states are still the plan's
  times = best;
  if (!_checkProfile(dir, posScale)) {
    direction = dir;
    return;
  }
  times = found;
  direction = foundDirection;
  // The phase states of the plan kept.
  _checkProfile(direction, posScale);
}

void TrajSegment::setupTraj(int) {
  const double V = limit.vmax, A = limit.amax, J = limit.jmax;
  const bool limitsValid =
      limitSet && std::isfinite(V) && std::isfinite(A) && std::isfinite(J) && V > 0.0 && A > 0.0 && J > 0.0;
  const bool statesValid = std::isfinite(start.vel) && std::isfinite(start.acc) && std::isfinite(target.pos) &&
                           std::isfinite(target.vel) && std::isfinite(target.acc) && std::isfinite(phasePos[0]);
  phaseIndex = 0;
  if (target.pos == 0.0 || !limitsValid || !statesValid) {
    // A hold at the start; limits that are not positive (or states that
    // are not numbers) cannot be planned and make the segment a failed hold.
    times.clear();
    for (int k = 0; k < 8; ++k) {
      phaseVel[k] = phaseAcc[k] = phaseJerk[k] = 0.0;
      if (k > 0) phasePos[k] = phasePos[0];
    }
    // The hold drops the start velocity from t0 on, but evaluation before
    // t0 still reports the start state the segment was given (a failed
    // hold, whose state may be no number, reports rest).
    if (!statesValid) start.vel = 0.0;
    start.acc = 0.0;
    failed = !(limitsValid && statesValid);
    generator = ProfileGenerator::Hold;
    generatorPassed = !failed;
    usedFallback = false;
    newtonIterations = 0;
    direction = +1;
    for (int k = 0; k < 7; ++k) switchTime[k] = t0;
    target.setPoint(phasePos[7], 0.0, 0.0);
    return;
  }
  setTrajConds();
  failed = computeSoftMotionLocal();
  _adjust_times();
  target.setPoint(phasePos[7], phaseVel[7], phaseAcc[7]);
}

// ---------------------------------------------------------------- evaluation

void TrajSegment::traj(double t, double& pos, double& vel, double& acc) {
  if (t < t0) {
    pos = phasePos[0];
    vel = start.vel;
    acc = 0.0;
    return;
  }
  if (t - t0 > times.sum()) {
    pos = phasePos[7];
    vel = target.vel;
    acc = 0.0;
    return;
  }
  int k = phaseIndex;
  while (k <= 6 && t >= switchTime[k]) ++k;
  phaseIndex = k;
  const double ts = (k == 0) ? t0 : switchTime[k - 1];
  const double tau = t - ts;
  const double j = phaseJerk[k], a = phaseAcc[k], v = phaseVel[k];
  pos = phasePos[k] + tau * (v + tau * (a / 2.0 + tau * j / 6.0));
  vel = v + tau * (a + tau * j / 2.0);
  acc = a + j * tau;
}

bool TrajSegment::getCrusingTime(double t[2], double positions[2]) const {
  if (failed) return false;
  t[0] = switchTime[2];
  t[1] = switchTime[3];
  positions[0] = phasePos[3];
  positions[1] = phasePos[4];
  return true;
}

int TrajSegment::durationBeforeSetup(double x, double& duration) {
  if (x - phasePos[0] < 1e-6) return 2;
  if (x - phasePos[7] > 1e-6) return 3;
  if (std::fabs(x - phasePos[7]) < 1e-6) {
    duration = times.sum();
    return 0;
  }
  int k = 0;
  for (; k <= 6; ++k) {
    if (!(x < phasePos[k + 1])) continue;
    if (std::fabs(phaseJerk[k]) > 1e-6 || std::fabs(phaseAcc[k]) > 1e-6 || std::fabs(phaseVel[k]) > 1e-6) break;
  }
  if (k > 6) return 1;
  const double ts = (k == 0) ? t0 : switchTime[k - 1];
  const double te = switchTime[k];
  const double c0 = phasePos[k] - x, c1 = phaseVel[k], c2 = phaseAcc[k] / 2.0, c3 = phaseJerk[k] / 6.0;
  if (std::fabs(phaseJerk[k]) <= 1e-6 && std::fabs(phaseAcc[k]) <= 1e-6) {
    duration = ts - t0 + std::fabs((phasePos[k] - x) / phaseVel[k]);
    return 0;
  }
  double roots[3];
  int n = (std::fabs(phaseJerk[k]) <= 1e-6 || std::fabs(c3) < 1e-6) ? solveQuadratic(c2, c1, c0, roots)
                                                                    : solveCubic(c3, c2, c1, c0, roots);
  bool accepted = false;
  for (int i = 0; i < n; ++i) {
    const double tau = roots[i];
    if (!(tau > 0.0)) continue;
    double p, v, a;
    traj(ts + tau, p, v, a);
    reset();
    if (std::fabs(p - x) < 1e-6 && ts + tau < te) {
      duration = ts + tau - t0;
      accepted = true;
    }
  }
  return accepted ? 0 : 4;
}

// ---------------------------------------------------------------- shortening

int TrajSegment::avoidUnderCritical(int mode) {
  setTrajConds();
  calculateCriticalLengthLocal();
  const double D = phasePos[7] - phasePos[0];
  if (criticalLength - 1e-7 <= D) return 0;
  if (mode != 0 && mode != 1) return 0;

  const double V = limit.vmax, A = limit.amax, J = limit.jmax;
  const double tauA = A / J;
  const bool changeTarget = (mode == 0);
  const double vOwn = changeTarget ? target.vel : start.vel;    // the velocity that is lowered
  const double vOther = changeTarget ? start.vel : target.vel;  // the one kept
  if (changeTarget && vOwn == 0.0) return 1;
  if (!changeTarget && vOwn == 0.0) return 1;

  // Case numbering seen from the velocity being lowered: mode 1 exchanges
  // the roles of the two ends, and with them cases 1<->2 and 3<->4.
  int c = criticalCase;
  if (!changeTarget) {
    static const int swapped[7] = {0, 2, 1, 4, 3, 6, 5};
    if (c >= 0 && c <= 6) c = swapped[c];
  }
  double newVel = vOwn;
  double k = 1.0;
  if (c == 1 || c == 2) {
    const double r = vOwn / A;
    const double qa = (c == 1) ? (tauA + r) * r : (tauA - r) * r;
    const double qb = tauA * vOther - 2.0 * D;
    const double qc = (c == 1) ? -vOther * vOther : vOther * vOther;
    if (std::fabs(qa) < 1e-6) {
      // Degenerate quadratic: its linear remainder, taken as the new velocity.
      if (std::fabs(qb) >= 1e-4) {
        double y = -qc / qb;
        const double cap = changeTarget ? vOwn + 0.5 : vOwn;
        if (y > 0.0 && y <= cap) {
          newVel = y;
          k = newVel / vOwn;
        }
      }
    } else {
      double roots[2];
      int n = solveQuadratic(qa, qb, qc, roots);
      double best = -1.0;
      for (int i = 0; i < n; ++i)
        if (roots[i] >= 0.0 && roots[i] <= A + 0.5) best = std::max(best, roots[i]);
      if (best > 0.0) {
        k = best / A;
        newVel = r * best;
      }
    }
  } else if (c == 3 || c == 4) {
    const double lin = (c == 3) ? -(J * D * D / vOwn + vOther * vOther) : (J * D * D / vOwn - vOther * vOther);
    double roots[3];
    int n = solveCubic(1.0, vOther, lin, -vOther * vOther * vOther, roots);
    double best = -1.0;
    for (int i = 0; i < n; ++i)
      if (roots[i] >= 0.0 && roots[i] <= vOwn + 0.5) best = std::max(best, roots[i]);
    if (best > 0.0) {
      newVel = best;
      k = best / vOwn;
    }
  } else {
    failed = true;
    return changeTarget ? 1 : 0;
  }
  if (newVel != vOwn && k > 0.0 && std::isfinite(k)) {
    limit.setTrajLimit(V, k * A, k * J);
    if (changeTarget) {
      target.vel = newVel;
    } else {
      start.vel = newVel;
      phaseVel[0] = newVel;
    }
  }
  return changeTarget ? 1 : 0;
}

}  // namespace TOLMMotion
