// Numeric inverse kinematics: round trips through the task kinematics, KDL's
// own Newton solver from the same seed, the singular and tolerance cases, and
// the null-space bases.
#include <gtest/gtest.h>

#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_nr.hpp>
#include <kdl/chainiksolvervel_pinv.hpp>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <cmath>

#include "foundation/model/CompositeAbsHTransformTaskKinematics.h"
#include "foundation/model/Controller.h"
#include "foundation/model/NumericInverseKinematics.h"
#include "foundation/model/Zorv7.h"
#include "foundation/tests/model/KdlArm.h"
#include "foundation/tests/model/TestRandom.h"

using LieGroup::HTransform;
using LieGroup::Vector3D;
using LieGroup::Vector6;
using TOLMFoundation::BoundedMatrix;
using TOLMFoundation::CompositeHTransformTaskPosition;
using TOLMFoundation::ComputeNullSpaceBases;
using TOLMZorv::Zorv7;
using ZorvTesting::TestRandom;
using Kinematics = TOLMFoundation::CompositeAbsHTransformTaskKinematics<Zorv7>;
using Solver = TOLMFoundation::NumericInverseKinematics<Zorv7, Kinematics>;

namespace {

Vector6 home() {
  Vector6 h;
  h << 0, -21.36, -127, 0, 60.25, -30;
  return h * M_PI / 180.0;
}

struct IkFixture : ::testing::Test {
  Zorv7 model;
  Kinematics kin;
  TOLMFoundation::TaskController ctrl;
  Solver solver;

  void SetUp() override { kin.set(6, model.tcpTransform, HTransform::Identity()); }

  void moveTo(const Vector6& q) {
    model.q = q;
    model.update(true);
    model.updateJacobian(true);
  }
  CompositeHTransformTaskPosition poseAt(const Vector6& q) {
    moveTo(q);
    CompositeHTransformTaskPosition pos;
    kin.kinematics(model, pos);
    return pos;
  }
  double squaredError(const CompositeHTransformTaskPosition& target) {
    CompositeHTransformTaskPosition pos;
    kin.kinematics(model, pos);
    const Eigen::Vector3d e = LieGroup::Rotation(pos.R.transpose() * target.R).expCoord();
    return e.squaredNorm() + (target.p - pos.p).squaredNorm();
  }
};

}  // namespace

TEST_F(IkFixture, TargetAtTheCurrentPoseReturnsAtOnce) {
  const CompositeHTransformTaskPosition target = poseAt(home());
  EXPECT_TRUE(solver.solvePos(model, kin, ctrl, target, 1e-8, 10));
  EXPECT_EQ(model.q, home());
}

TEST_F(IkFixture, RoundTripsAndAgreesWithKdl) {
  // KDL's Newton solver on the same chain plus the flange, from the same seed.
  ZorvTesting::KdlArm kdl;
  kdl.chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::Fixed), KDL::Frame(KDL::Vector(0, 0, 0.061))));
  KDL::ChainFkSolverPos_recursive fk(kdl.chain);
  KDL::ChainIkSolverVel_pinv ikv(kdl.chain, 1e-12);
  KDL::ChainIkSolverPos_NR ik(kdl.chain, fk, ikv, 100, 1e-12);

  TestRandom rnd(4501, "Inverse kinematics");
  int iterationsWorst = 0;
  for (int n = 0; n < 40; ++n) {
    const Vector6 seed = home() + rnd.vector<6>(-0.5, 0.5);
    // A target a few millimetres and a few milliradians away.
    const Vector6 solution = seed + rnd.vector<6>(-0.01, 0.01);
    const CompositeHTransformTaskPosition target = poseAt(solution);
    moveTo(seed);
    int used = 0;
    for (used = 1; used <= 10; ++used) {
      moveTo(seed);
      if (solver.solvePos(model, kin, ctrl, target, 1e-8, used)) break;
    }
    ASSERT_LE(used, 10) << "seed " << seed.transpose();
    iterationsWorst = std::max(iterationsWorst, used);
    EXPECT_LT(squaredError(target), 1e-8);
    // Newton converges quadratically: a tight tolerance pins the solution down
    // for the comparison with KDL.
    moveTo(seed);
    ASSERT_TRUE(solver.solvePos(model, kin, ctrl, target, 1e-24, 10));
    EXPECT_LT((model.q - solution).cwiseAbs().maxCoeff(), 1e-9);

    KDL::Frame goal;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) goal.M(r, c) = target.R(r, c);
      goal.p(r) = target.p(r);
    }
    KDL::JntArray out(6);
    ASSERT_GE(ik.CartToJnt(ZorvTesting::KdlArm::joints(seed), goal, out), 0);
    EXPECT_LT((model.q - out.data).cwiseAbs().maxCoeff(), 1e-6);  // KDL stops on its own, looser test
  }
  std::printf("most Newton steps needed: %d\n", iterationsWorst);
}

