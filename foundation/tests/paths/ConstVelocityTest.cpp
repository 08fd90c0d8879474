// Constant-velocity task move and the path check of its feasibility: constant
// TCP speed over the cruise, orientations reached at their waypoint times,
// angular rates against differences of sampled orientations, derivatives by
// path length against differences along the path.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "foundation/paths/CheckConstVelocityTaskmoveInterpolator.h"
#include "foundation/paths/ConstVelocityTaskmoveInterpolator.h"

using namespace TOLMFoundation;

namespace {

constexpr double kPeriod = 0.00025;

CompositeHTransformTaskPosition pose(double x, double y, double z, double u, double v, double w) {
  return CompositeHTransformTaskPosition(LieGroup::Rotation::fromZYX(Eigen::Vector3d(w, v, u)),
                                         Eigen::Vector3d(x, y, z));
}
Eigen::Vector3d logR(const Eigen::Matrix3d& R) { return LieGroup::Rotation(R).expCoord(); }

struct S {
  double t;
  CompositeHTransformTaskPosition p;
  CompositeHTransformTaskVelocity v, a;
  int step;
};

std::vector<S> run(ConstVelocityTaskmoveInterpolator& m, double t0) {
  std::vector<S> x;
  for (int i = -2; i < 800000; ++i) {
    S s;
    s.t = t0 + i * kPeriod;
    s.step = m.rotationIndex;
    m.traj(s.t, s.p, s.v, s.a);
    x.push_back(s);
    if (m.finished) break;
  }
  return x;
}

}  // namespace

TEST(ConstVelocityTaskmoveInterpolator, CruisesAtConstantSpeed) {
  auto m = std::make_unique<ConstVelocityTaskmoveInterpolator>();
  m->setLimits(0.2, 1.0, 1.0, 3.0);
  const CompositeHTransformTaskPosition poses[5] = {
      pose(0.3, 0, 0.3, 0, 0, 0), pose(0.4, 0, 0.3, 0.05, 0, 0), pose(0.6, 0.1, 0.3, 0.1, 0.1, 0),
      pose(0.6, 0.3, 0.35, 0.1, 0.2, 0.3), pose(0.5, 0.45, 0.35, 0, 0.2, 0.5)};
  const double radii[5] = {0, 0.03, 0.05, 0.04, 0};
  ASSERT_TRUE(m->setPath(poses, 5, radii));
  ASSERT_TRUE(m->setTraj(1.0));
  EXPECT_FALSE(m->rotationLed);
  const std::vector<S> x = run(*m, 1.0);
  ASSERT_TRUE(m->finished);
  EXPECT_LT((x.back().p.p - poses[4].p).norm(), 1e-9);
  EXPECT_LT((x.back().p.R - poses[4].R).norm(), 1e-6);
  // Cruise of the profile after waypoint 1: constant TCP speed through the blends.
  const TOLMMotion::TrajSegment& cruise = m->pathProfile.segments[1];
  int cruising = 0;
  for (const S& s : x)
    if (s.t > cruise.switchTime[2] && s.t < cruise.switchTime[3]) {
      ++cruising;
      ASSERT_NEAR(s.v.v.norm(), 0.2, 1e-6 * 0.2) << s.t;
    }
  EXPECT_GT(cruising, 1000);
  // Each waypoint's orientation is reached at its time.
  for (int k = 1; k < 5; ++k) {
    auto probe = std::make_unique<ConstVelocityTaskmoveInterpolator>();
    probe->setLimits(0.2, 1.0, 1.0, 3.0);
    ASSERT_TRUE(probe->setPath(poses, 5, radii));
    ASSERT_TRUE(probe->setTraj(1.0));
    CompositeHTransformTaskPosition p;
    CompositeHTransformTaskVelocity v, a;
    for (double t = 1.0; t < m->waypointTimes[k]; t += kPeriod) probe->traj(t, p, v, a);
    probe->traj(m->waypointTimes[k], p, v, a);
    EXPECT_LT(logR(p.R.transpose() * poses[k].R).norm(), 1e-6) << k;
  }
  // Angular rates match the sampled orientations, and orientation is continuous.
  double worst = 0, maxW = 0;
  for (size_t i = 1; i + 1 < x.size(); ++i) {
    ASSERT_LT(logR(x[i - 1].p.R.transpose() * x[i].p.R).norm(), 1e-3);
    if (x[i - 1].step != x[i + 1].step) continue;
    const Eigen::Vector3d w = logR(x[i - 1].p.R.transpose() * x[i + 1].p.R) / (2 * kPeriod);
    worst = std::max(worst, (w - x[i].v.w).norm());
    maxW = std::max(maxW, x[i].v.w.norm());
  }
  EXPECT_GT(maxW, 0.05);
  EXPECT_LT(worst, 1e-3 * maxW);
}

