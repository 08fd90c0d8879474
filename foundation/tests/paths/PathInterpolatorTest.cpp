// Path-length interpolators sampled as the real-time cycle does: every sample's
// velocity and acceleration against differences of the sampled positions, the
// corner rule, the limits on straight legs, and start and end at rest.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "foundation/paths/PathLengthInterpolator.h"
#include "foundation/paths/TaskmovePathLengthInterpolator.h"

using namespace TOLMFoundation;
using V6 = Eigen::Matrix<double, 6, 1>;

namespace {

constexpr double kPeriod = 0.00025;  // 4 kHz

V6 joint(double a, double b, double c, double d, double e, double f) {
  V6 v;
  v << a, b, c, d, e, f;
  return v;
}

struct JointSample {
  double t, s;
  V6 q, qd, qdd;
  int kind;  // segment kind sampled
};

std::unique_ptr<PathLengthInterpolator> jointMover(double vPath = 1.0, double aPath = 2.0) {
  auto m = std::make_unique<PathLengthInterpolator>();
  m->pathVelocityLimit = vPath;
  m->pathAccelerationLimit = aPath;
  for (int j = 0; j < 6; ++j) m->jointVelocityLimits[j] = 0.5 + 0.1 * j;
  m->period = kPeriod;
  return m;
}

// Samples until finished (at most maxTime), one call per period from t0 - 2 periods.
std::vector<JointSample> run(PathLengthInterpolator& m, double t0, double maxTime = 60) {
  std::vector<JointSample> out;
  for (int i = -2; i * kPeriod < maxTime; ++i) {
    JointSample x;
    x.t = t0 + i * kPeriod;
    const bool wasPlanned = m.planned;
    m.traj(x.t, x.q, x.qd, x.qdd);
    x.s = m.currentS;
    x.kind = m.path.segments.empty() ? 0 : m.path.segments[m.path.findSegment(x.s)].kind;
    out.push_back(x);
    if (wasPlanned && m.finished) break;
  }
  return out;
}

}  // namespace

TEST(PathLengthInterpolator, BlendedMoveThroughWaypoints) {
  auto m = jointMover();
  const std::vector<V6> pts = {joint(0, 0, 0, 0, 0, 0), joint(0.6, 0.2, -0.1, 0, 0.3, 0),
                               joint(0.8, 0.7, 0.1, 0.2, 0.3, -0.2), joint(0.5, 0.9, 0.4, 0.2, 0.1, -0.4),
                               joint(0.2, 0.6, 0.6, 0.5, 0.1, -0.1)};
  // Blended corners at 1 and 3, a sharp one (radius 0) at 2.
  const double radii[5] = {0, 0.1, 0, 0.15, 0};
  ASSERT_TRUE(m->setPath(pts.data(), 5, radii));
  EXPECT_EQ(m->path.cornerKappas[1], -1.0);
  ASSERT_TRUE(m->setTraj(1.0));
  const std::vector<JointSample> x = run(*m, 1.0);
  ASSERT_TRUE(m->finished);
  EXPECT_FALSE(m->planned);

  // Starts and ends at rest exactly at the end points.
  EXPECT_EQ(x.front().q, pts.front());
  EXPECT_EQ(x.front().qd, V6::Zero());
  EXPECT_LT((x.back().q - pts.back()).norm(), 1e-9);
  EXPECT_LT(x.back().qd.norm(), 1e-6);
  V6 q, qd, qdd;
  m->traj(x.back().t + kPeriod, q, qd, qdd);
  EXPECT_EQ(q, x.back().q);
  EXPECT_EQ(qd, V6::Zero());
  EXPECT_EQ(qdd, V6::Zero());

  // Through the sharp corner at rest: the arm reaches waypoint 2 and stops.
  double closest = 1e9, speedThere = 1e9;
  for (const JointSample& s : x) {
    const double d = (s.q - pts[2]).norm();
    if (d < closest) closest = d, speedThere = s.qd.norm();
  }
  EXPECT_LT(closest, 1e-6);
  EXPECT_LT(speedThere, 1e-3);

  // Joint speeds within their limits on the straight legs; velocity and
  // acceleration match central differences of the sampled positions.
  double worstV = 0, worstA = 0, maxSpeed = 0;
  for (size_t i = 1; i + 1 < x.size(); ++i) {
    const JointSample& s = x[i];
    if (s.kind == 1) {
      for (int j = 0; j < 6; ++j) EXPECT_LE(std::abs(s.qd[j]), m->jointVelocityLimits[j] * (1 + 1e-6)) << s.t;
    }
    if (s.t <= 1.0 || x[i + 1].t > 1.0 + m->profile.totalTime) continue;
    const V6 dq = (x[i + 1].q - x[i - 1].q) / (2 * kPeriod);
    const V6 ddq = (x[i + 1].qd - x[i - 1].qd) / (2 * kPeriod);
    maxSpeed = std::max(maxSpeed, s.qd.norm());
    if (x[i - 1].kind == s.kind && x[i + 1].kind == s.kind &&
        m->path.findSegment(x[i - 1].s) == m->path.findSegment(x[i + 1].s)) {
      worstV = std::max(worstV, (dq - s.qd).norm());
      worstA = std::max(worstA, (ddq - s.qdd).norm());
    }
  }
  EXPECT_GT(maxSpeed, 0.3);
  // Passing from a blend to the next leg keeps the position continuous: each
  // step is no longer than the speed allows (the blend's parameter ends on
  // the curve's end point).
  double worstStep = 0;
  for (size_t i = 1; i < x.size(); ++i)
    worstStep =
        std::max(worstStep, (x[i].q - x[i - 1].q).norm() - kPeriod * std::max(x[i].qd.norm(), x[i - 1].qd.norm()));
  EXPECT_LT(worstStep, 1e-5);
  EXPECT_LT(worstV, 1e-3 * maxSpeed);
  EXPECT_LT(worstA, 0.05);
}

