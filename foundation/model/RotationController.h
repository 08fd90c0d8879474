#pragma once
// The orientation law on rotation matrices: its error is the logarithm of the
// relative rotation, e = log(Rᵀ·Rd), with R the actual and Rd the desired
// rotation; angular velocities are body velocities, each in its own frame.
#include "foundation/model/LieGroup.h"
#include "foundation/model/PositionController.h"

namespace TOLMFoundation {

class RotationController : public ControlLawState<3> {
 public:
  using Vector3 = Eigen::Vector3d;
  using Matrix3 = Eigen::Matrix3d;

  /// J_r(e) = I − ((1 − cos θ)/θ²)[e] + ((θ − sin θ)/θ³)[e]² (identity at 0).
  static Matrix3 rightJacobian(const Vector3& e);
  /// J_r⁻¹(e) = I + ½[e] + ((1 − (θ/2)·cot(θ/2))/θ²)[e]² (identity at 0).
  static Matrix3 rightJacobianInverse(const Vector3& e);
  /// d/dt J_r(e) along ė.
  static Matrix3 rightJacobianDot(const Vector3& e, const Vector3& edot);

  /// e = log(Rᵀ·Rd).
  void error(const LieGroup::Rotation& R, const LieGroup::Rotation& Rd, Vector3& e) const;
  /// Also ė = J_r⁻¹(e)·(wd − Mᵀ·w), M = Rᵀ·Rd.
  void error(const LieGroup::Rotation& R, const Vector3& w, const LieGroup::Rotation& Rd, const Vector3& wd, Vector3& e,
             Vector3& edot) const;
  void refVelocity(const LieGroup::Rotation& R, const LieGroup::Rotation& Rd, const Vector3& wd, Vector3& wref,
                   Vector3& e);
  void refAcceleration(const LieGroup::Rotation& R, const Vector3& w, const LieGroup::Rotation& Rd, const Vector3& wd,
                       const Vector3& wdotd, Vector3& wref, Vector3& wdotref, Vector3& e, Vector3& edot);
  /// Impedance variant: h is given in the actual (TCP) frame, hd in the
  /// desired frame.
  void refImpedanceAcceleration(const LieGroup::Rotation& R, const Vector3& w, const LieGroup::Rotation& Rd,
                                const Vector3& wd, const Vector3& wdotd, const Vector3& h, const Vector3& hd,
                                Vector3& wref, Vector3& wdotref, Vector3& e, Vector3& edot, Vector3& f);
  void refComplianceForce(const LieGroup::Rotation& R, const Vector3& w, const LieGroup::Rotation& Rd,
                          const Vector3& wd, const Vector3& wdotd, const Vector3& h, const Vector3& hd, Vector3& acc,
                          Vector3& e, Vector3& edot, Vector3& f);
};

}  // namespace TOLMFoundation
