// Jerk-limited segment: set-up, conditioning, closed-form durations, queries.
#include "foundation/motion/SoftMotionTraj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace TOLMMotion;

namespace {

TrajSegment planned(double V, double A, double p0, double v0, double a0, double p1, double v1, double a1,
                    double t0 = 0.0) {
  TrajSegment s;
  s.setBoundaryCond(V, -V, A, -A, 0, 0);
  s.setInitialTraj(p0, v0, a0);
  s.setTargetTraj(p1, v1, a1);
  s.setInitialTime(t0);
  s.setupTraj(7);
  return s;
}

// A segment with conditioned end points, not planned: for its thresholds.
TrajSegment probe(double v0, double a0, double v1, double a1) {
  TrajSegment s;
  s.setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
  s.setInitialTraj(0.0, v0, a0);
  s.setTargetTraj(1.0, v1, a1);
  s.setTrajConds();
  s.calculateCriticalLengthLocal();
  s.calculateDSVmaxType1();
  s.calculateDSAmaxType1();
  return s;
}

}  // namespace

TEST(TrajSegment, BoundaryConditionDerivesJerkAndVlim) {
  TrajSegment s;
  s.setBoundaryCond(1, -1, 2, -2, 0, 0);
  EXPECT_DOUBLE_EQ(s.limit.vmax, 1.0);
  EXPECT_DOUBLE_EQ(s.limit.amax, 2.0);
  EXPECT_DOUBLE_EQ(s.limit.jmax, 20.0);
  EXPECT_DOUBLE_EQ(s.limit.vlim, 0.8);
  EXPECT_TRUE(s.limitSet);
}

TEST(TrajSegment, TimeSettersDropTinyValuesAndReportNegativeOnes) {
  TrajTime t;
  EXPECT_FALSE(t.setTjpa(5e-9));
  EXPECT_EQ(t.Tjpa, 0.0);
  EXPECT_TRUE(t.setTjpa(-1.0));
  EXPECT_EQ(t.Tjpa, -1.0);
  EXPECT_FALSE(t.setTvc(0.5));
  EXPECT_EQ(t.Tvc, 0.5);
}

TEST(TrajSegment, ConditioningClampsAccelerationThenVelocityThenPeak) {
  TrajPoint p(0.0, 1.5, 3.0);
  EXPECT_TRUE(p.verifyCondition(1.0, 2.0, 20.0));
  EXPECT_DOUBLE_EQ(p.acc, 2.0);
  EXPECT_DOUBLE_EQ(p.vel, 1.0 - 4.0 / 40.0);
  EXPECT_DOUBLE_EQ(p.vPeak, 1.0);

  TrajPoint q(0.0, -0.99, -1.0);  // only the dip correction: not counted as a change
  EXPECT_FALSE(q.verifyCondition(1.0, 2.0, 20.0));
  EXPECT_DOUBLE_EQ(q.vel, 1.0 / 40.0 - 1.0);

  // A start whose acceleration already turns it back into the band is kept.
  TrajPoint s(0.0, 0.99, -1.0);
  EXPECT_FALSE(s.verifyCondition(1.0, 2.0, 20.0, true));
  EXPECT_DOUBLE_EQ(s.vel, 0.99);
}

