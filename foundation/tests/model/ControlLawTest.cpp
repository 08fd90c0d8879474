// Control laws: the edge values of the position and orientation laws, the
// right Jacobian against the exponential map, and the orientation law's
// reference acceleration against the finite-difference rate of its reference
// velocity along a simulated motion.
#include <gtest/gtest.h>

#include "foundation/model/Controller.h"
#include "foundation/tests/model/TestRandom.h"

using LieGroup::Rotation;
using LieGroup::Vector3D;
using TOLMFoundation::JointController;
using TOLMFoundation::RotationController;
using TOLMFoundation::TaskController;
using ZorvTesting::TestRandom;
using Vector6 = Eigen::Matrix<double, 6, 1>;
using Eigen::Vector3d;

// Runs the joint law first with zero gains, then with gains set, on one fixed state, so that each
// term of the references can be checked separately.
TEST(ControlLawTest, JointLawConstructionAndZeroGains) {
  JointController law;
  EXPECT_TRUE(law.robust);
  EXPECT_TRUE(law.matrix1.isIdentity(0.0));
  EXPECT_TRUE(law.matrix2.isZero(0.0));
  EXPECT_TRUE(law.ones.isOnes(0.0));
  EXPECT_TRUE(law.kp.isZero(0.0));
  law.dt = 0.00025;
  TestRandom rnd(4401, "Joint law");
  const Vector6 q = rnd.vector<6>(-1, 1), qd = rnd.vector<6>(-1, 1), qdot = rnd.vector<6>(-1, 1),
                qdotd = rnd.vector<6>(-1, 1), qddotd = rnd.vector<6>(-1, 1);
  Vector6 qdotref, qddotref, e, edot;
  law.refAcceleration(q, qdot, qd, qdotd, qddotd, qdotref, qddotref, e, edot);
  // With zero gains the desired values must pass through untouched, so exact equality is required.
  EXPECT_EQ(qdotref, qdotd);
  EXPECT_EQ(qddotref, qddotd);
  EXPECT_EQ(e, qd - q);
  EXPECT_EQ(edot, qdotd - qdot);
  EXPECT_TRUE(law.intError.isApprox(e * 0.00025));
  EXPECT_TRUE(law.robustTerm.isZero(0.0));  // invL2sqr is zero

  // The integral built up with kp = 0 acts as soon as kp is set, from the value
  // before the call.
  law.refAcceleration(q, qdot, qd, qdotd, qddotd, qdotref, qddotref, e, edot);
  // Two calls with the same state have made this about 2 * e * dt. It is saved because the next
  // call uses the integral first and advances it afterwards.
  const Vector6 integral = law.intError;
  law.kp.setConstant(2.0);
  law.kv.setConstant(3.0);
  law.invL2sqr.setConstant(0.5);
  law.refAcceleration(q, qdot, qd, qdotd, qddotd, qdotref, qddotref, e, edot);
  // In the velocity reference kv weights the error and kp its integral. The acceleration reference
  // below is the time derivative of this, so there kp weights the error and kv its rate.
  EXPECT_TRUE(qdotref.isApprox(qdotd + 3.0 * e + 2.0 * integral));
  EXPECT_TRUE(qddotref.isApprox(qddotd + 2.0 * e + 3.0 * edot));
  EXPECT_TRUE(law.robustTerm.isApprox(0.5 * (qdotref - qdot)));
  EXPECT_TRUE(law.intError.isApprox(integral + e * 0.00025));
  law.resetIntError();
  EXPECT_TRUE(law.intError.isZero(0.0));
  EXPECT_TRUE(law.intError2.isZero(0.0));
}

// Pins down that the nested laws start with the robust flag clear and `ones` at zero, unlike the
// enclosing law, and that distributeGains copies the gains and the time step into them.
TEST(ControlLawTest, TaskLawSubLawsStartZeroFilled) {
  TaskController law;
  EXPECT_TRUE(law.robust);
  EXPECT_TRUE(law.ones.isOnes(0.0));
  EXPECT_FALSE(law.rotation.robust);
  EXPECT_EQ(law.rotation.dt, 0.0);
  EXPECT_TRUE(law.rotation.ones.isZero(0.0));
  EXPECT_FALSE(law.displacement.robust);
  law.kp << 1, 2, 3, 4, 5, 6;
  law.invL2sqr << 7, 8, 9, 10, 11, 12;
  law.dt = 0.001;
  law.distributeGains();
  // The first three entries belong to the rotation, the last three to the displacement.
  EXPECT_EQ(law.rotation.kp, Vector3d(1, 2, 3));
  EXPECT_EQ(law.displacement.kp, Vector3d(4, 5, 6));
  EXPECT_EQ(law.displacement.invL2sqr, Vector3d(10, 11, 12));
  EXPECT_EQ(law.rotation.dt, 0.001);
}

