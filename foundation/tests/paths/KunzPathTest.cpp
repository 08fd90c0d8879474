// Path segments and blended paths: closed forms for arcs, the Bezier
// construction's defining properties, and finite differences of points
// against tangents and curvature vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "foundation/paths/KunzPath.h"

using namespace TOLMFoundation;
using V3 = Eigen::Vector3d;
using V6 = Eigen::Matrix<double, 6, 1>;

namespace {

template <int N>
using Vec = Eigen::Matrix<double, N, 1>;

// Central differences of a segment's points by arc length against its
// tangent (unit) and curvature vector, at interior s.
template <int N>
void expectDifferentialGeometry(const KunzPathSegment<N>& seg, double tolT, double tolK) {
  const double h = 1e-4;
  for (int k = 1; k < 10; ++k) {
    const double s = seg.length * k / 10.0;
    const Vec<N> d1 = (seg.getConfig(s + h) - seg.getConfig(s - h)) / (2 * h);
    const Vec<N> d2 = (seg.getConfig(s + h) - 2 * seg.getConfig(s) + seg.getConfig(s - h)) / (h * h);
    EXPECT_NEAR(seg.getTangent(s).norm(), 1.0, 1e-12);
    EXPECT_LT((d1 - seg.getTangent(s)).norm(), tolT) << "s=" << s;
    EXPECT_LT((d2 - seg.getCurvature(s)).norm(), tolK) << "s=" << s;
  }
}

V6 random6(std::mt19937& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  V6 v;
  for (int i = 0; i < 6; ++i) v[i] = u(rng);
  return v;
}

}  // namespace

TEST(PathSegments, Straight) {
  const V3 a(1, 2, 3), b(4, 6, 3);
  LinearPathSegment<3> s(a, b);
  EXPECT_DOUBLE_EQ(s.length, 5.0);
  EXPECT_EQ(s.kappa, 0.0);
  EXPECT_FALSE(s.isBlending());
  EXPECT_EQ(s.getConfig(-1.0), a);
  EXPECT_EQ(s.getConfig(7.0), b);
  EXPECT_TRUE(s.getConfig(2.5).isApprox(V3(2.5, 4, 3)));
  EXPECT_TRUE(s.getTangent(1.0).isApprox(V3(0.6, 0.8, 0)));
  EXPECT_EQ(s.getCurvature(1.0), V3::Zero());
  EXPECT_EQ(s.getConfigfromu(0.5), V3::Zero());
  EXPECT_TRUE(s.getSwitchingPoints().empty());
  LinearPathSegment<3> zero(a, a);
  EXPECT_EQ(zero.length, 0.0);
  EXPECT_EQ(zero.getConfig(0.3), a);
  EXPECT_EQ(zero.getTangent(0.0), V3::Zero());
  std::unique_ptr<KunzPathSegment<3>> copy(s.clonePtr());
  EXPECT_EQ(copy->getConfig(5.0), b);
}

TEST(PathSegments, ArcRightAngle) {
  // Legs of length 2 meeting at a right angle, r = 0.5.
  CircularPathSegment<3> arc(V3(0, 0, 0), V3(2, 0, 0), V3(2, 2, 0), 0.5);
  EXPECT_TRUE(arc.isBlending());
  EXPECT_DOUBLE_EQ(arc.radius, 0.5);
  EXPECT_NEAR(arc.length, M_PI / 4, 1e-12);
  EXPECT_DOUBLE_EQ(arc.kappa, 2.0);
  EXPECT_TRUE(arc.getConfig(0).isApprox(V3(1.5, 0, 0)));           // 0.5 before the corner
  EXPECT_TRUE(arc.getConfig(arc.length).isApprox(V3(2, 0.5, 0)));  // 0.5 after it
  EXPECT_TRUE(arc.getTangent(0).isApprox(V3(1, 0, 0)));            // tangent to the incoming leg
  EXPECT_TRUE(arc.getTangent(arc.length).isApprox(V3(0, 1, 0)));   // and to the outgoing one
  EXPECT_EQ(arc.getConfigfromu(0.2), V3::Zero());
  EXPECT_EQ(arc.getCurvaturefromu(0.2), V3::Zero());
  expectDifferentialGeometry(arc, 1e-7, 1e-4);
}