TEST_F(IkFixture, SingularStartMovesNothing) {
  const Vector6 upright = Vector6::Zero();  // arm stretched upright: singular
  CompositeHTransformTaskPosition target = poseAt(upright);
  target.p.x() += 0.003;
  moveTo(upright);
  EXPECT_FALSE(solver.solvePos(model, kin, ctrl, target, 1e-8, 10));
  EXPECT_EQ(model.q, upright);
}

TEST_F(IkFixture, ToleranceIsOnTheSquaredNormAndTheLastStepCounts) {
  CompositeHTransformTaskPosition target = poseAt(home());
  // 2e-4 m in one axis: 4e-8 squared, not converged; 5e-5 m: converged.
  target.p.z() += 2e-4;
  moveTo(home());
  EXPECT_FALSE(solver.solvePos(model, kin, ctrl, target, 1e-8, 0));
  target.p.z() -= 1.5e-4;
  moveTo(home());
  EXPECT_TRUE(solver.solvePos(model, kin, ctrl, target, 1e-8, 0));

  // One Newton step from 3 mm lands well inside the tolerance: the result of
  // that last step is reported as reached.
  target = poseAt(home() + Vector6::Constant(0.002));
  moveTo(home());
  EXPECT_TRUE(solver.solvePos(model, kin, ctrl, target, 1e-8, 1));
  EXPECT_LT(squaredError(target), 1e-8);
}

TEST_F(IkFixture, LockedJointStepKeepsLockedJointsAndSolvesThePrimaryTask) {
  model.armJoints[0].locked = true;
  model.lockedDofCount = 1;
  // Primary: position rows; secondary: orientation, inside the primary's null space.
  solver.primaryCount = 3;
  solver.primaryRows[0] = 3;
  solver.primaryRows[1] = 4;
  solver.primaryRows[2] = 5;
  solver.secondaryCount = 3;
  solver.secondaryRows[0] = 0;
  solver.secondaryRows[1] = 1;
  solver.secondaryRows[2] = 2;
  Vector6 other = home();
  other[0] += 0.01;
  other[2] += 0.02;
  other[4] -= 0.02;
  CompositeHTransformTaskPosition target = poseAt(other);
  moveTo(home());
  solver.solvePos(model, kin, ctrl, target, 1e-8, 10);
  CompositeHTransformTaskPosition pos;
  kin.kinematics(model, pos);
  EXPECT_EQ(model.q[0], home()[0]);
  EXPECT_LT((pos.p - target.p).norm(), 1e-6);
}

TEST(NullSpaceBasesTest, Shapes) {
  TestRandom rnd(4502, "Null-space bases");
  BoundedMatrix A(3, 6), N, P;
  for (int r = 0; r < 3; ++r) A.row(r) = rnd.vector<6>(-1, 1).transpose();
  double s = -1;
  ComputeNullSpaceBases(A, N, P, s);
  ASSERT_EQ(N.rows(), 3);
  ASSERT_EQ(N.cols(), 6);
  ASSERT_EQ(P.rows(), 6);
  ASSERT_EQ(P.cols(), 3);
  EXPECT_LT((A * N.transpose()).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_TRUE((N * N.transpose()).isIdentity(1e-14));
  EXPECT_TRUE((A * P).isIdentity(1e-13));
  // The smallest singular value from the eigenvalues of A·Aᵀ.
  const Eigen::Matrix3d AAt = A * A.transpose();
  EXPECT_NEAR(s, std::sqrt(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(AAt).eigenvalues()(0)), 1e-12);

  BoundedMatrix empty(0, 6);
  s = 42;
  ComputeNullSpaceBases(empty, N, P, s);
  EXPECT_TRUE(N.isIdentity(0.0));
  EXPECT_EQ(N.rows(), 6);
  EXPECT_EQ(P.cols(), 0);
  EXPECT_EQ(s, 42);

  BoundedMatrix S(6, 6);
  for (int r = 0; r < 6; ++r) S.row(r) = rnd.vector<6>(-1, 1).transpose();
  ComputeNullSpaceBases(S, N, P, s);
  EXPECT_EQ(N.rows(), 0);
  EXPECT_TRUE((S * P).isIdentity(1e-12));
  EXPECT_NEAR(s, std::fabs(Eigen::MatrixXd(S).determinant()), 1e-12);
}
