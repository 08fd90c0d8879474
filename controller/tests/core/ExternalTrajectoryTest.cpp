// External joint and task trajectories on the simulated arm.
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "ControllerFixture.h"
#include "foundation/sampled/InterpolationData.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using TOLMMotion::JointInterpolationData;
using TOLMMotion::TaskInterpolationData;

constexpr int kRate = 4000;

// A rest-to-rest cosine profile s(τ) = (1 − cos πτ/T)/2 and its derivatives.
void cosineProfile(double tau, double T, double& s, double& ds, double& dds) {
  const double w = M_PI / T;
  s = 0.5 * (1.0 - std::cos(w * tau));
  ds = 0.5 * w * std::sin(w * tau);
  dds = 0.5 * w * w * std::cos(w * tau);
}

std::unique_ptr<JointInterpolationData<6>> jointTrajectory(const Vector6d& from, const Vector6d& delta, int n) {
  return cosineJointTrajectory(from, delta, n, kRate);
}

TEST_F(ControllerTest, ExternalJointTrajectoryPlaysRowByRowAndEndsAtItsLastRow) {
  Vector6d delta;
  delta << 0.2, -0.1, 0.15, 0.3, -0.2, 0.25;
  const int n = 2000;
  auto data = jointTrajectory(measuredQ(), delta, n);
  const double commandTime = controller->time;
  ASSERT_EQ(controller->extJointMove(data.get()), CMD_ACCEPTED);
  EXPECT_EQ(controller->cmode, CMODE_EXT_JOINT);
  EXPECT_EQ(controller->targetKind, TARGET_JOINT);

  // Before the start time (two periods ahead) the player commands row 0 at rest.
  loop->tick();
  EXPECT_EQ(controller->extJointPlayer.index, 0);
  EXPECT_EQ(controller->qdotd[0], 0.0);
  // Row k on the tick at start time + k periods; the acceleration is the
  // data's acceleration row.
  loop->run(100 * kPeriod);
  const int k = controller->extJointPlayer.index;
  const long elapsed = std::lround((controller->time - (commandTime + 2 * kPeriod)) / kPeriod);
  EXPECT_TRUE(k == elapsed || k == elapsed - 1) << k << " after " << elapsed << " periods";
  EXPECT_EQ(controller->qd[3], data->qd(k, 3));
  EXPECT_EQ(controller->qddotd[3], data->qddotd(k, 3));

  ASSERT_TRUE(runUntilIdle(1.0));
  // Held where the arm stood when the settling ended.
  EXPECT_LT((measuredQ() - (startPose() + delta)).cwiseAbs().maxCoeff(), 3e-3);
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 1e-2);
  EXPECT_EQ(controller->extJointPlayer.index, n - 1);

  ASSERT_TRUE(recorder->waitFor(3));
  recorder->settle();
  const auto all = recorder->events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].code, EVT_EXT_JOINT);
  EXPECT_EQ(all[0].sub, PHASE_STARTED);
  EXPECT_DOUBLE_EQ(all[0].time, commandTime);
  EXPECT_EQ(all[1].code, EVT_EXT_JOINT);
  EXPECT_EQ(all[1].sub, PHASE_FINISHED);
  EXPECT_GT(all[1].time, commandTime + 2 * kPeriod + n * kPeriod + 0.1);
  EXPECT_EQ(all[2].code, EVT_MODE_CHANGED);
  EXPECT_EQ(all[2].value, CMODE_EXT_JOINT);
}

