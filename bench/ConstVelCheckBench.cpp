// The constant-velocity feasibility check of a whole move at 4 kHz: a 2.5 s
// straight move (about 1000 samples) and a 25 s loop of 16 blended legs
// (about 10000 samples),
// both at the slowest level in front of the arm.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "controller/ZorvController.h"

namespace {

using TOLMZorv::ZorvController;
using Pose = ZorvController::TaskPosition;

// Built on first use and shared by both benchmarks. runCheck calls it ahead of its timed loop, so
// construction stays out of the figures.
ZorvController& controller() {
  static std::unique_ptr<ZorvController> c = [] {
    std::unique_ptr<ZorvController> p(new ZorvController);
    p->setPeriod(0.00025);
    p->initController();
    return p;
  }();
  return *c;
}

ZorvController::Vector6d startJoints() {
  ZorvController::Vector6d q;
  q << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  return q;
}

// Each offset is added to the position the start joints reach, with the orientation unchanged. The
// first offset must be zero for the path to begin where those joints place the arm.
void runCheck(benchmark::State& state, const std::vector<Eigen::Vector3d>& offsets, double radius) {
  ZorvController& c = controller();
  Pose s;
  c.jointToTaskPos(startJoints(), s);
  std::vector<Pose> poses;
  std::vector<double> radii;
  for (const auto& d : offsets) {
    poses.emplace_back(s.R, s.p + d);
    radii.push_back(radius);
  }
  const double tcp[6] = {0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    const bool ran = c.checkConstVelPoses(poses.data(), radii.data(), static_cast<int>(poses.size()), startJoints(),
                                          tcp, 1, 1, false);
    benchmark::DoNotOptimize(ran);
  }
  // Both counters are read after the loop and describe the last check; the sample count shows how
  // much work one timing stands for.
  state.counters["samples"] = static_cast<double>(c.constVelSampleSpeeds.size());
  state.counters["result"] = c.constVelCheckResult;
}

void BM_ConstVelCheck_2_5s(benchmark::State& state) { runCheck(state, {{0, 0, 0}, {-0.2, 0, 0}}, 0.0); }
BENCHMARK(BM_ConstVelCheck_2_5s)->Unit(benchmark::kMillisecond);

void BM_ConstVelCheck_25s(benchmark::State& state) {
  std::vector<Eigen::Vector3d> loop;
  const Eigen::Vector3d square[4] = {{0, 0, 0}, {-0.15, 0, 0}, {-0.15, -0.15, 0}, {0, -0.15, 0}};
  // 17 corners make 16 legs, four laps of the square; k = 16 gives corner 0, so the path closes.
  // The 0.02 radius is well under half a 0.15 leg, leaving a straight stretch between blends.
  for (int k = 0; k < 17; ++k) loop.push_back(square[k % 4]);
  runCheck(state, loop, 0.02);
}
BENCHMARK(BM_ConstVelCheck_25s)->Unit(benchmark::kMillisecond);

}  // namespace
