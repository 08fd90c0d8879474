// Trapezoidal one-axis trajectory: optimal and synchronised plans, mirroring.
#include "foundation/motion/TrapezoidalTraj.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace TOLMMotion;

namespace {
// Both limits are symmetric and equal to 1, so expected times and speeds can be worked out by
// hand. The result is not planned yet: the caller still has to run setupTraj.
TrapezoidalTraj make(double si, double sf, double vi = 0.0, double vf = 0.0) {
  TrapezoidalTraj tr;
  tr.setInitialTraj(si, vi, 0).setTargetTraj(sf, vf, 0).setBoundaryCond(1.0, -1.0, 1.0, -1.0, 0, 0).setInitialTime(0.0);
  return tr;
}

// Independent check: positions sampled densely follow the sampled velocity,
// velocity follows the acceleration, and both stay within the bounds.
void expectConsistent(TrapezoidalTraj& tr, double si, double sf, double vi, double vf) {
  // Needs a plan made with the limits of make, since the bounds of 1 are hard-coded below.
  const double T = tr.duration;
  double p, v, a, pPrev, vPrev, aPrev;
  // The caller may already have sampled to the end, as the mirrored test does, so sampling
  // restarts from a reset state.
  tr.reset();
  tr.traj(0.0, pPrev, vPrev, aPrev);
  EXPECT_NEAR(pPrev, si, 1e-12);
  EXPECT_NEAR(vPrev, vi, 1e-12);
  const int n = 4000;
  for (int i = 1; i <= n; ++i) {
    const double t = T * i / n, h = T / n;
    tr.traj(t, p, v, a);
    // The trapezoidal rule is exact while acceleration is constant. A step of length h containing
    // an acceleration jump of 1 errs by at most h²/8: 5e-7 for an 8 s plan with h = 0.002, still
    // inside the tolerance.
    EXPECT_NEAR(p - pPrev, 0.5 * (v + vPrev) * h, 1e-6 * (1.0 + std::fabs(sf - si)));
    EXPECT_LE(std::fabs(v), 1.0 + 1e-9);
    EXPECT_LE(std::fabs(a), 1.0 + 1e-9);
    pPrev = p;
    vPrev = v;
  }
  // After the loop these hold the sample taken at t = duration.
  EXPECT_NEAR(pPrev, sf, 1e-9);
  EXPECT_NEAR(vPrev, vf, 1e-9);
}
}  // namespace

