// The arm model against KDL built from the same geometry and mass table, against
// finite differences and against second paths through the model itself
// (inverse dynamics against mass matrix times acceleration plus bias).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/model/RobotSpecFiles.h"
#include "foundation/model/Zorv7.h"
#include "foundation/tests/model/KdlArm.h"
#include "foundation/tests/model/TestRandom.h"
#include "platform/NumberText.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

using LieGroup::HTransform;
using LieGroup::Matrix6;
using LieGroup::Vector3D;
using LieGroup::Vector6;
using TOLMZorv::JointFrictionTable;
using TOLMZorv::ParameterFileLoad;
using TOLMZorv::Zorv7;
namespace RobotSpecBounds = TOLMZorv::RobotSpecBounds;
namespace RobotSpecFiles = TOLMZorv::RobotSpecFiles;
using ZorvTesting::KdlArm;
using ZorvTesting::TestRandom;

namespace {

const Vector3D kGravity(0, 0, -9.81);

Vector6 homeDeg() {
  Vector6 h;
  h << 0, -21.36, -127, 0, 60.25, -30;
  return h * M_PI / 180.0;
}

void setState(Zorv7& m, const Vector6& q, const Vector6& qd) {
  m.q = q;
  m.qdot = qd;
  m.update(false);
  m.updateJacobian(false);
}

Matrix6 massMatrix(Zorv7& m) {
  Matrix6 M;
  for (int k = 0; k < 6; ++k) {
    m.idyn_momentum(Vector6::Unit(k));
    M.col(k) = m.tau;
  }
  return M;
}

// Gravity in the base frame of an arm mounted with rotations about y and z
// (degrees): several mount angles for the dynamics comparisons.
Vector3D mountedGravity(double yDeg, double zDeg) {
  const Eigen::Matrix3d R = (Eigen::AngleAxisd(zDeg * M_PI / 180, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(yDeg * M_PI / 180, Eigen::Vector3d::UnitY()))
                                .toRotationMatrix();
  return Vector3D(R.transpose() * Eigen::Vector3d(0, 0, -9.81));
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { clearRobotFiles(); }
  void TearDown() override { clearRobotFiles(); }
  static void clearRobotFiles() {
    for (const char* f : {"HomePosZorv7.xml", "ToolPropertiesZorv7.xml", "MountAnglesZorv7.xml"})
      std::remove((TOLMPlatform::Settings::robotSpecDir() + f).c_str());
  }
  static void writeRobotFile(const char* name, const std::string& content) {
    ZorvTesting::writeFile(TOLMPlatform::Settings::robotSpecDir() + name, content);
  }
};

}  // namespace

TEST_F(ModelTest, ZeroConfigurationAndDefaults) {
  Zorv7 m;
  for (int i = 1; i <= 6; ++i) {
    const HTransform& T = m.bodies[i]->transform;
    EXPECT_TRUE(T.R().isApprox(KdlArm::rows(KdlArm::kZeroPoses[i - 1]), 1e-15)) << "body " << i;
    EXPECT_TRUE(T.p().isApprox(
        Eigen::Vector3d(KdlArm::kZeroPoses[i - 1][9], KdlArm::kZeroPoses[i - 1][10], KdlArm::kZeroPoses[i - 1][11]),
        1e-12))
        << "body " << i;
    EXPECT_EQ(T.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    EXPECT_TRUE(m.bodies[i]->twist.isZero(0.0));
  }
  EXPECT_TRUE(m.bodies[0]->transform.isIdentity(0.0));
  const HTransform tcp = m.bodies[6]->transform * m.tcpTransform;
  EXPECT_TRUE(tcp.p().isApprox(Eigen::Vector3d(0, -0.1865, 1.328), 1e-12));

  EXPECT_TRUE(m.jointHome.isApprox(homeDeg(), 1e-15));
  EXPECT_EQ(m.mountAngles[0], 0.0);
  EXPECT_EQ(m.mountAngles[1], 0.0);
  EXPECT_EQ(m.toolWeight, 0.0);
  EXPECT_EQ(m.fileFaults, 0);
  const TOLMFoundation::Inertia& I6 = m.links[6]._inertia;
  EXPECT_DOUBLE_EQ(I6.mass, 0.40083918);
  const Eigen::Vector3d comBase = m.bodies[6]->transform.R() * I6.com + m.bodies[6]->transform.p();
  EXPECT_TRUE(comBase.isApprox(Eigen::Vector3d(0, -0.18698743, 1.29812342), 1e-12));
  // Every link's inertia re-expressed back in base axes gives the table again.
  for (int i = 1; i <= 6; ++i) {
    const Eigen::Matrix3d R = m.bodies[i]->transform.R();
    const Eigen::Matrix3d Ibase = R * m.links[i]._inertia.rotational() * R.transpose();
    const double* row = KdlArm::kMasses[i - 1];
    EXPECT_NEAR(Ibase(0, 0), row[4], 1e-15);
    EXPECT_NEAR(Ibase(0, 1), row[7], 1e-15);
    EXPECT_NEAR(Ibase(1, 2), row[8], 1e-15);
    EXPECT_NEAR(Ibase(0, 2), row[9], 1e-15);
  }
  EXPECT_EQ(m.ikin(HTransform::Identity()), 0);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(m.joints[j + 1]->qIndex, j);
}

TEST_F(ModelTest, KinematicsAgreeWithKdl) {
  Zorv7 m;
  KdlArm kdl;
  TestRandom rnd(4201, "Model kinematics vs KDL");
  for (int n = 0; n < 60; ++n) {
    const Vector6 q = n == 0 ? homeDeg() : rnd.vector<6>(-M_PI, M_PI);
    const Vector6 qd = rnd.vector<6>(-2, 2);
    setState(m, q, qd);
    for (int i = 1; i <= 6; ++i) {
      ASSERT_TRUE(m.bodies[i]->transform.isApprox(kdl.pose(q, i), 1e-12)) << "body " << i << " q " << q.transpose();
      const Matrix6 J = kdl.bodyJacobian(q, i);
      ASSERT_LT((m.bodyJacobian[i] - J).cwiseAbs().maxCoeff(), 1e-12) << "body " << i;
      ASSERT_LT((m.bodies[i]->twist - J * qd).cwiseAbs().maxCoeff(), 1e-12) << "body " << i;
      // Own column is the joint axis; later joints do not move body i.
      ASSERT_EQ(m.bodyJacobian[i].col(i - 1), Vector6::Unit(5));
      if (i < 6) {
        ASSERT_TRUE(m.bodyJacobian[i].rightCols(6 - i).isZero(0.0));
      }
    }
    ASSERT_TRUE(m.bodyJacobian[0].isZero(0.0));
    ASSERT_TRUE(m.bodyJacobianDot[0].isZero(0.0));
  }
}

TEST_F(ModelTest, JacobianDerivativeAgainstFiniteDifferences) {
  Zorv7 m;
  TestRandom rnd(4202, "Model Jdot");
  const double h = 1e-6;
  for (int n = 0; n < 30; ++n) {
    const Vector6 q = rnd.vector<6>(-M_PI, M_PI), qd = rnd.vector<6>(-2, 2), qdd = rnd.vector<6>(-3, 3);
    Matrix6 Jp[7], Jm[7];
    setState(m, q + h * qd, qd);
    for (int i = 0; i < 7; ++i) Jp[i] = m.bodyJacobian[i];
    setState(m, q - h * qd, qd);
    for (int i = 0; i < 7; ++i) Jm[i] = m.bodyJacobian[i];
    setState(m, q, qd);
    m.qddot = qdd;
    for (int i = 1; i <= 6; ++i) {
      const Matrix6 fd = (Jp[i] - Jm[i]) / (2 * h);
      ASSERT_LT((m.bodyJacobianDot[i] - fd).cwiseAbs().maxCoeff(), 1e-7) << "body " << i;
      // Vdot is the body acceleration: compare with the twist's own difference.
      ASSERT_TRUE(m.Vdot(i).isApprox(m.bodyJacobian[i] * qdd + m.bodyJacobianDot[i] * qd, 1e-14));
    }
    // The position-only update leaves the derivatives alone but gives the same J.
    Zorv7 c(m);
    c.update(true);
    c.updateJacobian(true);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(c.bodyJacobian[i], m.bodyJacobian[i]);
  }
}

// The drives' inertia of a geared arm of this size, kg·m² per joint (the
// order of the shipped drive file's; any values do here).
const std::array<double, 6> kDrives = {0.8, 0.75, 0.7, 0.24, 0.23, 0.22};

TEST_F(ModelTest, DynamicsAgreeWithKdlForSeveralMountAngles) {
  // The links alone (the arm model as constructed), and with the drives'
  // inertia each joint turns besides them (KDL's joint inertia).
  for (const bool drives : {false, true}) {
    SCOPED_TRACE(drives ? "with the drives' inertia" : "the links alone");
    Zorv7 m;
    std::array<double, 6> armature{};
    if (drives) armature = kDrives;
    for (int j = 0; j < 6; ++j) m.armature[j] = armature[j];
    KdlArm kdl(0.0, Eigen::Vector3d::Zero(), armature);
    TestRandom rnd(4203, "Model dynamics vs KDL");
    const Vector3D gravities[] = {kGravity, mountedGravity(90, 0), mountedGravity(180, 0), mountedGravity(45, 30),
                                  mountedGravity(-60, 135)};
    for (int n = 0; n < 40; ++n) {
      const Vector6 q = n == 0 ? homeDeg() : rnd.vector<6>(-M_PI, M_PI);
      const Vector6 qd = rnd.vector<6>(-2, 2), qdd = rnd.vector<6>(-5, 5);
      const Vector3D& g = gravities[n % 5];
      setState(m, q, qd);

      m.idyn(qd, qdd, g);
      const Vector6 tau = m.tau;
      ASSERT_LT((tau - kdl.inverseDynamics(q, qd, qdd, g)).cwiseAbs().maxCoeff(), 1e-9) << "q " << q.transpose();

      m.idyn_gravity(g);
      const Vector6 grav = m.tau;
      ASSERT_LT((grav - kdl.inverseDynamics(q, Vector6::Zero(), Vector6::Zero(), g)).cwiseAbs().maxCoeff(), 1e-9);

      const Matrix6 M = massMatrix(m);
      ASSERT_LT((M - kdl.massMatrix(q)).cwiseAbs().maxCoeff(), 1e-9);
      ASSERT_LT((M - M.transpose()).cwiseAbs().maxCoeff(), 1e-12);
      // The composite-inertia pass gives the same matrix as the columns M·e_k.
      Matrix6 crba;
      m.massMatrix(crba);
      ASSERT_LT((crba - M).cwiseAbs().maxCoeff(), 1e-12) << "q " << q.transpose();

      // Second path: τ = M·q̈ + (Coriolis and centrifugal) + gravity.
      m.idyn(qd, Vector6::Zero());
      const Vector6 bias = m.tau;
      ASSERT_LT((tau - (M * qdd + bias + grav)).cwiseAbs().maxCoeff(), 1e-10);

      // The passive form with the actual velocity and acceleration is idyn.
      m.idyn_passive(qd, qdd, g);
      ASSERT_LT((m.tau - tau).cwiseAbs().maxCoeff(), 1e-10);
      m.idyn_passive(qd, qdd);
      ASSERT_LT((m.tau - (tau - grav)).cwiseAbs().maxCoeff(), 1e-10);
      // The drives' inertia sits on the diagonal alone.
      if (drives) {
        Zorv7 links;
        setState(links, q, qd);
        const Matrix6 bare = massMatrix(links);
        ASSERT_LT((M - bare - Matrix6(Vector6(m.armature).asDiagonal())).cwiseAbs().maxCoeff(), 1e-12);
      }
    }
    // At rest idyn(0, 0, g) is the gravity torque.
    setState(m, Vector6::Zero(), Vector6::Zero());
    m.idyn(Vector6::Zero(), Vector6::Zero(), kGravity);
    const Vector6 tau = m.tau;
    m.idyn_gravity(kGravity);
    EXPECT_TRUE(tau.isApprox(m.tau, 1e-14));
  }
}

TEST_F(ModelTest, FloatingBaseFormsMatchTheFixedBaseWhenTheBaseStands) {
  // Body 0 stands still at the origin: a zero base acceleration and twist give
  // the fixed-base results.
  Zorv7 m;
  TestRandom rnd(4205, "Model floating-base forms");
  const Vector6 q = rnd.vector<6>(-M_PI, M_PI), qd = rnd.vector<6>(-2, 2), qdd = rnd.vector<6>(-5, 5);
  setState(m, q, qd);
  const LieGroup::Twist zero;
  m.idyn(qd, qdd, kGravity);
  const Vector6 tau = m.tau;
  m.idyn(zero, zero, qd, qdd, kGravity);
  EXPECT_TRUE(m.tau.isApprox(tau, 1e-14));
  m.idyn(qd, qdd);
  const Vector6 noGravity = m.tau;
  m.idyn(zero, zero, qd, qdd);
  EXPECT_TRUE(m.tau.isApprox(noGravity, 1e-14));
  m.idyn_momentum(qdd);
  const Vector6 momentum = m.tau;
  m.idyn_momentum(zero, qdd);
  EXPECT_TRUE(m.tau.isApprox(momentum, 1e-14));
  m.idyn_passive(zero, zero, qd, qdd, kGravity);
  EXPECT_TRUE(m.tau.isApprox(tau, 1e-12));
  // Gravity as an upward base acceleration is the same as the gravity term.
  LieGroup::Twist up;
  up.v() = -kGravity;
  m.idyn(zero, up, qd, qdd);
  EXPECT_TRUE(m.tau.isApprox(tau, 1e-14));
}

TEST_F(ModelTest, AttachToolMergesAPointMass) {
  Zorv7 m;
  const TOLMFoundation::Inertia before = m.links[6]._inertia;
  m.attachTool(2.0, 0.01, -0.02, 0.1);
  const TOLMFoundation::Inertia& after = m.links[6]._inertia;
  const double lambda = 2.0 / (before.mass + 2.0);
  EXPECT_DOUBLE_EQ(after.mass, before.mass + 2.0);
  EXPECT_TRUE(after.com.isApprox(lambda * Eigen::Vector3d(0.01, -0.02, 0.1) + (1 - lambda) * before.com, 1e-15));
  // The spatial inertia of the merge is the sum of the parts'.
  TOLMFoundation::Inertia point(2.0, Eigen::Vector3d(0.01, -0.02, 0.1), 0, 0, 0, 0, 0, 0);
  TOLMFoundation::Inertia b = before;
  EXPECT_TRUE(m.links[6]._inertia.bodyInertia().isApprox(b.bodyInertia() + point.bodyInertia(), 1e-13));
  // A mass that is not positive changes nothing.
  Zorv7 n;
  n.attachTool(-1.0, 5, 5, 5);
  EXPECT_EQ(n.links[6]._inertia.mass, before.mass);
  EXPECT_TRUE(n.links[6]._inertia.com.isApprox(before.com));
}

TEST_F(ModelTest, PassiveCoriolisMatrixIsSkewWithMassMatrixRate) {
  // Ṁ = C + Cᵀ for the Coriolis matrix of the passive form, the property the
  // observer and the passivity-based law rely on (with the drives' inertia,
  // which adds to M and not to C).
  Zorv7 m;
  for (int j = 0; j < 6; ++j) m.armature[j] = kDrives[j];
  TestRandom rnd(4204, "Model passivity");
  const double h = 1e-6;
  for (int n = 0; n < 20; ++n) {
    const Vector6 q = rnd.vector<6>(-M_PI, M_PI), qd = rnd.vector<6>(-2, 2);
    setState(m, q + h * qd, qd);
    const Matrix6 Mp = massMatrix(m);
    setState(m, q - h * qd, qd);
    const Matrix6 Mm = massMatrix(m);
    setState(m, q, qd);
    Matrix6 C;
    for (int k = 0; k < 6; ++k) {
      m.idyn_passive(Vector6::Unit(k), Vector6::Zero());
      C.col(k) = m.tau;
    }
    const Matrix6 Mdot = (Mp - Mm) / (2 * h);
    ASSERT_LT((Mdot - C - C.transpose()).cwiseAbs().maxCoeff(), 1e-7);
    m.idyn(qd, Vector6::Zero());
    ASSERT_LT((C * qd - m.tau).cwiseAbs().maxCoeff(), 1e-11);
    // The observer's one-pass terms: M·v and Cᵀ·v for a velocity v other
    // than the model's own.
    const Vector6 v = rnd.vector<6>(-2, 2);
    Vector6 momentum, coriolisT;
    m.momentumTerms(v, momentum, coriolisT);
    ASSERT_LT((momentum - massMatrix(m) * v).cwiseAbs().maxCoeff(), 1e-12);
    ASSERT_LT((coriolisT - C.transpose() * v).cwiseAbs().maxCoeff(), 1e-12);
  }
}

TEST_F(ModelTest, ObserverCoriolisTermSatisfiesTheMomentumIdentityAgainstKdl) {
  // The momentum observer is exact with a Coriolis matrix C for which
  // Ṁ = C + Cᵀ. Checked here against KDL alone: Ṁ by central differences of
  // KDL's mass matrix along the motion, C·q̇ as KDL's Coriolis torques, and
  // for any v the model's C·v (the passive form) and Cᵀ·v (the observer's
  // one-pass term) against Ṁ·v. The Christoffel matrix built from KDL's mass
  // matrix satisfies the identity as well: on q̇ the two agree, while on any
  // other v their Cᵀ·v differ by tens of N·m (printed), so Cᵀ·v belongs to
  // the law's own C (the passive one), the one the observer uses.
  Zorv7 m;
  KdlArm kdl;
  TestRandom rnd(4205, "Momentum identity vs KDL");
  const double h = 1e-6;
  double worstIdentity = 0, worstChristoffel = 0, largestFactorisationGap = 0;
  for (int n = 0; n < 25; ++n) {
    const Vector6 q = rnd.vector<6>(-M_PI, M_PI), qd = rnd.vector<6>(-2, 2), v = rnd.vector<6>(-2, 2);
    setState(m, q, qd);
    const Matrix6 Mdot = (kdl.massMatrix(q + h * qd) - kdl.massMatrix(q - h * qd)) / (2 * h);
    // C·q̇ is the same for every factorisation: KDL's Coriolis torques.
    m.idyn_passive(qd, Vector6::Zero());
    ASSERT_LT((m.tau - kdl.coriolis(q, qd)).cwiseAbs().maxCoeff(), 1e-9) << "q " << q.transpose();
    for (const Vector6& w : {qd, v}) {
      m.idyn_passive(w, Vector6::Zero());
      const Vector6 Cw = m.tau;
      Vector6 momentum, CtW;
      m.momentumTerms(w, momentum, CtW);
      worstIdentity = std::max(worstIdentity, (Mdot * w - Cw - CtW).cwiseAbs().maxCoeff());
    }
    // The Christoffel form from the partial derivatives of KDL's M:
    // C_ij = Σ_k ½(∂M_ij/∂q_k + ∂M_ik/∂q_j − ∂M_jk/∂q_i)·q̇_k.
    Matrix6 dM[6];
    for (int k = 0; k < 6; ++k)
      dM[k] = (kdl.massMatrix(q + h * Vector6::Unit(k)) - kdl.massMatrix(q - h * Vector6::Unit(k))) / (2 * h);
    Matrix6 Cc = Matrix6::Zero();
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        for (int k = 0; k < 6; ++k) Cc(i, j) += 0.5 * (dM[k](i, j) + dM[j](i, k) - dM[i](j, k)) * qd[k];
    worstChristoffel = std::max(worstChristoffel, (Mdot - Cc - Cc.transpose()).cwiseAbs().maxCoeff());
    Vector6 momentum, CtQd, CtV;
    m.momentumTerms(qd, momentum, CtQd);
    ASSERT_LT((CtQd - Cc.transpose() * qd).cwiseAbs().maxCoeff(), 1e-6) << "q " << q.transpose();
    m.momentumTerms(v, momentum, CtV);
    largestFactorisationGap = std::max(largestFactorisationGap, (CtV - Cc.transpose() * v).cwiseAbs().maxCoeff());
  }
  std::printf("Ṁ·v − (C + Cᵀ)·v: %.2e N·m (passive C), %.2e (Christoffel C); their Cᵀ·v apart by up to %.1f N·m\n",
              worstIdentity, worstChristoffel, largestFactorisationGap);
  EXPECT_LT(worstIdentity, 1e-6);
  EXPECT_LT(worstChristoffel, 1e-6);
}

TEST_F(ModelTest, CopiesAreIndependent) {
  Zorv7 m;
  setState(m, homeDeg(), Vector6::Constant(0.3));
  const HTransform pose = m.bodies[6]->transform;
  const LieGroup::Twist twist = m.bodies[6]->twist;
  const Matrix6 J = m.bodyJacobian[6];

  Zorv7 copy(m);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(copy.bodies[i], &copy.links[i]);
    if (i > 0) {
      EXPECT_EQ(copy.joints[i], &copy.armJoints[i - 1]);
    }
    EXPECT_EQ(copy.bodies[i]->transform, m.bodies[i]->transform);
  }
  EXPECT_EQ(copy.joints[0], &copy.baseJoint);
  setState(copy, Vector6::Constant(0.7), Vector6::Constant(-1.0));
  copy.links[6]._inertia.mass = 99;
  EXPECT_EQ(m.bodies[6]->transform, pose);
  EXPECT_EQ(m.bodies[6]->twist, twist);
  EXPECT_EQ(m.bodyJacobian[6], J);
  EXPECT_DOUBLE_EQ(m.links[6]._inertia.mass, 0.40083918);

  Zorv7 assigned;
  assigned = copy;
  EXPECT_EQ(assigned.bodies[3], &assigned.links[3]);
  EXPECT_EQ(assigned.bodies[6]->transform, copy.bodies[6]->transform);
  setState(assigned, Vector6::Zero(), Vector6::Zero());
  EXPECT_NE(copy.bodies[6]->transform, assigned.bodies[6]->transform);
}

TEST_F(ModelTest, StreamingVariantHasItsOwnConstants) {
  Zorv7 control;
  Zorv7 streaming(TOLMZorv::Zorv7Parameters::streaming());
  EXPECT_DOUBLE_EQ(streaming.armJoints[2].offsetTransform(2, 3), -0.0321);
  EXPECT_DOUBLE_EQ(streaming.armJoints[4].offsetTransform(1, 3), -0.1148);
  EXPECT_DOUBLE_EQ(streaming.armJoints[5].offsetTransform(2, 3), 0.0682);
  const auto& I1 = streaming.links[1]._inertia;
  const Eigen::Vector3d com1 = streaming.bodies[1]->transform.R() * I1.com + streaming.bodies[1]->transform.p();
  EXPECT_NEAR(com1.z(), 0.270995867, 1e-12);
  EXPECT_DOUBLE_EQ(control.armJoints[2].offsetTransform(2, 3), -0.0326);
  // A copy keeps its variant.
  Zorv7 copy(streaming);
  EXPECT_DOUBLE_EQ(copy.parameters().jointFrames[2].p[2], -0.0321);
}

TEST_F(ModelTest, HomePositionFile) {
  struct Case {
    const char* name;
    std::string xml;
    Vector6 expected;
    int faults;
  };
  const Vector6 def = homeDeg();
  Vector6 all;
  all << 10, 20, 30, 40, 50, 60;
  Vector6 only2 = def;
  only2[2] = 5 * M_PI / 180;
  const std::string head = "<?xml version=\"1.0\"?>\n<HomePosition>\n";
  std::string full = head;
  for (int i = 0; i < 6; ++i)
    full += "<homepos index=\"" + std::to_string(i) + "\" value=\"" + std::to_string((i + 1) * 10) + "\"/>\n";
  full += "</HomePosition>\n";
  const Case cases[] = {
      {"all six", full, all * M_PI / 180, 0},
      {"only index 2", head + "<homepos index=\"2\" value=\"5\"/></HomePosition>", only2, 0},
      {"index 7 ignored", head + "<homepos index=\"7\" value=\"5\"/></HomePosition>", def, 0},
      // A file with one value that is not a number, or outside the joint's
      // range, is refused whole: the default home stands.
      {"malformed value refuses the file",
       head + "<homepos index=\"1\" value=\"abc\"/><homepos index=\"2\" value=\"5\"/></HomePosition>", def,
       Zorv7::kHomeFileFault},
      {"missing value refuses the file", head + "<homepos index=\"1\"/></HomePosition>", def, Zorv7::kHomeFileFault},
      {"value beyond the range refuses the file",
       head + "<homepos index=\"2\" value=\"5\"/><homepos index=\"1\" value=\"174.6\"/></HomePosition>", def,
       Zorv7::kHomeFileFault},
      {"damaged file", "<HomePosition><homepos index=\"2\" value=\"5\">", def, Zorv7::kHomeFileFault},
      {"other root", "<Other/>", def, Zorv7::kHomeFileFault},
  };
  for (const Case& c : cases) {
    writeRobotFile("HomePosZorv7.xml", c.xml);
    Zorv7 m;
    EXPECT_TRUE(m.jointHome.isApprox(c.expected, 1e-15)) << c.name << ": " << m.jointHome.transpose();
    EXPECT_EQ(m.fileFaults, c.faults) << c.name;
  }
  // A later reload overlays the file on the values in force.
  clearRobotFiles();
  Zorv7 m;
  writeRobotFile("HomePosZorv7.xml", head + "<homepos index=\"0\" value=\"90\"/></HomePosition>");
  EXPECT_TRUE(m.setJointHome());
  EXPECT_NEAR(m.jointHome[0], M_PI / 2, 1e-15);
  EXPECT_EQ(m.jointHome[1], def[1]);
  clearRobotFiles();
  EXPECT_FALSE(m.setJointHome());
  EXPECT_NEAR(m.jointHome[0], M_PI / 2, 1e-15);
}

TEST_F(ModelTest, ToolPropertiesFile) {
  struct Case {
    const char* name;
    std::string xml;
    double weight;
    Eigen::Vector3d com;
    int faults;
  };
  const std::string head = "<ToolProperties>";
  const Case cases[] = {
      {"tool",
       head + "<properties weight=\"1.0\" xcom=\"0\" ycom=\"0\" zcom=\"0.05\"/></ToolProperties>",
       1.0,
       {0, 0, 0.05},
       0},
      {"last wins",
       head + "<properties weight=\"1.0\" xcom=\"0\" ycom=\"0\" zcom=\"0.05\"/>"
              "<properties weight=\"2.5\" xcom=\"0.01\" ycom=\"0.02\" zcom=\"0.03\"/></ToolProperties>",
       2.5,
       {0.01, 0.02, 0.03},
       0},
      {"negative weight refused",
       head + "<properties weight=\"-0.3\" xcom=\"0\" ycom=\"0\" zcom=\"0.05\"/></ToolProperties>",
       0.0,
       {0, 0, 0},
       Zorv7::kToolFileFault},
      {"missing attribute refused",
       head + "<properties weight=\"1.5\" xcom=\"0\" ycom=\"0\"/></ToolProperties>",
       0.0,
       {0, 0, 0},
       Zorv7::kToolFileFault},
      {"malformed number refused",
       head + "<properties weight=\"1.5kg\" xcom=\"0\" ycom=\"0\" zcom=\"0\"/></ToolProperties>",
       0.0,
       {0, 0, 0},
       Zorv7::kToolFileFault},
      {"damaged file", "<ToolProperties><properties weight=\"1.0\"", 0.0, {0, 0, 0}, Zorv7::kToolFileFault},
  };
  KdlArm kdlNoTool;
  for (const Case& c : cases) {
    writeRobotFile("ToolPropertiesZorv7.xml", c.xml);
    Zorv7 m;
    EXPECT_EQ(m.toolWeight, c.weight) << c.name;
    EXPECT_TRUE(m.toolCom.isApprox(c.com)) << c.name;
    EXPECT_EQ(m.fileFaults, c.faults) << c.name;
    EXPECT_NEAR(m.links[6]._inertia.mass, 0.40083918 + c.weight, 1e-15) << c.name;
    // The tool enters the dynamics as KDL built with the same rule sees it.
    KdlArm kdl(c.weight, c.com);
    const Vector6 q = homeDeg(), qd = Vector6::Constant(0.4), qdd = Vector6::Constant(-0.7);
    setState(m, q, qd);
    m.idyn(qd, qdd, kGravity);
    EXPECT_LT((m.tau - kdl.inverseDynamics(q, qd, qdd, kGravity)).cwiseAbs().maxCoeff(), 1e-9) << c.name;
  }
}

TEST_F(ModelTest, ToolRebuildUsesZeroConfigurationPoses) {
  Zorv7 m;
  setState(m, homeDeg(), Vector6::Zero());  // bodies away from zero
  writeRobotFile("ToolPropertiesZorv7.xml",
                 "<ToolProperties><properties weight=\"1.0\" xcom=\"0\" ycom=\"0\" zcom=\"0.05\"/></ToolProperties>");
  testing::internal::CaptureStdout();
  m._initToolProperties();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tWeight: 1.000000, Xcom: 0.000000, Ycom: 0.000000, Zcom: 0.050000\n");
  EXPECT_DOUBLE_EQ(m.links[6]._inertia.mass, 1.40083918);
  Zorv7 fresh;  // reads the same file at construction
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(m.links[i]._inertia.mass, fresh.links[i]._inertia.mass);
    EXPECT_TRUE(m.links[i]._inertia.com.isApprox(fresh.links[i]._inertia.com, 1e-15));
    EXPECT_TRUE(m.links[i]._inertia.bodyInertia().isApprox(fresh.links[i]._inertia.bodyInertia(), 1e-15));
  }
  // Setting a weight at or below minus the link's own mass directly leaves the
  // last link massless.
  m.toolWeight = -0.5;
  clearRobotFiles();
  m._initToolProperties();
  EXPECT_EQ(m.links[6]._inertia.mass, 0.0);
  EXPECT_TRUE(m.links[6]._inertia.bodyInertia().isZero(0.0));
}

