/*
 * Turns joint torques into motion: a step asks for the joint accelerations, which need the mass
 * matrix and then the bias torque, both computed by the one plant model.
 */
#include "platform/armsim/ArmSimulator.h"

#include <Eigen/Cholesky>

namespace ZorvSimulation {

ArmSimulator::ArmSimulator() { setState(Vector6d::Zero(), Vector6d::Zero()); }

void ArmSimulator::setState(const Vector6d& q_, const Vector6d& qdot_) {
  q = q_;
  qdot = qdot_;
}

Matrix6d ArmSimulator::massMatrix() {
  for (int i = 0; i < 6; ++i) plant.q[i] = q[i];
  plant.update(true);
  Matrix6d M;
  for (int k = 0; k < 6; ++k) {
    plant.idyn_momentum(Vector6d::Unit(k));
    for (int i = 0; i < 6; ++i) M(i, k) = plant.tau[i];
  }
  return M;
}

Vector6d ArmSimulator::acceleration(const Vector6d& tau) {
  // M is copied out first because the bias pass below overwrites plant.tau.
  const Matrix6d M = massMatrix();
  for (int i = 0; i < 6; ++i) {
    plant.q[i] = q[i];
    plant.qdot[i] = qdot[i];
  }
  plant.update(false);
  plant.idyn(qdot, Vector6d::Zero(), gravity);
  Vector6d h;
  for (int i = 0; i < 6; ++i) h[i] = plant.tau[i];
  return M.llt().solve(tau + externalTorque - h);
}

void ArmSimulator::step(const Vector6d& tau, double dt) {
  const Vector6d qddot = acceleration(tau);
  qdot += dt * qddot;
  // Uses the velocity just updated; swapping these two lines would give explicit Euler, which
  // tends to gain energy.
  q += dt * qdot;
}

}  // namespace ZorvSimulation
