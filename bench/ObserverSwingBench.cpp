// The collision observer's external-torque estimate with nothing touching the
// arm: the largest |collision estimate| per joint (N·m, counters j1 to j6) over a move out
// and back and the rest after it, for joint and task moves at velocity
// levels 1, 5 and 9, sampled every 4 kHz cycle.
//
// - ClosedLoop: the controller against the simulated arm as built (the
//   controller's own model, with the joints' friction), with the arm's state
//   read in the same cycle (delay 0) or one cycle late as the EtherCAT bus
//   delivers it (delay 1).
// - Bus: the control task on the simulated bus, as the run command has it:
//   the one-cycle input delay and the drives' torque, position and velocity
//   quantisation. `shipped` 0: the task modes run the joint set of gains, as
//   the closed-loop tests do; 1: they run the task gain set the run command's
//   parameter files carry, the law switching sets at every task move's start
//   and end.
//
// `track` is the largest joint position error of the law (rad). Each case is
// one run (one iteration); the time figures are of no interest here.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "bench/BenchControlTask.h"
#include "controller/ZorvController.h"
#include "simulation/armsim/ArmSimulator.h"

namespace {

using TOLMZorv::ZorvController;
using ZorvSimulation::Vector6d;

constexpr double kPeriod = 0.00025;

/// Peak |tauext| per joint and the largest |e| of the moves.
struct Peaks {
  Vector6d estimate = Vector6d::Zero();
  double tracking = 0.0;
  void take(const ZorvController& c) {
    for (int j = 0; j < 6; ++j) {
      estimate[j] = std::max(estimate[j], std::fabs(c.carried.collisionEstimate[j]));
      tracking = std::max(tracking, std::fabs(c.e[j]));
    }
  }
  void report(benchmark::State& state) const {
    const char* names[6] = {"j1", "j2", "j3", "j4", "j5", "j6"};
    for (int j = 0; j < 6; ++j) state.counters[names[j]] = estimate[j];
    state.counters["track"] = tracking;
  }
};

/// The task-mode joint gains, which come from the task gain file: the joint
/// set, as the closed-loop tests use it.
void taskModeGains(ZorvController& c) {
  for (int i = 0; i < 6; ++i) {
    c.taskJointGainKp[i] = c.jointGainKp[i];
    c.taskJointGainKv[i] = c.jointGainKv[i];
    c.taskJointGainInvL2sqr[i] = c.jointGainInvL2sqr[i];
  }
}

/// Issues the move out (back: its reverse) at `level`; false when refused.
bool issueMove(ZorvController& c, bool task, int level, bool back, const Vector6d& start) {
  if (task) {
    c.setTaskBoundaryCondLevel(level, level);
    const double s = back ? -1.0 : 1.0;
    const double d[6] = {0.06 * s, -0.05 * s, 0.04 * s, 0.0, 0.0, 0.2 * s};
    return c.taskMoveBy(d, 0.0, 1, 0) == TOLMZorv::CMD_ACCEPTED;
  }
  c.setJointBoundaryCondLevel(level, level);
  Vector6d q = start;
  if (!back)
    for (int j = 0; j < 6; ++j) q[j] += (j % 2 ? -0.4 : 0.4);
  return c.jointMoveTo(q.data(), 0.0, 1) == TOLMZorv::CMD_ACCEPTED;
}

/// The controller against the simulated arm, reading its state `delay`
/// cycles late (0 or 1).
class DelayedLoop {
 public:
  DelayedLoop(bool delay, const Vector6d& q0) : c(new ZorvController), delay(delay) {
    c->setPeriod(kPeriod);
    c->initController();
    c->skippedCycleLimit = 1 << 30;
    taskModeGains(*c);
    arm.setAsBuilt();
    arm.setState(q0, Vector6d::Zero());
    qLate = q0;
    qdotLate.setZero();
    for (int i = 0; i < 6; ++i) c->robot.servo[i] = 1;
    tick();
    c->stopException();
    for (int k = 0; k < 2000; ++k) tick();
  }
  void tick() {
    for (int i = 0; i < 6; ++i) {
      c->robot.q[i] = delay ? qLate[i] : arm.q[i];
      c->robot.qdot[i] = delay ? qdotLate[i] : arm.qdot[i];
    }
    qLate = arm.q;
    qdotLate = arm.qdot;
    c->reflectJointState();
    ++ticks;
    c->update(static_cast<double>(ticks) * kPeriod);
    Vector6d tau;
    for (int i = 0; i < 6; ++i) tau[i] = c->robot.tau[i];
    arm.step(tau, kPeriod);
  }
  std::unique_ptr<ZorvController> c;
  ZorvSimulation::ArmSimulator arm;
  bool delay;
  Vector6d qLate, qdotLate;
  long ticks = 0;
};

/// Runs `tick` until the controller holds again and 0.2 s more.
template <typename Tick>
bool toRest(ZorvController& c, Peaks& p, Tick tick) {
  bool idle = false;
  for (long k = 0; k < static_cast<long>(30.0 / kPeriod) && !idle; ++k) {
    tick();
    p.take(c);
    idle = k > 2 && c.cmode == TOLMZorv::CMODE_HOLD && !c.moving;
  }
  for (int k = 0; k < 800; ++k) {
    tick();
    p.take(c);
  }
  return idle;
}

/// Args: task (0 joint, 1 task), velocity level, delay (0 or 1).
void BM_EstimateClosedLoop(benchmark::State& state) {
  const bool task = state.range(0) != 0;
  const int level = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Vector6d q0;
    q0 << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
    DelayedLoop loop(state.range(2) != 0, q0);
    Peaks p;
    auto tick = [&] { loop.tick(); };
    bool ok = issueMove(*loop.c, task, level, false, q0) && toRest(*loop.c, p, tick);
    ok = ok && issueMove(*loop.c, task, level, true, q0) && toRest(*loop.c, p, tick);
    if (!ok) state.SkipWithError("a move was refused or did not end");
    p.report(state);
  }
}
BENCHMARK(BM_EstimateClosedLoop)
    ->ArgNames({"task", "level", "delay"})
    ->ArgsProduct({{0, 1}, {1, 5, 9}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

/// Args: task (0 joint, 1 task), velocity level, shipped task gains (0, 1).
void BM_EstimateOnTheBus(benchmark::State& state) {
  const bool task = state.range(0) != 0;
  const int level = static_cast<int>(state.range(1));
  for (auto _ : state) {
    ZorvBench::ControlTaskRig rig("swing", {0.2, -0.4, 1.6, 0.3, 0.9, -0.2});
    ZorvController& c = rig.task->controller;
    if (state.range(2) == 0) taskModeGains(c);
    Vector6d q0;
    for (int j = 0; j < 6; ++j) q0[j] = c.robot.q[j];
    Peaks p;
    auto tick = [&] { rig.task->execute(); };
    bool ok = issueMove(c, task, level, false, q0) && toRest(c, p, tick);
    ok = ok && issueMove(c, task, level, true, q0) && toRest(c, p, tick);
    if (!ok) state.SkipWithError("a move was refused or did not end");
    p.report(state);
  }
}
BENCHMARK(BM_EstimateOnTheBus)
    ->ArgNames({"task", "level", "shipped"})
    ->ArgsProduct({{0, 1}, {1, 5, 9}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