TEST(ConstVelocityTaskmoveInterpolator, RotationLedFirstLeg) {
  auto m = std::make_unique<ConstVelocityTaskmoveInterpolator>();
  m->setLimits(0.5, 0.3, 2.0, 1.0);
  // Short first leg with a large turn: the rotation takes longer.
  const CompositeHTransformTaskPosition poses[3] = {pose(0.3, 0, 0.3, 0, 0, 0), pose(0.32, 0, 0.3, 0, 0, 1.0),
                                                    pose(0.5, 0, 0.3, 0, 0, 1.0)};
  const double radii[3] = {0, 0.01, 0};
  ASSERT_TRUE(m->setPath(poses, 3, radii));
  ASSERT_TRUE(m->setTraj(2.0));
  EXPECT_TRUE(m->rotationLed);
  const double Tr = m->firstLegRotationProfile.totalTime;
  EXPECT_NEAR(m->waypointTimes[1], 2.0 + Tr, 1e-12);
  const std::vector<S> x = run(*m, 2.0);
  ASSERT_TRUE(m->finished);
  EXPECT_LT((x.back().p.p - poses[2].p).norm(), 1e-9);
  // The position follows the quintic: waypoint 1 reached at t0 + Tr, at rest.
  for (const S& s : x)
    if (std::abs(s.t - (2.0 + Tr)) < kPeriod / 2) {
      EXPECT_LT((s.p.p - poses[1].p).norm(), 1e-6);
      EXPECT_LT(logR(s.p.R.transpose() * poses[1].R).norm(), 1e-6);
    }

  // Two waypoints, rotation-led: ends at t0 + Tr at the second pose.
  const double r2[2] = {0, 0};
  ASSERT_TRUE(m->setPath(poses, 2, r2));
  ASSERT_TRUE(m->setTraj(0.0));
  ASSERT_TRUE(m->rotationLed);
  const std::vector<S> y = run(*m, 0.0);
  EXPECT_NEAR(y.back().t, m->firstLegRotationProfile.totalTime, kPeriod);
  EXPECT_LT((y.back().p.p - poses[1].p).norm(), 1e-9);
  EXPECT_LT(logR(y.back().p.R.transpose() * poses[1].R).norm(), 1e-9);
}

// The plan of a constant-velocity move that starts where a blended move
// ended, planned late in the controller's time: sampled tick by tick, the
// position keeps advancing as its velocity says, stays finite and ends on the
// last waypoint.
TEST(ConstVelocityTaskmoveInterpolator, PositionFollowsVelocityTickByTick) {
  auto m = std::make_unique<ConstVelocityTaskmoveInterpolator>();
  m->setLimits(0.25, 0.4, 0.5, 1.0);
  const CompositeHTransformTaskPosition p0 = pose(-0.2129, -0.2311, 0.794, 0.3, -0.2, 0.1);
  CompositeHTransformTaskPosition poses[3] = {p0, p0, p0};
  poses[1].p += Eigen::Vector3d(0.06, 0.0, 0.03);
  poses[1].R = p0.R * LieGroup::Rotation::fromZYX(Eigen::Vector3d(0.1, 0, 0));
  poses[2].p = poses[1].p + Eigen::Vector3d(0.0, 0.06, -0.02);
  poses[2].R = poses[1].R * LieGroup::Rotation::fromZYX(Eigen::Vector3d(0, 0, 0.05));
  const double radii[3] = {0, 0.02, 0};
  ASSERT_TRUE(m->setPath(poses, 3, radii));
  ASSERT_TRUE(m->setTraj(1.4305));
  const std::vector<S> x = run(*m, 1.4305);
  ASSERT_TRUE(m->finished);
  for (std::size_t i = 1; i < x.size(); ++i) {
    ASSERT_TRUE(x[i].p.p.allFinite() && x[i].p.R.allFinite() && x[i].v.asVector().allFinite()) << x[i].t;
    // Trapezoidal rule: the step matches the mean velocity to second order.
    const Eigen::Vector3d step = x[i].p.p - x[i - 1].p.p;
    const Eigen::Vector3d mean = 0.5 * kPeriod * (x[i].v.v + x[i - 1].v.v);
    ASSERT_LT((step - mean).norm(), 1e-7) << x[i].t;
  }
  EXPECT_LT((x.back().p.p - poses[2].p).norm(), 1e-9);
  EXPECT_LT(logR(x.back().p.R.transpose() * poses[2].R).norm(), 1e-6);
}