TEST(PathLengthInterpolator, CornerRuleAndScales) {
  auto m = jointMover(1.0, 2.0);
  // Collinear with a blend: one rest-to-rest segment over the whole path.
  const std::vector<V6> line = {V6::Zero(), joint(0.5, 0, 0, 0, 0, 0), joint(1, 0, 0, 0, 0, 0)};
  const double radii[3] = {0, 0.2, 0};
  ASSERT_TRUE(m->setPath(line.data(), 3, radii));
  EXPECT_EQ(m->path.cornerKappas[0], 0.0);
  ASSERT_TRUE(m->setTraj(0.0));
  EXPECT_EQ(m->profile.segCount, 1);
  // Along joint 0 alone the scale is that joint's limit over the path limit.
  EXPECT_DOUBLE_EQ(m->velocityScale[0], 0.5 / 1.0);
  // Same without a blend: a stop in the middle.
  const double none[3] = {0, 0, 0};
  ASSERT_TRUE(m->setPath(line.data(), 3, none));
  ASSERT_TRUE(m->setTraj(0.0));
  EXPECT_EQ(m->profile.segCount, 2);
  EXPECT_NEAR(m->profile.segments[0].target.vel, 0.0, 1e-12);

  // A tight blended corner (kappa > 1) between legs along joints 5 and 4: a via
  // point at the corner's middle with speed min(sqrt(V e / kappa), V scale).
  const std::vector<V6> corner = {V6::Zero(), joint(0, 0, 0, 0, 0, 1), joint(0, 0, 0, 0, 1, 1)};
  const double tight[3] = {0, 0.2, 0};
  ASSERT_TRUE(m->setPath(corner.data(), 3, tight));
  const double kappa = m->path.cornerKappas[0];
  ASSERT_GT(kappa, 1.0);
  EXPECT_DOUBLE_EQ(m->velocityScale[0], 1.0);
  EXPECT_DOUBLE_EQ(m->velocityScale[1], 0.9);
  ASSERT_TRUE(m->setTraj(0.0));
  ASSERT_EQ(m->profile.segCount, 2);
  EXPECT_DOUBLE_EQ(m->profile.segments[0].phasePos[7], m->waypointPathLengths[1]);
  EXPECT_NEAR(m->profile.segments[0].target.vel, std::min(std::sqrt(1.0 / kappa), 0.9), 1e-9);
  // A gentle blended corner (0 <= kappa <= 1) gets no via point.
  const std::vector<V6> wide = {V6::Zero(), joint(0, 0, 0, 0, 0, 4), joint(0, 0, 0, 0, 0.5, 8)};
  const double big[3] = {0, 1.5, 0};
  ASSERT_TRUE(m->setPath(wide.data(), 3, big));
  ASSERT_GE(m->path.cornerKappas[0], 0.0);
  ASSERT_LE(m->path.cornerKappas[0], 1.0);
  ASSERT_TRUE(m->setTraj(0.0));
  EXPECT_EQ(m->profile.segCount, 1);
}

