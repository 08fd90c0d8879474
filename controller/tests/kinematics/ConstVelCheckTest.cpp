// The constant-velocity feasibility check on paths in front of the arm: its
// result codes and lists on the edge cases, the levels it leaves alone, and
// the path speed where only the joint velocity limits bind, against the
// closed form from the independently built KDL arm.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "KdlArm.h"
#include "controller/ZorvController.h"

namespace {

using TOLMZorv::Zorv7;
using TOLMZorv::ZorvController;
using Vector6d = Eigen::Matrix<double, 6, 1>;
using Pose = ZorvController::TaskPosition;

const double kFlangeTcp[6] = {0, 0, 0, 0, 0, 0};

class ConstVelCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    controller = new ZorvController;
    controller->setPeriod(0.00025);
    controller->initController();
  }
  void SetUp() override { controller->resetCheckConstVelParam(); }

  static Vector6d startJoints() {
    Vector6d q;
    q << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
    return q;
  }
  /// TCP pose (flange centre, base frame) of the start joints.
  static Pose startPose() {
    Pose p;
    controller->jointToTaskPos(startJoints(), p);
    return p;
  }
  /// Poses at the start pose's orientation through the given offsets, m.
  static std::vector<Pose> through(const std::vector<Eigen::Vector3d>& offsets) {
    const Pose s = startPose();
    std::vector<Pose> poses;
    for (const auto& d : offsets) poses.emplace_back(s.R, s.p + d);
    return poses;
  }
  bool check(const std::vector<Pose>& poses, const std::vector<double>& radii, int vel, int acc, bool recheck = false) {
    return controller->checkConstVelPoses(poses.data(), radii.data(), static_cast<int>(poses.size()), startJoints(),
                                          kFlangeTcp, vel, acc, recheck);
  }
  static ZorvController* controller;
};
ZorvController* ConstVelCheckTest::controller = nullptr;

/// A move away from the start pose along −x, then −y, with a corner blend of
/// the given radius at waypoint 1.
std::vector<Eigen::Vector3d> cornerPath() { return {{0, 0, 0}, {-0.2, 0, 0}, {-0.2, -0.2, 0}}; }

TEST_F(ConstVelCheckTest, OneWaypointHasNoResult) {
  EXPECT_FALSE(check(through({{0, 0, 0}}), {0.0}, 3, 3));
  EXPECT_EQ(controller->constVelCheckResult, 0);
  EXPECT_TRUE(controller->constVelIntervalList.empty());
  EXPECT_TRUE(controller->constVelBlendList.empty());
  EXPECT_TRUE(controller->constVelWarningList.empty());
}

TEST_F(ConstVelCheckTest, MoreWaypointsThanThePathHoldsAreRefused) {
  std::vector<Eigen::Vector3d> offsets;
  for (int k = 0; k < 501; ++k) offsets.push_back({-0.0003 * k, 0.0, 0.0});
  EXPECT_FALSE(check(through(offsets), std::vector<double>(501, 0.0), 3, 3));
  EXPECT_EQ(controller->constVelCheckResult, 0);
}

TEST_F(ConstVelCheckTest, InnerWaypointWithoutBlendIsWarned) {
  EXPECT_FALSE(check(through(cornerPath()), {0.0, 0.0, 0.0}, 3, 3));
  EXPECT_EQ(controller->constVelCheckResult, 2);
  EXPECT_EQ(controller->constVelWarningList, std::vector<int>({1}));
  EXPECT_EQ(controller->constVelRecommendedVelLevel, 0);
  EXPECT_EQ(controller->constVelRecommendedAccLevel, 0);
}

TEST_F(ConstVelCheckTest, CloseWaypointsHaveNoCruise) {
  EXPECT_FALSE(check(through({{0, 0, 0}, {0, -0.0005, 0}}), {0.0, 0.0}, 6, 9));
  EXPECT_EQ(controller->constVelCheckResult, 1);
  EXPECT_EQ(controller->constVelRecommendedVelLevel, 0);
}