TEST(TrajSegment, RestToRestDurationsMatchClosedForms) {
  struct Case {
    double V, A, D, total;
    ProfileGenerator gen;
  };
  const Case cases[] = {
      // cruise with both plateaus: D/V + V/A + A/J
      {1.0, 2.0, 10.0, 10.0 + 0.5 + 0.1, ProfileGenerator::VmaxAmin_7seg_maxi},
      {0.5, 1.0, 3.0, 6.0 + 0.5 + 0.1, ProfileGenerator::VmaxAmin_7seg_maxi},
      // vlim < 0 (A²/J > V): triangles, D/V + 2·sqrt(V/J)
      {0.05, 2.0, 1.0, 20.0 + 2.0 * std::sqrt(0.05 / 20.0), ProfileGenerator::Vmax_6seg_maxi},
      // short move: neither limit reached, 4·cbrt(D/(2J))
      {1.0, 2.0, 1e-3, 4.0 * std::cbrt(1e-3 / 40.0), ProfileGenerator::inf_DSAmax_Z0},
  };
  for (const Case& c : cases) {
    TrajSegment s = planned(c.V, c.A, 1.0, 0, 0, 1.0 + c.D, 0, 0);
    ASSERT_FALSE(s.failed) << c.D;
    EXPECT_NEAR(s.totalDuration(), c.total, 1e-9) << c.V << " " << c.A << " " << c.D;
    EXPECT_EQ(s.generator, c.gen) << profileGeneratorName(s.generator);
    EXPECT_TRUE(s.generatorPassed);
  }
  // The symmetric cruise profile in detail.
  TrajSegment s = planned(1.0, 2.0, 0, 0, 0, 10.0, 0, 0);
  EXPECT_NEAR(s.times.Tjpa, 0.1, 1e-12);
  EXPECT_NEAR(s.times.Taca, 0.4, 1e-12);
  EXPECT_NEAR(s.times.Tjna, 0.1, 1e-12);
  EXPECT_NEAR(s.times.Tvc, 9.4, 1e-12);
  EXPECT_NEAR(s.times.Tjnb, 0.1, 1e-12);
  EXPECT_NEAR(s.times.Tacb, 0.4, 1e-12);
  EXPECT_NEAR(s.times.Tjpb, 0.1, 1e-12);
  // Mirrored: the same durations backwards.
  TrajSegment m = planned(1.0, 2.0, 0, 0, 0, -10.0, 0, 0);
  ASSERT_FALSE(m.failed);
  EXPECT_EQ(m.direction, -1);
  EXPECT_NEAR(m.totalDuration(), 10.6, 1e-9);
  double p, v, a;
  m.traj(5.3, p, v, a);
  EXPECT_NEAR(p, -5.0, 1e-9);
  EXPECT_NEAR(v, -1.0, 1e-9);
}

TEST(TrajSegment, BothPlateausWithoutCruiseBetweenDsAmaxAndDsVmax) {
  const TrajSegment pr = probe(0.2, 0.0, 0.1, 0.0);
  ASSERT_LT(pr.dsAmax, pr.dsVmax);
  TrajSegment s = planned(1.0, 2.0, 0, 0.2, 0, 0.5 * (pr.dsAmax + pr.dsVmax), 0.1, 0);
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(s.generator, ProfileGenerator::VmaxAmin_4seg);
  EXPECT_EQ(s.times.Tvc, 0.0);
  EXPECT_NEAR(s.times.Tjna, 0.1, 1e-12);
  EXPECT_NEAR(s.times.Tjnb, 0.1, 1e-12);
  EXPECT_GT(s.times.Taca, 0.0);
  EXPECT_GT(s.times.Tacb, 0.0);
}

