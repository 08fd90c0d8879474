// Where a move ends on the arm with its joints' friction: a 2° move of joint 1
// and task moves of 10 mm down, 20 mm in x and 50 mm in y, each from the home
// position and one run (one iteration):
// - ClosedLoop: the controller against the simulated arm in the same cycle,
//   the arm's friction `friction` % of the arm as built (100: the controller's
//   model of it; 50 and 150: an arm whose friction the model over- or
//   underrates by half);
// - Bus: the control task on the simulated bus, as the run command has it
//   (the arm as built, a cycle's input delay, the drives' quantisation).
// Counters, all from the finish event of the move on:
// - `err0`, `err2`: the error at the finish event and 2 s later (joint move:
//   the largest joint error, deg; task moves: the TCP's distance from the
//   target, mm);
// - `rot2`: the tool's turn from the target orientation 2 s after (deg);
// - `settle`: the time until the error stays within 0.01° (joint move) or
//   0.1 mm and 0.02° (task moves) for the rest of the 7 s watched, s; 99 when
//   it never does;
// - `drift`: the largest joint motion over the 5 s after those 2 s, deg.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "bench/BenchControlTask.h"
#include "controller/ZorvController.h"
#include "simulation/armsim/ClosedLoop.h"

namespace {

using TOLMZorv::ZorvController;
using ZorvSimulation::Vector6d;

constexpr double kPeriod = 0.00025;
constexpr double kDeg = M_PI / 180.0;
constexpr double kJointBoundDeg = 0.01;
constexpr double kDistanceBoundMm = 0.1;
constexpr double kTurnBoundDeg = 0.02;

Vector6d homePose() {
  Vector6d q;
  q << 0.0, -21.36, -127.0, 0.0, 60.25, -30.0;
  return q * kDeg;
}

/// The controller against the simulated arm, its friction scaled by `scale`.
struct LoopRig {
  explicit LoopRig(double scale) : c(new ZorvController), loop(*c, arm) {
    c->setPeriod(kPeriod);
    c->initController();
    c->skippedCycleLimit = 1 << 30;
    arm.setAsBuilt();
    arm.coulombFriction *= scale;
    arm.viscousFriction *= scale;
    arm.setState(homePose(), Vector6d::Zero());
    for (int i = 0; i < 6; ++i) c->robot.servo[i] = 1;
    loop.tick();
    c->stopException();
    loop.run(0.5);
  }
  std::unique_ptr<ZorvController> c;
  ZorvSimulation::ArmSimulator arm;
  ZorvSimulation::ClosedLoop loop;
};

/// Issues move `kind`; false when refused.
bool issue(ZorvController& c, int kind) {
  if (kind == 0) {
    const double dq[6] = {2.0 * kDeg, 0, 0, 0, 0, 0};
    return c.jointMoveBy(dq, 0.0, 1) == TOLMZorv::CMD_ACCEPTED;
  }
  double d[6] = {0, 0, 0, 0, 0, 0};
  if (kind == 1) d[2] = -0.01;
  if (kind == 2) d[0] = 0.02;
  if (kind == 3) d[1] = 0.05;
  return c.taskMoveBy(d, 0.0, 1, 0) == TOLMZorv::CMD_ACCEPTED;
}

/// Runs move `kind` with `tick` and reports the counters.
void measure(benchmark::State& state, ZorvController& c, const std::function<void()>& tick, int kind) {
  Vector6d target;
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j];
  target[0] += 2.0 * kDeg;
  if (!issue(c, kind)) {
    state.SkipWithError("the move was refused");
    return;
  }
  tick();
  bool finished = false;
  for (long k = 0; k < static_cast<long>(10.0 / kPeriod) && !finished; ++k) {
    tick();
    finished = c.cmode == TOLMZorv::CMODE_HOLD && !c.moving;
  }
  if (!finished) {
    state.SkipWithError("the move did not finish");
    return;
  }
  const TOLMFoundation::CompositeHTransformTaskPosition goal = c.taskTargetPose;
  // The error of the cycle (joint move deg, task moves mm) and the turn (deg).
  auto error = [&](double& turn) {
    turn = 0.0;
    if (kind == 0) {
      double e = 0.0;
      for (int j = 0; j < 6; ++j) e = std::max(e, std::fabs(c.robot.q[j] - target[j]));
      return e / kDeg;
    }
    turn = Eigen::AngleAxisd(goal.R.transpose() * c.taskCurrentPose.R).angle() / kDeg;
    return (c.taskCurrentPose.p - goal.p).norm() * 1e3;
  };
  auto within = [&](double e, double turn) {
    return kind == 0 ? e <= kJointBoundDeg : e <= kDistanceBoundMm && turn <= kTurnBoundDeg;
  };
  double turn = 0.0;
  const double err0 = error(turn);
  double lastOut = within(err0, turn) ? 0.0 : kPeriod;
  const long twoSeconds = static_cast<long>(2.0 / kPeriod);
  const long sevenSeconds = static_cast<long>(7.0 / kPeriod);
  Vector6d qAt2 = Vector6d::Zero();
  double drift = 0.0;
  for (long k = 1; k <= sevenSeconds; ++k) {
    tick();
    const double e = error(turn);
    if (!within(e, turn)) lastOut = static_cast<double>(k) * kPeriod;
    if (k == twoSeconds) {
      state.counters["err2"] = e;
      state.counters["rot2"] = turn;
      for (int j = 0; j < 6; ++j) qAt2[j] = c.robot.q[j];
    }
    if (k > twoSeconds)
      for (int j = 0; j < 6; ++j) drift = std::max(drift, std::fabs(c.robot.q[j] - qAt2[j]) / kDeg);
  }
  state.counters["err0"] = err0;
  state.counters["settle"] = lastOut >= 7.0 - kPeriod ? 99.0 : lastOut;
  state.counters["drift"] = drift;
}

/// Args: the move kind (0 joint 2°, 1 task 10 mm down, 2 task 20 mm in x,
/// 3 task 50 mm in y) and the arm's friction, % of the arm as built.
void BM_SettleClosedLoop(benchmark::State& state) {
  for (auto _ : state) {
    LoopRig rig(static_cast<double>(state.range(1)) / 100.0);
    const auto tick = [&] { rig.loop.tick(); };
    measure(state, *rig.c, tick, static_cast<int>(state.range(0)));
  }
}
BENCHMARK(BM_SettleClosedLoop)
    ->ArgNames({"kind", "friction"})
    ->ArgsProduct({{0, 1, 2, 3}, {100, 50, 150}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

/// Arg: the move kind, as above.
void BM_SettleOnTheBus(benchmark::State& state) {
  for (auto _ : state) {
    const Vector6d home = homePose();
    ZorvBench::ControlTaskRig rig("settle", {home[0], home[1], home[2], home[3], home[4], home[5]});
    const auto tick = [&] { rig.task->execute(); };
    measure(state, rig.task->controller, tick, static_cast<int>(state.range(0)));
  }
}
BENCHMARK(BM_SettleOnTheBus)->ArgName("kind")->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