TEST(PathSegments, ArcRadiusRuleAndTangencyInSixDimensions) {
  std::mt19937 rng(7);
  std::printf("seed 7\n");
  for (int trial = 0; trial < 50; ++trial) {
    const V6 a = random6(rng, 1), c = random6(rng, 1), b = random6(rng, 1);
    const double r = std::uniform_real_distribution<double>(0.01, 3.0)(rng);
    CircularPathSegment<6> arc(a, c, b, r);
    if (!arc.isBlending() || arc.length == 0) continue;
    const V6 e1 = (c - a).normalized(), e2 = (b - c).normalized();
    const double theta = std::acos(std::max(-1.0, std::min(1.0, e1.dot(e2))));
    const double rFit = std::min((c - a).norm(), (b - c).norm()) / std::tan(theta / 2);
    EXPECT_NEAR(arc.radius, std::min(r, rFit), 1e-9);
    EXPECT_NEAR(arc.length, theta * arc.radius, 1e-9);
    // Tangent points lie on both legs at the same distance from the corner.
    const double t = arc.radius * std::tan(theta / 2);
    EXPECT_LT((arc.getConfig(0) - (c - t * e1)).norm(), 1e-9);
    EXPECT_LT((arc.getConfig(arc.length) - (c + t * e2)).norm(), 1e-9);
    EXPECT_LT((arc.getTangent(0) - e1).norm(), 1e-9);
    EXPECT_LT((arc.getTangent(arc.length) - e2).norm(), 1e-9);
    EXPECT_NEAR(arc.getCurvature(arc.length / 3).norm(), arc.kappa, 1e-9);
    if (r >= rFit) {  // the arc touches the nearer leg point
      EXPECT_NEAR(t, std::min((c - a).norm(), (b - c).norm()), 1e-9);
    }
    // Difference errors grow as h^2 kappa^2 (tangent) and h^2 kappa^3 (curvature).
    const double k2 = arc.kappa * arc.kappa;
    expectDifferentialGeometry(arc, 1e-8 * (1 + k2), 1e-5 * (1 + k2 * arc.kappa));
    // Switching points: a tangent component crosses zero there.
    for (double p : arc.getSwitchingPoints()) {
      EXPECT_LT(p, arc.length);
      const V6 tan = arc.getTangent(p);
      double smallest = 1;
      for (int i = 0; i < 6; ++i) smallest = std::min(smallest, std::abs(tan[i]));
      EXPECT_LT(smallest, 1e-9);
    }
  }
}

TEST(PathSegments, DegenerateCorners) {
  const V6 a = V6::Zero();
  V6 c = V6::Zero(), b = V6::Zero(), back = V6::Zero();
  c[0] = 1;
  b[0] = 2;
  back[0] = -1;
  // Collinear: zero-length blend that stays in the path.
  CircularPathSegment<6> arcStraight(a, c, b, 0.2);
  BezierCircularPathSegment<6> bezStraight(a, c, b, 0.2, 0.001);
  for (const KunzPathSegment<6>* s :
       {static_cast<const KunzPathSegment<6>*>(&arcStraight), static_cast<const KunzPathSegment<6>*>(&bezStraight)}) {
    EXPECT_EQ(s->length, 0.0);
    EXPECT_EQ(s->kappa, 0.0);
    EXPECT_TRUE(s->isBlending());
    EXPECT_EQ(s->getConfig(0.0), c);
  }
  // Turning back: no blend.
  EXPECT_FALSE(CircularPathSegment<6>(a, c, back, 0.2).isBlending());
  EXPECT_FALSE(BezierCircularPathSegment<6>(a, c, back, 0.2, 0.001).isBlending());
  V6 almostBack = back;
  almostBack[1] = std::tan(0.01);  // turns by about 3.1316 rad > 3.13
  EXPECT_FALSE(CircularPathSegment<6>(a, c, almostBack, 0.2).isBlending());
  // Coincident points.
  EXPECT_TRUE(CircularPathSegment<6>(c, c, b, 0.2).isBlending());
  EXPECT_EQ(CircularPathSegment<6>(c, c, b, 0.2).length, 0.0);
  // Default-constructed segments.
  EXPECT_TRUE(BezierCircularPathSegment<3>().isBlending());
  EXPECT_TRUE(CircularPathSegment<3>().isBlending());
  EXPECT_FALSE(LinearPathSegment<3>().isBlending());
}

