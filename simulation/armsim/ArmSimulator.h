#pragma once
// The simulated Zorv7 arm that the controller's closed-loop tests and the
// simulated drives move: the rigid-body dynamics of the arm model,
//   M(q)·q̈ = τ + τ_ext − τ_friction − h(q, q̇),
// integrated with semi-implicit Euler at the control period (the viscous part
// of the friction taken at the new velocity, so that a light wrist stays
// stable at a 1 kHz step too). M comes from the model's momentum pass
// (columns M·e_k), h from its inverse dynamics at zero acceleration, so the
// plant is exactly the model the controller is built on (unless a payload the
// controller does not know is attached).
//
// Constructed, the plant is the ideal rigid bodies, which its own tests check
// against the model. The arm of the simulated hardware (the simulated drives
// of a run) and of the controller's closed-loop rigs has the joint friction
// of the arm as built (`setStandardFriction`): its gears hold a joint that no
// torque to speak of pushes, as a real arm's do, and a law has to carry the
// friction to bring a joint onto its target. Without it an arm carried by
// gravity compensation alone drifts off under the drives' torque steps, since
// a frictionless plant turns any residual torque, however small, into a
// steady acceleration.
//
// Some joints can be constrained instead of driven by a torque:
// - a joint whose brake is engaged is held still (an ideal brake: it stops a
//   moving joint at once);
// - a joint that follows a position (a drive in position mode) reaches its
//   target at the end of the step;
// - with Coulomb friction, a joint at rest stays there while the torque on it
//   is within the friction torque.
// The other joints move under the dynamics with the constrained joints'
// accelerations prescribed; `constraintTorque` gives what each constraint had
// to supply.
//
// Threads: none of its own; one thread at a time. Nothing here allocates.
#include <Eigen/Core>
#include <array>

#include "foundation/model/Inertia.h"
#include "foundation/model/LieGroup.h"
#include "foundation/model/Zorv7.h"

namespace ZorvSimulation {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

class ArmSimulator {
 public:
  ArmSimulator();

  /// Puts the arm at q (rad) with velocity qdot (rad/s).
  void setState(const Vector6d& q, const Vector6d& qdot);
  /// Joint accelerations (rad/s²) under the joint torques tau (N·m) plus
  /// `externalTorque`, with friction and the braked joints held (position
  /// following needs a step length and is left out).
  Vector6d acceleration(const Vector6d& tau);
  /// Advances the state by dt (s) under tau.
  void step(const Vector6d& tau, double dt);
  /// Mass matrix at the current position.
  Matrix6d massMatrix();

  /// A payload that only the plant carries (the controller's model does not
  /// know it): a point mass (kg) at `com` (m) in the frame of body 6, on top of
  /// the tool of the robot-spec files. 0 kg removes it.
  void setPayload(double massKg, const Eigen::Vector3d& com);

  Vector6d q = Vector6d::Zero();
  Vector6d qdot = Vector6d::Zero();
  /// Torque the environment applies to the joints (a collision), N·m.
  Vector6d externalTorque = Vector6d::Zero();
  /// Gravity in the base frame, m/s².
  LieGroup::Vector3D gravity = LieGroup::Vector3D(0.0, 0.0, -9.81);

  /// Engaged brakes (true: the joint is held).
  std::array<bool, 6> brake{};
  /// Joints that follow `positionTarget` (rad) instead of a torque.
  std::array<bool, 6> followPosition{};
  Vector6d positionTarget = Vector6d::Zero();

  /// Joint friction of the arm as built, at the joint (after the gear).
  /// Coulomb: about 1.5 % of each drive's rated torque (the 1000 per-mille
  /// torque units of the simulated drives are 14.3, 14.3, 14.0, 7.9, 7.9 and
  /// 7.9 N·m at the joints), the order of a harmonic drive's no-load running
  /// torque referred to its output, and ten times a drive's torque step; it is
  /// also the breakaway torque of a joint at rest. Viscous: as much again at
  /// 1 rad/s.
  static constexpr double kCoulombFriction[6] = {0.2, 0.2, 0.2, 0.1, 0.1, 0.1};  ///< N·m
  static constexpr double kViscousFriction[6] = {0.2, 0.2, 0.2, 0.1, 0.1, 0.1};  ///< N·m per rad/s
  /// Gives the joints the friction of the arm as built.
  void setStandardFriction();

  /// Viscous friction, N·m per rad/s, and Coulomb friction, N·m (0: none,
  /// as constructed).
  Vector6d viscousFriction = Vector6d::Zero();
  Vector6d coulombFriction = Vector6d::Zero();

  /// After a step: the torque each constrained joint's brake, position drive
  /// or static friction supplied (N·m); 0 for the joints that moved freely.
  Vector6d constraintTorque = Vector6d::Zero();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  /// Accelerations with the constrained joints' accelerations prescribed; dt 0
  /// leaves position following out. Fills constraintTorque.
  Vector6d solve(const Vector6d& tau, double dt);
  /// Accelerations and constraint torques for one constraint set.
  void solveConstrained(const Vector6d& rhs, const Matrix6d& M, const std::array<bool, 6>& held,
                        const Vector6d& prescribed, Vector6d& qddot, Vector6d& lambda) const;

  TOLMZorv::Zorv7 plant;
  TOLMFoundation::Inertia flangeInertia;
};

}  // namespace ZorvSimulation