// The robot-spec files out of their bounds, each as an integrator could leave
// it: a model of either constant set built with one is the model built with
// none (the default home, no tool, a level mount), marks the file and says
// why; a copy is the same. So are the controller's models, the simulated
// arm's plant and the streaming task's model, which are all built so.
TEST_F(ModelTest, ARefusedRobotSpecFileBuildsTheShippedModel) {
  struct Case {
    const char* name;
    const char* file;
    std::string xml;
    int fault;
    const char* reason;
  };
  const std::string tool = "<ToolProperties><properties weight=\"";
  const Case cases[] = {
      {"tool 2.001 m out, no weight", "ToolPropertiesZorv7.xml",
       tool + "0.000000\" xcom=\"2.001\" ycom=\"0.000000\" zcom=\"0.000000\"/></ToolProperties>", Zorv7::kToolFileFault,
       "xcom = 2.001 m lies outside its bound [-2, 2] m"},
      {"tool of 5.96 kg", "ToolPropertiesZorv7.xml",
       tool + "5.9600\" xcom=\"0\" ycom=\"0\" zcom=\"0\"/></ToolProperties>", Zorv7::kToolFileFault,
       "weight = 5.96 kg is more than the joints carry"},
      {"tool of 1e308 kg", "ToolPropertiesZorv7.xml",
       tool + "1e308\" xcom=\"0\" ycom=\"0\" zcom=\"0\"/></ToolProperties>", Zorv7::kToolFileFault,
       "weight = 1e+308 kg"},
      {"tool 5 kg 0.3 m off the flange's axis", "ToolPropertiesZorv7.xml",
       tool + "5\" xcom=\"0.3\" ycom=\"0\" zcom=\"0\"/></ToolProperties>", Zorv7::kToolFileFault,
       "weight = 5 kg is more than the joints carry"},
      {"home of joint 2 at 200 deg", "HomePosZorv7.xml",
       "<HomePosition><homepos index=\"0\" value=\"10\"/><homepos index=\"1\" value=\"200\"/></HomePosition>",
       Zorv7::kHomeFileFault, "home of joint 2 = 200 deg lies outside its bound (-174.5, 174.5) deg"},
      {"mount yRot 400 deg", "MountAnglesZorv7.xml", "<MountAngles><angles yRot=\"400\" zRot=\"5\"/></MountAngles>",
       Zorv7::kMountFileFault, "yRot = 400 deg lies outside its bound [-360, 360] deg"},
  };
  for (const TOLMZorv::Zorv7Parameters* params :
       {&TOLMZorv::Zorv7Parameters::controlBox(), &TOLMZorv::Zorv7Parameters::streaming()}) {
    clearRobotFiles();
    const Zorv7 shipped(*params);
    for (const Case& c : cases) {
      clearRobotFiles();
      writeRobotFile(c.file, c.xml);
      testing::internal::CaptureStdout();
      const Zorv7 built(*params);
      const std::string out = testing::internal::GetCapturedStdout();
      const Zorv7 copy(built);
      for (const Zorv7* m : {&built, &copy}) {
        EXPECT_EQ(m->fileFaults, c.fault) << c.name;
        EXPECT_EQ(m->jointHome, shipped.jointHome) << c.name;
        EXPECT_EQ(m->toolWeight, 0.0) << c.name;
        EXPECT_EQ(m->toolCom, Eigen::Vector3d::Zero()) << c.name;
        EXPECT_EQ(m->mountAngles[0], 0.0) << c.name;
        EXPECT_EQ(m->mountAngles[1], 0.0) << c.name;
        for (int i = 0; i < 7; ++i) {
          EXPECT_EQ(m->links[i]._inertia.mass, shipped.links[i]._inertia.mass) << c.name << " body " << i;
          EXPECT_EQ(m->links[i]._inertia.com, shipped.links[i]._inertia.com) << c.name << " body " << i;
          EXPECT_EQ(m->links[i]._inertia.rotational(), shipped.links[i]._inertia.rotational()) << c.name;
        }
      }
      EXPECT_NE(out.find(std::string("refused ") + TOLMPlatform::Settings::robotSpecDir() + c.file), std::string::npos)
          << c.name << "\n"
          << out;
      EXPECT_NE(out.find(c.reason), std::string::npos) << c.name << "\n" << out;
    }
  }
}

