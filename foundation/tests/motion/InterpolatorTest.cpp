// Segment chains, quintic knot interpolators, the joint waypoint move and the
// stop and jog ramps.
#include "foundation/motion/JointMoveInterpolator.h"
#include "foundation/motion/MultiSegmentTraj.h"
#include "foundation/motion/VStopInterpolator.h"
#include "foundation/motion/VelocityProfileInterpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

using namespace TOLMMotion;
using namespace TOLMFoundation;

namespace {
using Chain = MultiSegmentTraj<500, TrajSegment>;

// Builds and plans a chain that starts at rest at p0. Each target row is {position, velocity}. The
// limits go into segment i before its target is appended, and setupTraj runs once all the targets
// are in. The chain lives on the heap because it holds 500 segments by value.
std::unique_ptr<Chain> chain(double p0, double t0, const double (*targets)[2], int n, double V = 1.0, double A = 2.0) {
  auto c = std::make_unique<Chain>();
  c->begin(p0, 0.0, 0.0, t0);
  for (int i = 0; i < n; ++i) {
    c->segments[i].setBoundaryCond(V, -V, A, -A, 0, 0);
    c->setTargetTraj(targets[i][0], targets[i][1], 0.0);
  }
  c->setupTraj(7);
  return c;
}
}  // namespace

TEST(MultiSegmentTraj, ChainPassesItsViaPointsAtTheirVelocities) {
  const double targets[3][2] = {{1.0, 0.5}, {1.6, 0.8}, {3.0, 0.0}};
  auto c = chain(0.5, 2.0, targets, 3);
  ASSERT_FALSE(c->failed);
  ASSERT_EQ(c->segCount, 3);
  double p, v, a;
  // One second before the start time the chain holds its start position and does not count as
  // finished.
  c->traj(1.0, p, v, a);
  EXPECT_EQ(p, 0.5);
  EXPECT_FALSE(c->finished);
  double tEnd = 2.0;
  for (int k = 0; k < 3; ++k) {
    // Segments join without gaps: each starts where the phase times of the one before it end.
    EXPECT_NEAR(c->segments[k].t0, tEnd, 1e-12);
    tEnd += c->segments[k].times.sum();
    // Sampled just before the end, since at tEnd itself the next segment would already be in use.
    c->traj(tEnd - 1e-12, p, v, a);
    EXPECT_NEAR(p, targets[k][0], 1e-6);
    EXPECT_NEAR(v, targets[k][1], 1e-6);
  }
  // Exactly at a segment's start time that segment is used.
  c->curSeg = 0;
  // The samples above have moved the chain on to its last segment. The cursor is rewound so that
  // the next call has to step over two segments at once.
  c->segments[0].reset();
  c->traj(c->segments[2].t0, p, v, a);
  EXPECT_EQ(c->curSeg, 2u);
  EXPECT_NEAR(p, targets[1][0], 1e-9);
  // Beyond the total time the chain stays at the last target with zero velocity.
  c->traj(2.0 + c->totalTime + 0.1, p, v, a);
  EXPECT_TRUE(c->finished);
  EXPECT_NEAR(p, 3.0, 1e-12);
  EXPECT_NEAR(v, 0.0, 1e-12);
}

TEST(MultiSegmentTraj, DenseSamplingIsContinuousAcrossSegments) {
  // The middle target asks for more than vmax: conditioning lowers it, and the
  // next segment starts from the velocity actually reached.
  const double targets[3][2] = {{1.0, 2.0}, {2.5, 0.4}, {2.0, 0.0}};
  auto c = chain(0.0, 0.0, targets, 3);
  ASSERT_FALSE(c->failed);
  const double dt = 1e-4;
  double pPrev, vPrev, aPrev;
  c->traj(0.0, pPrev, vPrev, aPrev);
  for (double t = dt; t < c->totalTime + 0.01; t += dt) {
    double p, v, a;
    c->traj(t, p, v, a);
    // With speed limited to 1.0 and acceleration to 2.0, one step of 1e-4 can move the position by
    // at most 1e-4 and the velocity by 2e-4. A jump where two segments meet would exceed that.
    EXPECT_NEAR(p, pPrev, 1.0 * dt + 1e-9);
    EXPECT_NEAR(v, vPrev, 2.0 * dt + 1e-9) << t;
    EXPECT_LE(std::fabs(v), 1.0 + 1e-9);
    pPrev = p;
    vPrev = v;
  }
  EXPECT_NEAR(pPrev, 2.0, 1e-9);
}

