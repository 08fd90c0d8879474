#pragma once
// One-axis trajectory with a trapezoidal velocity profile: three phases of
// constant acceleration from (si, vi) to (sf, vf) within velocity and
// acceleration bounds, time-optimal or of a given (synchronised) duration.
#include <cstdint>

namespace TOLMMotion {

struct TrajectoryParam {
  double si = 0.0, sf = 0.0;  // initial and target position
  double vi = 0.0, vf = 0.0;  // initial and target velocity
  double ai = 0.0, af = 0.0;  // initial and target acceleration (stored, not used)
  double vmax, vmin;          // velocity bounds
  double amax, amin;          // acceleration bounds (amin < 0, the largest deceleration)
  double jmax, jmin;          // jerk bounds (not used)
  TrajectoryParam();
};

class TrapezoidalTraj {
 public:
  TrajectoryParam param;
  int32_t direction = 1;       // -1: planned on the mirrored motion
  int32_t phaseIndex = 0;      // phase of the last evaluation (0..3)
  bool critical = false;       // the velocity change alone covers the displacement
  bool targetPending = false;  // a target is given and not yet passed
  bool infeasible = false;     // the requested duration was shorter than the optimum, or bounds are unusable
  double t[4];                 // t0 start, t1, t2, t3 end (s)
  double s[4] = {0, 0, 0, 0}, v[4] = {0, 0, 0, 0}, a[4] = {0, 0, 0, 0};
  double optimalDuration = -1.0;
  double inaccessibleLower = -1.0, inaccessibleUpper = -1.0;
  double syncLower = -1.0, syncUpper = -1.0;
  double duration = 0.0, syncTime = 0.0, period = 0.0;
  double accelTime = 0.0;  // time to reach vmax from vi with amax
  double decelTime = 0.0;  // time from vmax to vf with amin

  TrapezoidalTraj();

  TrapezoidalTraj& setInitialTraj(double si, double vi, double ai);
  TrapezoidalTraj& setTargetTraj(double sf, double vf, double af);
  TrapezoidalTraj& setBoundaryCond(double vmax, double vmin, double amax, double amin, double, double);
  TrapezoidalTraj& setTrajParam(const TrajectoryParam& p);
  TrapezoidalTraj& setInitialTime(double t0);
  TrapezoidalTraj& setPeriod(double T);
  TrapezoidalTraj& setSyncTime(double T);
  TrapezoidalTraj& reset();

  // Flags: 1 prepare, 2 time-optimal profile, 4 profile of the synchronisation time.
  void setupTraj(int flags);
  void traj(double time, double& pos, double& vel, double& acc);
  void generate(unsigned n, const double times[], double pos[], double vel[], double acc[]);
  void trapezoidal(double dt, double si, double vi, double acc, double& sOut, double& vOut, double& dOut) const;

 private:
  void _prepare();
  void _optimal();
  void _synchronised();
  void _store(const double d[3], double a0, double a2);
  bool _usable() const;
};

}  // namespace TOLMMotion