// The last link and the tool make one body: the tool a point mass at its
// centre of mass (given from the link's own centre of mass, in the link's
// axes), the two combined with the mass-weighted mean centre of mass and the
// parallel-axis inertia about it. KDL adds the tool as a second rigid body;
// the combined centre of mass is also worked out by hand. A tool of no weight
// changes nothing, however far out its centre of mass.
TEST_F(ModelTest, AToolIsAPointMassCombinedWithTheLastLink) {
  struct Case {
    const char* name;
    double weight;
    Eigen::Vector3d com;
  };
  const Case cases[] = {
      {"no weight, 2 m out", 0.0, {2.0, -1.5, 1.0}},
      {"1 kg on the flange's axis", 1.0, {0.0, 0.0, 0.05}},
      {"5 kg off the axis", 5.0, {0.04, -0.03, 0.07}},
  };
  Vector6 poses[3];
  poses[0] = homeDeg();
  poses[1] << 0.3, -0.6, 1.1, 0.2, 0.7, -0.4;
  poses[2] << -1.2, 0.4, -1.9, 2.1, -0.9, 2.8;
  const Zorv7 bare;
  const KdlArm kdlBare;
  const double flangeMass = 0.40083918;
  // Link 6's own centre of mass in its frame: the table's (base frame, zero
  // configuration) less the link's zero-configuration origin.
  const Eigen::Vector3d flangeCom = Eigen::Vector3d(0, -0.18698743, 1.29812342) - Eigen::Vector3d(0, -0.1865, 1.267);
  for (const Case& c : cases) {
    Zorv7 m;
    m.installToolSetting(m.toolSetting(c.weight, c.com));
    const TOLMFoundation::Inertia& I6 = m.links[6]._inertia;
    const double mass = flangeMass + c.weight;
    EXPECT_NEAR(I6.mass, mass, 1e-15) << c.name;
    EXPECT_TRUE(I6.com.isApprox((flangeMass * flangeCom + c.weight * (flangeCom + c.com)) / mass, 1e-12))
        << c.name << ": " << I6.com.transpose();
    if (c.weight == 0.0) {
      EXPECT_EQ(I6.com, bare.links[6]._inertia.com);
      EXPECT_EQ(I6.rotational(), bare.links[6]._inertia.rotational());
    }
    const KdlArm kdl(c.weight, c.com);
    for (const Vector6& q : poses) {
      const Vector6 qd = Vector6::Constant(0.4), qdd = Vector6::Constant(-0.7);
      setState(m, q, qd);
      m.idyn(qd, qdd, kGravity);
      EXPECT_LT((m.tau - kdl.inverseDynamics(q, qd, qdd, kGravity)).cwiseAbs().maxCoeff(), 1e-9) << c.name;
      EXPECT_LT((massMatrix(m) - kdl.massMatrix(q)).cwiseAbs().maxCoeff(), 1e-9) << c.name;
      // Gravity: the tool's share is its weight at its centre of mass, about
      // each joint's axis (the joint frames from KDL).
      setState(m, q, Vector6::Zero());
      m.idyn_gravity(kGravity);
      const Vector6 withTool = m.tau;
      EXPECT_LT((withTool - kdl.inverseDynamics(q, Vector6::Zero(), Vector6::Zero(), kGravity)).cwiseAbs().maxCoeff(),
                1e-9)
          << c.name;
      const Eigen::Matrix4d T6 = kdl.pose(q, 6);
      const Eigen::Vector3d at = T6.topLeftCorner<3, 3>() * (flangeCom + c.com) + T6.topRightCorner<3, 1>();
      const Vector6 bareGravity = kdlBare.inverseDynamics(q, Vector6::Zero(), Vector6::Zero(), kGravity);
      for (int j = 0; j < 6; ++j) {
        const Eigen::Matrix4d Tj = kdl.pose(q, j + 1);
        const Eigen::Vector3d axis = Tj.block<3, 1>(0, 2), origin = Tj.topRightCorner<3, 1>();
        const double share = -axis.dot((at - origin).cross(c.weight * Eigen::Vector3d(kGravity)));
        EXPECT_NEAR(withTool[j] - bareGravity[j], share, 1e-9) << c.name << " joint " << j + 1;
      }
    }
  }
}

