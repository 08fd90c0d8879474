// One real-time tick of the controller (reflectJointState + update) in each
// control mode, at 4 kHz. The arm follows its desired state exactly (the
// measured position of the next tick is this tick's desired one), so every
// mode runs its normal path: trajectory evaluation, law, observer, events.
// Reported: the median and the 99.9th percentile of the tick, in µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "controller/ZorvController.h"
#include "controller/tests/ControllerTestAccess.h"
#include "foundation/paths/PathTiming.h"

namespace {

using namespace TOLMZorv;
using Vector6d = Eigen::Matrix<double, 6, 1>;
constexpr double kPeriod = 0.00025;

struct Rig {
  std::unique_ptr<ZorvController> c;
  long ticks = 0;
  Vector6d pose;

  Rig() {
    pose << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
    renew();
  }

  /// A controller as started, servos on.
  void renew() {
    c = std::make_unique<ZorvController>();
    c->setPeriod(kPeriod);
    c->initController();
    for (int i = 0; i < 6; ++i) {
      c->robot.servo[i] = 1;
      c->taskJointGainKp[i] = c->jointGainKp[i];
      c->taskJointGainKv[i] = c->jointGainKv[i];
      c->taskJointGainInvL2sqr[i] = c->jointGainInvL2sqr[i];
    }
    reset();
  }

  /// Stopped and at rest at `pose`: the ticks of the stop measure the arm
  /// there (the desired state of a stop is not where the arm is).
  ///
  /// This arm takes the desired state whatever the torque: to the law's
  /// estimators it meets a load at every step of a motion, and what they
  /// wind up reaches a drive's peak within a minute; a joint turning
  /// against it then stops the arm as a load beyond its drive (the drives
  /// off, latched). A controller so stopped is replaced by a new one.
  void reset() {
    if (c->emergencyLatch) {
      renew();
      return;
    }
    for (int k = 0; k < 2; ++k) {
      c->stopException();
      for (int i = 0; i < 6; ++i) {
        c->robot.q[i] = pose[i];
        c->robot.qdot[i] = 0.0;
      }
      c->reflectJointState();
      c->update(static_cast<double>(++ticks) * kPeriod);
    }
  }