TEST_F(ControllerTest, ExternalTrajectoryRefusals) {
  Vector6d zero = Vector6d::Zero();
  EXPECT_EQ(controller->extMove(nullptr), CMD_INVALID_ARGUMENT);
  EXPECT_EQ(controller->extJointMove(nullptr), CMD_INVALID_ARGUMENT);

  auto seven = std::make_unique<JointInterpolationData<7>>();
  EXPECT_EQ(controller->extMove(seven.get()), CMD_INVALID_ARGUMENT);

  auto odd = jointTrajectory(measuredQ(), zero, 10);
  odd->type = 3;
  EXPECT_EQ(controller->extMove(odd.get()), CMD_EXT_NOT_USABLE);

  auto slow = std::make_unique<JointInterpolationData<6>>();
  std::vector<double> rows(6 * 10, 0.0);
  slow->setData(1000, rows.data(), rows.data(), rows.data(), 10);
  EXPECT_EQ(controller->extJointMove(slow.get()), CMD_EXT_NOT_USABLE);

  auto empty = jointTrajectory(measuredQ(), zero, 10);
  empty->trajLen = 0;
  EXPECT_EQ(controller->extJointMove(empty.get()), CMD_PLANNING_FAILED);
  EXPECT_EQ(controller->cmode, CMODE_HOLD);

  // A trajectory that does not start where the arm stands would command a step.
  Vector6d elsewhere = measuredQ();
  elsewhere[2] += 0.2;
  auto away = jointTrajectory(elsewhere, zero, 10);
  EXPECT_EQ(controller->extJointMove(away.get()), CMD_PLANNING_FAILED);
  EXPECT_EQ(controller->cmode, CMODE_HOLD);

  // Busy, latched or servo off: refused before anything changes.
  auto fine = jointTrajectory(measuredQ(), zero, 10);
  ASSERT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
  loop->tick();
  EXPECT_EQ(controller->extJointMove(fine.get()), CMD_MOVING);
  EXPECT_EQ(controller->cmode, CMODE_DIRECT_TEACHING);
  controller->switchDirectTeaching();
  loop->tick();  // the hold cycle clears `moving`
  controller->emergencyLatch = true;
  EXPECT_EQ(controller->extJointMove(fine.get()), CMD_EMERGENCY_LATCHED);
  controller->emergencyLatch = false;
  controller->robot.servo[4] = 0;
  EXPECT_EQ(controller->extJointMove(fine.get()), CMD_SERVO_OFF);

  recorder->settle();
  const auto refusals = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(refusals.size(), 4u);
  const int expected[4] = {CMD_EXT_NOT_USABLE, CMD_MOVING, CMD_EMERGENCY_LATCHED, CMD_SERVO_OFF};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(refusals[i].sub, PHASE_REFUSED);
    EXPECT_EQ(refusals[i].value, expected[i]);
  }
  const auto failures = recorder->events(EVT_TYPE_CONTROL, EVT_EXT_JOINT);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].sub, PHASE_REFUSED);
  EXPECT_EQ(failures[0].value, CMD_PLANNING_FAILED);
}

// Every row of an external trajectory is checked before it plays, not only
// the first: a sample that is not a number, a joint position at or beyond the
// software range, a task pose beyond the arm's reach (inside the workspace
// bound), or a task velocity or acceleration that is not a number refuses the
// whole trajectory (planning failed), and the arm stays where it is.
TEST_F(ControllerTest, ExternalTrajectoriesWithAnUnfitRowAnywhereAreRefused) {
  constexpr int n = 400;
  constexpr int kLast = n - 1, kMiddle = n / 2;
  const double nan = std::nan("");
  // Rows: which trajectory, and the sample it spoils (positions, velocities,
  // accelerations as row-major n x 6 tables; task poses x, y, z, u, v, w).
  struct Row {
    const char* what;
    bool joint;
    std::function<void(std::vector<double>& x, std::vector<double>& v, std::vector<double>& a)> spoil;
  };
  const Row rows[] = {
      {"joint velocity not a number in the last row", true, [&](auto&, auto& v, auto&) { v[6 * kLast + 2] = nan; }},
      {"joint acceleration not a number in a middle row", true,
       [&](auto&, auto&, auto& a) { a[6 * kMiddle + 4] = nan; }},
      {"joint position not a number in a middle row", true, [&](auto& x, auto&, auto&) { x[6 * kMiddle] = nan; }},
      {"joint 2 at 177.6 degrees (beyond its software range) in a middle row", true,
       [&](auto& x, auto&, auto&) { x[6 * kMiddle + 1] = 3.1; }},
      {"joint 6 at -214.5 degrees (at its software range) in the last row", true,
       [&](auto& x, auto&, auto&) { x[6 * kLast + 5] = -214.5 / 57.29577951308232; }},
      {"task velocity not a number in the last row", false, [&](auto&, auto& v, auto&) { v[6 * kLast + 4] = nan; }},
      {"task acceleration not a number in a middle row", false,
       [&](auto&, auto&, auto& a) { a[6 * kMiddle + 1] = nan; }},
      {"task pose 3 m out (inside the workspace bound, beyond the reach) in a middle row", false,
       [&](auto& x, auto&, auto&) { x[6 * kMiddle] = 3.0; }},
  };
  loop->tick();
  const Vector6d q0 = measuredQ();
  const auto start = controller->taskCurrentPose;
  const Eigen::Vector3d angles0 = start.asVector().head<3>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A small rest-to-rest motion, fit in every other row.
    std::vector<double> x(6 * n), v(6 * n), a(6 * n);
    const double T = (n - 1) / double(kRate);
    for (int k = 0; k < n; ++k) {
      double s, ds, dds;
      cosineProfile(k / double(kRate), T, s, ds, dds);
      for (int i = 0; i < 6; ++i) {
        const double from = row.joint ? q0[i] : (i < 3 ? start.p[i] : angles0[i - 3]);
        const double delta = 0.01 * (i + 1);
        x[6 * k + i] = from + s * delta;
        v[6 * k + i] = ds * delta;
        a[6 * k + i] = dds * delta;
      }
    }
    row.spoil(x, v, a);
    int result;
    if (row.joint) {
      auto data = std::make_unique<JointInterpolationData<6>>();
      data->setData(kRate, x.data(), v.data(), a.data(), n);
      result = controller->extJointMove(data.get());
    } else {
      auto data = std::make_unique<TaskInterpolationData>();
      data->setData(kRate, x.data(), v.data(), a.data(), n);
      result = controller->extTaskMove(data.get());
    }
    EXPECT_EQ(result, CMD_PLANNING_FAILED);
    loop->run(0.2);
    EXPECT_EQ(controller->cmode, CMODE_HOLD);
    EXPECT_FALSE(controller->moving);
    EXPECT_LT((measuredQ() - q0).cwiseAbs().maxCoeff(), 1e-3);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(controller->robot.tau[i])) << i;
  }
  recorder->settle();
  EXPECT_EQ(recorder->events(EVT_TYPE_CONTROL, EVT_EXT_JOINT).size(), 5u);
  EXPECT_EQ(recorder->events(EVT_TYPE_CONTROL, EVT_EXT_TASK).size(), 3u);
  for (const auto& e : recorder->events(EVT_TYPE_CONTROL, EVT_EXT_JOINT)) EXPECT_EQ(e.sub, PHASE_REFUSED);
  for (const auto& e : recorder->events(EVT_TYPE_CONTROL, EVT_EXT_TASK)) EXPECT_EQ(e.sub, PHASE_REFUSED);
}