TEST(PathSegments, BezierConstruction) {
  std::mt19937 rng(11);
  std::printf("seed 11\n");
  int built = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const V6 a = random6(rng, 1), c = random6(rng, 1), b = random6(rng, 1);
    const double r = std::uniform_real_distribution<double>(0.05, 1.0)(rng);
    BezierCircularPathSegment<6> z(a, c, b, r, 0.00025);
    if (!z.isBlending()) continue;
    ++built;
    const V6 e1 = (c - a).normalized(), e2 = (b - c).normalized();
    const V6* P = z.controlPoints;
    const double d = std::min({r, (c - a).norm(), (c - b).norm()});
    EXPECT_LT((z.getConfigfromu(0) - (c - d * e1)).norm(), 1e-12);
    EXPECT_LT((z.getConfigfromu(1) - (c + d * e2)).norm(), 1e-12);
    EXPECT_LT((z.getTangentfromu(0).normalized() - e1).norm(), 1e-9);
    EXPECT_LT((z.getTangentfromu(1).normalized() - e2).norm(), 1e-9);
    EXPECT_LT(z.getCurvaturefromu(0).norm(), 1e-9);
    EXPECT_LT(z.getCurvaturefromu(1).norm(), 1e-9);
    const double a5 = 5 * (P[1] - P[0]).norm();
    EXPECT_NEAR(z.getTangentfromu(0.5).norm(), a5, 1e-9 * std::max(1.0, a5));
    // Parametric derivatives against differences of B(u).
    const double h = 1e-5;
    for (double uu : {0.1, 0.37, 0.8}) {
      EXPECT_LT(((z.getConfigfromu(uu + h) - z.getConfigfromu(uu - h)) / (2 * h) - z.getTangentfromu(uu)).norm(), 1e-6);
      EXPECT_LT(((z.getTangentfromu(uu + h) - z.getTangentfromu(uu - h)) / (2 * h) - z.getCurvaturefromu(uu)).norm(),
                1e-5);
    }
    // Length from a much finer chord sum.
    double fine = 0;
    for (int i = 0; i < 20000; ++i)
      fine += (z.getConfigfromu((i + 1) / 20000.0) - z.getConfigfromu(i / 20000.0)).norm();
    EXPECT_NEAR(z.length, fine, 1e-4 * fine);
    // At s == length the end point, whatever u is.
    EXPECT_EQ(z.getConfig(z.length), P[5]);
  }
  EXPECT_GT(built, 10);
}

TEST(PathSegments, BezierSampledByArcLength) {
  V6 a = V6::Zero(), c = V6::Zero(), b = V6::Zero();
  c[0] = 1;
  b[0] = 1;
  b[1] = 1;
  b[3] = 0.5;
  BezierCircularPathSegment<6> z(a, c, b, 0.3, 0.00025);
  ASSERT_TRUE(z.isBlending());
  // Sample forward as the interpolators do: updateParameter, then read.
  const int steps = 4000;
  const double ds = z.length / steps;
  std::vector<V6> p(steps + 1), t(steps + 1), k(steps + 1);
  for (int i = 0; i <= steps; ++i) {
    z.updateParameter(i * ds);
    p[i] = z.getConfigfromu(z.u);
    t[i] = z.getTangent(i * ds);
    k[i] = z.getCurvature(i * ds);
    EXPECT_GE(z.u, 0.0);
    EXPECT_LE(z.u, 1.0);
  }
  EXPECT_LT((p[0] - z.controlPoints[0]).norm(), 1e-12);
  EXPECT_LT((p[steps] - z.controlPoints[5]).norm(), 2e-3 * z.length);  // integration drift only
  for (int i = 1; i < steps; ++i) {
    const V6 d1 = (p[i + 1] - p[i - 1]) / (2 * ds);
    const V6 d2 = (p[i + 1] - 2 * p[i] + p[i - 1]) / (ds * ds);
    EXPECT_NEAR(d1.norm(), 1.0, 5e-3) << i;  // u follows arc length
    EXPECT_LT((d1.normalized() - t[i]).norm(), 1e-6) << i;
    // Curvature: the part of the second difference normal to the tangent.
    const V6 normal = d2 - t[i] * t[i].dot(d2);
    EXPECT_LT((normal / (d1.squaredNorm()) - k[i]).norm(), 1e-2 * std::max(1.0, k[i].norm())) << i;
  }
  // The midpoint curvature figure.
  EXPECT_NEAR(z.kappa,
              z.getCurvaturefromu(0.5).norm() *
                  std::sin(std::acos(
                      std::min(1.0, z.getTangentfromu(0.5).normalized().dot(z.getCurvaturefromu(0.5).normalized())))) /
                  z.getTangentfromu(0.5).squaredNorm(),
              1e-9);
  // Sampling on past the end keeps u at 1.
  z.updateParameter(z.length * 1.5);
  EXPECT_EQ(z.u, 1.0);
}