TEST(ConstVelocityTaskmoveInterpolator, EqualOrientationsAndRefusals) {
  auto m = std::make_unique<ConstVelocityTaskmoveInterpolator>();
  m->setLimits(0.2, 1.0, 1.0, 3.0);
  const CompositeHTransformTaskPosition poses[3] = {pose(0.3, 0, 0.3, 0.2, 0.1, 0), pose(0.4, 0, 0.3, 0.2, 0.1, 0),
                                                    pose(0.4, 0.1, 0.3, 0.2, 0.1, 0)};
  const double radii[3] = {0, 0.02, 0};
  ASSERT_TRUE(m->setPath(poses, 3, radii));
  EXPECT_EQ(m->waypointAngles[1], 0.0);
  ASSERT_TRUE(m->setTraj(0.0));
  for (const S& s : run(*m, 0.0)) ASSERT_EQ(s.v.w, Eigen::Vector3d::Zero());
  std::vector<CompositeHTransformTaskPosition> many(501, poses[0]);
  std::vector<double> r(501, 0.0);
  EXPECT_FALSE(m->setPath(many.data(), 501, r.data()));
  EXPECT_FALSE(m->setTraj(0.0));
  // No limits set: the plan fails and stays visible as not planned.
  auto noLimits = std::make_unique<ConstVelocityTaskmoveInterpolator>();
  ASSERT_TRUE(noLimits->setPath(poses, 3, radii));
  EXPECT_FALSE(noLimits->setTraj(0.0));
  EXPECT_FALSE(noLimits->planned);
}

TEST(ConstVelocityTaskmoveInterpolator, StopsAtCornersWithoutBlend) {
  auto m = std::make_unique<ConstVelocityTaskmoveInterpolator>();
  m->setLimits(0.2, 1.0, 1.0, 3.0);
  const CompositeHTransformTaskPosition poses[5] = {pose(0.3, 0, 0.3, 0, 0, 0), pose(0.4, 0, 0.3, 0, 0, 0),
                                                    pose(0.6, 0, 0.3, 0, 0, 0), pose(0.6, 0.2, 0.3, 0, 0, 0),
                                                    pose(0.6, 0.3, 0.4, 0, 0, 0)};
  // Waypoint 2 is a right-angle corner without a blend; waypoint 3 is blended.
  const double radii[5] = {0, 0.02, 0, 0.03, 0};
  ASSERT_TRUE(m->setPath(poses, 5, radii));
  ASSERT_EQ(m->positionPath.cornerKappas[1], -1.0);
  ASSERT_TRUE(m->setTraj(0.0));
  const std::vector<S> x = run(*m, 0.0);
  ASSERT_TRUE(m->finished);
  double closest = 1e9, speed = 1e9, worstJump = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    const double d = (x[i].p.p - poses[2].p).norm();
    if (d < closest) closest = d, speed = x[i].v.v.norm();
    worstJump = std::max(worstJump, (x[i].v.v - x[i - 1].v.v).norm());
  }
  EXPECT_LT(closest, 1e-6);
  EXPECT_LT(speed, 1e-3);
  // No velocity step anywhere (passing the corner at speed would jump by
  // 0.28 m/s): at most the larger of the acceleration limit and the
  // centripetal v^2/r = 1.33 m/s^2 of the blend, over one period.
  EXPECT_LT(worstJump, 1.34 * kPeriod);
}

// ------------------------------------------------------------------ check