// A slow move well inside the limits fits at the requested levels, which come
// back clamped to 1 to 9.
TEST_F(ConstVelCheckTest, SlowMoveFitsAtTheRequestedLevels) {
  struct Case {
    int vel, acc, expectedVel, expectedAcc;
  } cases[] = {{1, 1, 1, 1}, {0, 12, 1, 9}};
  for (const Case& c : cases) {
    EXPECT_TRUE(check(through({{0, 0, 0}, {0, 0.1, 0}}), {0.0, 0.0}, c.vel, c.acc));
    EXPECT_EQ(controller->constVelCheckResult, 4);
    EXPECT_EQ(controller->constVelRecommendedVelLevel, c.expectedVel);
    EXPECT_EQ(controller->constVelRecommendedAccLevel, c.expectedAcc);
    EXPECT_TRUE(controller->constVelIntervalList.empty());
    EXPECT_TRUE(controller->constVelBlendList.empty());
    // The whole cruise runs at the commanded 0.1 m/s.
    const auto& v = controller->constVelSampleSpeeds;
    ASSERT_GT(v.size(), 400u);
    EXPECT_NEAR(v[v.size() / 2], 0.1, 1e-6);
  }
}

// At 0.6 m/s a 1 cm blend is too tight, a 10 cm one is not (3 mm fits at no
// level: the wrist turns its drives' inertia through it). The levels are
// lowered together, and a recheck at the recommendation answers 3.
TEST_F(ConstVelCheckTest, FastMoveOverATightBlend) {
  EXPECT_TRUE(check(through(cornerPath()), {0.0, 0.1, 0.0}, 6, 9));
  EXPECT_EQ(controller->constVelCheckResult, 4);
  EXPECT_TRUE(check(through(cornerPath()), {0.0, 0.003, 0.0}, 6, 9));
  EXPECT_EQ(controller->constVelCheckResult, 0);
  EXPECT_EQ(controller->constVelRecommendedVelLevel, 0);

  EXPECT_TRUE(check(through(cornerPath()), {0.0, 0.01, 0.0}, 6, 9));
  ASSERT_EQ(controller->constVelCheckResult, 3);
  EXPECT_EQ(controller->constVelBlendList, std::vector<int>({1}));
  // Slowing down for the blend and speeding up after it: each stretch once.
  EXPECT_EQ(controller->constVelIntervalList, std::vector<int>({1, 2}));
  const int vel = controller->constVelRecommendedVelLevel;
  const int acc = controller->constVelRecommendedAccLevel;
  EXPECT_GE(vel, 1);
  EXPECT_LT(vel, 6);
  EXPECT_EQ(acc, 9 - (6 - vel));
  // The feasible speed at the recommended level is reached everywhere.
  double vMin = 1e9;
  for (double v : controller->constVelSampleSpeeds) vMin = std::min(vMin, v);
  EXPECT_LT(vMin, 0.6);

  // The recheck answers 3 with the levels it found (a slower cruise reaches
  // further into the blend, so they may drop once more).
  EXPECT_TRUE(check(through(cornerPath()), {0.0, 0.01, 0.0}, vel, acc, true));
  EXPECT_EQ(controller->constVelCheckResult, 3);
  EXPECT_GE(controller->constVelRecommendedVelLevel, 1);
  EXPECT_LE(controller->constVelRecommendedVelLevel, vel);
  // A recheck of a move that now fits answers 3 as well.
  EXPECT_TRUE(check(through(cornerPath()), {0.0, 0.1, 0.0}, 6, 9, true));
  EXPECT_EQ(controller->constVelCheckResult, 3);
  EXPECT_EQ(controller->constVelRecommendedVelLevel, 6);
}

// When even the slowest level does not fit, the result is 0, also in a
// recheck (a failure never comes back as "fits at these levels").
TEST_F(ConstVelCheckTest, NoLevelLowEnoughIsNoResultAlsoInARecheck) {
  const std::vector<Eigen::Vector3d> path = {{0, 0, 0}, {0, -0.2, 0}, {0.15, -0.2, 0}};
  for (bool recheck : {false, true}) {
    EXPECT_TRUE(check(through(path), {0.0, 0.003, 0.0}, 6, 9, recheck));
    EXPECT_EQ(controller->constVelCheckResult, 0) << recheck;
    EXPECT_EQ(controller->constVelRecommendedVelLevel, 0);
    EXPECT_EQ(controller->constVelRecommendedAccLevel, 0);
  }
}

TEST_F(ConstVelCheckTest, ResetClearsEverything) {
  check(through(cornerPath()), {0.0, 0.01, 0.0}, 6, 9);
  controller->resetCheckConstVelParam();
  EXPECT_EQ(controller->constVelCheckResult, 0);
  EXPECT_EQ(controller->constVelRecommendedVelLevel, 0);
  EXPECT_EQ(controller->constVelRecommendedAccLevel, 0);
  EXPECT_TRUE(controller->constVelIntervalList.empty());
  EXPECT_TRUE(controller->constVelBlendList.empty());
  EXPECT_TRUE(controller->constVelWarningList.empty());
}

