#pragma once
// Estimate of the external joint torques from the generalized momentum of the
// model: a first-order residual filter on the difference between the momentum
// M(q)·v and the integral of the torques that explain it,
//   integral += period·(Cᵀ·v − torque)
//   residual  = gain·(integral + initialMomentum − M(q)·v)
//   integral −= period·residual
// (explicit Euler: a residual acts on the next call). With the arm at rest and
// a constant torque τ the residual tends to −τ.
#include <Eigen/Core>

namespace TOLMFoundation {

template <typename Model>
class MomentumObserver {
 public:
  using Vector6 = Eigen::Matrix<double, 6, 1>;

  Vector6 integral = Vector6::Zero();
  /// Per-joint gain, 1/s.
  Vector6 gain = Vector6::Zero();
  Vector6 initialMomentum = Vector6::Zero();
  /// Integration step, s.
  double period = 0.0;

  /// The model must be updated (with velocities) for the current period; its
  /// tau is left as it was. A floating-base model is left alone.
  void estimate(Model& model, Vector6& residual, const Vector6& v, const Vector6& torque) {
    if (model.hasFloatingBase()) return;
    // The momentum M(q)·v and Cᵀ(q, q̇)·v of the passive form, in one pass.
    Vector6 p, CtV;
    model.momentumTerms(v, p, CtV);
    estimate(p, CtV, torque, residual);
  }
  /// The same step from the momentum `p` = M(q)·v and `CtV` = Cᵀ(q, q̇)·v
  /// computed by the caller (so that observers of one v share the pass).
  void estimate(const Vector6& p, const Vector6& CtV, const Vector6& torque, Vector6& residual) {
    integral += period * (CtV - torque);
    residual = gain.cwiseProduct(integral + initialMomentum - p);
    integral -= period * residual;
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace TOLMFoundation