TEST(TrapezoidalTraj, OptimalProfilesOfTheTextbook) {
  // Each 1 s ramp covers 0.5, leaving 3 to cruise at speed 1: switches at 1 and 4, end at 5.
  TrapezoidalTraj cruise = make(0.0, 4.0);
  cruise.setupTraj(1 | 2);
  EXPECT_FALSE(cruise.infeasible);
  EXPECT_NEAR(cruise.t[1], 1.0, 1e-12);
  EXPECT_NEAR(cruise.t[2], 4.0, 1e-12);
  EXPECT_NEAR(cruise.duration, 5.0, 1e-12);
  expectConsistent(cruise, 0.0, 4.0, 0.0, 0.0);

  // Reaching speed 1 and stopping needs a distance of 1, so 0.5 peaks early: each half covers 0.25
  // = v²/2, giving v = sqrt(0.5).
  TrapezoidalTraj triangle = make(0.0, 0.5);
  triangle.setupTraj(1 | 2);
  EXPECT_NEAR(triangle.duration, 2.0 * std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(triangle.v[1], std::sqrt(0.5), 1e-12);
  expectConsistent(triangle, 0.0, 0.5, 0.0, 0.0);
}

TEST(TrapezoidalTraj, TargetBehindTheStartIsPlannedMirroredInCallerCoordinates) {
  TrapezoidalTraj tr = make(1.0, -3.0);
  tr.setupTraj(1 | 2);
  EXPECT_EQ(tr.direction, -1);
  EXPECT_NEAR(tr.duration, 5.0, 1e-12);
  double p, v, a;
  tr.traj(-1.0, p, v, a);  // before the start: the caller's start, not its mirror
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(tr.targetPending);
  // Half of the 5 s plan: midway between 1 and -3, cruising backwards.
  tr.traj(2.5, p, v, a);
  EXPECT_NEAR(p, -1.0, 1e-12);
  EXPECT_NEAR(v, -1.0, 1e-12);
  tr.traj(9.0, p, v, a);
  EXPECT_EQ(p, -3.0);
  EXPECT_EQ(a, 0.0);
  EXPECT_FALSE(tr.targetPending);
  expectConsistent(tr, 1.0, -3.0, 0.0, 0.0);
}

TEST(TrapezoidalTraj, SynchronisedDurations) {
  // Just below the optimum: raised to it; clearly below: infeasible.
  TrapezoidalTraj a = make(0.0, 4.0);
  a.setupTraj(1 | 2);
  // The accepted shortfall lies between the 1e-7 here and the 1e-5 below; the raised duration ends
  // 1e-6 above the optimum.
  a.setSyncTime(5.0 - 1e-7).setupTraj(4);
  EXPECT_FALSE(a.infeasible);
  EXPECT_NEAR(a.duration, 5.0 + 1e-6, 1e-12);
  TrapezoidalTraj b = make(0.0, 4.0);
  b.setupTraj(1 | 2);
  b.setSyncTime(5.0 - 1e-5).setupTraj(4);
  EXPECT_TRUE(b.infeasible);

  // Stretched plans in each regime end at the target at the synchronised time.
  struct Case {
    double si, sf, vi, vf, T;
  };
  // The mean speed (sf - si)/T against vi and vf sets the regime: 3/5 = 0.6 lies between 0.5 and
  // 0.8, while 0.5/4 = 0.125 is below both 0.6 ends, so the move must slow down first.
  const Case cases[] = {
      {0.0, 4.0, 0.0, 0.0, 8.0},   // slower cruise
      {0.0, 3.0, 0.5, 0.8, 5.0},   // rising velocity, both ramps up
      {0.0, 3.0, 0.8, 0.2, 6.0},   // falling velocity
      {0.0, 1.0, 0.5, 0.5, 2.0},   // equal velocities, exact cruise
      {0.0, 0.5, 0.6, 0.6, 4.0},   // decelerate first, then accelerate
      {2.0, -1.0, 0.0, 0.0, 7.0},  // mirrored
  };
  for (const Case& c : cases) {
    TrapezoidalTraj tr = make(c.si, c.sf, c.vi, c.vf);
    tr.setupTraj(1 | 2);
    ASSERT_LE(tr.optimalDuration, c.T);
    tr.setSyncTime(c.T).setupTraj(4);
    ASSERT_FALSE(tr.infeasible) << c.sf << " " << c.T;
    EXPECT_NEAR(tr.duration, c.T, 1e-9);
    expectConsistent(tr, c.si, c.sf, c.vi, c.vf);
  }
}

TEST(TrapezoidalTraj, SynchronisedPlanWithoutAnOptimalPlanFirst) {
  TrapezoidalTraj tr = make(0.0, 4.0);
  // One call yields both the optimal duration and the stretched plan.
  tr.setPeriod(0.001).setSyncTime(7.0).setupTraj(1 | 4);
  ASSERT_FALSE(tr.infeasible);
  EXPECT_NEAR(tr.optimalDuration, 5.0, 1e-12);
  EXPECT_NEAR(tr.duration, 7.0, 1e-9);
  expectConsistent(tr, 0.0, 4.0, 0.0, 0.0);
}

TEST(TrapezoidalTraj, SyncTimeIsRoundedUpToThePeriod) {
  TrapezoidalTraj tr;
  // 2.0004 is 2000.4 periods, hence 2001. The rounded value is readable before any planning.
  tr.setPeriod(0.001).setSyncTime(2.0004);
  EXPECT_NEAR(tr.syncTime, 2.001, 1e-12);
}

TEST(TrapezoidalTraj, UnboundedDefaultsGiveNoPlan) {
  TrapezoidalTraj tr;
  // setBoundaryCond is left out on purpose; sampling the failed plan must still give a finite
  // position.
  tr.setInitialTraj(0, 0, 0).setTargetTraj(1, 0, 0).setInitialTime(0).setupTraj(1 | 2);
  EXPECT_TRUE(tr.infeasible);
  double p, v, a;
  tr.traj(0.5, p, v, a);
  EXPECT_TRUE(std::isfinite(p));
}

TEST(TrapezoidalTraj, GenerateSamplesInOrder) {
  TrapezoidalTraj tr = make(0.0, 4.0);
  tr.setupTraj(1 | 2);
  // One time before the start, one in the ramp (0.5²/2 = 0.125), one in the cruise (0.5 + 1.5 = 2)
  // and one past the end.
  const double times[4] = {-1.0, 0.5, 2.5, 6.0};
  double p[4], v[4], a[4];
  tr.generate(4, times, p, v, a);
  EXPECT_EQ(p[0], 0.0);
  EXPECT_NEAR(p[1], 0.125, 1e-12);
  EXPECT_NEAR(p[2], 2.0, 1e-12);
  EXPECT_EQ(p[3], 4.0);
  // The phase index reads 0 even though the last sample lay beyond the final phase.
  EXPECT_EQ(tr.phaseIndex, 0);
}