// Plans that must come from the selected shape itself, each reaching its
// target to 1e-9: a peak and trough whose trough crosses zero exactly at the
// critical transition (target acceleration 0), and states on the boundary of
// the equal-dip case whose rise velocities agree while the dip velocities
// differ by rounding (no row of the case table matched them). The same plan
// comes out whatever the segment planned before.
TEST(TrajSegment, ShapesNearTheirLimitsPlanWithoutTheFallback) {
  struct Row {
    double V, A, v0, a0, v1, a1, D;
    ProfileGenerator g;
    int criticalCase;
  };
  const Row rows[] = {
      {0.74794231086529728, 7.3240628876566385, -0.0039736098187480584, 0, 0.70878576919693981, 0, 0.069536119294267909,
       ProfileGenerator::inf_DSAmax_Z3, 3},
      {0.27326149042986408, 3.3564610635100793, 0, 0, 0.26944835454049471, 0, 0.026601918502132782,
       ProfileGenerator::inf_DSAmax_Z3, 3},
      {2.2622069436620156, 0.11209961772655608, 0, 0.0041513031820723245, 0.0041722735750357081, 0.096806191818249787,
       8.0261492386823896e-05, ProfileGenerator::inf_DSAmax_Z3, 5},
      // Target at +amax: the trough's ramp length has a zero slope at zero,
      // where an iteration started there cannot move.
      {0.61917492040675359, 0.26682786742311304, -0.61781894307905083, -0.085066155270474952, 0.32029033729555945,
       0.26682786742311304, -0.57670735825770425, ProfileGenerator::inf_DSAmax_inf_DSZ1_Z1, 1},
      // Start at +amax (the mirrored problem's -amax): the same for the peak
      // (2e-6 short of the critical length, outside its window).
      {0.22157124621416305, 0.79668145427871639, -0.19774014281097488, 0.79668145427871639, -0.11201834843660215, 0,
       -0.0225996552, ProfileGenerator::inf_DSAmax_inf_DSAmaxT12_22_Z2, 1},
      // No peak within amax reaches the distance: the peak is held at amax.
      {1.3196090391790651, 4.41278893364409, 0.32345115328025509, -3.3220675298828595, 0.1989040797107732,
       0.21008025561362142, -0.0057478177351817927, ProfileGenerator::inf_DSAmax_Z3, 5},
      // At the vmax peak with a tiny acceleration, then a 160 s cruise: the
      // fall must start from a0 itself, or the rounding of the peak leaves
      // an acceleration that the cruise integrates.
      {2.4973620308391413, 0.20000923459165248, 2.4973620308390312, 6.6401221773815244e-07, -0.77956964698817011,
       0.19941705829673734, 418.09317723756658, ProfileGenerator::VmaxAmin_7seg_maxi, 2},
      // Both plateaus over 9500 s to land 6 mm from the start: the
      // plateau length from the quadratic alone misses by more than 1e-9.
      {5.5759230985040498, 0.021319416085816865, -5.3271210328080292, 0.010076642079066018, -4.8450446327533312,
       0.021319416085816865, 0.0064616193429434254, ProfileGenerator::VmaxAmin_4seg, 1},
  };
  for (const Row& r : rows) {
    TrajSegment s = planned(r.V, r.A, 0.5, r.v0, r.a0, 0.5 + r.D, r.v1, r.a1);
    ASSERT_FALSE(s.failed) << r.D;
    EXPECT_EQ(s.generator, r.g) << r.D;
    EXPECT_EQ(s.criticalCase, r.criticalCase) << r.D;
    EXPECT_TRUE(s.generatorPassed) << r.D;
    EXPECT_FALSE(s.usedFallback) << r.D;
    EXPECT_NEAR(s.phasePos[7], 0.5 + r.D, 1e-9 * std::max(1.0, std::fabs(r.D)));
    EXPECT_NEAR(s.phaseVel[7], r.v1, 1e-9);
    EXPECT_NEAR(s.phaseAcc[7], r.a1, 1e-9);

    // The same segment after an unrelated plan gives the same durations.
    TrajSegment again = planned(1.0, 2.0, 0, 0.3, -1.0, 0.05, -0.2, 0.5);
    ASSERT_FALSE(again.failed);
    again.setBoundaryCond(r.V, -r.V, r.A, -r.A, 0, 0);
    again.setInitialTraj(0.5, r.v0, r.a0);
    again.setTargetTraj(0.5 + r.D, r.v1, r.a1);
    again.setInitialTime(0.0);
    again.setupTraj(7);
    ASSERT_FALSE(again.failed);
    EXPECT_NEAR(again.totalDuration(), s.totalDuration(), 1e-12) << r.D;
  }
}

// Start and target at the positive acceleration limit, the target slower and
// behind the start. The selection by distance takes both plateaus (+amax,
// then -amax): 0.598 s. The other direction's dip from +amax and hold at
// +amax reaches the same target in 0.144 s, and is the plan.
TEST(TrajSegment, AtTheAccelerationLimitTheShorterDirectionIsPlanned) {
  const double V = 2.58857, A = 9.6574;
  TrajSegment s = planned(V, A, -0.418126526, -1.26294435, 9.65740171, -0.53400293, -0.31982398, 9.65740171);
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(s.generator, ProfileGenerator::VmaxAmin_4seg);  // what the selection named
  EXPECT_EQ(s.direction, -1);
  // Both accelerations are conditioned to the limit; the plan ends there.
  EXPECT_NEAR(s.phasePos[7], -0.53400293, 1e-9);
  EXPECT_NEAR(s.phaseVel[7], -0.31982398, 1e-9);
  EXPECT_NEAR(s.phaseAcc[7], A, 1e-9);
  // Dip (mirrored: jerk -J, then +J), then the hold at +amax.
  EXPECT_GT(s.times.Tjpa, 0.0);
  EXPECT_GT(s.times.Tacb, 0.0);
  EXPECT_EQ(s.times.Tvc, 0.0);
  EXPECT_NEAR(s.phaseAcc[5], A, 1e-9);
  EXPECT_NEAR(s.totalDuration(), 0.1442216, 1e-6);
}

TEST(TrajSegment, EqualEndStatesUsePeakAndDipOfEqualMagnitude) {
  TrajSegment s = planned(1.0, 2.0, 0, 0.3, 0.0, 0.05, 0.3, 0.0);
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(s.criticalCase, 0);
  EXPECT_EQ(s.generator, ProfileGenerator::inf_DSAmax_Z0);
  EXPECT_NEAR(s.times.Tjpa, s.times.Tjpb, 1e-12);
  EXPECT_NEAR(s.phaseAcc[2], -s.phaseAcc[5], 1e-9);
}