TEST(MultiSegmentTraj, TargetsBeyondTheCapacityAreIgnored) {
  auto c = std::make_unique<Chain>();
  c->begin(0.0, 0.0, 0.0, 0.0);
  for (int i = 0; i < 500; ++i) {
    c->segments[i].setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
    c->setTargetTraj(0.01 * (i + 1), 0.0, 0.0);
  }
  EXPECT_EQ(c->segCount, 500);
  // Remembered so that a 501st target written over the last slot would show up.
  const double last = c->segments[499].phasePos[7];
  c->setTargetTraj(99.0, 0.0, 0.0);
  EXPECT_EQ(c->segCount, 500);
  EXPECT_EQ(c->segments[499].phasePos[7], last);
  c->setupTraj(7);
  EXPECT_FALSE(c->failed);
}

TEST(MultiSegmentTraj, AFailedSegmentFailsTheChain) {
  // The first segment can be planned and the second cannot, as it must cover 1.0 from rest without
  // acceleration. One bad segment is enough to fail the chain.
  const double targets[2][2] = {{1.0, 0.0}, {2.0, 0.0}};
  auto c = std::make_unique<Chain>();
  c->begin(0.0, 0.0, 0.0, 0.0);
  c->segments[0].setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
  c->setTargetTraj(targets[0][0], 0, 0);
  c->segments[1].setBoundaryCond(1.0, -1.0, 0.0, 0.0, 0, 0);  // no acceleration limit
  c->setTargetTraj(targets[1][0], 0, 0);
  c->setupTraj(7);
  EXPECT_TRUE(c->failed);
}

TEST(QuinticInterpolator, RestToRestSegmentIsSymmetric) {
  internal::_QuinticPolynomialInterpolator q;
  // Arguments are time, position, velocity and acceleration at the start, then the same four at
  // the end. Here that is 1.0 of travel in 2 s, so half time is t = 2 with p = 0.2 + 0.5 = 0.7.
  q.set(1.0, 0.2, 0, 0, 3.0, 1.2, 0, 0);
  double p, v, a;
  q.traj(2.0, p, v, a);
  EXPECT_NEAR(p, 0.7, 1e-12);
  EXPECT_NEAR(v, 1.875 * 1.0 / 2.0, 1e-12);  // peak of the rest-to-rest quintic
  q.traj(3.0, p, v, a);
  EXPECT_NEAR(p, 1.2, 1e-12);
  EXPECT_NEAR(v, 0.0, 1e-12);
  EXPECT_NEAR(a, 0.0, 1e-12);
  // With boundary velocities and accelerations the end state is met too.
  q.set(0.0, 0.1, 0.3, -0.2, 0.7, -0.4, 0.5, 1.1);
  q.traj(0.7, p, v, a);
  EXPECT_NEAR(p, -0.4, 1e-12);
  EXPECT_NEAR(v, 0.5, 1e-12);
  EXPECT_NEAR(a, 1.1, 1e-12);
  // Too short to shape: holds its start.
  q.set(0.0, 0.1, 0.0, 0.0, 5e-7, 0.9, 0, 0);
  // The end position 0.9 must not show yet: shaping a curve over 5e-7 s would mean dividing by
  // high powers of that time.
  q.traj(4e-7, p, v, a);
  EXPECT_NEAR(p, 0.1, 1e-12);
}

TEST(VectorInterpolator, NextSegmentIsEnteredWithinAPeriodOfItsKnot) {
  auto vi = std::make_unique<VectorInterpolator<3>>();
  vi->setPeriod(0.001);
  const Eigen::Vector3d z = Eigen::Vector3d::Zero();
  vi->setInitial(0.0, z, z, z);
  vi->addKnot(1.0, Eigen::Vector3d(1, 2, 3), z, z);
  vi->addKnot(2.0, Eigen::Vector3d(0, 0, 0), z, z);
  Eigen::Vector3d p, v, a;
  // The knot is at 1.0 and the period is 0.001. At 0.998 it is two periods away, so segment 0
  // still runs; at 0.9992 it is 0.8 of a period away, so segment 1 takes over.
  vi->traj(0.998, p, v, a);
  EXPECT_EQ(vi->curSeg(), 0);
  vi->traj(0.9992, p, v, a);
  EXPECT_EQ(vi->curSeg(), 1);
  EXPECT_NEAR(p[1], 2.0, 1e-6);
  vi->traj(2.5, p, v, a);
  EXPECT_TRUE(vi->finished);
  EXPECT_EQ(p, z);
  vi->traj(-1.0, p, v, a);
  // The flag follows the sampled time: going back before the start clears it again.
  EXPECT_FALSE(vi->finished);
  EXPECT_EQ(p, z);
}