TEST_F(ModelTest, MountAnglesFile) {
  writeRobotFile("MountAnglesZorv7.xml", "<MountAngles><angles yRot=\"90\" zRot=\"-45.5\"/></MountAngles>");
  {
    Zorv7 m;
    EXPECT_EQ(m.mountAngles[0], 90.0);
    EXPECT_EQ(m.mountAngles[1], -45.5);
    Zorv7 copy(m);
    EXPECT_EQ(copy.mountAngles[1], -45.5);
  }
  writeRobotFile("MountAnglesZorv7.xml", "<MountAngles><angles yRot=\"x\" zRot=\"1\"/></MountAngles>");
  {
    Zorv7 m;
    EXPECT_EQ(m.mountAngles[0], 0.0);
    EXPECT_EQ(m.mountAngles[1], 0.0);
    EXPECT_EQ(m.fileFaults, Zorv7::kMountFileFault);
  }
  writeRobotFile("MountAnglesZorv7.xml", "not xml at all <");
  {
    Zorv7 m;
    EXPECT_EQ(m.mountAngles[0], 0.0);
    EXPECT_EQ(m.fileFaults, Zorv7::kMountFileFault);
  }
}

// The joints' friction file, the controller's friction model: its reader
// overlays the rows on the shipped values (the arm as built) and refuses a
// file whole, with the row and the exact value, for any field of any joint
// that is negative, not a number or above its ceiling, 100 times too large
// among them; 100 times too small is a sound, smoother gear and is taken.
TEST_F(ModelTest, JointFrictionFile) {
  const std::string path = TOLMPlatform::Settings::robotSpecDir() + RobotSpecFiles::kJointFrictionFile;
  const JointFrictionTable shipped;
  auto text = [](double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.17g", v);
    return std::string(t);
  };
  auto file = [&](int joint, const char* field, double value) {
    std::string doc = "<?xml version=\"1.0\"?>\n<JointFriction>\n";
    for (int j = 0; j < 6; ++j) {
      double c = shipped.coulomb[j] * 1.5, v = shipped.viscous[j] * 0.5;
      if (j == joint) (std::string(field) == "coulomb" ? c : v) = value;
      doc +=
          "<friction index=\"" + std::to_string(j) + "\" coulomb=\"" + text(c) + "\" viscous=\"" + text(v) + "\"/>\n";
    }
    return doc + "</JointFriction>\n";
  };
  std::remove(path.c_str());
  JointFrictionTable read;
  EXPECT_FALSE(RobotSpecFiles::readJointFriction(path, read).loaded);
  EXPECT_EQ(read.coulomb, shipped.coulomb);
  EXPECT_EQ(read.viscous, shipped.viscous);

  for (int joint = 0; joint < 6; ++joint) {
    for (const char* field : {"coulomb", "viscous"}) {
      const double as = std::string(field) == "coulomb" ? shipped.coulomb[joint] : shipped.viscous[joint];
      const double ceiling = std::string(field) == "coulomb" ? RobotSpecBounds::kMaxCoulombFriction[joint]
                                                             : RobotSpecBounds::kMaxViscousFriction[joint];
      const struct {
        double value;
        bool taken;
      } values[] = {{as * 100.0, false},          {as * 0.01, true}, {0.0, true}, {ceiling, true}, {-as, false},
                    {ceiling * 1.0000001, false}, {1e308, false}};
      for (const auto& v : values) {
        SCOPED_TRACE(std::string(field) + " of joint " + std::to_string(joint + 1) + " = " + text(v.value));
        ZorvTesting::writeFile(path, file(joint, field, v.value));
        JointFrictionTable t;
        const ParameterFileLoad load = RobotSpecFiles::readJointFriction(path, t);
        EXPECT_EQ(static_cast<bool>(load), v.taken);
        if (v.taken) {
          EXPECT_EQ(load.rowMask, 0x3Fu);
          EXPECT_EQ(std::string(field) == "coulomb" ? t.coulomb[joint] : t.viscous[joint], v.value);
          EXPECT_EQ(t.coulomb[(joint + 1) % 6], shipped.coulomb[(joint + 1) % 6] * 1.5);
          continue;
        }
        // Refused whole: the shipped values stand, and the reason names the
        // file, the row and the value exactly.
        EXPECT_EQ(t.coulomb, shipped.coulomb);
        EXPECT_EQ(t.viscous, shipped.viscous);
        EXPECT_EQ(load.reason, path + ": friction index=\"" + std::to_string(joint) + "\": " + field + " = " +
                                   TOLMPlatform::NumberText(v.value).text + (field[0] == 'c' ? " N·m" : " N·m·s/rad") +
                                   " lies outside its bound [0, " + TOLMPlatform::NumberText(ceiling).text + "] " +
                                   (field[0] == 'c' ? "N·m" : "N·m·s/rad"));
      }
    }
  }
  // A joint without a row keeps its values; a damaged file is damaged, with
  // the parser's reason.
  ZorvTesting::writeFile(path, "<JointFriction><friction index=\"4\" coulomb=\"0.25\" viscous=\"0\"/></JointFriction>");
  JointFrictionTable one;
  EXPECT_TRUE(RobotSpecFiles::readJointFriction(path, one));
  EXPECT_EQ(one.coulomb[4], 0.25);
  EXPECT_EQ(one.viscous[4], 0.0);
  EXPECT_EQ(one.coulomb[3], shipped.coulomb[3]);
  ZorvTesting::writeFile(path, "<JointFriction><friction index=\"4\" coulomb=\"0.25\"");
  const ParameterFileLoad damaged = RobotSpecFiles::readJointFriction(path, one);
  EXPECT_TRUE(damaged.damaged);
  EXPECT_FALSE(damaged.damage.empty());
  std::remove(path.c_str());
}

