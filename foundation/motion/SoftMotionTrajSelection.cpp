// Profile selection of the jerk-limited segment: for a distance above the
// critical length, which of the seven-phase shapes the profile takes, and the
// call of that shape's generator. The generators of each family of shapes
// are in SoftMotionTrajVmax.cpp, SoftMotionTrajZ0Z1Z2.cpp and
// SoftMotionTrajZ3.cpp, the selection's threshold distances in
// SoftMotionTrajThresholds.cpp.
#include "foundation/motion/SoftMotionTraj.h"

namespace TOLMMotion {

// Picks the no-cruise or cruise shape of a forward jerk-limited profile by comparing the target
// distance with threshold distances, then has that shape's generator fill in the phase durations.
// _generateJerkProfile_Type1 sorts the distance into bands, the two select methods return a shape
// without computing durations, and _runGenerator dispatches it. The members times, generator,
// criticalCase and criticalLength carry the state between these steps; the critical case and
// length are read here as they stand. A shape of None runs nothing, so the cleared durations
// remain.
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

// ---------------------------------------------------------------- selection

int TrajSegment::_generateJerkProfile_Type1() {
  // A row without a generator must not leave the previous plan's durations
  // for the end-state check to judge: start from an empty profile.
  times.clear();
  newtonIterations = 0;
  // The bands below compare D with dsVmax and dsAmax, so both calls come before the first test.
  calculateDSVmaxType1();
  calculateDSAmaxType1();
  const double vlim = limit.vlim;
  const double D = target.pos;
  ProfileGenerator g = ProfileGenerator::None;

  // The bands are tested from the longest down, and a distance equal to a threshold belongs to the
  // longer band. With dsVmax = 10, dsAmax = 4 and criticalLength = 1, D = 10 cruises, D = 4 takes
  // the second branch, D = 1 the third, and D = 0.5 leaves None.
  if (D >= dsVmax) {
    g = _selectCruiseGenerator();
  } else if (D >= dsAmax) {
    // These are the conditions under which peakP returns +amax and cornerC returns -amax, so both
    // plateaus are reached. If either fails, g stays None and the durations stay cleared.
    if (vlim >= target.vDip && vlim >= start.vDip) g = ProfileGenerator::VmaxAmin_4seg;
  } else if (D >= criticalLength) {
    g = _selectBelowDSAmaxGenerator();
    if (g == ProfileGenerator::inf_DSAmax_inf_DSAmaxT12_22_Z2) {
      // That shape marks Tacb negative when no plateau at -amax reaches the
      // distance: the shape without plateaus then.
      _runGenerator(g);
      if (times.Tacb >= 0.0) {
        generator = g;
        // The durations are already stored, so returning here avoids running the same generator
        // again below.
        return 0;
      }
      // Drops the durations with the negative plateau before the fallback shape is generated;
      // generator then records the fallback, not the first attempt.
      times.clear();
      g = ProfileGenerator::inf_DSAmax_Z3;
    }
  }
  generator = g;
  _runGenerator(g);
  return 0;
}

// At or beyond dsVmax: which of the cruise shapes, by the target's acceleration
// and whether the target lies on the peak of vmax.
ProfileGenerator TrajSegment::_selectCruiseGenerator() const {
  const double V = limit.vmax, A = limit.amax, vlim = limit.vlim;
  const double a1 = target.acc;
  const TrajPoint& t = target;
  ProfileGenerator g = ProfileGenerator::None;
  // Below vDip the fall from vmax turns before -amax, as in cornerC, where the trough then comes
  // from a square root.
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
    // Here the target lies on the fall from vmax itself. The comparison with V is exact, so a
    // vPeak that differs only by rounding does not match.
    g = ProfileGenerator::VmaxAmin_5seg_maxi;
  } else if (a1 <= -A && t.vPeak == V) {
    g = ProfileGenerator::VmaxAmin_5seg_maxi;
  } else if (a1 == -A && t.vPeak != V) {
    // At a1 = -A the closing ramp of length (A + a1) / J is zero.
    g = ProfileGenerator::VmaxAmin_6seg_maxi;
  }
  // Still None when no row matches, for instance with vlim at or above vDip, a1 between -A and 0,
  // and vPeak above V.
  return g;
}