TEST(JointMoveInterpolator, WaypointsArePassedAtRestAtTheirKnotTimes) {
  auto jm = std::make_unique<JointMoveInterpolator>();
  jm->setPeriod(0.001);
  jm->wpCount = 3;
  jm->waypoints[0] << 0, 0, 0, 0, 0, 0;
  jm->waypoints[1] << 1, -1, 0.5, 0, 0.2, 0;
  jm->waypoints[2] << 0.5, 0, 0, 0, 0, 1;
  const double segTimes[2] = {2.0, 1.0};
  // Takes one duration fewer than there are waypoints: 2 s and 1 s from t = 10 put the knots at
  // 10, 12 and 13.
  ASSERT_TRUE(jm->setTraj(10.0, segTimes));
  EXPECT_TRUE(jm->planned);
  Eigen::Matrix<double, 6, 1> q, qd, qdd;
  jm->traj(10.0, q, qd, qdd);
  EXPECT_NEAR(qd.norm(), 0.0, 1e-12);
  // Sampled once per period, as a control cycle would. The 1e-9 in the loop bounds absorbs the
  // rounding that builds up in t.
  for (double t = 10.0; t <= 11.0 + 1e-9; t += 0.001) jm->traj(t, q, qd, qdd);
  EXPECT_NEAR((q - 0.5 * jm->waypoints[1]).norm(), 0.0, 1e-9);  // midpoint at half time
  for (double t = 11.001; t <= 12.0 + 1e-9; t += 0.001) jm->traj(t, q, qd, qdd);
  EXPECT_NEAR((q - jm->waypoints[1]).norm(), 0.0, 1e-6);
  EXPECT_NEAR(qd.norm(), 0.0, 1e-3);
  for (double t = 12.001; t <= 13.0 + 1e-9; t += 0.001) jm->traj(t, q, qd, qdd);
  EXPECT_NEAR((q - jm->waypoints[2]).norm(), 0.0, 1e-6);
  jm->traj(13.5, q, qd, qdd);
  EXPECT_TRUE(jm->interpolator.finished);
  // Exact equality: after the end the stored waypoint is returned, not a polynomial value near it.
  EXPECT_EQ(q, jm->waypoints[2]);
}

TEST(JointMoveInterpolator, RefusesMovesThatWouldStep) {
  auto jm = std::make_unique<JointMoveInterpolator>();
  jm->wpCount = 2;
  jm->waypoints[0].setZero();
  jm->waypoints[1].setConstant(0.3);
  // Covering 0.3 rad in 1e-7 s would be a jump in the commanded position.
  const double tooShort[1] = {1e-7};
  EXPECT_FALSE(jm->setTraj(0.0, tooShort));
  EXPECT_FALSE(jm->planned);
  const double nan[1] = {std::nan("")};
  // Comparisons with NaN are false, so a plain "too short" test would let it pass; it has to be
  // refused too.
  EXPECT_FALSE(jm->setTraj(0.0, nan));
  jm->wpCount = 1;
  const double fine[1] = {1.0};
  // One waypoint gives no segment to move along, whatever the duration.
  EXPECT_FALSE(jm->setTraj(0.0, fine));
  // A repeated waypoint may take no time: nothing jumps.
  jm->wpCount = 2;
  jm->waypoints[1].setZero();
  EXPECT_TRUE(jm->setTraj(0.0, tooShort));
}

