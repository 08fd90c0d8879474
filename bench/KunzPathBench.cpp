// Blended joint paths and moves: building a path through many waypoints and
// planning its timing (commanding thread), and one path sample or one
// reference sample per control tick (real-time cycle).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "foundation/paths/ConstVelocityTaskmoveInterpolator.h"
#include "foundation/paths/KunzPath.h"
#include "foundation/paths/PathLengthInterpolator.h"

using TOLMFoundation::KunzPath;
using TOLMFoundation::KunzPathSegment;
using TOLMFoundation::PathLengthInterpolator;
using V6 = Eigen::Matrix<double, 6, 1>;

namespace {

// A wandering joint path: every corner bends, every corner is blended.
std::vector<V6> waypoints(int n) {
  std::vector<V6> pts(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 6; ++j) pts[i][j] = 0.3 * std::sin(0.7 * i + 1.3 * j) + 0.01 * i;
  return pts;
}

std::unique_ptr<PathLengthInterpolator> mover() {
  auto m = std::make_unique<PathLengthInterpolator>();
  m->pathVelocityLimit = 1.0;
  m->pathAccelerationLimit = 2.0;
  for (double& v : m->jointVelocityLimits) v = 1.0;
  m->period = 0.00025;
  return m;
}

}  // namespace

static void BM_KunzPathBuildBezier(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<V6> pts = waypoints(n);
  const std::vector<double> radii(n, 0.05);
  auto path = std::make_unique<KunzPath<6>>();
  for (auto _ : state) {
    path->setPath(pts.data(), n, 0, 0.00025, radii.data(), false);
    benchmark::DoNotOptimize(path->length);
  }
  state.counters["segments"] = static_cast<double>(path->segments.size());
}
BENCHMARK(BM_KunzPathBuildBezier)->Arg(100)->Arg(499)->Unit(benchmark::kMicrosecond);

// One tick's worth of path work: lookup by path length, parameter update,
// point, tangent and curvature. Path lengths cycle over the whole path, the
// far end included.
static void BM_KunzPathSampleTick(benchmark::State& state) {
  const int n = 499;
  const std::vector<V6> pts = waypoints(n);
  const std::vector<double> radii(n, 0.05);
  auto path = std::make_unique<KunzPath<6>>();
  path->setPath(pts.data(), n, 0, 0.00025, radii.data(), false);
  const double step = path->length / 40000.0;
  double s = state.range(0) ? path->length * 0.999 : 0.0;
  V6 acc = V6::Zero();
  for (auto _ : state) {
    KunzPathSegment<6>* seg = path->segments[path->findSegment(s)].segment;
    const double local = s - seg->position;
    seg->updateParameter(local);
    acc += seg->getConfig(local) + seg->getTangent(local) + seg->getCurvature(local);
    s += step;
    if (s > path->length) s = 0.0;
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_KunzPathSampleTick)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// range(1): blend size at every corner (0: every corner sharp, one stop each).
static void BM_JointPathPlan(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<V6> pts = waypoints(n);
  const std::vector<double> radii(n, state.range(1) / 100.0);
  auto m = mover();
  bool ok = true;
  for (auto _ : state) {
    m->setPath(pts.data(), n, radii.data());
    ok = m->setTraj(0.0) && ok;
    benchmark::DoNotOptimize(m->profile.totalTime);
  }
  state.counters["planned"] = ok;
  state.counters["profileSegments"] = m->profile.segCount;
}
BENCHMARK(BM_JointPathPlan)
    ->Args({100, 5})
    ->Args({499, 5})
    ->Args({100, 0})
    ->Args({499, 0})
    ->Unit(benchmark::kMicrosecond);

// One traj call per iteration, one control period apart, over a 499-waypoint
// path; the samples wrap around by re-planning outside the timed region.
static void BM_JointPathTick(benchmark::State& state) {
  const int n = 499;
  const std::vector<V6> pts = waypoints(n);
  const std::vector<double> radii(n, 0.05);
  auto m = mover();
  m->setPath(pts.data(), n, radii.data());
  m->setTraj(0.0);
  V6 q, qd, qdd;
  double t = 0.0;
  for (auto _ : state) {
    m->traj(t, q, qd, qdd);
    benchmark::DoNotOptimize(q);
    t += 0.00025;
    if (m->finished) {
      state.PauseTiming();
      m->setPath(pts.data(), n, radii.data());
      m->setTraj(0.0);
      t = 0.0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_JointPathTick)->Unit(benchmark::kNanosecond);

// Constant-velocity task move through n poses on a wandering polyline with
// arcs at every corner: path, profile and one quintic per rotation step.
static void BM_ConstVelocityPlan(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<TOLMFoundation::CompositeHTransformTaskPosition> poses(n);
  for (int i = 0; i < n; ++i) {
    poses[i].p = Eigen::Vector3d(0.4 + 0.1 * std::sin(0.9 * i), 0.005 * i, 0.3 + 0.05 * std::cos(1.1 * i));
    poses[i].R = LieGroup::Rotation::fromZYX(Eigen::Vector3d(0.2 * std::sin(0.3 * i), 0.1, 0.0));
  }
  const std::vector<double> radii(n, 0.01);
  auto m = std::make_unique<TOLMFoundation::ConstVelocityTaskmoveInterpolator>();
  m->setLimits(0.2, 1.0, 1.0, 3.0);
  bool ok = true;
  for (auto _ : state) {
    m->setPath(poses.data(), n, radii.data());
    ok = m->setTraj(0.0) && ok;
    benchmark::DoNotOptimize(m->waypointTimes[n - 1]);
  }
  state.counters["planned"] = ok;
}
BENCHMARK(BM_ConstVelocityPlan)->Arg(100)->Arg(499)->Unit(benchmark::kMicrosecond);
