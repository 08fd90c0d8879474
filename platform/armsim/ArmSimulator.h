#pragma once
// The simulated Zorv7 arm that the controller's closed-loop tests and the
// simulated drives move: the rigid-body dynamics of the arm model,
//   M(q)·q̈ = τ + τ_ext − h(q, q̇),
// integrated with semi-implicit Euler at the control period. M comes from the
// model's momentum pass (columns M·e_k), h from its inverse dynamics at zero
// acceleration, so the plant is exactly the model the controller is built on.
#include <Eigen/Core>

#include "foundation/LieGroup.h"
#include "foundation/Zorv7.h"

namespace ZorvSimulation {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

class ArmSimulator {
 public:
  ArmSimulator();

  /// Puts the arm at q (rad) with velocity qdot (rad/s).
  void setState(const Vector6d& q, const Vector6d& qdot);
  /// Joint accelerations (rad/s²) under the joint torques tau (N·m) plus
  /// `externalTorque`.
  Vector6d acceleration(const Vector6d& tau);
  /// Advances the state by dt (s) under tau.
  void step(const Vector6d& tau, double dt);
  /// Mass matrix at the current position.
  Matrix6d massMatrix();

  Vector6d q = Vector6d::Zero();
  Vector6d qdot = Vector6d::Zero();
  /// Torque the environment applies to the joints (a collision), N·m.
  Vector6d externalTorque = Vector6d::Zero();
  /// Gravity in the base frame, m/s².
  LieGroup::Vector3D gravity = LieGroup::Vector3D(0.0, 0.0, -9.81);

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  TOLMZorv::Zorv7 plant;
};

}  // namespace ZorvSimulation
