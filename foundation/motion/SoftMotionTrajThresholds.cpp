// Threshold distances of the profile selection: the distance of the profile
// that just reaches vmax (dsVmax), of the one that just reaches amax on both
// sides (dsAmax), and of the three-ramp shapes that separate the no-cruise
// generators below dsAmax.
#include "foundation/motion/SoftMotionTrajInternal.h"

#include <algorithm>
#include <cmath>

namespace TOLMMotion {

using namespace softmotion;

// ---------------------------------------------------------------- threshold distances

void TrajSegment::calculateDSVmaxType1() {
  Problem p = Problem::of(*this);
  double T[7];
  // _cruiseProfile starts from these same durations and fills T[3] from the distance left over, so
  // their own distance is where the cruise shrinks to nothing.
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
    // Rising from a0 to pk and falling back to 0 must gain V - v0 in total: with J = 1, a0 = 0 and
    // a gain of 4, pk is 2.
    pk = sqrtc(J * (V - p.v0) + p.a0 * p.a0 / 2.0);
    jerk[n] = J, T[n++] = (pk - p.a0) / J;
    vt = p.v0 + (pk * pk - p.a0 * p.a0) / (2.0 * J);
  } else {
    pk = A;
    vt = p.s.vRise;
    // Without this the +amax plateau has zero length, since vt stays at p.s.vRise.
    if (p.t.vRise >= p.s.vRise) vt = (p.vlim >= p.t.vDip) ? p.t.vRise : V - A * A / (2.0 * J);
    jerk[n] = J, T[n++] = (A - p.a0) / J;
    jerk[n] = 0.0, T[n++] = (vt - p.s.vRise) / A;
  }
  if (p.vlim >= p.t.vDip) {
    const double vAfterFall = vt + (pk * pk - A * A) / (2.0 * J);
    jerk[n] = -J, T[n++] = (pk + A) / J;
    // The max keeps this plateau from going negative when the fall already ends below p.t.vRise.
    jerk[n] = 0.0, T[n++] = (std::max(vAfterFall, p.t.vRise) - p.t.vRise) / A;
    jerk[n] = J, T[n++] = (A + p.a1) / J;
  } else {
    // Depth of a trough short of -amax: from V at zero acceleration, down to -d and up to a1, the
    // velocity ends at v1.
    const double d = sqrtc(J * (V - p.v1) + p.a1 * p.a1 / 2.0);
    jerk[n] = -J, T[n++] = (pk + d) / J;
    jerk[n] = J, T[n++] = (p.a1 + d) / J;
  }
  dsAmax = integratePieces(jerk, T, n, p.v0, p.a0);
}

namespace {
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
// Peak l for which a0 -> l -> -A ends at p.t.vRise: J = 1, A = 2, a0 = 0 and a gain of 2 give l =
// 2.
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
  // Same peak as 2_31, but the trough stays at or above zero.
  d = threeRamps(p, pk, dipQ(p, pk));
}

void TrajSegment::_calculateDSAmax2_32_Type1(double& d) {
  Problem p = Problem::of(*this);
  double c, vc;
  cornerC(p, c, vc);
  // The peak m makes the fall to c arrive exactly at velocity vc.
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
  // The negated test also sends NaN here; the Z2 generator handles criticalLength separately.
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
  // Only l² enters the velocity balance, so the negative root also fits when a0 is at or below -l.
  d = threeRamps(p, -lFor4(p), -p.A);
}

}  // namespace TOLMMotion