// The check plans with its own limits and tool: the task levels, the shared
// scratch binding and the scratch model are as they were.
TEST_F(ConstVelCheckTest, LiveLevelsAndBindingsStayAsTheyWere) {
  ZorvController& c = *controller;
  const int vel = c.taskVelLevel, acc = c.taskAccLevel;
  const TOLMZorv::TaskKinematics before = c.taskKinematicsSim;
  const Eigen::Matrix4d tool = c.robotSim.tcpTransform;
  const double tcp[6] = {0.01, 0.02, 0.15, 0.0, 0.3, 0.0};
  const std::vector<Pose> poses = through(cornerPath());
  const double radii[3] = {0.0, 0.01, 0.0};
  c.checkConstVelPoses(poses.data(), radii, 3, startJoints(), tcp, 6, 9, false);
  EXPECT_EQ(c.taskVelLevel, vel);
  EXPECT_EQ(c.taskAccLevel, acc);
  EXPECT_EQ(c.taskKinematicsSim.displacement.p_tool, before.displacement.p_tool);
  EXPECT_EQ(c.taskKinematicsSim.rotation.R_tool, before.rotation.R_tool);
  EXPECT_EQ(c.robotSim.tcpTransform, tool);
}

// Along this line the joint velocity limits alone bind in the middle of the
// cruise: the check's speed there is the closed form
//   min(V / |p'|, minᵢ vlimᵢ / |q'ᵢ|),   q' = J⁻¹·(direction, 0),
// with J the flange Jacobian of the KDL arm.
TEST_F(ConstVelCheckTest, JointVelocityLimitedSpeedMatchesTheClosedForm) {
  ZorvController& c = *controller;
  const Eigen::Vector3d direction(0, 1, 0);
  const double length = 0.3, V = 0.6;
  ASSERT_TRUE(check(through({{0, 0, 0}, direction * length}), {0.0, 0.0}, 6, 9));
  ASSERT_EQ(c.constVelCheckResult, 3);

  ZorvTesting::KdlArm kdl;
  KDL::ChainJntToJacSolver jacobian(kdl.chain);
  const double vlim[6] = {159, 159, 159, 179, 179, 179};  // °/s
  const Pose s0 = startPose();
  Vector6d q = startJoints();
  double closedMin = 1e9, checkMin = 1e9;
  for (size_t i = 0; i < c.constVelSamplePathLengths.size(); ++i) {
    const double s = c.constVelSamplePathLengths[i];
    if (s < 0.08 || s > 0.22) continue;  // well inside the cruise
    const Pose target(s0.R, s0.p + direction * s);
    Vector6d pose;
    pose.head<3>() = target.p;
    pose.tail<3>() = static_cast<const Eigen::Matrix3d&>(target.R).eulerAngles(2, 1, 0);
    ASSERT_TRUE(c.taskToJointPos(q, pose, q));
    KDL::Jacobian J(6);
    jacobian.JntToJac(ZorvTesting::KdlArm::joints(q), J, 12);
    // From body 6's origin to the flange centre, base axes.
    const Eigen::Vector3d r = kdl.pose(q, 6).topLeftCorner<3, 3>() * Eigen::Vector3d(0, 0, 0.061);
    J.changeRefPoint(KDL::Vector(r.x(), r.y(), r.z()));
    Vector6d twist;
    twist << direction, 0, 0, 0;
    const Vector6d qs = J.data.lu().solve(twist);
    double vmax = V;
    for (int k = 0; k < 6; ++k) vmax = std::min(vmax, vlim[k] * M_PI / 180 / std::fabs(qs[k]));
    closedMin = std::min(closedMin, vmax);
    checkMin = std::min(checkMin, c.constVelSampleSpeeds[i]);
  }
  EXPECT_LT(closedMin, V - 0.1);  // the joints bind, not the commanded speed
  EXPECT_NEAR(checkMin, closedMin, 0.01 * closedMin);
}

