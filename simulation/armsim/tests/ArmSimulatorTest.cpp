// The simulated arm against the model it is built from: the mass matrix of the
// momentum pass against inverse dynamics, equilibrium under the gravity
// torque, conservation of kinetic energy without gravity or torque; brakes,
// position following, friction and a payload checked against inverse dynamics
// and closed forms; the arm as built, with its joints' friction, against a
// drive's torque steps and a push.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "simulation/armsim/ArmSimulator.h"

namespace ZorvSimulation {
namespace {

Vector6d randomVector(std::mt19937& rng, double range) {
  std::uniform_real_distribution<double> u(-range, range);
  Vector6d v;
  for (int i = 0; i < 6; ++i) v[i] = u(rng);
  return v;
}

TEST(ArmSimulator, MassMatrixAndBiasReproduceInverseDynamics) {
  const unsigned seed = 20261214;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  ArmSimulator arm;
  TOLMZorv::Zorv7 model;
  for (int trial = 0; trial < 20; ++trial) {
    arm.setState(randomVector(rng, 2.5), randomVector(rng, 1.5));
    const Vector6d qddot = randomVector(rng, 3.0);
    const Matrix6d M = arm.massMatrix();
    EXPECT_LT((M - M.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_GT(M.ldlt().vectorD().minCoeff(), 0.0);

    // The torque that inverse dynamics needs for qddot gives qddot back.
    model.q = arm.q;
    model.qdot = arm.qdot;
    model.update(false);
    model.idyn(arm.qdot, qddot, arm.gravity);
    const Vector6d tau = model.tau;
    EXPECT_LT((arm.acceleration(tau) - qddot).cwiseAbs().maxCoeff(), 1e-9);
  }
}

TEST(ArmSimulator, GravityTorqueHoldsTheArmStill) {
  ArmSimulator arm;
  TOLMZorv::Zorv7 model;
  Vector6d q;
  q << 0.3, -0.6, 1.2, 0.4, -0.8, 0.1;
  arm.setState(q, Vector6d::Zero());
  for (int k = 0; k < 4000; ++k) {
    model.q = arm.q;
    model.qdot = arm.qdot;
    model.update(false);
    model.idyn_gravity(arm.gravity);
    arm.step(model.tau, 0.00025);
  }
  EXPECT_LT((arm.q - q).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(ArmSimulator, KineticEnergyIsKeptWithoutGravityOrTorque) {
  ArmSimulator arm;
  arm.gravity = LieGroup::Vector3D(0.0, 0.0, 0.0);
  Vector6d q, qdot;
  q << 0.1, -0.5, 1.4, 0.2, 0.7, 0.0;
  qdot << 0.5, -0.3, 0.4, 1.0, -0.8, 1.2;
  arm.setState(q, qdot);
  auto energy = [&] { return 0.5 * arm.qdot.dot(arm.massMatrix() * arm.qdot); };
  const double e0 = energy();
  for (int k = 0; k < 2000; ++k) arm.step(Vector6d::Zero(), 0.00025);
  EXPECT_GT((arm.q - q).norm(), 0.1);  // it did move
  EXPECT_NEAR(energy(), e0, 2e-3 * e0);
}

// Inverse dynamics of an independent model at (q, q̇, q̈).
Vector6d inverseDynamics(const ArmSimulator& arm, const Vector6d& qddot) {
  TOLMZorv::Zorv7 model;
  model.q = arm.q;
  model.qdot = arm.qdot;
  model.update(false);
  model.idyn(arm.qdot, qddot, arm.gravity);
  return model.tau;
}

TEST(ArmSimulator, BrakedJointsHoldAndTheOthersObeyInverseDynamics) {
  ArmSimulator arm;
  Vector6d q, qdot, tau;
  q << 0.3, -0.7, 1.1, 0.4, -0.9, 0.2;
  qdot << 0.0, 0.0, 0.0, 0.6, -0.4, 0.8;
  tau << 5.0, -12.0, 3.0, 0.8, -0.5, 0.2;
  arm.setState(q, qdot);
  arm.brake = {true, true, true, false, false, false};
  const Vector6d qddot = arm.acceleration(tau);
  EXPECT_EQ(qddot.head<3>(), Vector6d::Zero().head<3>());
  // Free joints get exactly their torque; the brakes supply the rest.
  const Vector6d needed = inverseDynamics(arm, qddot);
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(needed[i], tau[i], 1e-9) << i;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(needed[i], tau[i] + arm.constraintTorque[i], 1e-9) << i;
  EXPECT_EQ(arm.constraintTorque.tail<3>(), Vector6d::Zero().tail<3>());

  // A brake engaging on a moving joint stops it at once, and it stays.
  arm.brake = {true, true, true, true, true, true};
  for (int k = 0; k < 400; ++k) arm.step(Vector6d::Zero(), 0.00025);
  EXPECT_EQ(arm.qdot, Vector6d::Zero());
  EXPECT_LT((arm.q.head<3>() - q.head<3>()).cwiseAbs().maxCoeff(), 1e-15);
  // Fully braked at rest, the brakes carry the gravity torque.
  const Vector6d gravity = inverseDynamics(arm, Vector6d::Zero());
  EXPECT_LT((arm.constraintTorque - gravity).cwiseAbs().maxCoeff(), 1e-9);
}

TEST(ArmSimulator, FollowingJointsLandOnTheirTargetWithTheTorqueItTakes) {
  ArmSimulator arm;
  Vector6d q;
  q << 0.1, -0.4, 0.9, 0.0, 0.5, 0.0;
  arm.setState(q, Vector6d::Zero());
  arm.followPosition = {false, true, false, false, true, false};
  Vector6d tau = Vector6d::Zero();
  const double dt = 0.00025;
  for (int k = 1; k <= 200; ++k) {
    arm.positionTarget[1] = -0.4 + 0.5 * std::sin(k * dt * 10.0) * 0.01;
    arm.positionTarget[4] = 0.5 + k * dt * 0.2;
    const Vector6d before = arm.qdot;
    const ArmSimulator start = arm;
    arm.step(tau, dt);
    EXPECT_EQ(arm.q[1], arm.positionTarget[1]);
    EXPECT_EQ(arm.q[4], arm.positionTarget[4]);
    // The torque the following drives supplied is what inverse dynamics
    // needs for the accelerations of the step.
    const Vector6d qddot = (arm.qdot - before) / dt;
    const Vector6d needed = inverseDynamics(start, qddot);
    EXPECT_NEAR(needed[1], arm.constraintTorque[1], 1e-6 * (1.0 + std::fabs(needed[1])));
    EXPECT_NEAR(needed[4], arm.constraintTorque[4], 1e-6 * (1.0 + std::fabs(needed[4])));
    EXPECT_NEAR(needed[0], 0.0, 1e-6);
  }
}

TEST(ArmSimulator, CoulombFrictionHoldsBelowItsTorqueAndSubtractsAbove) {
  // Joint 1 alone (the others braked, its axis vertical): a closed form
  // q̈ = (τ − c)/I with I its inertia.
  ArmSimulator arm;
  arm.brake = {false, true, true, true, true, true};
  arm.coulombFriction[0] = 2.0;
  const double inertia = arm.massMatrix()(0, 0);
  Vector6d tau = Vector6d::Zero();
  tau[0] = 1.5;
  for (int k = 0; k < 100; ++k) arm.step(tau, 0.00025);
  EXPECT_EQ(arm.q[0], 0.0);
  EXPECT_NEAR(arm.constraintTorque[0], -1.5, 1e-9);
  tau[0] = 5.0;
  arm.step(tau, 0.00025);
  EXPECT_NEAR(arm.qdot[0], 0.00025 * 3.0 / inertia, 1e-12);
  for (int k = 0; k < 99; ++k) arm.step(tau, 0.00025);
  EXPECT_NEAR(arm.qdot[0], 0.025 * 3.0 / inertia, 1e-9);
  // Let go: friction brings it to rest and keeps it there, never backwards.
  tau[0] = 0.0;
  double last = arm.q[0];
  for (int k = 0; k < 4000; ++k) {
    arm.step(tau, 0.00025);
    EXPECT_GE(arm.qdot[0], 0.0);
    EXPECT_GE(arm.q[0], last);
    last = arm.q[0];
  }
  EXPECT_EQ(arm.qdot[0], 0.0);
}

TEST(ArmSimulator, ViscousFrictionDrainsEnergy) {
  ArmSimulator arm;
  arm.gravity = LieGroup::Vector3D(0.0, 0.0, 0.0);
  arm.viscousFriction = Vector6d::Constant(0.5);
  Vector6d q, qdot;
  q << 0.1, -0.5, 1.4, 0.2, 0.7, 0.0;
  qdot << 0.5, -0.3, 0.4, 1.0, -0.8, 1.2;
  arm.setState(q, qdot);
  auto energy = [&] { return 0.5 * arm.qdot.dot(arm.massMatrix() * arm.qdot); };
  double last = energy();
  for (int k = 0; k < 20; ++k) {
    for (int j = 0; j < 100; ++j) arm.step(Vector6d::Zero(), 0.00025);
    const double e = energy();
    EXPECT_LT(e, last);
    last = e;
  }
}

TEST(ArmSimulator, PayloadAddsItsGravityAndCanBeRemoved) {
  ArmSimulator arm;
  Vector6d q;
  q << 0.2, -0.8, 1.0, 0.3, 0.6, -0.4;
  arm.setState(q, Vector6d::Zero());
  arm.brake = {true, true, true, true, true, true};
  arm.step(Vector6d::Zero(), 0.00025);
  const Vector6d plain = arm.constraintTorque;

  arm.setPayload(2.5, Eigen::Vector3d(0.01, -0.02, 0.05));
  arm.step(Vector6d::Zero(), 0.00025);
  TOLMZorv::Zorv7 loaded;
  loaded.attachTool(2.5, 0.01, -0.02, 0.05);
  loaded.q = q;
  loaded.qdot.setZero();
  loaded.update(false);
  loaded.idyn_gravity(arm.gravity);
  EXPECT_LT((arm.constraintTorque - Vector6d(loaded.tau)).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_GT((arm.constraintTorque - plain).cwiseAbs().maxCoeff(), 1.0);

  arm.setPayload(0.0, Eigen::Vector3d::Zero());
  arm.step(Vector6d::Zero(), 0.00025);
  EXPECT_LT((arm.constraintTorque - plain).cwiseAbs().maxCoeff(), 1e-12);
}

// Gravity torque of the model at the arm's pose (one model for the run).
Vector6d gravityTorque(const ArmSimulator& arm) {
  static TOLMZorv::Zorv7 model;
  model.q = arm.q;
  model.qdot.setZero();
  model.update(false);
  model.idyn_gravity(arm.gravity);
  return model.tau;
}

// Gravity compensated to a drive's torque step (1/127 to 1/70 N·m here): the
// arm as built stays where it is, the frictionless one drifts off.
TEST(ArmSimulator, TheArmAsBuiltStaysUnderTorqueResidualsTheIdealOneDrifts) {
  Vector6d q, residual;
  q << 0.0, 0.0, -1.5707963267948966, 0.0, -1.5707963267948966, 0.0;
  residual << 0.014, -0.014, 0.014, -0.008, 0.008, -0.008;
  const double dt = 0.00025;
  for (bool asBuilt : {true, false}) {
    SCOPED_TRACE(asBuilt ? "as built" : "ideal");
    ArmSimulator arm;
    if (asBuilt) arm.setStandardFriction();
    arm.setState(q, Vector6d::Zero());
    for (int k = 0; k < 8000; ++k) arm.step(gravityTorque(arm) + residual, dt);
    const double drift = (arm.q - q).cwiseAbs().maxCoeff();
    if (asBuilt) {
      EXPECT_EQ(drift, 0.0);
    } else {
      EXPECT_GT(drift, 0.01);
    }
  }
}

// A push above a joint's breakaway torque moves it; let go, the arm comes to
// rest by its friction and stays there.
TEST(ArmSimulator, APushMovesTheArmAsBuiltAndItStaysWhereItIsLeft) {
  ArmSimulator arm;
  arm.setStandardFriction();
  Vector6d q;
  q << 0.3, -0.6, 1.1, 0.2, 0.7, -0.4;
  arm.setState(q, Vector6d::Zero());
  const double dt = 0.00025;
  arm.externalTorque[0] = 2.0 * ArmSimulator::kCoulombFriction[0];
  arm.externalTorque[3] = 2.0 * ArmSimulator::kCoulombFriction[3];
  for (int k = 0; k < 3200; ++k) arm.step(gravityTorque(arm), dt);
  EXPECT_GT(arm.qdot[0], 0.0);
  EXPECT_GT(arm.qdot[3], 0.0);
  arm.externalTorque.setZero();
  for (int k = 0; k < 6000; ++k) arm.step(gravityTorque(arm), dt);
  EXPECT_EQ(arm.qdot, Vector6d::Zero());
  const Vector6d left = arm.q;
  EXPECT_GT(left[0] - q[0], 0.01);
  EXPECT_GT(left[3] - q[3], 0.01);
  for (int k = 0; k < 4000; ++k) arm.step(gravityTorque(arm), dt);
  EXPECT_EQ(arm.q, left);
}

// The viscous part taken at the new velocity: the light wrist roll, whose
// explicit step would swing at 1 kHz under 1.2 N·m per rad/s (dt·b / I ≈ 2),
// slows down without reversing.
TEST(ArmSimulator, ViscousFrictionSlowsTheWristWithoutSwingingAt1kHz) {
  ArmSimulator arm;
  arm.gravity = LieGroup::Vector3D(0.0, 0.0, 0.0);
  arm.viscousFriction[5] = 1.2;
  arm.brake = {true, true, true, true, true, false};
  Vector6d qdot = Vector6d::Zero();
  qdot[5] = 2.0;
  arm.setState(Vector6d::Zero(), qdot);
  const double dt = 0.001;
  EXPECT_GT(dt * arm.viscousFriction[5] / arm.massMatrix()(5, 5), 1.5);
  double last = arm.qdot[5];
  for (int k = 0; k < 100; ++k) {
    arm.step(Vector6d::Zero(), dt);
    EXPECT_GE(arm.qdot[5], 0.0);
    EXPECT_LT(arm.qdot[5], last);
    last = arm.qdot[5];
  }
  EXPECT_LT(last, 1e-6);
}

}  // namespace
}  // namespace ZorvSimulation