TEST(PathLengthInterpolator, RefusalsAreVisible) {
  auto m = jointMover();
  std::vector<V6> many(501, V6::Zero());
  for (int i = 0; i < 501; ++i) many[i][0] = 0.01 * i;
  std::vector<double> radii(501, 0.001);
  EXPECT_FALSE(m->setPath(many.data(), 501, radii.data()));
  EXPECT_FALSE(m->setTraj(0.0));
  EXPECT_FALSE(m->planned);
  V6 q, qd, qdd;
  m->traj(0.1, q, qd, qdd);
  EXPECT_EQ(q, many[0]);
  EXPECT_EQ(qd, V6::Zero());
  EXPECT_FALSE(m->setPath(many.data(), 1, radii.data()));
  // 500 waypoints are fine.
  EXPECT_TRUE(m->setPath(many.data(), 500, radii.data()));
  EXPECT_TRUE(m->setTraj(0.0));
  // A plan that cannot be made (no velocity limit) is not planned, never "moving".
  auto bad = jointMover(0.0, 1.0);
  ASSERT_TRUE(bad->setPath(many.data(), 3, radii.data()));
  EXPECT_FALSE(bad->setTraj(0.0));
  EXPECT_FALSE(bad->planned);
  bad->traj(0.5, q, qd, qdd);
  EXPECT_EQ(q, many[0]);
  EXPECT_FALSE(bad->finished);
}

TEST(PathLengthInterpolator, SampleAtProfileEndBecomesHold) {
  auto m = jointMover();
  const std::vector<V6> pts = {V6::Zero(), joint(0.3, 0.1, 0, 0, 0, 0)};
  const double radii[2] = {0, 0};
  ASSERT_TRUE(m->setPath(pts.data(), 2, radii));
  ASSERT_TRUE(m->setTraj(0.0));
  const double end = m->profile.segments[0].t0 + m->profile.totalTime;
  V6 q, qd, qdd;
  m->traj(end - 0.5 * m->profile.totalTime, q, qd, qdd);
  m->traj(end, q, qd, qdd);
  EXPECT_TRUE(m->finished);
  EXPECT_LT((q - pts[1]).norm(), 1e-9);
  EXPECT_EQ(m->holdConfig, q);
  EXPECT_EQ(m->currentS, 0.0);
  V6 q2;
  m->traj(end + 1, q2, qd, qdd);
  EXPECT_EQ(q2, q);
  EXPECT_EQ(qd, V6::Zero());
}

// ------------------------------------------------------------------ task move

namespace {

CompositeHTransformTaskPosition pose(double x, double y, double z, double u, double v, double w) {
  return CompositeHTransformTaskPosition(LieGroup::Rotation::fromZYX(Eigen::Vector3d(w, v, u)),
                                         Eigen::Vector3d(x, y, z));
}

Eigen::Vector3d logR(const Eigen::Matrix3d& R) { return LieGroup::Rotation(R).expCoord(); }

std::unique_ptr<TaskmovePathLengthInterpolator> taskMover() {
  auto m = std::make_unique<TaskmovePathLengthInterpolator>();
  m->linearVelocityLimit = 0.25;
  m->angularVelocityLimit = 0.8;
  m->linearAccelerationLimit = 1.0;
  m->angularAccelerationLimit = 2.0;
  m->period = kPeriod;
  return m;
}

}  // namespace