TEST(TrajSegment, ZeroDistanceHoldsAtTheStart) {
  TrajSegment s = planned(1.0, 2.0, 0.7, 0.4, 0.3, 0.7, 0.2, 0.0, 1.0);
  EXPECT_FALSE(s.failed);
  double p, v, a;
  s.traj(1.5, p, v, a);
  EXPECT_EQ(p, 0.7);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(a, 0.0);
  // Before t0 the segment still reports the start state it was given, with
  // zero acceleration, even though the hold drops the velocity from t0 on.
  s.reset();
  s.traj(0.5, p, v, a);
  EXPECT_EQ(p, 0.7);
  EXPECT_EQ(v, 0.4);
  EXPECT_EQ(a, 0.0);
}

// Within 1e-6 of the critical length the critical transition is the plan, as
// it is: no cruise, no phases of a few 1e-7 s added to reach the exact
// distance, no blip before it. It ends at the critical length (up to 1e-6
// from the target) with the target's velocity and acceleration.
TEST(TrajSegment, DistanceWithinTheWindowOfTheCriticalLengthGivesTheCriticalProfile) {
  // From rest to 0.5 under vmax 1, amax 2, jerk 20: ramp to amax, hold,
  // ramp back; critical length 0.0875.
  const double cl = probe(0.0, 0.0, 0.5, 0.0).criticalLength;
  ASSERT_NEAR(cl, 0.0875, 1e-15);
  const double expected[7] = {0.1, 0.15, 0.1, 0, 0, 0, 0};
  for (const double D : {cl, cl + 4e-7, cl - 4e-7, cl + 9e-7, cl - 9e-7}) {
    TrajSegment s = planned(1.0, 2.0, 0.25, 0.0, 0.0, 0.25 + D, 0.5, 0.0);
    ASSERT_FALSE(s.failed) << D - cl;
    EXPECT_EQ(s.generator, ProfileGenerator::Critical) << D - cl;
    EXPECT_EQ(s.direction, 1) << D - cl;
    double T[7];
    s.times.get(T);
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(T[k], expected[k], 1e-12) << "phase " << k << ", " << D - cl;
    EXPECT_NEAR(s.phasePos[7], 0.25 + cl, 1e-12) << D - cl;
    EXPECT_NEAR(s.phaseVel[7], 0.5, 1e-12);
    EXPECT_NEAR(s.phaseAcc[7], 0.0, 1e-12);
  }
  // Moving end states (a swing through a peak and a trough): the same.
  const double cl2 = probe(0.2, 0.5, 0.6, -0.5).criticalLength;
  for (const double D : {cl2, cl2 + 5e-7, cl2 - 5e-7}) {
    TrajSegment s = planned(1.0, 2.0, 0.0, 0.2, 0.5, D, 0.6, -0.5);
    ASSERT_FALSE(s.failed) << D - cl2;
    EXPECT_EQ(s.generator, ProfileGenerator::Critical) << D - cl2;
    EXPECT_EQ(s.times.Tvc, 0.0) << D - cl2;
    double p, v, a;
    s.traj(s.totalDuration() - 1e-12, p, v, a);
    EXPECT_NEAR(p, cl2, 1e-9) << D - cl2;
    EXPECT_NEAR(v, 0.6, 1e-9) << D - cl2;
    EXPECT_NEAR(a, -0.5, 1e-9) << D - cl2;
  }
  // Just outside the window the plan reaches the target itself.
  TrajSegment s = planned(1.0, 2.0, 0.25, 0.0, 0.0, 0.25 + cl + 2e-6, 0.5, 0.0);
  ASSERT_FALSE(s.failed);
  EXPECT_NE(s.generator, ProfileGenerator::Critical);
  EXPECT_NEAR(s.phasePos[7], 0.25 + cl + 2e-6, 1e-12);
}

TEST(TrajSegment, EvaluationOutsideThePlanHoldsTheEndStates) {
  TrajSegment s = planned(1.0, 2.0, 2.0, 0.3, 0.5, 5.0, 0.2, 0.4, 10.0);
  ASSERT_FALSE(s.failed);
  double p, v, a;
  s.traj(9.0, p, v, a);
  EXPECT_EQ(p, 2.0);
  EXPECT_EQ(v, 0.3);
  EXPECT_EQ(a, 0.0);
  s.traj(10.0 + s.totalDuration() + 1.0, p, v, a);
  EXPECT_DOUBLE_EQ(p, 5.0);
  EXPECT_NEAR(v, 0.2, 1e-9);
  EXPECT_EQ(a, 0.0);
  double t[2], x[2];
  EXPECT_TRUE(s.getCrusingTime(t, x));
  EXPECT_NEAR(t[1] - t[0], s.times.Tvc, 1e-12);
}