TEST(VStopInterpolator, LinearRampToRest) {
  VStopInterpolator<6> stop;
  stop.startTime = 1.0;
  for (int i = 0; i < 6; ++i) {
    stop.startPos[i] = 0.1 * i;
    stop.startVel[i] = 1.0;
  }
  const double zero[6] = {0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(stop.setTargetTraj(1.5, zero, zero));
  // From 1.0 to 0 within 0.5 s is -2.0, and the way covered is 0.5·1.0·0.5 = 0.25, so axis 3 ends
  // at 0.3 + 0.25.
  EXPECT_DOUBLE_EQ(stop.rampAcc[0], -2.0);
  EXPECT_DOUBLE_EQ(stop.endPos[3], 0.3 + 0.25);
  double p[6], v[6], a[6];
  stop.traj(1.25, p, v, a);
  // After 0.25 s: v = 1 - 2·0.25 = 0.5 and p = 0.25 - 0.0625 = 0.1875.
  EXPECT_DOUBLE_EQ(v[0], 0.5);
  EXPECT_DOUBLE_EQ(p[0], 0.1875);
  EXPECT_FALSE(stop.finished);
  stop.traj(1.6, p, v, a);
  EXPECT_TRUE(stop.finished);
  EXPECT_DOUBLE_EQ(p[0], 0.25);
  EXPECT_EQ(v[0], 0.0);
  stop.traj(0.5, p, v, a);
  EXPECT_EQ(a[0], -2.0);
  // No ramp time: refused, and the stop holds instead of dividing by zero.
  EXPECT_FALSE(stop.setTargetTraj(1.0, zero, zero));
  // After the refusal the start position is held with zero velocity: axis 2 stays at 0.2.
  stop.traj(1.2, p, v, a);
  EXPECT_EQ(p[2], 0.2);
  EXPECT_EQ(v[2], 0.0);
}

TEST(VelocityProfileInterpolator, HalfCosineRampThenConstantVelocity) {
  VelocityProfileInterpolator<3> jog;
  const double from[3] = {1.0, 0.0, -1.0}, vel[3] = {0, 0, 0}, acc[3] = {0.3, 0, 0}, to[3] = {0.2, -0.1, 0};
  // Arguments are the start time, position, velocity and acceleration, then the end time and end
  // velocity. The speed follows to·(1 - cos(πs))/2, with s running from 0 to 1 over the ramp.
  jog.setRamp(2.0, from, vel, acc, 3.0, to);
  double p[3], v[3], a[3];
  jog.traj(1.0, p, v, a);
  EXPECT_EQ(p[0], 1.0);
  EXPECT_EQ(a[0], 0.3);  // the stored start acceleration before the ramp
  jog.traj(2.5, p, v, a);
  // Half way through, the velocity is half of 0.2 and the acceleration peaks at 0.2·π/2 = 0.1·π.
  EXPECT_NEAR(v[0], 0.1, 1e-12);
  EXPECT_NEAR(a[0], 0.1 * 3.14159265359, 1e-12);
  jog.traj(3.0, p, v, a);
  EXPECT_NEAR(v[0], 0.2, 1e-12);
  EXPECT_NEAR(a[0], 0.0, 1e-11);
  EXPECT_NEAR(p[0], 1.1, 1e-11);  // mean velocity times the ramp time
  // After the ramp: linear from the ramp end, no jump.
  jog.traj(3.0005, p, v, a);
  EXPECT_NEAR(p[0], 1.1 + 0.2 * 0.0005, 1e-11);
  EXPECT_TRUE(jog.finished);
  jog.traj(4.0, p, v, a);
  // Axis 1 covers -0.05 during the ramp, at half its end speed, then -0.1 in the second after it.
  EXPECT_NEAR(p[1], -0.05 - 0.1, 1e-11);
  EXPECT_EQ(v[1], -0.1);

  // A ramp of no length is a velocity step at its start, never a NaN or a stale position.
  VelocityProfileInterpolator<3> step;
  step.setRamp(5.0, from, vel, acc, 5.0, to);
  step.traj(5.0, p, v, a);
  EXPECT_EQ(p[0], 1.0);
  step.traj(5.5, p, v, a);
  // No ramp, so half a second at the full 0.2 from 1.0 gives 1.1.
  EXPECT_NEAR(p[0], 1.1, 1e-12);
  EXPECT_EQ(v[0], 0.2);
}

// Random chains (via velocities up to and beyond vmax, back and forth): every
// plan accepted, sampled per 4 kHz tick with position and velocity continuous,
// within the limits, and ending at the last target.
TEST(MultiSegmentTraj, RandomChainsAreContinuous) {
  std::mt19937_64 rng(5);
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto c = std::make_unique<Chain>();
  for (int n = 0; n < 60; ++n) {
    const double V = uni(0.1, 2.0), A = uni(0.5, 10.0), dt = 0.00025;
    // The cast drops the fraction, giving 1 to 12 segments.
    const int segs = 1 + static_cast<int>(uni(0, 12));
    double p = uni(-1, 1);
    // The same object is reused for all 60 chains, so begin must discard what a longer earlier
    // chain left behind.
    c->begin(p, 0.0, 0.0, 1.0);
    for (int i = 0; i < segs; ++i) {
      c->segments[i].setBoundaryCond(V, -V, A, -A, 0, 0);
      // p adds up from target to target, so after the loop it is the last target, which the final
      // check uses.
      p += uni(-1.0, 1.0);
      // The last target is at rest. The others may ask for up to 1.2·V in either direction, even
      // against the direction of travel.
      const double v = i + 1 == segs ? 0.0 : uni(-1.2, 1.2) * V;
      c->setTargetTraj(p, v, 0.0);
    }
    c->setupTraj(7);
    ASSERT_FALSE(c->failed) << n;
    double pp, vp, ap;
    c->traj(1.0, pp, vp, ap);
    // Runs 0.01 s past the end, so that finished is set and pp holds the resting position.
    for (double t = 1.0 + dt; t < 1.0 + c->totalTime + 0.01; t += dt) {
      double q, v, a;
      c->traj(t, q, v, a);
      ASSERT_NEAR(q, pp, V * dt * (1.0 + 1e-9) + 1e-12) << n << " " << t;
      ASSERT_NEAR(v, vp, A * dt * (1.0 + 1e-9) + 1e-12) << n << " " << t;
      ASSERT_LE(std::fabs(v), V * (1.0 + 1e-9));
      ASSERT_LE(std::fabs(a), A * (1.0 + 1e-9));
      pp = q;
      vp = v;
    }
    EXPECT_TRUE(c->finished);
    EXPECT_NEAR(pp, p, 1e-6);  // within the end-state check of the last segment
  }
}
