// Joint/task conversions, the inverse kinematics' joint window and the TCP and
// frame bindings of scratch models, against the arm built independently in KDL.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "KdlArm.h"
#include "TestRandom.h"
#include "controller/MotionLimits.h"
#include "controller/ZorvController.h"

namespace {

using TOLMZorv::Zorv7;
using TOLMZorv::ZorvController;
using Vector6d = Eigen::Matrix<double, 6, 1>;

constexpr double kFlange = 0.061;

Eigen::Matrix3d zyx(double z, double y, double x) {
  return (Eigen::AngleAxisd(z, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(y, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(x, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

Eigen::Matrix4d transform(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = p;
  return T;
}

/// TCP pose relative to the frame, from KDL: frame⁻¹ · body 6 · tool.
Eigen::Matrix4d kdlTcp(const ZorvTesting::KdlArm& kdl, const Vector6d& q, const Eigen::Matrix4d& tool,
                       const Eigen::Matrix4d& frame = Eigen::Matrix4d::Identity()) {
  return frame.inverse() * kdl.pose(q, 6) * tool;
}

/// Joint positions well inside the window and away from singular postures
/// (the solver takes no step where |det J| < 0.004).
Vector6d randomPosture(ZorvTesting::TestRandom& rnd, const ZorvController& c) {
  for (;;) {
    Vector6d q;
    q << rnd.uniform(-2.5, 2.5), rnd.uniform(-1.2, 0.6), rnd.uniform(0.6, 2.2), rnd.uniform(-2.5, 2.5),
        rnd.uniform(0.5, 2.0), rnd.uniform(-3.0, 3.0);
    Zorv7 probe(c.robotSim);
    probe.q = q;
    probe.update(true);
    probe.updateJacobian(true);
    Eigen::Matrix<double, 6, 6> J;
    ZorvController::TaskPosition at;
    TOLMZorv::TaskKinematics kin;
    kin.set(6, probe.tcpTransform, probe.refFrameTransform);
    kin.jacobian(probe, at, J);
    if (std::fabs(J.determinant()) > 0.02) return q;
  }
}

class KinematicsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    controller = new ZorvController;
    controller->setPeriod(0.00025);
    controller->initController();
  }
  // The shared binding back to the scratch model's own tool and frame.
  void TearDown() override {
    Zorv7 model(controller->robotSim);
    controller->_setTCPSim(model.tcpTransform, model, controller->taskKinematicsSim);
  }
  static ZorvController* controller;
  ZorvTesting::KdlArm kdl;
};
ZorvController* KinematicsTest::controller = nullptr;

TEST_F(KinematicsTest, ZeroJointsGiveTheFlangeCentreInTheBaseFrame) {
  double pose[6];
  const double q[6] = {0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(controller->jointToTaskPos(q, pose));
  const Eigen::Matrix4d T = kdlTcp(kdl, Vector6d::Zero(), transform(Eigen::Matrix3d::Identity(), {0, 0, kFlange}));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(pose[i], T(i, 3), 1e-12) << i;
  EXPECT_GE(pose[3], 0.0);
  EXPECT_LE(pose[3], M_PI);
  EXPECT_TRUE(zyx(pose[3], pose[4], pose[5]).isApprox(T.topLeftCorner<3, 3>(), 1e-12));
}

// Forward conversions with a bound tool match KDL; the task-to-joint inverse
// returns the joint vector it came from, from a start a few degrees away.
TEST_F(KinematicsTest, ConversionsMatchKdlAndRoundTripInsideTheWindow) {
  ZorvTesting::TestRandom rnd(20261214, "KinematicsTest.RoundTrip");
  const double tcp[6] = {0.02, -0.01, 0.12, 0.3, -0.2, 0.5};
  Zorv7 model(controller->robotSim);
  controller->_setTCPSim(tcp, model, controller->taskKinematicsSim);
  const Eigen::Matrix4d tool = transform(zyx(tcp[5], tcp[4], tcp[3]), {tcp[0], tcp[1], tcp[2] + kFlange});
  for (int k = 0; k < 40; ++k) {
    const Vector6d q = randomPosture(rnd, *controller);
    Vector6d pose, back;
    ASSERT_TRUE(controller->jointToTaskPos(q, pose));
    const Eigen::Matrix4d T = kdlTcp(kdl, q, tool);
    EXPECT_TRUE(pose.head<3>().isApprox(T.topRightCorner<3, 1>(), 1e-12)) << k;
    EXPECT_TRUE(zyx(pose[3], pose[4], pose[5]).isApprox(T.topLeftCorner<3, 3>(), 1e-12)) << k;
    EXPECT_GE(pose[3], 0.0);
    EXPECT_LE(pose[3], M_PI);

    const Vector6d start = q + rnd.vector<6>(-0.03, 0.03);
    back.setConstant(99.0);
    ASSERT_TRUE(controller->taskToJointPos(start, pose, back)) << "q = " << q.transpose();
    // The solver stops below 1e-8 on the squared task error.
    EXPECT_LT((back - q).cwiseAbs().maxCoeff(), 1e-3) << k;
  }
}

TEST_F(KinematicsTest, UnreachableTargetLeavesTheResultUntouched) {
  const double start[6] = {0.2, -0.4, 1.6, 0.3, 0.9, -0.2};
  const double target[6] = {2.5, 0.0, 0.3, 0.0, 0.0, 0.0};  // 2.5 m away: beyond reach
  double result[6] = {7, 7, 7, 7, 7, 7};
  EXPECT_FALSE(controller->taskToJointPos(start, target, result));
  for (double r : result) EXPECT_EQ(r, 7.0);
}

// A solution exactly on the window's edge is refused, one just inside is not.
TEST_F(KinematicsTest, SolutionOnTheWindowEdgeIsRefused) {
  struct Case {
    int joint;
    double edgeDeg;
  } cases[] = {{0, 175.0}, {0, -175.0}, {4, 175.0}, {5, -215.0}, {5, 215.0}};
  for (const Case& c : cases) {
    Vector6d q;
    q << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
    q[c.joint] = c.edgeDeg / TOLMZorv::ZORV_DEG_PER_RAD;
    // Walk to the double whose degree value is the bound exactly.
    while (q[c.joint] * TOLMZorv::ZORV_DEG_PER_RAD != c.edgeDeg) {
      q[c.joint] = std::nextafter(q[c.joint], q[c.joint] * TOLMZorv::ZORV_DEG_PER_RAD < c.edgeDeg ? 10.0 : -10.0);
    }
    Vector6d pose, result = Vector6d::Constant(5.0);
    ASSERT_TRUE(controller->jointToTaskPos(q, pose));
    EXPECT_FALSE(controller->taskToJointPos(q, pose, result)) << c.joint << " " << c.edgeDeg;
    EXPECT_EQ(result, Vector6d::Constant(5.0));

    Vector6d inside = q;
    inside[c.joint] = std::nextafter(q[c.joint], 0.0);
    ASSERT_TRUE(controller->jointToTaskPos(inside, pose));
    EXPECT_TRUE(controller->taskToJointPos(inside, pose, result)) << c.joint << " " << c.edgeDeg;
  }
}

// A program's sequence: scratch copy, frame and TCP arrays, joint start,
// inverse kinematics. The result reaches the target relative to the frame.
TEST_F(KinematicsTest, InverseOnAScratchModelUsesItsToolAndFrame) {
  const double frame[6] = {0.3, -0.2, 0.1, 0.1, 0.2, 1.1};
  const double tcp[6] = {0.0, 0.05, 0.1, 0.0, 0.4, 0.0};
  Zorv7 model(controller->robotSim);
  TOLMZorv::TaskKinematics kin;
  controller->_setReferenceFrameSim(frame, model, kin);
  controller->_setTCPSim(tcp, model, kin);
  Vector6d q;
  q << 0.4, -0.3, 1.4, -0.5, 1.1, 0.7;
  const Eigen::Matrix4d F = transform(zyx(frame[5], frame[4], frame[3]), {frame[0], frame[1], frame[2]});
  const Eigen::Matrix4d tool = transform(zyx(tcp[5], tcp[4], tcp[3]), {tcp[0], tcp[1], tcp[2] + kFlange});
  const Eigen::Matrix4d T = kdlTcp(kdl, q, tool, F);
  const TOLMZorv::ZorvController::TaskPosition target(T.topLeftCorner<3, 3>(), T.topRightCorner<3, 1>());
  model.q = q + Vector6d::Constant(0.02);
  ASSERT_TRUE(controller->_inverse(model, target));
  EXPECT_LT((model.q - q).cwiseAbs().maxCoeff(), 1e-3);
  const Eigen::Matrix4d reached = kdlTcp(kdl, model.q, tool, F);
  EXPECT_LT((reached.topRightCorner<3, 1>() - T.topRightCorner<3, 1>()).norm(), 1e-4);
  // The live model and the scratch model were not touched.
  EXPECT_TRUE(controller->robotSim.tcpTransform.isApprox(controller->robot.tcpTransform));
  EXPECT_TRUE(controller->robotSim.refFrameTransform.isIdentity());
}

// A frame given as an array reaches the conversions at once (the binding is
// taken up by the frame setter itself, not only by a later TCP setter).
TEST_F(KinematicsTest, FrameArrayBindsTheConversionsAtOnce) {
  const double frame[6] = {0.5, 0.1, -0.2, 0.0, 0.0, M_PI / 2};
  Vector6d q;
  q << 0.4, -0.3, 1.4, -0.5, 1.1, 0.7;
  Vector6d before, after;
  controller->jointToTaskPos(q, before);
  Zorv7 model(controller->robotSim);
  controller->_setReferenceFrameSim(frame, model, controller->taskKinematicsSim);
  controller->jointToTaskPos(q, after);
  const Eigen::Matrix4d F = transform(zyx(frame[5], frame[4], frame[3]), {frame[0], frame[1], frame[2]});
  const Eigen::Vector3d expected = F.topLeftCorner<3, 3>().transpose() * (before.head<3>() - F.topRightCorner<3, 1>());
  EXPECT_TRUE(after.head<3>().isApprox(expected, 1e-12));
}

TEST_F(KinematicsTest, ZeroTcpArrayIsTheFlangeCentre) {
  const double zero[6] = {0, 0, 0, 0, 0, 0};
  Zorv7 model(controller->robotSim);
  model.tcpTransform.setIdentity();
  TOLMZorv::TaskKinematics kin;
  controller->_setTCPSim(zero, model, kin);
  EXPECT_TRUE(model.tcpTransform.isApprox(transform(Eigen::Matrix3d::Identity(), {0, 0, kFlange})));
  EXPECT_TRUE(model.tcpTransform.isApprox(controller->robotSim.tcpTransform));
  EXPECT_EQ(kin.displacement.p_tool, Eigen::Vector3d(0, 0, kFlange));
}

TEST_F(KinematicsTest, OffsetOnlyOfKindZero) {
  const double pose[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const double offset[3] = {0.01, -0.02, 0.03};
  for (int kind : {-1, 0, 1, 2}) {
    double result[6] = {9, 9, 9, 9, 9, 9};
    const bool ok = controller->calcTaskPosOffset(pose, result, offset, kind, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ok, kind == 0) << kind;
    for (int i = 0; i < 6; ++i) {
      const double expected = kind != 0 ? 9.0 : pose[i] + (i < 3 ? offset[i] : 0.0);
      EXPECT_DOUBLE_EQ(result[i], expected) << kind << " " << i;
    }
  }
}

}  // namespace
