#pragma once
// Joints of the multibody model. A joint connects its parent body's frame to
// its child body's frame: `transform` is the child frame in the parent frame,
// `twist` the joint's own contribution S·q̇ in the child frame. The model's
// passes call the known kinds directly (their operations are final) and go
// through the table only for other kinds.
#include <cmath>

#include "foundation/model/LieGroup.h"

namespace TOLMFoundation {

class Joint {
 public:
  enum Type { kFloatingBase = 1, kRigid = 2, kRevolute = 4 };

  virtual void update(const double* q) = 0;
  virtual void update(const double* q, const double* qdot) = 0;
  virtual void updateVelocity(const double* q, const double* qdot) = 0;
  /// S·qdot.
  virtual LieGroup::Twist adjTwist(const double* qdot) const = 0;
  /// Acceleration contributed by the joint; the velocity is not used.
  virtual LieGroup::Twist adjAcc(const double* qdot, const double* qddot) const = 0;
  /// S·qddot (a null pointer counts as zero).
  virtual LieGroup::Twist adjAcc(const double* qddot) const = 0;
  /// Velocity-product term ad_V(twist) for the child body's twist V.
  virtual LieGroup::Twist biasAcc(const LieGroup::Twist& V) const = 0;
  /// row = Sᵀ·M, diag = Sᵀ·M·S.
  virtual void project(const LieGroup::Matrix6& M, double* row, double* diag) const = 0;
  virtual void project(const LieGroup::Matrix6& M, double* row) const = 0;
  /// tau = Sᵀ·F.
  virtual void idyn(const LieGroup::Wrench& F, double* tau) const = 0;
  virtual const double* stiffness() const = 0;
  virtual const double* damping() const = 0;
  virtual const double* neutralPos() const = 0;

  int jointType;
  /// Number of joint coordinates.
  int dof;
  /// Fixed pose of the joint frame in the parent body's frame.
  LieGroup::HTransform offsetTransform;
  /// Current pose of the child body's frame in the parent body's frame.
  LieGroup::HTransform transform;
  /// Current joint twist S·q̇ in the child frame.
  LieGroup::Twist twist;
  /// Motion basis: the first `dof` columns span the joint's motion.
  LieGroup::Matrix6 S;
  LieGroup::Matrix6 Sdot;
  bool locked = false;
  /// First coordinate of this joint in the model's joint vectors.
  int qIndex = 0;

 protected:
  Joint(int type, int dofs)
      : jointType(type),
        dof(dofs),
        offsetTransform(LieGroup::HTransform::Identity()),
        transform(LieGroup::HTransform::Identity()),
        S(LieGroup::Matrix6::Identity()),
        Sdot(LieGroup::Matrix6::Zero()) {}
  Joint(const Joint&) = default;
  Joint& operator=(const Joint&) = default;
  // Joints are owned by value by their model, never deleted through Joint*.
  ~Joint() = default;
};

template <typename Derived>
class JointBase : public Joint {
 public:
  const double* stiffness() const override { return nullptr; }
  const double* damping() const override { return nullptr; }
  const double* neutralPos() const override { return nullptr; }

 protected:
  using Joint::Joint;
};

/// A joint without coordinates: the child body is fixed to its parent.
class RigidJoint final : public JointBase<RigidJoint> {
 public:
  RigidJoint() : JointBase(kRigid, 0) {}
  virtual ~RigidJoint() = default;

  void update(const double*) override {}
  void update(const double*, const double*) override {}
  void updateVelocity(const double*, const double*) override {}
  LieGroup::Twist adjTwist(const double*) const override { return LieGroup::Twist(); }
  LieGroup::Twist adjAcc(const double*, const double*) const override { return LieGroup::Twist(); }
  LieGroup::Twist adjAcc(const double*) const override { return LieGroup::Twist(); }
  LieGroup::Twist biasAcc(const LieGroup::Twist&) const override { return LieGroup::Twist(); }
  void project(const LieGroup::Matrix6&, double*, double*) const override {}
  void project(const LieGroup::Matrix6&, double*) const override {}
  void idyn(const LieGroup::Wrench&, double*) const override {}
};

/// A rotation about the joint frame's z axis, one coordinate (rad).
class RevoluteJoint final : public JointBase<RevoluteJoint> {
 public:
  RevoluteJoint() : JointBase(kRevolute, 1) {
    // The identity with its columns permuted by (5, 0, 1, 2, 3, 4).
    S.setZero();
    S(5, 0) = 1.0;
    for (int c = 1; c < 6; ++c) S(c - 1, c) = 1.0;
  }
  virtual ~RevoluteJoint() = default;

  /// transform = offsetTransform·Rz(q).
  void update(const double* q) override {
    const double c = std::cos(q[0]), s = std::sin(q[0]);
    const auto Ro = offsetTransform.R();
    transform.col(0).head<3>() = c * Ro.col(0) + s * Ro.col(1);
    transform.col(1).head<3>() = c * Ro.col(1) - s * Ro.col(0);
    transform.col(2).head<3>() = Ro.col(2);
    transform.col(3) = offsetTransform.col(3);
    transform.row(3).head<3>().setZero();
  }
  void update(const double* q, const double* qdot) override {
    update(q);
    updateVelocity(q, qdot);
  }
  void updateVelocity(const double*, const double* qdot) override {
    qdot_ = qdot[0];
    twist.setZero();
    twist(5) = qdot_;
  }
  LieGroup::Twist adjTwist(const double* qdot) const override { return unitZ(qdot[0]); }
  LieGroup::Twist adjAcc(const double*, const double* qddot) const override { return adjAcc(qddot); }
  LieGroup::Twist adjAcc(const double* qddot) const override { return unitZ(qddot ? qddot[0] : 0.0); }
  LieGroup::Twist biasAcc(const LieGroup::Twist& V) const override {
    LieGroup::Twist b;
    b << qdot_ * V(1), -qdot_ * V(0), 0.0, qdot_ * V(4), -qdot_ * V(3), 0.0;
    return b;
  }
  void project(const LieGroup::Matrix6& M, double* row, double* diag) const override {
    project(M, row);
    *diag = M(5, 5);
  }
  void project(const LieGroup::Matrix6& M, double* row) const override {
    for (int j = 0; j < 6; ++j) row[j] = M(5, j);
  }
  void idyn(const LieGroup::Wrench& F, double* tau) const override { tau[0] = F(5); }
  const double* stiffness() const override { return &_stiffness; }
  const double* damping() const override { return &_damping; }
  const double* neutralPos() const override { return &_neutralPos; }

  double _damping = 0.0;
  double _stiffness = 0.0;
  double _neutralPos = 0.0;

 private:
  static LieGroup::Twist unitZ(double x) {
    LieGroup::Twist t;
    t(5) = x;
    return t;
  }
  /// Joint velocity of the last velocity update, rad/s.
  double qdot_ = 0.0;
};

}  // namespace TOLMFoundation
