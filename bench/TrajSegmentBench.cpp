// Jerk-limited segment: planning time per segment over the random state mix of
// the property harness (mean, and in counters the worst call, the 99.9th
// percentile and the largest Newton iteration count), the same for rest-to-rest
// moves over the same limits and distances, and sampling per tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "foundation/motion/JointMoveInterpolator.h"
#include "foundation/motion/MultiSegmentTraj.h"
#include "foundation/motion/SoftMotionTraj.h"
#include "foundation/motion/VelocityProfileInterpolator.h"
#include "foundation/tests/motion/TrajCaseSampler.h"

namespace {
const std::vector<TOLMMotionTesting::SegmentCase>& cases() {
  static const std::vector<TOLMMotionTesting::SegmentCase> all = [] {
    TOLMMotionTesting::Sampler S(20261214ULL);
    std::vector<TOLMMotionTesting::SegmentCase> v(1 << 16);
    for (auto& c : v) c = TOLMMotionTesting::randomCase(S);
    return v;
  }();
  return all;
}

const std::vector<TOLMMotionTesting::SegmentCase>& restCases() {
  static const std::vector<TOLMMotionTesting::SegmentCase> all = [] {
    TOLMMotionTesting::Sampler S(20261214ULL);
    std::vector<TOLMMotionTesting::SegmentCase> v(1 << 16);
    for (auto& c : v) c = TOLMMotionTesting::randomRestCase(S);
    return v;
  }();
  return all;
}
}  // namespace

// Mean planning time: set-up and setupTraj of one segment per iteration.
static void BM_SetupTraj(benchmark::State& state) {
  const auto& all = cases();
  size_t i = 0;
  TOLMMotion::TrajSegment seg;
  for (auto _ : state) {
    all[i].setUp(seg);
    seg.setupTraj(7);
    benchmark::DoNotOptimize(seg.failed);
    i = (i + 1) & (all.size() - 1);
  }
}
BENCHMARK(BM_SetupTraj);

// Every case timed on its own: worst case and tail, with the iteration counts.
// A case's time is its fastest of the runs, so that a preemption of this
// process by the machine does not pose as a slow plan.
static void worstCase(benchmark::State& state, const std::vector<TOLMMotionTesting::SegmentCase>& all) {
  std::vector<double> us(all.size(), 1e300);
  int maxIter = 0;
  long fallback = 0, failed = 0;
  for (auto _ : state) {
    TOLMMotion::TrajSegment seg;
    for (size_t i = 0; i < all.size(); ++i) {
      all[i].setUp(seg);
      const auto t0 = std::chrono::steady_clock::now();
      seg.setupTraj(7);
      const auto t1 = std::chrono::steady_clock::now();
      us[i] = std::min(us[i], std::chrono::duration<double, std::micro>(t1 - t0).count());
      maxIter = std::max<int>(maxIter, seg.newtonIterations);
      fallback += seg.usedFallback;
      failed += seg.failed;
    }
  }
  std::vector<double> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double x : us) sum += x;
  state.counters["mean_us"] = sum / us.size();
  state.counters["p999_us"] = sorted[sorted.size() * 999 / 1000];
  state.counters["worst_us"] = sorted.back();
  state.counters["max_newton_iter"] = maxIter;
  state.counters["fallback_per_run"] = double(fallback) / state.iterations();
  state.counters["failed_per_run"] = double(failed) / state.iterations();
}

// The state mix of the property harness.
static void BM_SetupTrajWorstCase(benchmark::State& state) { worstCase(state, cases()); }
BENCHMARK(BM_SetupTrajWorstCase)->Iterations(5)->Unit(benchmark::kMillisecond);

// Rest to rest, under the same limits and over the same distances.
static void BM_SetupTrajWorstCaseRest(benchmark::State& state) { worstCase(state, restCases()); }
BENCHMARK(BM_SetupTrajWorstCaseRest)->Iterations(5)->Unit(benchmark::kMillisecond);

// Sampling one planned segment forward in time, one call per 4 kHz tick.
static void BM_SegmentSample(benchmark::State& state) {
  TOLMMotion::TrajSegment seg;
  seg.setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
  seg.setInitialTraj(0.0, 0.1, 0.2);
  seg.setTargetTraj(3.0, 0.0, 0.0);
  seg.setInitialTime(0.0);
  seg.setupTraj(7);
  const double end = seg.totalDuration();
  double t = 0.0, p, v, a;
  for (auto _ : state) {
    seg.traj(t, p, v, a);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(a);
    t += 0.00025;
    if (t > end) {
      t = 0.0;
      seg.reset();
    }
  }
}
BENCHMARK(BM_SegmentSample);

// Sampling a 100-segment chain, one call per tick.
static void BM_ChainSample(benchmark::State& state) {
  using Chain = TOLMMotion::MultiSegmentTraj<500, TOLMMotion::TrajSegment>;
  auto c = std::make_unique<Chain>();
  c->begin(0.0, 0.0, 0.0, 0.0);
  for (int i = 0; i < 100; ++i) {
    c->segments[i].setBoundaryCond(1.0, -1.0, 2.0, -2.0, 0, 0);
    c->setTargetTraj(0.3 * (i + 1), (i % 3) * 0.2, 0.0);
  }
  c->setupTraj(7);
  double t = 0.0, p, v, a;
  for (auto _ : state) {
    c->traj(t, p, v, a);
    benchmark::DoNotOptimize(p);
    t += 0.00025;
    if (t > c->totalTime) {
      t = 0.0;
      c->curSeg = 0;
      c->segments[0].reset();
    }
  }
}
BENCHMARK(BM_ChainSample);

// Sampling the six-joint timed waypoint move (one quintic per joint), per tick.
static void BM_JointMoveSample(benchmark::State& state) {
  auto jm = std::make_unique<TOLMFoundation::JointMoveInterpolator>();
  jm->setPeriod(0.00025);
  jm->wpCount = 50;
  std::vector<double> segTimes(49, 0.5);
  for (int i = 0; i < 50; ++i) jm->waypoints[i].setConstant(0.01 * (i % 7));
  jm->setTraj(0.0, segTimes.data());
  Eigen::Matrix<double, 6, 1> q, qd, qdd;
  double t = 0.0;
  for (auto _ : state) {
    jm->traj(t, q, qd, qdd);
    benchmark::DoNotOptimize(q);
    t += 0.00025;
    if (t > 24.5) {
      t = 0.0;
      jm->setTraj(0.0, segTimes.data());
    }
  }
}
BENCHMARK(BM_JointMoveSample);

// Sampling a six-joint jog ramp, per tick.
static void BM_JogRampSample(benchmark::State& state) {
  TOLMFoundation::VelocityProfileInterpolator<6> jog;
  const double from[6] = {0, 0.1, 0.2, 0.3, 0.4, 0.5}, zero[6] = {}, to[6] = {0.2, -0.1, 0.3, 0, 0.1, -0.2};
  jog.setRamp(0.0, from, zero, zero, 0.2, to);
  double p[6], v[6], a[6];
  double t = 0.0;
  for (auto _ : state) {
    jog.traj(t, p, v, a);
    benchmark::DoNotOptimize(p);
    t += 0.00025;
    if (t > 0.2) t = 0.0;
  }
}
BENCHMARK(BM_JogRampSample);
