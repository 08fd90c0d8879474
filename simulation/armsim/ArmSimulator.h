#pragma once
// The simulated Zorv7 arm that the controller's closed-loop tests and the
// simulated drives move: the rigid-body dynamics of the arm model,
//   M(q)·q̈ = τ + τ_ext − τ_friction − h(q, q̇)  (M with the drives' inertia),
// integrated with semi-implicit Euler at the control period (the viscous part
// of the friction taken at the new velocity, so that a light wrist stays
// stable at a 1 kHz step too). M comes from the model's momentum pass
// (columns M·e_k), h from its inverse dynamics at zero acceleration, so the
// plant is exactly the model the controller is built on (unless a payload the
// controller does not know is attached).
//
// Constructed, the plant is the ideal rigid bodies, which its own tests check
// against the model. The arm of the simulated hardware (the simulated drives
// of a run) and of the controller's closed-loop rigs is the arm as built
// (`setAsBuilt`): the joint friction of its gears (`setStandardFriction`),
// which holds a joint that no torque to speak of pushes, as a real arm's do,
// so that a law has to carry the friction to bring a joint onto its target
// (without it an arm carried by gravity compensation alone drifts off under
// the drives' torque steps, since a frictionless plant turns any residual
// torque, however small, into a steady acceleration); and the inertia of its
// drives (`setStandardDriveInertia`), the rotor and gear input each joint
// turns through its gear, hundreds of times the wrist links' own: a light
// link alone would leap at any torque a law does not answer within a cycle
// (1 N·m turns joint 6's flange at 1,700 rad/s²), which no geared arm does.
//
// Some joints can be constrained instead of driven by a torque:
// - a joint whose brake is engaged is held still (an ideal brake: it stops a
//   moving joint at once);
// - a joint that follows a position (a drive in position mode) reaches its
//   target at the end of the step;
// - with Coulomb friction, a joint at rest stays there while the torque on it
//   is within the friction torque;
// - a joint with a wall (`setWall`, an obstacle of the tests and of the
//   simulated hardware's users) stops rigidly where it reaches the wall and
//   leaves it freely.
// The other joints move under the dynamics with the constrained joints'
// accelerations prescribed; `constraintTorque` gives what each constraint had
// to supply. Each constraint supplies torque within its bounds only (static
// friction up to the friction torque, a following drive up to
// `followTorqueLimit`, a wall only away from itself); one that would need more
// lets its joint go with its bound's torque, the others are solved again, and
// a joint that this lets run into its wall is stopped there, all in one step.
//
// Threads: none of its own; one thread at a time. Nothing here allocates.
#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <limits>

#include "foundation/model/Inertia.h"
#include "foundation/model/LieGroup.h"
#include "foundation/model/RobotSpecBounds.h"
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
  /// The most torque a following joint's drive supplies, N·m either sign
  /// (infinite as constructed); a joint that would need more falls behind
  /// its target under that torque.
  Vector6d followTorqueLimit = Vector6d::Constant(std::numeric_limits<double>::infinity());

  /// A rigid stop of one joint: the joint stays on its side of `angle`.
  /// Reaching it, the joint stops there at once (its velocity into the wall
  /// zeroed, its position put on the wall, the rest of the arm taking the
  /// impact through the dynamics), and stays while anything pushes it into
  /// the wall, which supplies whatever torque that takes. It leaves freely: a
  /// torque away from the wall (beyond the joint's static friction)
  /// accelerates it at once. A braked joint stands on its brake; a following
  /// joint's target beyond the wall is taken at the wall.
  struct Wall {
    bool set = false;
    double angle = 0.0;  ///< rad
    int side = 1;        ///< +1: the joint stays at or above the angle; -1: at or below
  };
  std::array<Wall, 6> walls{};
  /// A wall for joint 0-5 at `angleRad`, on the side the joint is on now.
  /// A joint exactly at the angle is on the side it moves to, and above the
  /// wall when at rest (the wall then stops it going lower). False, nothing
  /// changed, for a joint out of range or an angle that is not a number.
  bool setWall(int joint, double angleRad);
  /// Removes joint 0-5's wall.
  void removeWall(int joint);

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
  /// The inertia each joint's drive adds to it, kg·m² (the rotor, brake and
  /// gear input reflected by the gear ratio squared): the drives as built,
  /// the values the shipped drive file gives the controller's model.
  static constexpr const double* kDriveInertia = TOLMZorv::RobotSpecBounds::kDriveInertia;
  /// Gives the joints the drives' inertia of the arm as built.
  void setStandardDriveInertia();
  /// The friction and the drives of the arm as built.
  void setAsBuilt() {
    setStandardFriction();
    setStandardDriveInertia();
  }
  /// Each joint's drive inertia, kg·m² (0 as constructed: the links alone).
  /// False, nothing changed, for a value that is negative or not a number.
  bool setDriveInertia(const Vector6d& inertia);
  Vector6d driveInertia() const { return plant.armature; }

  /// Viscous friction, N·m per rad/s, and Coulomb friction, N·m (0: none,
  /// as constructed).
  Vector6d viscousFriction = Vector6d::Zero();
  Vector6d coulombFriction = Vector6d::Zero();

  /// After a step: the torque each constrained joint's brake, position drive,
  /// static friction or wall supplied (N·m); a following joint that fell
  /// behind its target gets its drive's limit; 0 for the joints that moved
  /// freely.
  Vector6d constraintTorque = Vector6d::Zero();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  /// What holds a joint in a step.
  enum class Hold : uint8_t { kFree, kBrake, kFollow, kStick, kWall };

  /// Accelerations with the constrained joints' accelerations prescribed; dt 0
  /// leaves position following and walls being reached out. Fills
  /// constraintTorque and hold_.
  Vector6d solve(const Vector6d& tau, double dt);
  /// The position a following joint goes to: its target, or its wall when
  /// the target lies beyond.
  double followTarget(int i) const;
  /// Accelerations and constraint torques for one constraint set.
  void solveConstrained(const Vector6d& rhs, const Matrix6d& M, const std::array<bool, 6>& held,
                        const Vector6d& prescribed, Vector6d& qddot, Vector6d& lambda) const;

  TOLMZorv::Zorv7 plant;
  TOLMFoundation::Inertia flangeInertia;
  /// How each joint was held in the last solve.
  std::array<Hold, 6> hold_{};
};

}  // namespace ZorvSimulation