TEST_F(ControllerTest, ExternalTaskTrajectoryFollowsItsPoseAndEndsThere) {
  loop->tick();
  const auto start = controller->taskCurrentPose;
  const Eigen::Vector3d angles0 = start.asVector().head<3>();  // roll (u), pitch (v), yaw (w)
  const Eigen::Vector3d dAngles(0.15, -0.1, 0.2);
  const Eigen::Vector3d dp(0.05, -0.04, 0.03);
  const int n = 2000;
  const double T = (n - 1) / double(kRate);
  auto data = std::make_unique<TaskInterpolationData>();
  std::vector<double> x(6 * n), xd(6 * n), xdd(6 * n);
  for (int k = 0; k < n; ++k) {
    double s, ds, dds;
    cosineProfile(k / double(kRate), T, s, ds, dds);
    for (int i = 0; i < 3; ++i) {
      x[6 * k + i] = start.p[i] + s * dp[i];
      xd[6 * k + i] = ds * dp[i];
      xdd[6 * k + i] = dds * dp[i];
      x[6 * k + 3 + i] = angles0[i] + s * dAngles[i];
      xd[6 * k + 3 + i] = ds * dAngles[i];
      xdd[6 * k + 3 + i] = dds * dAngles[i];
    }
  }
  data->setData(kRate, x.data(), xd.data(), xdd.data(), n);
  ASSERT_EQ(controller->extTaskMove(data.get()), CMD_ACCEPTED);

  double worstPosition = 0.0, worstAngle = 0.0;
  loop->tick();  // the first cycle writes the desired pose
  ASSERT_TRUE(loop->runUntil(
      [&] {
        const auto& c = *controller;
        worstPosition = std::max(worstPosition, (c.taskCurrentPose.p - c.taskStartPose.p).norm());
        const Eigen::Matrix3d dR = c.taskCurrentPose.R.transpose() * c.taskStartPose.R;
        worstAngle = std::max(worstAngle, Eigen::AngleAxisd(dR).angle());
        return c.cmode == CMODE_HOLD && !c.moving;
      },
      2.0));
  // Tracking on the way: the angle rates enter as the TCP's body angular
  // velocity, so the orientation follows without lag.
  EXPECT_LT(worstPosition, 2e-3);
  EXPECT_LT(worstAngle, 5e-3);
  loop->tick();
  const auto& end = controller->taskCurrentPose;
  EXPECT_LT((end.p - (start.p + dp)).norm(), 1e-3);
  const Eigen::Vector3d a = angles0 + dAngles;
  const Eigen::Matrix3d Rend = LieGroup::Rotation::fromZYX(Eigen::Vector3d(a[2], a[1], a[0]));
  EXPECT_LT(Eigen::AngleAxisd(Eigen::Matrix3d(end.R.transpose() * Rend)).angle(), 2e-3);
  recorder->settle();
  const auto task = recorder->events(EVT_TYPE_CONTROL, EVT_EXT_TASK);
  ASSERT_EQ(task.size(), 2u);
  EXPECT_EQ(task[1].sub, PHASE_FINISHED);
}

}  // namespace
}  // namespace ZorvTesting
