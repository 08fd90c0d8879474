// The simulated arm against the model it is built from: the mass matrix of the
// momentum pass against inverse dynamics, equilibrium under the gravity
// torque, and conservation of kinetic energy without gravity or torque.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "platform/armsim/ArmSimulator.h"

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

}  // namespace
}  // namespace ZorvSimulation