TEST(TrajSegment, NonPositiveLimitsFailTheSegment) {
  TrajSegment s = planned(0.0, 2.0, 0, 0, 0, 1.0, 0, 0);
  EXPECT_TRUE(s.failed);
  double t[2], x[2];
  EXPECT_FALSE(s.getCrusingTime(t, x));
  double p, v, a;
  s.traj(0.5, p, v, a);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(v, 0.0);
}

TEST(TrajSegment, DurationBeforeSetupInvertsTheProfile) {
  TrajSegment s = planned(1.0, 2.0, 1.0, 0.1, 0.3, 4.0, 0.2, 0.0, 2.0);
  ASSERT_FALSE(s.failed);
  double d = -1.0;
  EXPECT_EQ(s.durationBeforeSetup(1.0 + 5e-7, d), 2);
  EXPECT_EQ(s.durationBeforeSetup(4.0 + 2e-6, d), 3);
  EXPECT_EQ(s.durationBeforeSetup(4.0 - 5e-7, d), 0);
  EXPECT_DOUBLE_EQ(d, s.totalDuration());
  for (int i = 1; i < 50; ++i) {
    const double x = 1.0 + 3.0 * i / 50.0;
    ASSERT_EQ(s.durationBeforeSetup(x, d), 0) << x;
    double p, v, a;
    s.reset();
    s.traj(2.0 + d, p, v, a);
    EXPECT_NEAR(p, x, 1e-6) << x;
  }
}

TEST(TrajSegment, AvoidUnderCriticalLowersTheTargetVelocity) {
  auto segment = [](double v0, double v1, double D) {
    TrajSegment s;
    s.setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
    s.setInitialTraj(0.0, v0, 0.0);
    s.setTargetTraj(D, v1, 0.0);
    return s;
  };
  // Target velocity 0 and a distance below the critical length: nothing to lower.
  TrajSegment a = segment(0.8, 0.0, 0.01);
  EXPECT_EQ(a.avoidUnderCritical(0), 1);
  EXPECT_EQ(a.target.vel, 0.0);
  // Long enough: untouched.
  TrajSegment b = segment(0.0, 0.5, 2.0);
  EXPECT_EQ(b.avoidUnderCritical(0), 0);
  EXPECT_EQ(b.target.vel, 0.5);
  // Too short to reach 0.9 from rest: the target velocity and the limits come down
  // together until the transition fits.
  TrajSegment c = segment(0.0, 0.9, 0.2);
  EXPECT_EQ(c.avoidUnderCritical(0), 1);
  EXPECT_LT(c.target.vel, 0.9);
  EXPECT_GT(c.target.vel, 0.0);
  c.setTrajConds();
  c.calculateCriticalLengthLocal();
  EXPECT_NEAR(c.criticalLength, 0.2, 1e-6);
  const double vNew = c.target.vel;
  c.setTargetTraj(0.2, vNew, 0.0);
  c.setupTraj(7);
  EXPECT_FALSE(c.failed);
  EXPECT_EQ(c.direction, 1);
}

TEST(TrajSegment, AvoidUnderCriticalLowersTheStartVelocity) {
  // Too short to stop from 0.9: mode 1 lowers the start velocity instead.
  TrajSegment s;
  s.setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
  s.setInitialTraj(0.0, 0.9, 0.0);
  s.setTargetTraj(0.2, 0.0, 0.0);
  EXPECT_EQ(s.avoidUnderCritical(1), 0);
  EXPECT_LT(s.start.vel, 0.9);
  EXPECT_GT(s.start.vel, 0.0);
  EXPECT_EQ(s.phaseVel[0], s.start.vel);
  s.setTrajConds();
  s.calculateCriticalLengthLocal();
  EXPECT_NEAR(s.criticalLength, 0.2, 1e-6);
  s.setupTraj(7);
  EXPECT_FALSE(s.failed);
  // Rest at the start: nothing to lower.
  TrajSegment r;
  r.setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
  r.setInitialTraj(0.0, 0.0, 0.0);
  r.setTargetTraj(0.01, 0.9, 0.0);
  EXPECT_EQ(r.avoidUnderCritical(1), 1);
  EXPECT_EQ(r.start.vel, 0.0);
}

TEST(TrajSegment, TruncatedPrecisionCutsTowardZero) {
  TrajPoint p(1.23456, -0.98765, 0.5);
  p.trunPrecision(1000);
  EXPECT_DOUBLE_EQ(p.pos, 1.234);
  EXPECT_DOUBLE_EQ(p.vel, -0.987);
  EXPECT_DOUBLE_EQ(p.acc, 0.5);
}