TEST(InertiaTest, MergeRules) {
  using TOLMFoundation::Inertia;
  Inertia a(2.0, Eigen::Vector3d(0.1, 0.2, 0.3), 0.01, 0.02, 0.03, 0.001, 0.002, 0.003);
  // A point of equal mass at the centre of mass: centre stays, no inertia added.
  Inertia b = a;
  b.addInertia(Inertia(2.0, Eigen::Vector3d::Zero(), 0, 0, 0, 0, 0, 0),
               HTransform::make(Eigen::Matrix3d::Identity(), a.com));
  EXPECT_TRUE(b.com.isApprox(a.com));
  EXPECT_TRUE(b.rotational().isApprox(a.rotational()));
  EXPECT_EQ(b.mass, 4.0);
  // At an offset d the pair gains m1·m2/(m1 + m2)·(|d|²I − d·dᵀ).
  const Eigen::Vector3d d(0.5, -0.2, 0.1);
  Inertia c = a;
  c.addInertia(Inertia(3.0, Eigen::Vector3d::Zero(), 0, 0, 0, 0, 0, 0),
               HTransform::make(Eigen::Matrix3d::Identity(), a.com + d));
  const Eigen::Matrix3d gain = 2.0 * 3.0 / 5.0 * (d.squaredNorm() * Eigen::Matrix3d::Identity() - d * d.transpose());
  EXPECT_TRUE(c.rotational().isApprox(a.rotational() + gain, 1e-14));
  // Spatial inertia of the merge equals the sum of the parts' spatial inertias.
  Inertia p(3.0, a.com + d, 0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(c.bodyInertia().isApprox(Inertia(a).bodyInertia() + p.bodyInertia(), 1e-13));
  // Nothing to weigh: unchanged, no NaN.
  Inertia z;
  z.addInertia(Inertia(), HTransform::Identity());
  EXPECT_EQ(z.mass, 0.0);
  EXPECT_TRUE(z.bodyInertia().isZero(0.0));
}

TEST(JointTest, RevoluteAndRigidJoints) {
  TOLMFoundation::RevoluteJoint r;
  EXPECT_TRUE(r.adjAcc(nullptr).isZero(0.0));
  EXPECT_EQ(r.S.col(0), Vector6::Unit(5));
  EXPECT_EQ(*r.damping(), 0.0);
  Matrix6 M = Matrix6::Random();
  double row[6], diag = 0;
  r.project(M, row, &diag);
  EXPECT_EQ(diag, M(5, 5));
  EXPECT_EQ(row[2], M(5, 2));
  TOLMFoundation::RigidJoint g;
  EXPECT_EQ(g.dof, 0);
  EXPECT_EQ(g.damping(), nullptr);
  EXPECT_TRUE(g.adjTwist(nullptr).isZero(0.0));
}