// Between the critical length and dsAmax: the no-cruise shape of the critical
// case, chosen with the threshold distances of that case.
ProfileGenerator TrajSegment::_selectBelowDSAmaxGenerator() {
  const double A = limit.amax, J = limit.jmax;
  const double D = target.pos, a0 = start.acc, a1 = target.acc;
  const TrajPoint& s = start;
  const TrajPoint& t = target;
  ProfileGenerator g = ProfileGenerator::None;
  // Velocity change of a ramp between zero acceleration and amax: A = 2 and J = 4 give 0.5.
  const double A2J = A * A / (2.0 * J);
  // Left unset here; each case computes just the thresholds it compares, and must do so before
  // reading them.
  double d31, d311, d32, d33, d4, d2, d22;
  switch (criticalCase) {
    case 0: g = ProfileGenerator::inf_DSAmax_Z0; break;
    case 1:
      _calculateDSAmax2_31_Type1(d31);
      if (a1 > 0.0 && t.vDip <= A2J + s.vRise && D < d31) {
        _calculateDSAmax2_33_Type1(d33);
        _calculateDSAmax2_311_Type1(d311);
        // With d33 = 5 and d311 = 3, D = 6 takes the first shape, D = 4 the second and D = 2 the
        // third. The overlap of vDip and vPeak with a0 > 0, which makes criticalTransition choose
        // a dip when a1 is positive too, takes the first shape at any D in this branch.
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
      // Mirrors case 1 with the signs reversed: the start acceleration is negative and the plateau
      // concerned is the one at -amax.
      if (a0 < 0.0 && s.vDip - A2J < t.vRise) {
        _calculateDSAmax2_2_Type1(d2);
        _calculateDSAmax2_22_Type1(d22);
        if (D >= d2) {
          g = ProfileGenerator::inf_DSAmax_Z2;
        } else if ((t.vPeak <= s.vDip || a1 >= 0.0) && D < d22) {
          // Provisional: the caller replaces this shape when its Tacb comes out negative.
          g = ProfileGenerator::inf_DSAmax_inf_DSAmaxT12_22_Z2;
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
        // The comparison is strict, so D equal to d32 stays with Z3, whereas case 2 gives equality
        // to Z2.
        g = D > d32 ? ProfileGenerator::inf_DSAmax_Z2 : ProfileGenerator::inf_DSAmax_Z3;
      } else if (a1 <= 0.0) {
        _calculateDSAmax2_31_Type1(d31);
        g = D > d31 ? ProfileGenerator::inf_DSAmax_sup_DSAmax2_31_Z3 : ProfileGenerator::inf_DSAmax_Z3;
      } else {
        _calculateDSAmax2_33_Type1(d33);
        _calculateDSAmax2_31_Type1(d31);
        // The d33 test goes first and needs the second condition as well; a short distance that
        // fails it is still compared with d31.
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
    // Cases 0 and 5 need no threshold: one shape covers the whole band.
    case 5: g = ProfileGenerator::inf_DSAmax_Z3; break;
    case 6:
      _calculateDSAmax2_32_Type1(d32);
      g = D > d32 ? ProfileGenerator::inf_DSAmax_sup_DSAmax2_32_Z3 : ProfileGenerator::inf_DSAmax_Z3;
      break;
    default: break;
  }
  return g;
}

// None, Hold, Critical and Count reach the default and leave times untouched, which is why the
// caller clears it first. A new shape needs a row here as well as a name in profileGeneratorName.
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

}  // namespace TOLMMotion
