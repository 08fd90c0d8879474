#pragma once
// Kinematics and dynamics of a serial chain of seven rigid bodies (the base,
// body 0, and six links) joined by a base joint and six one-coordinate joints:
// recursive passes from the base outwards (poses, body twists, body Jacobians
// and their derivatives, accelerations) and from the tip inwards (wrenches
// projected onto the joint axes).
//
// Frames: twists, wrenches, accelerations and Jacobians are linear-first and in
// the frame of the body they belong to; poses are in the frame of body 0.
// Units: rad, m, kg, N·m.
//
// The derived model owns the bodies and joints and points `bodies` and `joints`
// at them. Nothing here locks, allocates or fails; a model is used by one
// thread at a time.
//
// Velocity-dependent terms of every inverse-dynamics call come from the body
// twists and joint velocities stored by the last update(false): the caller
// updates the model with the current q and q̇ first. The velocity argument of
// idyn is not used.
#include "foundation/model/Body.h"
#include "foundation/model/Joint.h"
#include "foundation/model/LieGroup.h"
#include "foundation/model/Topology.h"

namespace TOLMFoundation {
namespace ZorvSDK {

class ZorvBase6D {
 public:
  static constexpr int kBodies = 7;
  static constexpr int kDof = 6;
  using Vector6 = LieGroup::Vector6;
  using Matrix6 = LieGroup::Matrix6;

  /// Body 0 (base) to body 6.
  Body* bodies[kBodies];
  /// Joint 0 (base joint) to joint 6.
  Joint* joints[kBodies];
  /// J_i: twist of body i in its own frame = J_i·q̇.
  Matrix6 bodyJacobian[kBodies];
  Matrix6 bodyJacobianDot[kBodies];
  /// Joint positions (rad) and velocities (rad/s).
  Vector6 q, qdot;
  /// Result of the last inverse-dynamics call (N·m); also the torque command.
  Vector6 tau;
  /// Joint accelerations (rad/s²), read by Vdot.
  Vector6 qddot;
  internal::Topology topology;
  /// Number of locked joint coordinates.
  int lockedDofCount;
  /// Each joint's own inertia about its axis, kg·m²: what turns with the
  /// joint besides the links, a drive's rotor and gear input reflected
  /// through the gear (its ratio squared). On the mass matrix's diagonal and
  /// in every inverse dynamics (never in gravity); none as constructed, the
  /// links alone.
  Vector6 armature = Vector6::Zero();

  ZorvBase6D();

  /// Forward kinematics from q (true) or from q and q̇ (false).
  void update(bool positionsOnly);
  /// Body twists from q̇ with the current poses.
  void updateVelocity();
  /// All body Jacobians; with false also their time derivatives (needs the
  /// joint twists of update(false)).
  void updateJacobian(bool positionsOnly);
  /// J_i·qddot + J̇_i·qdot.
  LieGroup::Twist Vdot(int i) const;

  /// Torques holding the arm against the gravity g (m/s², base frame), into tau.
  void idyn_gravity(const LieGroup::Vector3D& g);
  /// Inverse dynamics (recursive Newton–Euler) into tau.
  void idyn(const Vector6& qdot, const Vector6& qddot, const LieGroup::Vector3D& g);
  void idyn(const Vector6& qdot, const Vector6& qddot);
  /// tau = M(q)·v.
  void idyn_momentum(const Vector6& v);
  /// The joint-space mass matrix M(q) of the poses of the last update, by one
  /// composite-inertia pass from the tip inwards (a chain of revolute joints
  /// on a fixed base; any other model falls back to M·e_k column by column).
  void massMatrix(Matrix6& M);
  /// The two terms of the momentum observer at the poses and body twists of
  /// the last update(false): the momentum M(q)·v and Cᵀ(q, q̇)·v, with C the
  /// matrix of idyn_passive (Ṁ = C + Cᵀ); v is any joint velocity. One pass
  /// out and one in, where C column by column takes six inverse dynamics.
  void momentumTerms(const Vector6& v, Vector6& momentum, Vector6& coriolisTransposed);
  /// Passivity-based inverse dynamics M·q̈r + C(q, q̇)·q̇r (+ gravity) into tau.
  void idyn_passive(const Vector6& qdotRef, const Vector6& qddotRef, const LieGroup::Vector3D& g);
  void idyn_passive(const Vector6& qdotRef, const Vector6& qddotRef);

  /// Floating-base forms: the base body's acceleration (and reference twist) is
  /// given in body 0's frame instead of coming from a base joint.
  void idyn(const LieGroup::Twist& V0, const LieGroup::Twist& A0, const Vector6& qdot, const Vector6& qddot);
  void idyn(const LieGroup::Twist& V0, const LieGroup::Twist& A0, const Vector6& qdot, const Vector6& qddot,
            const LieGroup::Vector3D& g);
  void idyn_momentum(const LieGroup::Twist& A0, const Vector6& v);
  void idyn_passive(const LieGroup::Twist& Vr0, const LieGroup::Twist& Ar0, const Vector6& qdotRef,
                    const Vector6& qddotRef);
  void idyn_passive(const LieGroup::Twist& Vr0, const LieGroup::Twist& Ar0, const Vector6& qdotRef,
                    const Vector6& qddotRef, const LieGroup::Vector3D& g);

  /// True when the base is floating (no base joint, or one of type 1).
  bool hasFloatingBase() const { return joints[0] == nullptr || joints[0]->jointType == Joint::kFloatingBase; }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 protected:
  ZorvBase6D(const ZorvBase6D&) = default;
  ZorvBase6D& operator=(const ZorvBase6D&) = default;
  ~ZorvBase6D() = default;

 private:
  using Wrenches = LieGroup::Wrench[kBodies];
  using Twists = LieGroup::Twist[kBodies];

  void _updateFromBase(const double* q);
  void _updateFromBase(const double* q, const double* qdot);
  void _updateVelocityFromBase();
  void _updateJacobianFromBase(bool positionsOnly);
  void _updateJacobianFromBaseByVelocityReset(bool positionsOnly);
  void _propagateAccFromBase(Twists& A, Wrenches& F, const double* qddot);
  void _propagateAccFromBase_stationary(Twists& A, Wrenches& F, const double* v);
  void _propagateAccFromBase_passive(Twists& Vr, Twists& Ar, Wrenches& F, const double* qdotRef,
                                     const double* qddotRef);
  void _propagateGravAccFromBase(Twists& A, Wrenches& F);
  void _propagateWrenchToBase(Wrenches& F, double* tau);
  /// tau += armature·acc, joint by joint.
  void _addArmature(const Vector6& acc);
  /// −R_0ᵀ·g as the linear part of a twist (gravity as an upward acceleration).
  LieGroup::Twist _gravityAcc(const LieGroup::Vector3D& g, bool fromBody) const;
  /// Bodies 1 to 6 form a chain of revolute joints on a fixed base.
  bool _revoluteChain() const;
};

}  // namespace ZorvSDK
}  // namespace TOLMFoundation
