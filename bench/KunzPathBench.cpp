// Blended joint paths: building a path through many waypoints (commanding
// thread) and one reference sample per control tick (real-time cycle).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "foundation/KunzPath.h"

using TOLMFoundation::KunzPath;
using TOLMFoundation::KunzPathSegment;
using V6 = Eigen::Matrix<double, 6, 1>;

namespace {

// A wandering joint path: every corner bends, every corner is blended.
std::vector<V6> waypoints(int n) {
  std::vector<V6> pts(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 6; ++j) pts[i][j] = 0.3 * std::sin(0.7 * i + 1.3 * j) + 0.01 * i;
  return pts;
}

} // namespace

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
