#pragma once
// A rigid body of the multibody model: its pose, velocity, external wrench and
// mass properties, and its Newton–Euler equation.
#include "foundation/model/Inertia.h"
#include "foundation/model/LieGroup.h"

namespace TOLMFoundation {

class Body {
 public:
  Body() : transform(LieGroup::HTransform::Identity()) {}
  Body(const Body&) = default;
  Body& operator=(const Body&) = default;
  // Bodies are owned by value by their model, never deleted through Body*.
  ~Body() = default;

  /// Spatial inertia in the body frame (cached in `_inertia`).
  virtual const LieGroup::Matrix6& inertia() { return _inertia.bodyInertia(); }
  /// A wrench added to the body's equation of motion (none by default).
  virtual LieGroup::Wrench addedBias() const { return LieGroup::Wrench(); }
  virtual void updateExtWrench() {}
  virtual void updateCustomDynamics(double t) {}

  /// F = I·A + coadjoint_V(I·V) − extWrench (when used) + addedBias, with V the
  /// stored twist.
  void idyn(const LieGroup::Twist& A, LieGroup::Wrench& F);
  /// F = I·Ar + coadjoint_V(I·Vr) + I·(ad_V·Vr) − extWrench + addedBias.
  void idyn_passive(const LieGroup::Twist& Vr, const LieGroup::Twist& Ar, LieGroup::Wrench& F);

  /// Pose of the body frame in the base frame.
  LieGroup::HTransform transform;
  /// Body velocity in body coordinates (m/s, rad/s).
  LieGroup::Twist twist;
  /// External wrench acting on the body, body coordinates (N, N·m).
  LieGroup::Wrench extWrench;
  bool useExtWrench = false;
  Inertia _inertia;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

inline void Body::idyn(const LieGroup::Twist& A, LieGroup::Wrench& F) {
  const LieGroup::Matrix6& I = inertia();
  F = I * A + twist.coadjoint(LieGroup::Wrench(I * twist));
  if (useExtWrench) F -= extWrench;
  F += addedBias();
}

inline void Body::idyn_passive(const LieGroup::Twist& Vr, const LieGroup::Twist& Ar, LieGroup::Wrench& F) {
  const LieGroup::Matrix6& I = inertia();
  F = I * (Ar + twist.ad(Vr)) + twist.coadjoint(LieGroup::Wrench(I * Vr));
  if (useExtWrench) F -= extWrench;
  F += addedBias();
}

}  // namespace TOLMFoundation