TEST(ControlLawTest, RightJacobian) {
  TestRandom rnd(4402, "Right Jacobian");
  EXPECT_TRUE(RotationController::rightJacobian(Vector3d::Zero()).isIdentity(0.0));
  EXPECT_TRUE(RotationController::rightJacobianInverse(Vector3d::Zero()).isIdentity(0.0));
  const double h = 1e-6;
  for (int n = 0; n < 50; ++n) {
    // Components up to 1.5 keep the angle below about 2.6, well short of 2π, where the right
    // Jacobian becomes singular.
    const Vector3D e = rnd.vector<3>(-1.5, 1.5);
    const Vector3d d = rnd.vector<3>(-1, 1);
    const Eigen::Matrix3d Jr = RotationController::rightJacobian(e);
    // exp(e + h·d) = exp(e)·exp(h·J_r(e)·d) to first order.
    const Vector3d body = Rotation(e.exp().transpose() * Vector3D(e + h * d).exp()).expCoord() / h;
    // The neglected second-order term leaves an error proportional to h after the division, hence
    // a looser bound than for the central difference below.
    ASSERT_LT((body - Jr * d).norm(), 1e-5);
    ASSERT_TRUE((Jr * RotationController::rightJacobianInverse(e)).isIdentity(1e-12));
    const Eigen::Matrix3d fd =
        (RotationController::rightJacobian(e + h * d) - RotationController::rightJacobian(e - h * d)) / (2 * h);
    ASSERT_LT((RotationController::rightJacobianDot(e, d) - fd).cwiseAbs().maxCoeff(), 1e-8);
  }
}

TEST(ControlLawTest, OrientationErrorAndReferenceRates) {
  RotationController law;
  const Rotation I(Eigen::Matrix3d::Identity());
  Vector3d e, edot;
  // With equal attitudes the error is zero and its rate is plainly the velocity difference, (4, 5,
  // 6) - (1, 2, 3).
  law.error(I, Vector3d(1, 2, 3), I, Vector3d(4, 5, 6), e, edot);
  EXPECT_TRUE(e.isZero(0.0));
  EXPECT_EQ(edot, Vector3d(3, 3, 3));

  // R(t) = R0·exp(t·w), Rd(t) = Rd0·exp(t·wd + t²/2·ẇd): the body angular
  // velocities are w and wd + t·ẇd at the origin of t.
  TestRandom rnd(4403, "Orientation law");
  const double h = 1e-5;
  for (int n = 0; n < 30; ++n) {
    const Rotation R0 = Vector3D(rnd.vector<3>(-2, 2)).exp();
    // The attitude error stays below about 2.08 in angle, clear of π, where its exponential
    // coordinates would jump and spoil the finite differences.
    const Rotation Rd0 = Rotation(R0 * Vector3D(rnd.vector<3>(-1.2, 1.2)).exp());
    const Vector3d w = rnd.vector<3>(-1, 1), wd = rnd.vector<3>(-1, 1), wdd = rnd.vector<3>(-1, 1);
    auto R = [&](double t) { return Rotation(R0 * Vector3D(t * w).exp()); };
    auto Rd = [&](double t) { return Rotation(Rd0 * Vector3D(t * wd + 0.5 * t * t * wdd).exp()); };
    law.kp = rnd.vector<3>(0, 5);
    law.kv = rnd.vector<3>(0, 5);
    law.invL2sqr = rnd.vector<3>(0, 2);
    law.robust = true;
    // A zero time step keeps the calls from moving the integral, so the test alone decides its
    // value at each instant.
    law.dt = 0.0;
    const Vector3d z0 = rnd.vector<3>(-0.1, 0.1);

    law.intError = z0;
    Vector3d wref, wdotref;
    law.refAcceleration(R(0), w, Rd(0), wd, wdd, wref, wdotref, e, edot);
    // ė against the rate of e.
    Vector3d ep, em, dummy;
    // Central difference: the error is evaluated at h either side of the origin, which cancels the
    // first-order truncation term.
    law.error(R(h), Rd(h), ep);
    law.error(R(-h), Rd(-h), em);
    ASSERT_LT((edot - (ep - em) / (2 * h)).norm(), 1e-7);
    // With the flag set wdotref is the exact rate of wref (the integral moving
    // with e).
    Vector3d wp, wm;
    // The integral's rate is e, so at time h it has moved by h * e. Leaving it at z0 would drop
    // the kp part from the measured rate.
    law.intError = z0 + h * e;
    // wd + h * wdd matches the body velocity of Rd at time h up to terms of order h², which cancel
    // in the central difference.
    law.refVelocity(R(h), Rd(h), wd + h * wdd, wp, dummy);
    law.intError = z0 - h * e;
    law.refVelocity(R(-h), Rd(-h), wd - h * wdd, wm, dummy);
    ASSERT_LT((wdotref - (wp - wm) / (2 * h)).norm(), 1e-6) << "case " << n;
    // The gain acts in error coordinates, before the Jacobian and the relative rotation are
    // applied. z0 appears unchanged because the time step is zero.
    ASSERT_TRUE(
        law.robustTerm.isApprox(Rotation(R(0).transpose() * Rd(0)) * RotationController::rightJacobian(e) *
                                law.invL2sqr.cwiseProduct(edot + law.kv.cwiseProduct(e) + law.kp.cwiseProduct(z0))));
  }
  // refVelocity advances the integral by e·dt.
  law.dt = 0.01;
  law.intError.setZero();
  Vector3d wref;
  law.refVelocity(I, Vector3D(0.1, 0, 0).exp(), Vector3d::Zero(), wref, e);
  // One step from zero: 0.1 * 0.01 = 0.001.
  EXPECT_TRUE(law.intError.isApprox(Vector3d(0.001, 0, 0)));
}