TEST(CheckConstVelocityTaskmoveInterpolator, DerivativesByPathLength) {
  auto c = std::make_unique<CheckConstVelocityTaskmoveInterpolator>();
  c->setLimits(0.2, 1.0, 1.0, 3.0);
  const int n = 4;
  // Exactly n poses on the heap: nothing past the last one is read.
  std::unique_ptr<CompositeHTransformTaskPosition[]> poses(new CompositeHTransformTaskPosition[n]);
  poses[0] = pose(0.3, 0, 0.3, 0, 0, 0);
  poses[1] = pose(0.45, 0, 0.3, 0.2, 0, 0.1);
  poses[2] = pose(0.5, 0.15, 0.35, 0.2, 0.3, 0.1);
  poses[3] = pose(0.4, 0.3, 0.35, 0, 0.3, 0.6);
  const double radii[n] = {0, 0.04, 0.04, 0};
  ASSERT_TRUE(c->checkPath(poses.get(), n, radii));
  EXPECT_EQ(c->startTime, 1.0);
  EXPECT_EQ(c->waypointBlendRanges.size(), 4u);
  EXPECT_EQ(c->waypointBlendRanges[0], std::make_pair(0.0, 0.0));
  EXPECT_FALSE(c->pathProfile.segments[0].failed);
  EXPECT_EQ(c->waypointTimes[0], 1.0);
  for (int k = 1; k < n; ++k) EXPECT_GT(c->waypointTimes[k], c->waypointTimes[k - 1]);

  // Before 1 s: the path start, first leg tangent, no angular derivatives.
  CompositeHTransformTaskPosition p;
  CompositeHTransformTaskVelocity d1, d2;
  c->checkTraj(0.5, p, d1, d2);
  EXPECT_LT((p.p - poses[0].p).norm(), 1e-12);
  EXPECT_LT((d1.v - (c->positionPath.linearSegments[0].end - poses[0].p).normalized()).norm(), 1e-12);
  EXPECT_EQ(d1.w, Eigen::Vector3d::Zero());

  // Along the move: d/ds of the position and of the orientation.
  double prevS = 0, worstP = 0, worstR = 0;
  CompositeHTransformTaskPosition prev = p;
  CompositeHTransformTaskVelocity prevD1 = d1;
  const double end = 1.0 + c->pathProfile.totalTime;
  int compared = 0;
  for (double t = 1.0; t < end; t += 0.001) {
    const int step = c->rotationIndex;
    c->checkTraj(t, p, d1, d2);
    double s = 0, sd = 0, sdd = 0;
    c->pathProfile.segments[0].traj(t, s, sd, sdd);
    const double ds = s - prevS;
    if (ds > 1e-5 && step == c->rotationIndex) {
      ++compared;
      worstP = std::max(worstP, ((p.p - prev.p) / ds - 0.5 * (d1.v + prevD1.v)).norm());
      worstR = std::max(worstR, (logR(prev.R.transpose() * p.R) / ds - 0.5 * (d1.w + prevD1.w)).norm());
    }
    prevS = s;
    prev = p;
    prevD1 = d1;
  }
  EXPECT_GT(compared, 100);
  EXPECT_LT(worstP, 1e-3);
  EXPECT_LT(worstR, 1e-2);
}

TEST(CheckConstVelocityTaskmoveInterpolator, EdgeShapes) {
  auto c = std::make_unique<CheckConstVelocityTaskmoveInterpolator>();
  c->setLimits(0.2, 1.0, 1.0, 3.0);
  const CompositeHTransformTaskPosition two[2] = {pose(0.3, 0, 0.3, 0, 0, 0), pose(0.6, 0, 0.7, 0, 0, 0)};
  const double r2[2] = {0, 0};
  ASSERT_TRUE(c->checkPath(two, 2, r2));
  EXPECT_NEAR(c->waypointBlendRanges[1].first, 0.5, 1e-12);
  EXPECT_NEAR(c->waypointBlendRanges[1].second, 0.5, 1e-12);
  EXPECT_NEAR(c->waypointTimes[1], 1.0 + c->pathProfile.totalTime, 1e-9);
  // Middle radius 0: the corner has no blend.
  const CompositeHTransformTaskPosition three[3] = {pose(0.3, 0, 0.3, 0, 0, 0), pose(0.5, 0, 0.3, 0, 0, 0),
                                                    pose(0.5, 0.2, 0.3, 0, 0, 0)};
  const double r3[3] = {0, 0, 0};
  ASSERT_TRUE(c->checkPath(three, 3, r3));
  EXPECT_EQ(c->positionPath.cornerKappas[0], -1.0);
  // Identical orientations: flat steps, zero angular derivatives.
  CompositeHTransformTaskPosition p;
  CompositeHTransformTaskVelocity d1, d2;
  for (double t = 1.0; t < 1.0 + c->pathProfile.totalTime; t += 0.01) {
    c->checkTraj(t, p, d1, d2);
    ASSERT_EQ(d1.w, Eigen::Vector3d::Zero());
  }
  // A waypoint at the path start: its time repeats the start time and its
  // orientation step is flat.
  const CompositeHTransformTaskPosition again[3] = {pose(0.3, 0, 0.3, 0, 0, 0), pose(0.3, 0, 0.3, 0, 0, 0.4),
                                                    pose(0.5, 0, 0.3, 0, 0, 0.4)};
  ASSERT_TRUE(c->checkPath(again, 3, r3));
  EXPECT_EQ(c->waypointTimes[1], 1.0);
  EXPECT_EQ(c->rotationProfiles[0].c[3], 0.0);
  EXPECT_EQ(c->rotationProfiles[0].c[5], 0.0);
  EXPECT_GT(c->waypointTimes[2], 1.0);
  // Refusals.
  EXPECT_FALSE(c->checkPath(three, 1, r3));
  std::vector<CompositeHTransformTaskPosition> many(501);
  std::vector<double> r(501, 0.0);
  EXPECT_FALSE(c->checkPath(many.data(), 501, r.data()));
}
