// The momentum observer against its closed form at rest and against a known
// external torque in a simulated motion, with KDL's dynamics as the plant.
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/model/MomentumObserver.h"
#include "foundation/model/Zorv7.h"
#include "foundation/tests/model/KdlArm.h"

using LieGroup::Vector6;
using TOLMZorv::Zorv7;
using Observer = TOLMFoundation::MomentumObserver<Zorv7>;

namespace {

Vector6 controllerGain(double period) {
  Vector6 K;
  K << 30, 30, 30, 20, 20, 20;
  return K.array() / (1.0 + K.array() * period);
}

}  // namespace

TEST(ObserverTest, AtRestFollowsTheClosedForm) {
  Zorv7 m;
  Vector6 q;
  q << 0.2, -0.5, -1.8, 0.4, 1.1, -0.3;
  m.q = q;
  m.update(false);
  Observer obs;
  obs.period = 0.00025;
  obs.gain = controllerGain(obs.period);
  Vector6 torque;
  torque << 5, -3, 2, 1, -0.5, 0.25;
  m.tau << 1, 2, 3, 4, 5, 6;
  const Vector6 tauBefore = m.tau;
  Vector6 r;
  for (int n = 1; n <= 1000; ++n) {
    obs.estimate(m, r, Vector6::Zero(), torque);
    const Vector6 expected =
        -torque.cwiseProduct((Vector6::Ones() - (Vector6::Ones() - obs.period * obs.gain).array().pow(n).matrix()));
    ASSERT_LT((r - expected).cwiseAbs().maxCoeff(), 1e-11) << "call " << n;
  }
  EXPECT_EQ(m.tau, tauBefore);
  EXPECT_LT((r + torque).cwiseAbs().maxCoeff(), 0.05);

  // Zero gain: no residual, the integral runs without decay.
  Observer open;
  open.period = 0.001;
  open.estimate(m, r, Vector6::Zero(), torque);
  open.estimate(m, r, Vector6::Zero(), torque);
  EXPECT_TRUE(r.isZero(0.0));
  EXPECT_TRUE(open.integral.isApprox(-2 * 0.001 * torque));
}

TEST(ObserverTest, FloatingBaseModelIsLeftAlone) {
  Zorv7 m;
  m.baseJoint.jointType = TOLMFoundation::Joint::kFloatingBase;
  Observer obs;
  obs.period = 0.001;
  obs.gain.setConstant(10);
  Vector6 r = Vector6::Constant(7);
  obs.estimate(m, r, Vector6::Ones(), Vector6::Ones());
  EXPECT_EQ(r, Vector6::Constant(7));
  EXPECT_TRUE(obs.integral.isZero(0.0));
}

TEST(ObserverTest, EstimatesExternalTorqueDuringMotion) {
  // Plant: M(q)·q̈ = τ − C(q, q̇)·q̇ − g(q) + τ_ext from KDL, semi-implicit Euler
  // at 4 kHz; τ tracks a sinusoid with gravity compensation. Given the
  // torques g − τ that explain the momentum change besides Cᵀ·q̇, the residual
  // tends to −τ_ext.
  ZorvTesting::KdlArm kdl;
  KDL::ChainDynParam dyn(kdl.chain, KDL::Vector(0, 0, -9.81));
  Zorv7 m;
  Observer obs;
  const double dt = 0.00025;
  obs.period = dt;
  obs.gain = controllerGain(dt);
  Vector6 tauExt;
  tauExt << 4, -6, 3, 1, -0.8, 0.5;
  Vector6 q0;
  q0 << 0, -21.36, -127, 0, 60.25, -30;
  q0 *= M_PI / 180;
  Vector6 q = q0, qd = Vector6::Zero(), r = Vector6::Zero();
  KDL::JntSpaceInertiaMatrix H(6);
  KDL::JntArray cor(6), grav(6);
  double worst = 0;
  for (int n = 0; n < 4000; ++n) {
    const double t = n * dt;
    const Vector6 qref = q0 + 0.3 * std::sin(2.0 * t) * Vector6::Ones();
    dyn.JntToMass(ZorvTesting::KdlArm::joints(q), H);
    dyn.JntToCoriolis(ZorvTesting::KdlArm::joints(q), ZorvTesting::KdlArm::joints(qd), cor);
    dyn.JntToGravity(ZorvTesting::KdlArm::joints(q), grav);
    // Computed-torque tracking, stiff enough to move, stable at this step.
    const Vector6 tau = grav.data + cor.data + H.data * (100.0 * (qref - q) - 20.0 * qd);

    m.q = q;
    m.qdot = qd;
    m.update(false);
    obs.estimate(m, r, qd, grav.data - tau);
    if (t > 0.5) worst = std::max(worst, (r + tauExt).cwiseAbs().maxCoeff());

    const Vector6 qdd = H.data.ldlt().solve(tau - cor.data - grav.data + tauExt);
    qd += dt * qdd;
    q += dt * qd;
  }
  EXPECT_GT((q - q0).cwiseAbs().maxCoeff(), 0.1);  // the arm did move
  std::printf("worst residual error after 0.5 s: %g N·m\n", worst);
  EXPECT_LT(worst, 0.02) << "residual " << r.transpose();
}
