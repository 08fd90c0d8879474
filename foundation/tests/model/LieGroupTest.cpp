// Lie-group types against closed forms, Eigen's own angle-axis and quaternion
// code, explicit 6×6 adjoint matrices and finite differences.
#include "foundation/model/LieGroup.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/tests/model/TestRandom.h"

using namespace LieGroup;
using ZorvTesting::TestRandom;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

namespace {

// Written out by hand so the expected values do not rest on the library: skewOf(a) * b equals a ×
// b, the first row giving a.y·b.z − a.z·b.y.
Eigen::Matrix3d skewOf(const Eigen::Vector3d& a) {
  Eigen::Matrix3d m;
  m << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
  return m;
}

// ad_V as an explicit matrix.
Matrix6 adMatrix(const Eigen::Matrix<double, 6, 1>& V) {
  // Twists are linear part first, so ad_V maps (v', w') to (w × v' + v × w', w × w'); the lower
  // left block stays zero.
  Matrix6 m = Matrix6::Zero();
  m.topLeftCorner<3, 3>() = skewOf(V.tail<3>());
  m.topRightCorner<3, 3>() = skewOf(V.head<3>());
  m.bottomRightCorner<3, 3>() = skewOf(V.tail<3>());
  return m;
}

// Ad_{T⁻¹} as an explicit matrix.
Matrix6 invAdMatrix(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  // For X = (v, w) this gives (Rᵀ(v − p × w), Rᵀw).
  Matrix6 m = Matrix6::Zero();
  m.topLeftCorner<3, 3>() = R.transpose();
  m.topRightCorner<3, 3>() = -R.transpose() * skewOf(p);
  m.bottomRightCorner<3, 3>() = R.transpose();
  return m;
}

// dexp(w) = I + β[w] + γ[w]², straight from the trigonometric closed form.
Eigen::Matrix3d dexp(const Eigen::Vector3d& w) {
  // Divides by t² and t³, so w must not be zero, and very short vectors would lose digits; the
  // caller draws components from ±2.
  const double t = w.norm();
  const double beta = (1 - std::cos(t)) / (t * t), gamma = (t - std::sin(t)) / (t * t * t);
  return Eigen::Matrix3d::Identity() + beta * skewOf(w) + gamma * skewOf(w) * skewOf(w);
}

HTransform randomTransform(TestRandom& rnd) {
  const Vector3D w = rnd.vector<3>(-2, 2);
  return HTransform::make(w.exp(), rnd.vector<3>(-1, 1));
}

}  // namespace

TEST(LieGroupTest, ExpKnownValuesAndAgreementWithAngleAxis) {
  EXPECT_TRUE(Vector3D(0, 0, 0).exp().isIdentity(0.0));
  // A quarter turn about z takes x onto y, so (1, 0) is +1 and (0, 1) is −1; a transposed result
  // would swap the signs.
  const Rotation Rz = Vector3D(0, 0, M_PI / 2).exp();
  EXPECT_NEAR(Rz(1, 0), 1.0, 1e-15);
  EXPECT_NEAR(Rz(0, 1), -1.0, 1e-15);
  EXPECT_NEAR(Rz(2, 2), 1.0, 1e-15);

  TestRandom rnd(4101, "LieGroup exp");
  for (int n = 0; n < 200; ++n) {
    // Include tiny angles, where the half-angle form must stay exact.
    const double scale = n % 4 == 0 ? 1e-9 : 3.0;
    const Vector3D w = rnd.vector<3>(-scale, scale);
    const Eigen::Matrix3d ref = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
    ASSERT_TRUE(w.exp().isApprox(ref, 1e-14)) << w.transpose();
  }
}

