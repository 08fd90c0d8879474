// Task kinematics against KDL's body poses, finite differences of the task pose
// and Jacobian, and Eigen's Euler-angle extraction.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/model/CompositeAbsHTransformTaskKinematics.h"
#include "foundation/model/Zorv7.h"
#include "foundation/tests/model/KdlArm.h"
#include "foundation/tests/model/TestRandom.h"

using LieGroup::HTransform;
using LieGroup::Matrix6;
using LieGroup::Rotation;
using LieGroup::Vector3D;
using LieGroup::Vector6;
using TOLMFoundation::CompositeHTransformTaskPosition;
using TOLMFoundation::CompositeHTransformTaskVelocity;
using TOLMZorv::Zorv7;
using ZorvTesting::TestRandom;
using Kinematics = TOLMFoundation::CompositeAbsHTransformTaskKinematics<Zorv7>;

namespace {

// Each rotation-vector component lies in ±2, so the angle can reach 2·√3 ≈ 3.46 rad, past half a
// turn. The rotation is drawn in its own statement, which fixes the order of draws and lets a
// printed seed replay the case.
HTransform randomTransform(TestRandom& rnd, double reach) {
  const Vector3D w = rnd.vector<3>(-2, 2);
  return HTransform::make(w.exp(), rnd.vector<3>(-reach, reach));
}

// Leaves the model at q: whatever was read from m for the earlier configuration must have been
// copied out before this call.
CompositeHTransformTaskPosition poseAt(Zorv7& m, const Kinematics& kin, const Vector6& q) {
  m.q = q;
  m.update(true);
  CompositeHTransformTaskPosition pos;
  kin.kinematics(m, pos);
  return pos;
}

}  // namespace

TEST(TaskKinematicsTest, PoseVelocityJacobianAndDerivative) {
  Zorv7 m;
  ZorvTesting::KdlArm kdl;
  TestRandom rnd(4301, "Task kinematics");
  // Step of the central differences. Truncation error is of order h² = 1e-12 and rounding of order
  // 1e-16 / 1e-6 = 1e-10, so the 1e-7 bounds below leave room for both.
  const double h = 1e-6;
  for (int n = 0; n < 40; ++n) {
    Kinematics kin;
    // Round 0 takes the model's own tool and an identity reference and draws nothing for them; the
    // other rounds use random frames on both sides.
    const HTransform tool = n == 0 ? m.tcpTransform : randomTransform(rnd, 0.2);
    const HTransform ref = n == 0 ? HTransform(HTransform::Identity()) : randomTransform(rnd, 1.0);
    kin.set(6, tool, ref);
    const Vector6 q = rnd.vector<6>(-M_PI, M_PI), qd = rnd.vector<6>(-2, 2);
    m.q = q;
    m.qdot = qd;
    m.update(false);
    m.updateJacobian(false);
    CompositeHTransformTaskPosition pos;
    CompositeHTransformTaskVelocity vel;
    Matrix6 J, Jd;
    kin.jacobian(m, pos, vel, J, Jd);

    // The TCP pose seen from the reference frame: body 6 from KDL, extended by the tool on the
    // right and re-expressed by the inverse reference on the left.
    const Eigen::Matrix4d expected = ref.inverse() * kdl.pose(q, 6) * tool;
    ASSERT_TRUE(pos.R.isApprox(expected.topLeftCorner<3, 3>(), 1e-12));
    ASSERT_TRUE(pos.p.isApprox(expected.topRightCorner<3, 1>(), 1e-12));
    ASSERT_LT((vel.asVector() - J * qd).cwiseAbs().maxCoeff(), 1e-12);
    // The velocity forms give the same as the Jacobian form.
    CompositeHTransformTaskPosition pos2;
    CompositeHTransformTaskVelocity vel2;
    kin.kinematics(m, pos2, vel2);
    // The rotation must match bit for bit, while the velocity is allowed rounding error because it
    // may be summed in another order.
    ASSERT_EQ(pos2.R, pos.R);
    ASSERT_LT((vel2.asVector() - vel.asVector()).cwiseAbs().maxCoeff(), 1e-14);

    // Columns of J: angular rows the TCP-frame rotation rate, linear rows the
    // position rate, both from the pose itself.
    Matrix6 fdJ;
    for (int j = 0; j < 6; ++j) {
      const auto plus = poseAt(m, kin, q + h * Vector6::Unit(j));
      const auto minus = poseAt(m, kin, q - h * Vector6::Unit(j));
      // The transpose on the left makes the difference a rotation in the TCP frame;
      // plus.R·minus.Rᵀ would give it in the reference frame. The angle is of order 2h, far from
      // half a turn, where the logarithm is ambiguous.
      fdJ.block<3, 1>(0, j) = Rotation(minus.R.transpose() * plus.R).expCoord() / (2 * h);
      fdJ.block<3, 1>(3, j) = (plus.p - minus.p) / (2 * h);
    }
    ASSERT_LT((J - fdJ).cwiseAbs().maxCoeff(), 1e-7);

    // Jd against the change of J along q̇.
    Matrix6 Jp, Jm, Jx;
    // Sets only q, so m.qdot stays at qd. Jx takes the derivative that is not needed here.
    auto jacAt = [&](const Vector6& qq, Matrix6& out) {
      m.q = qq;
      m.update(false);
      m.updateJacobian(false);
      CompositeHTransformTaskPosition p;
      CompositeHTransformTaskVelocity v;
      kin.jacobian(m, p, v, out, Jx);
    };
    jacAt(q + h * qd, Jp);
    jacAt(q - h * qd, Jm);
    // By the chain rule dJ/dt is the sum of ∂J/∂q_j·q̇_j, which is the derivative of J along qd.
    // One pair of samples at q ± h·qd therefore covers all six joints.
    ASSERT_LT((Jd - (Jp - Jm) / (2 * h)).cwiseAbs().maxCoeff(), 1e-7);
  }
}