TEST(TaskmovePathLengthInterpolator, OrientationContinuousAndRatesMatch) {
  auto m = taskMover();
  const CompositeHTransformTaskPosition poses[4] = {pose(0.4, 0, 0.3, 0, 0, 0), pose(0.5, 0.1, 0.3, 0.3, 0, 0.2),
                                                    pose(0.5, 0.2, 0.4, 0.3, -0.4, 0.5),
                                                    pose(0.4, 0.3, 0.4, 2.8, 0.1, 0.3)};
  const double radii[4] = {0, 0.05, 0.05, 0};
  ASSERT_TRUE(m->setPath(poses, 4, radii));
  ASSERT_TRUE(m->setTraj(0.5));
  struct S {
    double t;
    CompositeHTransformTaskPosition p;
    CompositeHTransformTaskVelocity v, a;
  };
  std::vector<S> x;
  for (int i = -2; i < 400000; ++i) {
    S s;
    s.t = 0.5 + i * kPeriod;
    m->traj(s.t, s.p, s.v, s.a);
    x.push_back(s);
    if (m->finished) break;
  }
  ASSERT_TRUE(m->finished);
  EXPECT_LT((x.front().p.R - poses[0].R).norm(), 1e-12);
  EXPECT_LT((x.back().p.R - poses[3].R).norm(), 1e-9);
  EXPECT_LT((x.back().p.p - poses[3].p).norm(), 1e-9);
  double worstW = 0, worstWd = 0, worstV = 0, maxW = 0;
  for (size_t i = 1; i + 1 < x.size(); ++i) {
    // Continuity: consecutive orientations differ by about one step.
    ASSERT_LT(logR(x[i - 1].p.R.transpose() * x[i].p.R).norm(), 1e-3) << x[i].t;
    // Body angular velocity from the sampled orientations.
    const Eigen::Vector3d w = logR(x[i - 1].p.R.transpose() * x[i + 1].p.R) / (2 * kPeriod);
    worstW = std::max(worstW, (w - x[i].v.w).norm());
    worstWd = std::max(worstWd, ((x[i + 1].v.w - x[i - 1].v.w) / (2 * kPeriod) - x[i].a.w).norm());
    worstV = std::max(worstV, ((x[i + 1].p.p - x[i - 1].p.p) / (2 * kPeriod) - x[i].v.v).norm());
    maxW = std::max(maxW, x[i].v.w.norm());
  }
  EXPECT_GT(maxW, 0.1);
  EXPECT_LT(worstW, 2e-3 * maxW);
  EXPECT_LT(worstV, 1e-3);
  EXPECT_LT(worstWd, 0.05);
}

TEST(TaskmovePathLengthInterpolator, VelocityScales) {
  auto m = taskMover();
  m->linearVelocityLimit = 0.5;
  m->angularVelocityLimit = 1.0;
  // Rotation-only leg of 0.5 rad: equivalent length 0.25, 6-D length 0.5.
  const CompositeHTransformTaskPosition turn[2] = {pose(0.4, 0, 0.3, 0, 0, 0), pose(0.4, 0, 0.3, 0.5, 0, 0)};
  const double radii[2] = {0, 0};
  ASSERT_TRUE(m->setPath(turn, 2, radii));
  EXPECT_NEAR(m->velocityScale[0], 2.0, 1e-12);
  // An equivalent length below 0.01: scale 1.
  const CompositeHTransformTaskPosition small[2] = {pose(0.4, 0, 0.3, 0, 0, 0), pose(0.405, 0, 0.3, 0, 0, 0)};
  ASSERT_TRUE(m->setPath(small, 2, radii));
  EXPECT_EQ(m->velocityScale[0], 1.0);
  // Waypoints that keep the start orientation: R stays R0, no angular rates.
  const CompositeHTransformTaskPosition same[3] = {pose(0.4, 0, 0.3, 0.1, 0.2, 0.3), pose(0.5, 0, 0.3, 0.1, 0.2, 0.3),
                                                   pose(0.5, 0.1, 0.3, 0.1, 0.2, 0.3)};
  const double r3[3] = {0, 0.02, 0};
  ASSERT_TRUE(m->setPath(same, 3, r3));
  ASSERT_TRUE(m->setTraj(0.0));
  CompositeHTransformTaskPosition p;
  CompositeHTransformTaskVelocity v, a;
  for (double t = 0; t < 3 && !m->finished; t += 0.001) {
    m->traj(t, p, v, a);
    ASSERT_LT((p.R - same[0].R).norm(), 1e-12);
    ASSERT_EQ(v.w, Eigen::Vector3d::Zero());
  }
  EXPECT_TRUE(m->finished);
}
