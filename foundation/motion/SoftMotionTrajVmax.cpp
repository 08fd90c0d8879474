// Generators of the profiles at or beyond dsVmax (a cruise at vmax: the 7-,
// 6- and 5-phase shapes) and between dsAmax and dsVmax (amax held on both
// sides, no cruise).
#include "foundation/motion/SoftMotionTrajInternal.h"

#include <algorithm>
#include <cmath>

namespace TOLMMotion {

using namespace softmotion;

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

}  // namespace TOLMMotion