  /// The tick as the control task runs it; the arm then takes the desired state.
  void tick() {
    c->reflectJointState();
    c->update(static_cast<double>(++ticks) * kPeriod);
    for (int i = 0; i < 6; ++i) {
      c->robot.q[i] = c->qd[i];
      c->robot.qdot[i] = c->qdotd[i];
    }
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void startJointTimed(Rig& r) {
  ZorvController& c = *r.c;
  auto& m = c.jointTimedInterpolator;
  m.planned = false;
  m.done = false;
  m.wpCount = 3;
  m.waypoints[0] = r.pose;
  m.waypoints[1] = r.pose + Vector6d::Constant(0.2);
  m.waypoints[2] = r.pose;
  const double seg[2] = {0.5, 0.5};
  m.setTraj(c.time + c.doublePeriod, seg);
  c.targetReachedPrev = true;
  c.targetReached = false;
  TOLMZorv::ZorvControllerTestAccess::setCMode(c, CMODE_JOINT_TIMED);
}

void startTaskTimed(Rig& r) {
  ZorvController& c = *r.c;
  auto& m = c.taskTimedInterpolator;
  m.planned = false;
  m.done = false;
  m.wpCount = 3;
  m.waypoints[0] = c.taskCurrentPose;
  m.waypoints[1] = c.taskCurrentPose;
  m.waypoints[1].p[2] += 0.05;
  m.waypoints[2] = c.taskCurrentPose;
  const double seg[2] = {0.5, 0.5};
  m.setTraj(c.time + c.doublePeriod, seg);
  c.taskStartPose = c.taskCurrentPose;
  c.targetReachedPrev = true;
  c.targetReached = false;
  TOLMZorv::ZorvControllerTestAccess::setCMode(c, CMODE_TASK_TIMED);
}

// Blended moves at roughly the start-up motion levels, out and back.
void startJointPath(Rig& r) {
  ZorvController& c = *r.c;
  auto& m = c.jointPathInterpolator;
  for (int i = 0; i < 6; ++i) m.jointVelocityLimits[i] = 0.75;
  m.pathVelocityLimit = 0.75;
  m.pathAccelerationLimit = 1.5;
  TOLMFoundation::internal::setProfileLimits(m.profile, 0.75, 1.5);
  c.wpJointPoints[0] = r.pose;
  c.wpJointPoints[1] = r.pose + Vector6d::Constant(0.2);
  c.wpJointPoints[2] = r.pose;
  const double radii[3] = {0.0, 0.05, 0.0};
  m.setPath(c.wpJointPoints, 3, radii);
  m.setTraj(c.time + c.doublePeriod);
  TOLMZorv::ZorvControllerTestAccess::enterPlannedMode(c, CMODE_JOINT_PATH, TARGET_JOINT);
}

void startTaskPath(Rig& r, bool constantVelocity) {
  ZorvController& c = *r.c;
  c.wpTaskPoints[0] = c.taskCurrentPose;
  c.wpTaskPoints[1] = c.taskCurrentPose;
  c.wpTaskPoints[1].p[2] += 0.05;
  c.wpTaskPoints[2] = c.wpTaskPoints[1];
  c.wpTaskPoints[2].p[0] += 0.05;
  const double radii[3] = {0.0, 0.02, 0.0};
  c.taskStartPose = c.taskCurrentPose;
  if (constantVelocity) {
    auto& m = c.constVelInterpolator;
    m.setLimits(0.3, 0.785, 0.6, 1.57);
    m.setPath(c.wpTaskPoints, 3, radii);
    m.setTraj(c.time + c.doublePeriod);
    TOLMZorv::ZorvControllerTestAccess::enterPlannedMode(c, CMODE_TASK_CONST_VEL, TARGET_TASK);
  } else {
    auto& m = c.taskPathInterpolator;
    m.linearVelocityLimit = 0.3;
    m.angularVelocityLimit = 0.785;
    m.linearAccelerationLimit = 0.6;
    m.angularAccelerationLimit = 1.57;
    TOLMFoundation::internal::setProfileLimits(m.profile, 0.3, 0.6);
    m.setPath(c.wpTaskPoints, 3, radii);
    m.setTraj(c.time + c.doublePeriod);
    TOLMZorv::ZorvControllerTestAccess::enterPlannedMode(c, CMODE_TASK_PATH, TARGET_TASK);
  }
}

std::unique_ptr<TOLMMotion::JointInterpolationData<6>> jointData;
std::unique_ptr<TOLMMotion::TaskInterpolationData> taskData;

void startExternalJoint(Rig& r) {
  if (!jointData) {
    jointData = std::make_unique<TOLMMotion::JointInterpolationData<6>>();
    const int n = 4000;
    std::vector<double> q(6 * n), zero(6 * n, 0.0);
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < 6; ++i) q[6 * k + i] = r.pose[i];
    jointData->setData(4000, q.data(), zero.data(), zero.data(), n);
  }
  r.c->extJointMove(jointData.get());
}

void startExternalTask(Rig& r) {
  const auto v = r.c->taskCurrentPose.asVector();
  taskData = std::make_unique<TOLMMotion::TaskInterpolationData>();
  const int n = 4000;
  std::vector<double> x(6 * n), zero(6 * n, 0.0);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < 3; ++i) {
      x[6 * k + i] = v[3 + i];
      x[6 * k + 3 + i] = v[i];
    }
  taskData->setData(4000, x.data(), zero.data(), zero.data(), n);
  r.c->extTaskMove(taskData.get());
}

void runMode(benchmark::State& state, int mode, const std::function<void(Rig&)>& start) {
  Rig& r = rig();
  // A mode that cannot be entered is an error, never a timing of another mode.
  auto enter = [&] {
    r.reset();
    start(r);
    if (r.c->cmode == mode) return true;
    state.SkipWithError("the benchmark could not enter the control mode it times");
    return false;
  };
  if (!enter()) return;
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    if (r.c->cmode != mode && !enter()) break;
    const auto t0 = std::chrono::steady_clock::now();
    r.c->reflectJointState();
    r.c->update(static_cast<double>(++r.ticks) * kPeriod);
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
      r.c->robot.q[i] = r.c->qd[i];
      r.c->robot.qdot[i] = r.c->qdotd[i];
    }
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    if (us.size() < us.capacity()) us.push_back(d * 1e6);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p999_us"] = us[std::min(us.size() - 1, us.size() * 999 / 1000)];
    state.counters["max_us"] = us.back();
  }
}