// ------------------------------------------------------------------ paths

namespace {

template <int N>
std::unique_ptr<KunzPath<N>> build(const std::vector<Vec<N>>& pts, const std::vector<double>& radii, int type,
                                   bool switching = false) {
  auto path = std::make_unique<KunzPath<N>>();
  EXPECT_TRUE(path->setPath(pts.data(), static_cast<int>(pts.size()), type, 0.00025, radii.data(), switching));
  return path;
}

V3 p3(double x, double y, double z = 0) { return V3(x, y, z); }

// Reference lookup: the plain walk from the start of the chain.
template <int N>
int walk(const KunzPath<N>& path, double s) {
  size_t i = 0;
  while (i + 1 < path.segments.size() && s >= path.segments[i + 1].segment->position) ++i;
  return static_cast<int>(i);
}

}  // namespace

TEST(KunzPath, TwoWaypoints) {
  auto path = build<3>({p3(0, 0), p3(3, 4)}, {0, 0}, 2);
  ASSERT_EQ(path->segments.size(), 1u);
  EXPECT_EQ(path->segments[0].kind, 1);
  EXPECT_DOUBLE_EQ(path->length, 5.0);
  EXPECT_EQ(path->waypointPositions, std::vector<double>({5.0}));
  EXPECT_EQ(path->cornerKappas, std::vector<double>({-1.0, -1.0}));
  EXPECT_EQ(path->blendRanges.size(), 1u);
  EXPECT_EQ(path->blendRanges[0], std::make_pair(5.0, 5.0));
}

TEST(KunzPath, CornerKinds) {
  // Right angle with circular blend 0.1: straight, arc, straight.
  auto arc = build<3>({p3(0, 0), p3(1, 0), p3(1, 1)}, {0, 0.1, 0}, 2);
  ASSERT_EQ(arc->segments.size(), 3u);
  EXPECT_EQ(arc->segments[1].kind, 2);
  EXPECT_NEAR(arc->segments[0].segment->length, 0.9, 1e-12);
  EXPECT_NEAR(arc->cornerKappas[0], 10.0, 1e-9);
  const double arcLen = M_PI / 2 * 0.1;
  EXPECT_NEAR(arc->length, 1.8 + arcLen, 1e-12);
  EXPECT_NEAR(arc->waypointPositions[0], 0.9 + arcLen / 2, 1e-12);
  EXPECT_NEAR(arc->blendRanges[0].first, 0.9 + 1e-6, 1e-12);
  EXPECT_NEAR(arc->blendRanges[0].second, 0.9 + arcLen - 1e-6, 1e-12);
  EXPECT_EQ(arc->cornerKappas.size(), 3u);

  // No blend size: the motion stops at the middle waypoint.
  auto sharp = build<3>({p3(0, 0), p3(1, 0), p3(1, 1)}, {0, 0, 0}, 2);
  EXPECT_EQ(sharp->segments.size(), 2u);
  EXPECT_EQ(sharp->cornerKappas, std::vector<double>({-1, -1, -1}));
  EXPECT_EQ(sharp->waypointPositions, std::vector<double>({1.0, 2.0}));

  // Collinear waypoints: a zero-length blend with kappa 0 stays in the chain.
  for (int type : {0, 2}) {
    auto straight = build<3>({p3(0, 0), p3(1, 0), p3(2, 0)}, {0, 0.3, 0}, type);
    ASSERT_EQ(straight->segments.size(), 3u);
    EXPECT_EQ(straight->segments[1].kind, type == 2 ? 2 : 3);
    EXPECT_EQ(straight->segments[1].segment->length, 0.0);
    EXPECT_EQ(straight->cornerKappas, std::vector<double>({0, -1, -1}));
    // The lookup passes over the zero-length blend.
    EXPECT_EQ(straight->findSegment(1.0), 2);
  }

  // A reversal is not blended: -1 at that corner.
  auto back = build<3>({p3(0, 0), p3(1, 0), p3(0, 0)}, {0, 0.3, 0}, 2);
  EXPECT_EQ(back->cornerKappas[0], -1.0);
  EXPECT_EQ(back->segments.size(), 2u);
  EXPECT_NEAR(back->length, 2.0, 1e-12);
}