TEST(LieGroupTest, ExpCoordInvertsExp) {
  EXPECT_TRUE(Rotation(Eigen::Matrix3d::Identity()).expCoord().isZero(0.0));
  TestRandom rnd(4102, "LieGroup expCoord");
  for (int n = 0; n < 200; ++n) {
    Vector3D w = rnd.vector<3>(-1, 1);
    // The length stays below π because a longer vector comes back as the shorter turn about the
    // opposite axis: 4 rad would return as 2π − 4 ≈ 2.28.
    w *= (n % 5 == 0 ? 1e-12 : rnd.uniform(0, M_PI - 1e-6)) / w.norm();
    ASSERT_TRUE(w.exp().expCoord().isApprox(w, 1e-10)) << w.transpose();
  }
  // Half a turn: the angle is π whichever sign the axis comes back with.
  const Rotation half = Vector3D(M_PI / std::sqrt(3.0), M_PI / std::sqrt(3.0), -M_PI / std::sqrt(3.0)).exp();
  const Vector3D back = half.expCoord();
  EXPECT_NEAR(back.norm(), M_PI, 1e-12);
  // The norm alone would accept a wrong axis; taking exp again checks the axis while allowing
  // either sign.
  EXPECT_TRUE(back.exp().isApprox(half, 1e-12));
  // Rotations by π about the coordinate axes (the non-trace branches).
  for (int axis = 0; axis < 3; ++axis) {
    const Vector3D w(M_PI * Eigen::Vector3d::Unit(axis));
    EXPECT_NEAR(w.exp().expCoord().cwiseAbs().maxCoeff(), M_PI, 1e-12);
  }
}

TEST(LieGroupTest, ComputeTermsAndDdtDexp) {
  // The starting values differ from the expected ones, so a term that compute_terms fails to write
  // is noticed.
  double alpha = 0, beta2 = 0, thetaSq = -1;
  Vector3D(0, 0, 0).compute_terms(alpha, beta2, thetaSq);
  EXPECT_EQ(alpha, 1.0);
  EXPECT_EQ(beta2, 1.0);
  EXPECT_EQ(thetaSq, 0.0);

  const Eigen::Vector3d wdot(0.3, -0.2, 0.7);
  // Near zero dexp(w) is I + ½[w] plus higher orders, so its rate at w = 0 is exactly ½[wdot].
  EXPECT_TRUE(Vector3D(0, 0, 0).ddt_dexp(1, 1, 0, 0, wdot).isApprox(0.5 * skewOf(wdot), 0.0));

  TestRandom rnd(4103, "LieGroup ddt_dexp");
  for (int n = 0; n < 100; ++n) {
    const Vector3D w = rnd.vector<3>(-2, 2);
    const Eigen::Vector3d wd = rnd.vector<3>(-1, 1);
    // Must run before ddt_dexp, which takes these three terms along with w·wd, half the rate of
    // |w|². Note that beta2 is twice the beta of dexp.
    w.compute_terms(alpha, beta2, thetaSq);
    const double t = w.norm();
    ASSERT_NEAR(thetaSq, t * t, 1e-14);
    ASSERT_NEAR(alpha, std::sin(t) / t, 1e-14);
    ASSERT_NEAR(beta2, 2 * (1 - std::cos(t)) / (t * t), 1e-14);
    const double h = 1e-6;
    // Central difference: truncation shrinks with h² and rounding is around 1e-16 / 1e-6 = 1e-10,
    // which leaves room under the 1e-8 limit.
    const Eigen::Matrix3d fd = (dexp(w + h * wd) - dexp(w - h * wd)) / (2 * h);
    const Eigen::Matrix3d an = w.ddt_dexp(alpha, beta2, thetaSq, w.dot(wd), wd);
    ASSERT_LT((an - fd).cwiseAbs().maxCoeff(), 1e-8) << w.transpose();
  }
}

TEST(LieGroupTest, CommonExpressions) {
  TestRandom rnd(4104, "LieGroup expressions");
  const Eigen::Vector3d x = rnd.vector<3>(-1, 1), y = rnd.vector<3>(-1, 1);
  const double a = 0.3, b = -1.2, c = 0.8, d = 2.5;
  const Eigen::Matrix3d X = skewOf(x), Y = skewOf(y);
  EXPECT_TRUE(internal::_common_expression_1(a, b, x).isApprox(Eigen::Matrix3d::Identity() + a * X + b * X * X));
  EXPECT_TRUE(
      internal::_common_expression_2(a, b, c, d, x, y).isApprox(a * X + b * X * X + c * Y + d * (X * Y + Y * X)));
}