void BM_TickHold(benchmark::State& s) {
  runMode(s, CMODE_HOLD, [](Rig&) {});
}
void BM_TickDirectTeaching(benchmark::State& s) {
  runMode(s, CMODE_DIRECT_TEACHING, [](Rig& r) { r.c->switchDirectTeaching(); });
}
void BM_TickSafeStop(benchmark::State& s) {
  runMode(s, CMODE_SAFE_STOP, [](Rig& r) {
    startJointTimed(r);
    r.tick();
    r.c->stopSafe();
    r.c->safeStopCount = 1 << 30;  // stay in the gravity phase
  });
}
void BM_TickSlowStop(benchmark::State& s) {
  runMode(s, CMODE_SLOW_STOP, [](Rig& r) {
    startJointTimed(r);
    for (int k = 0; k < 400; ++k) r.tick();
    r.c->stopSlow(1.0);
  });
}
void BM_TickJointJog(benchmark::State& s) {
  runMode(s, CMODE_JOINT_JOG, [](Rig& r) {
    const double v[6] = {0.05, 0.05, -0.05, 0.05, 0.05, 0.05};
    r.c->jointJogMove(v, 0.2);
  });
}
void BM_TickTaskJog(benchmark::State& s) {
  runMode(s, CMODE_TASK_JOG, [](Rig& r) {
    const double v[6] = {0.01, 0.0, 0.01, 0.0, 0.0, 0.05};
    r.c->taskJogMove(v, 0.2, 1);
  });
}
void BM_TickJointTimedMove(benchmark::State& s) { runMode(s, CMODE_JOINT_TIMED, startJointTimed); }
void BM_TickTaskTimedMove(benchmark::State& s) { runMode(s, CMODE_TASK_TIMED, startTaskTimed); }
void BM_TickJointPathMove(benchmark::State& s) { runMode(s, CMODE_JOINT_PATH, startJointPath); }
void BM_TickTaskPathMove(benchmark::State& s) {
  runMode(s, CMODE_TASK_PATH, [](Rig& r) { startTaskPath(r, false); });
}
void BM_TickConstantVelocityMove(benchmark::State& s) {
  runMode(s, CMODE_TASK_CONST_VEL, [](Rig& r) { startTaskPath(r, true); });
}
// The same clock readings around a fixed amount of arithmetic of about the
// length of a tick: the machine's own scheduling noise at this duration.
void BM_NoiseFloor(benchmark::State& state) {
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    double x = 1.0;
    for (int k = 0; k < 3000; ++k) x = x * 1.0000001 + 1e-9;
    benchmark::DoNotOptimize(x);
    const auto t1 = std::chrono::steady_clock::now();
    const double d = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(d);
    if (us.size() < us.capacity()) us.push_back(d * 1e6);
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p999_us"] = us[std::min(us.size() - 1, us.size() * 999 / 1000)];
  state.counters["max_us"] = us.back();
}
void BM_TickExternalJoint(benchmark::State& s) { runMode(s, CMODE_EXT_JOINT, startExternalJoint); }
void BM_TickExternalTask(benchmark::State& s) { runMode(s, CMODE_EXT_TASK, startExternalTask); }

}  // namespace

BENCHMARK(BM_TickHold)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickDirectTeaching)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickSafeStop)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickSlowStop)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickJointJog)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickTaskJog)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickJointTimedMove)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickTaskTimedMove)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickJointPathMove)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickTaskPathMove)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickConstantVelocityMove)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_NoiseFloor)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickExternalJoint)->UseManualTime()->Iterations(200000);
BENCHMARK(BM_TickExternalTask)->UseManualTime()->Iterations(200000);