TEST(KunzPath, LargeBlendsMeetAtLegMidpoints) {
  // Zigzag with blends far larger than the legs: each Bezier blend spans half
  // of both its legs, so consecutive blends join with no straight between.
  std::vector<V6> pts;
  for (int i = 0; i < 5; ++i) {
    V6 p = V6::Zero();
    p[0] = i;
    p[1] = (i % 2) ? 1 : 0;
    pts.push_back(p);
  }
  auto path = build<6>(pts, std::vector<double>(5, 10.0), 0);
  // straight, blend, blend, blend, straight
  ASSERT_EQ(path->segments.size(), 5u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(path->segments[i].kind, 3);
  const auto* first = static_cast<const BezierCircularPathSegment<6>*>(path->segments[1].segment);
  const auto* second = static_cast<const BezierCircularPathSegment<6>*>(path->segments[2].segment);
  EXPECT_LT((first->controlPoints[5] - second->controlPoints[0]).norm(), 1e-12);
  EXPECT_LT((first->controlPoints[5] - 0.5 * (pts[1] + pts[2])).norm(), 1e-12);
}

TEST(KunzPath, LookupAndContinuity) {
  std::mt19937 rng(3);
  std::printf("seed 3\n");
  std::vector<V6> pts;
  std::vector<double> radii;
  for (int i = 0; i < 30; ++i) {
    pts.push_back(random6(rng, 1));
    radii.push_back(i % 7 == 3 ? 0.0 : 0.2);
  }
  pts[10] = pts[9];  // coincident waypoints: a zero-length leg
  auto path = build<6>(pts, radii, 0);
  ASSERT_FALSE(path->segments.empty());
  // Chain invariants.
  double sum = 0;
  for (const auto& ref : path->segments) {
    EXPECT_DOUBLE_EQ(ref.segment->position, sum);
    sum += ref.segment->length;
  }
  EXPECT_DOUBLE_EQ(path->length, sum);
  EXPECT_EQ(path->cornerKappas.size(), pts.size());
  EXPECT_EQ(path->waypointPositions.size(), pts.size() - 1);
  // Bisection finds what the walk finds.
  std::uniform_real_distribution<double> us(-0.1, path->length + 0.1);
  for (int i = 0; i < 2000; ++i) {
    const double s = us(rng);
    ASSERT_EQ(path->findSegment(s), walk(*path, s)) << s;
  }
  for (const auto& ref : path->segments)
    EXPECT_EQ(path->findSegment(ref.segment->position), walk(*path, ref.segment->position));
  EXPECT_EQ(path->findSegment(0.0), 0);
  const int last = path->findSegment(path->length);
  EXPECT_EQ(last, static_cast<int>(path->segments.size()) - 1);
  EXPECT_NEAR(path->length - path->segments[last].segment->position, path->segments[last].segment->length, 1e-12);
  // Sampling the whole path forward: continuous points, sharp waypoints hit.
  V6 prev = pts[0];
  const double ds = 2e-4;
  for (double s = 0; s <= path->length; s += ds) {
    KunzPathSegment<6>* seg = path->segments[path->findSegment(s)].segment;
    const double local = s - seg->position;
    seg->updateParameter(local);
    const V6 p = seg->getConfig(local);
    ASSERT_LT((p - prev).norm(), 3 * ds) << s;
    prev = p;
  }
  EXPECT_LT((prev - pts.back()).norm(), 3 * ds);
  for (size_t k = 1; k + 1 < pts.size(); ++k)
    if (path->cornerKappas[k - 1] < 0) {
      const double s = path->waypointPositions[k - 1];
      const auto& seg = path->segments[path->findSegment(s)];
      EXPECT_LT((seg.segment->getConfig(s - seg.segment->position) - pts[k]).norm(), 1e-9) << k;
    }
}

TEST(KunzPath, CapacityAndRebuild) {
  std::vector<V6> pts;
  for (int i = 0; i < 501; ++i) {
    V6 p = V6::Zero();
    p[0] = i * 0.01;
    p[1] = (i % 2) * 0.01;
    pts.push_back(p);
  }
  std::vector<double> radii(501, 0.004);
  auto path = std::make_unique<KunzPath<6>>();
  EXPECT_FALSE(path->setPath(pts.data(), 501, 0, 0.001, radii.data(), false));
  EXPECT_TRUE(path->segments.empty());
  EXPECT_EQ(path->length, 0.0);
  ASSERT_TRUE(path->setPath(pts.data(), 500, 0, 0.001, radii.data(), false));
  EXPECT_EQ(path->bezierCount, 498);
  EXPECT_EQ(path->linearCount, 499);
  EXPECT_EQ(path->segments.size(), 997u);
  const double len = path->length;
  // A second build replaces the first instead of appending to it.
  ASSERT_TRUE(path->setPath(pts.data(), 500, 0, 0.001, radii.data(), false));
  EXPECT_EQ(path->length, len);
  EXPECT_EQ(path->segments.size(), 997u);
  EXPECT_EQ(path->waypointPositions.size(), 499u);
  // Pushing beyond the slots of one kind is refused.
  LinearPathSegment<6> leg(V6::Zero(), V6::Ones());
  while (path->linearCount < PathLimits::SEGMENT_SLOTS) ASSERT_TRUE(path->pushSegment(leg));
  EXPECT_FALSE(path->pushSegment(leg));
  EXPECT_EQ(path->linearCount, PathLimits::SEGMENT_SLOTS);
}

TEST(KunzPath, SwitchingPoints) {
  auto path = build<3>({p3(0, 0), p3(1, 0), p3(1, 1), p3(0, 1)}, {0, 0.2, 0.2, 0}, 2, true);
  // Legs along single axes: each arc has a zero of one tangent component at its
  // end (not taken, < length) and the z component is zero throughout (at 0).
  std::vector<std::pair<double, bool>> expected;
  double d = 0;
  for (const auto& ref : path->segments) {
    for (double p : ref.segment->getSwitchingPoints()) expected.emplace_back(d + p, false);
    d += ref.segment->length;
    while (!expected.empty() && expected.back().first >= d) expected.pop_back();
    expected.emplace_back(d, true);
  }
  expected.pop_back();
  EXPECT_EQ(path->switchingPoints, expected);
  EXPECT_NEAR(path->length, d, 1e-12);
  EXPECT_FALSE(path->switchingPoints.empty());
}

TEST(RotationPath, StepsFromZero) {
  auto path = std::make_unique<RotationPath<3>>();
  const V3 r[3] = {V3(0.3, 0, 0.4), V3::Zero(), V3(0, 1, 0)};
  ASSERT_TRUE(path->setPath(r, 3));
  EXPECT_EQ(path->waypointPositions, std::vector<double>({0.5, 0.0, 1.0}));
  EXPECT_DOUBLE_EQ(path->length, 1.5);
  EXPECT_DOUBLE_EQ(path->segments[2].segment->position, 0.5);
  EXPECT_TRUE(path->segments[0].segment->getConfig(0.25).isApprox(V3(0.15, 0, 0.2)));
  EXPECT_TRUE(path->segments[0].segment->getTangent(0).isApprox(V3(0.6, 0, 0.8)));
  EXPECT_EQ(path->segments[1].segment->getTangent(0), V3::Zero());
  std::vector<V3> many(501, V3(0.1, 0, 0));
  EXPECT_FALSE(path->setPath(many.data(), 501));
  EXPECT_TRUE(path->segments.empty());
}