TEST(LieGroupTest, EulerConstructor) {
  const double a = 0.7;
  EXPECT_TRUE(Rotation(Eigen::Vector3d(a, 0, 0), 2, 1, 0).isApprox(Vector3D(0, 0, a).exp(), 1e-15));
  EXPECT_TRUE(Rotation(Eigen::Vector3d(0, 0, a), 2, 1, 0).isApprox(Vector3D(a, 0, 0).exp(), 1e-15));
  TestRandom rnd(4105, "LieGroup Euler");
  for (int n = 0; n < 50; ++n) {
    const Eigen::Vector3d ang = rnd.vector<3>(-3, 3);
    // The digits of n in base 3 pick the axes, so n = 0 to 26 covers all 27 triples, repeated axes
    // included; n = 5 gives 2, 1, 0, the ZYX order.
    const int i = n % 3, j = (n / 3) % 3, k = (n / 9) % 3;
    const Eigen::Matrix3d ref =
        (Eigen::AngleAxisd(ang(0), Eigen::Vector3d::Unit(i)) * Eigen::AngleAxisd(ang(1), Eigen::Vector3d::Unit(j)) *
         Eigen::AngleAxisd(ang(2), Eigen::Vector3d::Unit(k)))
            .toRotationMatrix();
    ASSERT_TRUE(Rotation(ang, i, j, k).isApprox(ref, 1e-14));
  }
  EXPECT_TRUE(
      Rotation::fromZYX(Eigen::Vector3d(0.1, 0.2, 0.3)).isApprox(Rotation(Eigen::Vector3d(0.1, 0.2, 0.3), 2, 1, 0)));
}

TEST(LieGroupTest, TransformsAndAdjoints) {
  TestRandom rnd(4106, "LieGroup adjoints");
  for (int n = 0; n < 50; ++n) {
    const HTransform T = randomTransform(rnd);
    ASSERT_TRUE((T * T.inverse()).isIdentity(1e-14));
    ASSERT_TRUE((T.inverse() * T).isIdentity(1e-14));
    // Compared without tolerance: the bottom row has to be exact, not merely close.
    ASSERT_EQ(T.inverse().row(3), Eigen::RowVector4d(0, 0, 0, 1));

    const Twist X = rnd.vector<6>(-1, 1);
    const Matrix6 Ad = invAdMatrix(T.R(), T.p());
    ASSERT_TRUE(T.itransform(X).isApprox(Ad * X, 1e-14));
    // The line above ties itransform to the explicit matrix, so undoing it here pins down
    // transform as well.
    ASSERT_TRUE(T.transform(T.itransform(X)).isApprox(X, 1e-14));

    const Matrix6 M = Matrix6::Random();
    Matrix6 out;
    T.itransform(M, out);
    ASSERT_TRUE(out.isApprox(Ad * M, 1e-14));
    Matrix6 inPlace = M;
    // Input and output are the same matrix. The new top rows need the old bottom rows, so
    // overwriting the bottom first would spoil them; zero tolerance demands the same result as the
    // separate output.
    T.itransform(inPlace, inPlace);
    ASSERT_TRUE(inPlace.isApprox(out, 0.0));

    const Twist V = rnd.vector<6>(-1, 1);
    V.adjoint(M, out);
    ASSERT_TRUE(out.isApprox(adMatrix(V) * M, 1e-14));
    ASSERT_TRUE(V.ad(X).isApprox(adMatrix(V) * X, 1e-14));
    const Wrench F = rnd.vector<6>(-1, 1);
    // The minus sign makes coadjoint the dual of ad: V.ad(X)·F + X·V.coadjoint(F) = 0 for these
    // vectors.
    ASSERT_TRUE(V.coadjoint(F).isApprox(-adMatrix(V).transpose() * F, 1e-14));
  }
  // Identity and pure translation.
  const Twist X = (Eigen::Matrix<double, 6, 1>() << 1, 2, 3, 4, 5, 6).finished();
  const HTransform I = HTransform::Identity();
  EXPECT_EQ(I.itransform(X), X);
  const Eigen::Vector3d p(0.5, -0.25, 2);
  const HTransform P = HTransform::make(Eigen::Matrix3d::Identity(), p);
  const Twist moved = P.itransform(X);
  // Here p × w = (−11.5, 5, 3.5), so the linear part (1, 2, 3) becomes (12.5, −3, −0.5), while the
  // angular part is untouched.
  EXPECT_TRUE(moved.head<3>().isApprox(X.head<3>() - p.cross(X.tail<3>())));
  EXPECT_EQ(moved.tail<3>(), X.tail<3>());
  // Default-constructed twists and wrenches must start at zero, unlike plain fixed-size Eigen
  // vectors, whose coefficients are left uninitialised.
  EXPECT_TRUE(Twist().coadjoint(Wrench(X)).isZero(0.0));
  EXPECT_TRUE(Twist().isZero(0.0));
  EXPECT_TRUE(Wrench().isZero(0.0));
}