TEST(TaskKinematicsTest, IdentityToolAndRotatedReferenceFrame) {
  Zorv7 m;
  Vector6 q, qd;
  q << 0.1, -0.4, -1.9, 0.3, 1.0, -0.5;
  qd << 0.5, -0.3, 0.2, 0.8, -0.6, 0.4;
  m.q = q;
  m.qdot = qd;
  m.update(false);
  Kinematics kin;
  kin.set(6, HTransform::Identity(), HTransform::Identity());
  CompositeHTransformTaskPosition pos;
  CompositeHTransformTaskVelocity vel;
  kin.kinematics(m, pos, vel);
  const auto& B = *m.bodies[6];
  EXPECT_TRUE(pos.R.isApprox(B.transform.R()));
  EXPECT_TRUE(pos.p.isApprox(B.transform.p()));
  // The body twist is in body axes. The task velocity turns its linear part into the reference
  // frame and leaves the angular part in the body's axes, hence R on v and none on w.
  EXPECT_TRUE(vel.v.isApprox(B.transform.R() * B.twist.v()));
  EXPECT_TRUE(vel.w.isApprox(B.twist.w()));

  Kinematics turned;
  const HTransform ref = HTransform::make(Vector3D(0, 0, M_PI / 2).exp(), Eigen::Vector3d::Zero());
  turned.set(6, HTransform::Identity(), ref);
  CompositeHTransformTaskPosition pos2;
  CompositeHTransformTaskVelocity vel2;
  turned.kinematics(m, pos2, vel2);
  // Seen from a frame turned +90° about z, a point (x, y, z) has coordinates (y, -x, z); (1, 0, 0)
  // becomes (0, -1, 0).
  EXPECT_TRUE(pos2.p.isApprox(Eigen::Vector3d(pos.p.y(), -pos.p.x(), pos.p.z())));
  // Angular velocity is given in the TCP frame, so turning the reference leaves it as it was.
  EXPECT_TRUE(vel2.w.isApprox(vel.w));
}

TEST(TaskKinematicsTest, AsVectorAngles) {
  EXPECT_TRUE(CompositeHTransformTaskPosition().asVector().isZero(0.0));

  // Yaw −30°: the second solution with yaw 150° and pitch and roll ±180°.
  CompositeHTransformTaskPosition a(Vector3D(0, 0, -M_PI / 6).exp(), Eigen::Vector3d(1, 2, 3));
  // The vector holds roll, pitch, yaw, then position. Yaw is kept in 0 to π, so -30° becomes 150°
  // = 5π/6. Pitch and roll are compared by magnitude because +π and -π are the same angle.
  const Vector6 v = a.asVector();
  EXPECT_NEAR(v[2], 5 * M_PI / 6, 1e-14);
  EXPECT_NEAR(std::fabs(v[1]), M_PI, 1e-14);
  EXPECT_NEAR(std::fabs(v[0]), M_PI, 1e-14);
  EXPECT_EQ(v.tail<3>(), Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(Rotation::fromZYX(Eigen::Vector3d(v[2], v[1], v[0])).isApprox(a.R, 1e-14));

  // Pitch +90° with R(0,0) and R(1,0) both zero: yaw 0, the rest in roll.
  CompositeHTransformTaskPosition g(Rotation::fromZYX(Eigen::Vector3d(0, M_PI / 2, 0.4)), Eigen::Vector3d::Zero());
  // cos(π/2) is about 6e-17 in doubles, not zero, so both entries are cleared by hand to reach the
  // degenerate case.
  g.R(0, 0) = 0.0;
  g.R(1, 0) = 0.0;
  const Vector6 gv = g.asVector();
  EXPECT_EQ(gv[2], 0.0);
  // With yaw 0 the middle row is (0, cos roll, -sin roll), so this gives back the roll of 0.4.
  EXPECT_NEAR(gv[0], std::atan2(-g.R(1, 2), g.R(1, 1)), 1e-15);

  TestRandom rnd(4302, "asVector");
  for (int n = 0; n < 200; ++n) {
    // Vectors up to 3 per axis are longer than π in places, so the whole range of rotations is
    // reached.
    const Rotation R = Vector3D(rnd.vector<3>(-3, 3)).exp();
    const Vector6 x = CompositeHTransformTaskPosition(R, Eigen::Vector3d::Zero()).asVector();
    ASSERT_GE(x[2], 0.0);
    ASSERT_LE(x[2], M_PI);
    ASSERT_TRUE(Rotation::fromZYX(Eigen::Vector3d(x[2], x[1], x[0])).isApprox(R, 1e-12));
    const Eigen::Vector3d e = R.eulerAngles(2, 1, 0);
    ASSERT_TRUE(Eigen::Vector3d(x[2], x[1], x[0]).isApprox(e, 1e-10)) << e.transpose();
  }
}
