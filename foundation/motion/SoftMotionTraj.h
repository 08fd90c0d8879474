#pragma once
// One-coordinate jerk-limited trajectory segment: seven phases of constant jerk
// (+J, 0, -J, cruise, -J, 0, +J, or the mirror image) from a start state to a
// target state under velocity, acceleration and jerk limits. Units are those of
// the coordinate (m or rad), per s, per s^2, per s^3; times in s.
#include <cstdint>
#include <limits>

namespace TOLMMotion {

struct TrajLimit {
  double vmax;  // velocity limit (> 0)
  double amax;  // acceleration limit (> 0)
  double jmax;  // jerk limit (> 0)
  double vlim;  // vmax - amax^2/jmax: below it the acceleration limit is reached on the way to vmax

  TrajLimit() : vmax(0.0), amax(0.0), jmax(0.0), vlim(0.0) {}
  void setTrajLimit(double v, double a, double j);
  void _computeVlim();
};

struct TrajPoint {
  double pos = 0.0, vel = 0.0, acc = 0.0;
  double vFall = 0.0;  // v - (amax^2 - a^2)/(2 jmax)
  double vRise = 0.0;  // v + (amax^2 - a^2)/(2 jmax)
  double vDip = 0.0;   // v - a^2/(2 jmax)
  double vPeak = 0.0;  // v + a^2/(2 jmax)
  bool isSet = false;

  TrajPoint() = default;
  TrajPoint(double p, double v, double a) : pos(p), vel(v), acc(a) {}
  void setPoint(double p, double v, double a);
  void reflectPoint();
  void trunPrecision(int n);
  void _computeCharacteriticVels(double amax, double jmax);
  // Clamps the state into the limits; true when the acceleration or the
  // velocity itself had to be clamped (the vPeak/vDip corrections do not count).
  bool verifyCondition(double vmax, double amax, double jmax);
  // startPoint: the state the axis is in now (see the source for the difference).
  bool verifyCondition(double vmax, double amax, double jmax, bool startPoint);
};

struct TrajTime {
  double Tjpa = 0.0, Taca = 0.0, Tjna = 0.0, Tvc = 0.0, Tjnb = 0.0, Tacb = 0.0, Tjpb = 0.0;
  double timeEps = 1e-8;
  // Keep positive durations below timeEps (negative ones still become 0):
  // set while a profile is stored again because dropping such a phase moved
  // its end state off the target.
  bool keepShort = false;
  // The last setAll dropped a positive duration below timeEps; `given`
  // holds the durations it was passed, so the profile can be stored again
  // keeping them.
  bool dropped = false;
  double given[7] = {0, 0, 0, 0, 0, 0, 0};

  // Each setter stores its value (0 when |value| < timeEps, returning false)
  // and otherwise returns true exactly when the value is negative.
  bool setTjpa(double t) { return _set(Tjpa, t); }
  bool setTaca(double t) { return _set(Taca, t); }
  bool setTjna(double t) { return _set(Tjna, t); }
  bool setTvc(double t) { return _set(Tvc, t); }
  bool setTjnb(double t) { return _set(Tjnb, t); }
  bool setTacb(double t) { return _set(Tacb, t); }
  bool setTjpb(double t) { return _set(Tjpb, t); }
  void setAll(const double T[7]);
  /// All seven durations 0 (timeEps and keepShort stay).
  void clear() {
    Tjpa = Taca = Tjna = Tvc = Tjnb = Tacb = Tjpb = 0.0;
    dropped = false;
  }
  void get(double T[7]) const;
  double sum() const { return Tjpa + Taca + Tjna + Tvc + Tjnb + Tacb + Tjpb; }