// The level search on the lowest feasible cruise speed (m/s): the velocity
// level drops until its speed fits, the acceleration level by as much but
// never below 1; nothing fits below 0.1 m/s.
// Waypoints given in a turned and shifted reference frame, with an offset
// along the frame's axes, describe the same path as the base-frame poses:
// the same outcome, sample for sample. A relative waypoint is refused.
TEST_F(ConstVelCheckTest, WaypointsInAReferenceFrame) {
  ZorvController& c = *controller;
  const double frame[6] = {0.1, -0.05, 0.02, 0.1, -0.2, 0.5};
  const Eigen::Matrix3d FR =
      (Eigen::AngleAxisd(frame[5], Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(frame[4], Eigen::Vector3d::UnitY()) *
       Eigen::AngleAxisd(frame[3], Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  const Eigen::Vector3d Ft(frame[0], frame[1], frame[2]);
  const Eigen::Vector3d shift(0.01, -0.02, 0.005);  // frame axes
  const std::vector<double> radii = {0.0, 0.05, 0.0};
  std::vector<Pose> base = through(cornerPath());
  std::vector<TOLMMotion::Waypoint> waypoints(base.size());
  for (size_t i = 0; i < base.size(); ++i) {
    const Eigen::Matrix3d R = FR.transpose() * base[i].R;
    const Eigen::Vector3d p = FR.transpose() * (base[i].p - Ft) - shift;
    const Eigen::Vector3d wvu = R.eulerAngles(2, 1, 0);
    const double values[6] = {p.x(), p.y(), p.z(), wvu[2], wvu[1], wvu[0]};
    std::copy(values, values + 6, waypoints[i].p);
    waypoints[i].blendRadius = radii[i];
  }
  const Vector6d q0 = startJoints();
  std::copy(q0.data(), q0.data() + 6, waypoints[0].q);
  TOLMMotion::WaypointOffset offset;
  offset.kind = TOLMMotion::WaypointOffset::REFERENCE_FRAME;
  offset.x = shift.x();
  offset.y = shift.y();
  offset.z = shift.z();

  EXPECT_TRUE(c.checkConstVelWaypoint(waypoints, offset, kFlangeTcp, frame, 6, 9, false));
  const int result = c.constVelCheckResult;
  const std::vector<double> speeds = c.constVelSampleSpeeds;
  EXPECT_TRUE(check(base, radii, 6, 9));
  EXPECT_EQ(c.constVelCheckResult, result);
  ASSERT_EQ(c.constVelSampleSpeeds.size(), speeds.size());
  for (size_t i = 0; i < speeds.size(); ++i) EXPECT_NEAR(c.constVelSampleSpeeds[i], speeds[i], 1e-6) << i;

  waypoints[2].type = TOLMMotion::Waypoint::TASK_RELATIVE;
  EXPECT_FALSE(c.checkConstVelWaypoint(waypoints, offset, kFlangeTcp, frame, 6, 9, false));
  EXPECT_EQ(c.constVelCheckResult, 0);
}

TEST(ConstVelCheckLevels, LoweredTogetherDownToTheSlowestLevel) {
  struct Case {
    int vel, acc;
    double vMin;
    int result, recVel, recAcc;
  } cases[] = {{6, 9, 0.25, 3, 2, 5}, {6, 2, 0.25, 3, 2, 1}, {6, 9, 0.6, 4, 6, 9},
               {9, 9, 0.3, 3, 3, 3},  {6, 9, 0.05, 0, 0, 0}, {1, 1, 0.1, 4, 1, 1}};
  for (const Case& c : cases) {
    int vel = -1, acc = -1;
    const bool violation = c.vMin < 0.1 * c.vel - 1e-6;
    EXPECT_EQ(ZorvController::constVelRecommendLevels(c.vel, c.acc, violation, c.vMin, vel, acc), c.result)
        << c.vel << " " << c.acc << " " << c.vMin;
    EXPECT_EQ(vel, c.recVel);
    EXPECT_EQ(acc, c.recAcc);
  }
}

TEST(ConstVelCheckSampling, OneSampleEveryTenPeriodsUpToTheCap) {
  struct Case {
    double duration, period;
    int samples;
  } cases[] = {{2.5, 0.00025, 1000},
               {0.0074, 0.00025, 2},
               {25.0, 0.00025, 10000},
               {100.0, 0.00025, ZorvController::CONST_VEL_CHECK_MAX_SAMPLES},
               {1e9, 0.001, ZorvController::CONST_VEL_CHECK_MAX_SAMPLES},
               {2.5, 0.0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(ZorvController::constVelSampleCount(c.duration, c.period), c.samples) << c.duration;
}

}  // namespace