TEST(ControlLawTest, ImpedanceAndComplianceVariants) {
  RotationController law;  // zero-filled, robust flag clear
  law.kv = Vector3d(1, 2, 3);
  law.kp = Vector3d(4, 5, 6);
  law.gain5 = Vector3d(0.5, 0.25, 0.125);
  law.dt = 0.001;
  const Rotation R = Vector3D(0.3, -0.2, 0.5).exp();
  const Vector3d w(0.1, 0.2, 0.3), wd(-0.3, 0.4, 0.2), wdd(1, 2, 3), h(5, -6, 7), hd(1, 1, 1);
  Vector3d wref, wdotref, e, edot, f;
  // The same attitude is passed as actual and desired, so the attitude error vanishes and only the
  // velocity, force and cross-product terms remain.
  law.refImpedanceAcceleration(R, w, R, wd, wdd, h, hd, wref, wdotref, e, edot, f);
  EXPECT_TRUE(e.isZero(1e-15));
  EXPECT_TRUE(wref.isApprox(wd, 1e-14));
  // First component: 1 + 1 * (-0.4) + 0.5 * (5 - 1) + 0.08 = 2.68, where 0.08 comes from the cross
  // product.
  const Vector3d expected = wdd + law.kv.cwiseProduct(wd - w) + law.gain5.cwiseProduct(h - hd) + (wd - w).cross(wd);
  EXPECT_TRUE(wdotref.isApprox(expected, 1e-14));
  EXPECT_EQ(law.robustTerm, -h);
  // This accumulator moves although the robust flag is clear, unlike those of the compliance
  // variant below. Its first component is (1 - 5) * 0.001 = -0.004.
  EXPECT_TRUE(law.intError2.isApprox((hd - h) * 0.001));

  // Compliance: accumulators move only with the robust flag.
  RotationController c;
  c.dt = 0.001;
  c.kp = Vector3d(1, 1, 1);
  const Rotation Rd = Vector3D(0.1, 0.0, 0.0).exp();
  Vector3d acc;
  c.refComplianceForce(R, w, Rd, wd, wdd, h, hd, acc, e, edot, f);
  EXPECT_TRUE(c.intError.isZero(0.0));
  EXPECT_TRUE(c.intError2.isZero(0.0));
  // The robust term is still filled in with the flag clear; only the accumulators stand still.
  EXPECT_TRUE(c.robustTerm.isApprox(acc - h));
  EXPECT_TRUE(c.matrix3.isApprox(Eigen::Matrix3d::Identity(), 1e-14));  // kp = 1 everywhere
  c.robust = true;
  c.refComplianceForce(R, w, Rd, wd, wdd, h, hd, acc, e, edot, f);
  // Both accumulators were still zero after the first call, so one step with the flag set gives
  // exactly one increment each.
  EXPECT_TRUE(c.intError.isApprox(e * 0.001));
  EXPECT_TRUE(c.intError2.isApprox(f * 0.001));
}