 private:
  bool _set(double& slot, double t) {
    if (t < timeEps && t > -timeEps) {
      slot = (keepShort && t > 0.0) ? t : 0.0;
      if (t > 0.0 && !keepShort) dropped = true;
      return false;
    }
    slot = t;
    return t < 0.0;
  }
};

// Profile generators of the selection; kept for diagnostics (which shape a plan used).
enum class ProfileGenerator : int32_t {
  None = 0,
  Hold,
  Critical,
  VmaxAmin_7seg_maxi,
  VmaxAmin_6seg_maxi,
  Vmax_5seg_maxi,
  VmaxAmin_5seg_maxi,
  Vmax_6seg_maxi,
  VmaxAmin_4seg,
  inf_DSAmax_Z0,
  inf_DSAmax_Z1,
  inf_DSAmax_inf_DSZ1_Z1,
  inf_DSAmax_Z2,
  inf_DSAmax_inf_DSAmaxT12_22_Z2,
  inf_DSAmax_Z3,
  inf_DSAmax_sup_DSAmax2_31_Z3,
  inf_DSAmax_sup_DSAmax2_32_Z3,
  inf_DSAmax_sup_DSAmax2_33_Z3,
  Count
};
const char* profileGeneratorName(ProfileGenerator g);

class TrajSegment {
 public:
  TrajLimit limit;
  bool limitSet = false;
  TrajPoint start;   // segment coordinates: start.pos is always 0
  TrajPoint target;  // target.pos = distance while planning; absolute end state afterwards
  int32_t criticalCase = -1;
  double criticalLength = 0.0;
  double dsVmax = 0.0, dsAmax = 0.0;
  int32_t direction = 0;  // +1 forward, -1 planned on the mirrored problem, 0 before any plan
  TrajTime times;
  double posTol = 1e-6;
  bool failed = false;
  int32_t phaseIndex = 0;
  double period = 0.0;
  double t0 = std::numeric_limits<double>::infinity();
  double switchTime[7] = {0, 0, 0, 0, 0, 0, 0};
  double phasePos[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double phaseVel[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double phaseAcc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double phaseJerk[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  // Diagnostics of the last plan: the generator the selection named, whether
  // that generator's profile passed the end-state check on its own, whether
  // the bracketed fallback solver produced the accepted profile, and the
  // largest Newton iteration count the generator ran.
  ProfileGenerator generator = ProfileGenerator::None;
  bool generatorPassed = false;
  bool usedFallback = false;
  int32_t newtonIterations = 0;

  TrajSegment() = default;

  void setBoundaryCond(double d1, double d2, double d3, double d4, double d5, double d6);
  void setTrajLimit(double v, double a, double j);
  void setInitialTraj(double p, double v, double a);
  void setTargetTraj(double p, double v, double a);
  void setInitialTime(double t);
  void setPeriod(double dt) { period = dt; }
  void reset() { phaseIndex = 0; }
  bool setTrajConds();
  void setupTraj(int mode);
  int avoidUnderCritical(int mode);

  void traj(double t, double& pos, double& vel, double& acc);
  // 0 answered, 1 beyond every phase, 2 at/behind the start, 3 beyond the end,
  // 4 no root found (duration unchanged).
  int durationBeforeSetup(double x, double& duration);
  bool getCrusingTime(double times[2], double positions[2]) const;

  double totalDuration() const { return times.sum(); }

  // Planning steps, public for the property tests.
  void calculateCriticalLengthLocal();
  bool computeSoftMotionLocal();
  int _generateJerkProfile_Type1();
  void calculateDSVmaxType1();
  void calculateDSAmaxType1();
  void _calculateDSAmax2_31_Type1(double& d);
  void _calculateDSAmax2_311_Type1(double& d);
  void _calculateDSAmax2_32_Type1(double& d);
  void _calculateDSAmax2_33_Type1(double& d);
  void _calculateDSAmax2_4_Type1(double& d);
  void _calculateDSAmax2_2_Type1(double& d);
  void _calculateDSAmax2_22_Type1(double& d);

 private:
  void _generateJerkProfile_dc();
  void _reflectPathType();
  void _adjust_times();
  bool verifyTimesType1(double tol);
  bool verifyTimesType2(double tol);
  /// The end-state check; the position tolerance is tol·posScale.
  bool _verifyTimes(double tol, int sign, double posScale = 1.0);
  /// The end-state check of the stored profile, repeated keeping phases
  /// below timeEps when dropping them failed it; true on failure.
  bool _checkProfile(int sign, double posScale);
  /// One plan (selected generator, then the bracketed solver); true on failure.
  bool _planOnce();
  bool _solveBracketed();
  /// One of the no-cruise shapes (0 peak and trough, 1 plateau at +amax,
  /// 2 plateau at -amax) solved on its valid stretches; false when it has
  /// no root there, or none giving a profile shorter than maxTotal.
  bool _solveShape(int shape, double maxTotal = std::numeric_limits<double>::infinity());
  /// After a plan in the selected direction: where profiles of the other
  /// direction can reach the distance too, the shorter plan of the two.
  void _tryOppositeDirection(double posScale);
  /// The generator the selection names at or beyond dsVmax.
  ProfileGenerator _selectCruiseGenerator() const;
  /// The generator the selection names between the critical length and
  /// dsAmax; inf_DSAmax_inf_DSAmaxT12_22_Z2 is tried before inf_DSAmax_Z3.
  ProfileGenerator _selectBelowDSAmaxGenerator();
  void _runGenerator(ProfileGenerator g);

  void _generateJerkProfile_Type1_VmaxAmin_7seg_maxi();
  void _generateJerkProfile_Type1_VmaxAmin_6seg_maxi();
  void _generateJerkProfile_Type1_Vmax_5seg_maxi();
  void _generateJerkProfile_Type1_VmaxAmin_5seg_maxi();
  void _generateJerkProfile_Type1_Vmax_6seg_maxi();
  void _generateJerkProfile_Type1_VmaxAmin_4seg();
  void _generateJerkProfile_Type1_inf_DSAmax_Z0();
  void _generateJerkProfile_Type1_inf_DSAmax_Z1();
  void _generateJerkProfile_Type1_inf_DSAmax_inf_DSZ1_Z1();
  void _generateJerkProfile_Type1_inf_DSAmax_Z2();
  void _generateJerkProfile_Type1_inf_DSAmax_inf_DSAmaxT12_22_Z2();
  void _generateJerkProfile_Type1_inf_DSAmax_Z3();
  void _generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_31_Z3();
  void _generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_32_Z3();
  void _generateJerkProfile_Type1_inf_DSAmax_sup_DSAmax2_33_Z3();
  void _cruiseProfile();
};

}  // namespace TOLMMotion
