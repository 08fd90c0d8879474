#pragma once
// Joint positions whose TCP pose equals a target task pose: a Newton iteration
// on the model itself. Each iteration evaluates pose and task Jacobian, forms
// the six-component error (angular first: log(Rᵀ·R_target), then the position
// difference), solves J·Δq = e and moves the joints by the full step. A step
// is taken only while |det J| is at least 0.004 and J has full rank, so a
// singular start ends with the joints unmoved.
//
// Runs in the caller's thread on a scratch copy of the model; allocates
// nothing (matrices are bounded by 6 × 6).
#include <Eigen/Core>

#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/LieGroup.h"

namespace TOLMFoundation {

using BoundedMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 6>;
using BoundedVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 6, 1>;

/// Range and null-space bases of an m × n block A (n ≤ 6):
///  - m = 0: N = I (n × n), P empty (n × 0), s unchanged;
///  - m < n: N (n − m) × n with orthonormal rows spanning the null space of A,
///    P = V₁·Σ⁻¹·Uᵀ the right pseudo-inverse, s the smallest singular value;
///  - m = n: N empty, P = A⁻¹, s = |det A|;
///  - m > n: N empty, P the left pseudo-inverse, s the smallest singular value.
void ComputeNullSpaceBases(const BoundedMatrix& A, BoundedMatrix& N, BoundedMatrix& P, double& s);

namespace internal {
/// Least |det J| for a Newton step.
constexpr double kMinJacobianDeterminant = 0.004;
/// Δq = J⁻¹·e from a column-pivoting QR when |det J| ≥ 0.004 and J has rank
/// 6; false (Δq = 0) otherwise.
bool solveNewtonStep(const LieGroup::Matrix6& J, const LieGroup::Vector6& e, LieGroup::Vector6& dq);
}  // namespace internal

template <typename Model, typename Kinematics>
class NumericInverseKinematics {
 public:
  /// Task rows (0..5, angular first) of the primary and secondary tasks of the
  /// locked-joint step; empty unless a caller fills them.
  int primaryRows[6] = {0, 0, 0, 0, 0, 0};
  int primaryCount = 0;
  int secondaryRows[6] = {0, 0, 0, 0, 0, 0};
  int secondaryCount = 0;

  /// The model's kinematics and Jacobian must be current for its q (position
  /// update and Jacobian update). On return q holds the last iterate and the
  /// kinematics and Jacobian are current for it. tol bounds the squared error
  /// norm. True when the error of the returned iterate is below tol; a target
  /// reached by the last step counts.
  template <typename TaskController>
  bool solvePos(Model& model, const Kinematics& kin, TaskController& ctrl,
                const CompositeHTransformTaskPosition& target, double tol, int maxIter) {
    LieGroup::Matrix6 J;
    LieGroup::Vector6 e, dq;
    for (int iter = 0; iter < maxIter; ++iter) {
      if (error(model, kin, ctrl, target, J, e) < tol) return true;
      if (model.lockedDofCount > 0) {
        lockedStep(model, J, e, dq);
      } else if (!internal::solveNewtonStep(J, e, dq)) {
        // No step: every further iteration would see the same error.
        return false;
      }
      model.q += dq;
      model.update(true);
      model.updateJacobian(true);
    }
    return error(model, kin, ctrl, target, J, e) < tol;
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  template <typename TaskController>
  static double error(const Model& model, const Kinematics& kin, TaskController& ctrl,
                      const CompositeHTransformTaskPosition& target, LieGroup::Matrix6& J, LieGroup::Vector6& e) {
    CompositeHTransformTaskPosition pos;
    kin.jacobian(model, pos, J);
    Eigen::Vector3d eAngular;
    ctrl.rotation.error(pos.R, target.R, eAngular);
    e << eAngular, target.p - pos.p;
    return e.squaredNorm();
  }

  /// The secondary task's step projected onto the null space of the primary
  /// task, over the unlocked joints; locked joints stay.
  void lockedStep(const Model& model, const LieGroup::Matrix6& J, const LieGroup::Vector6& e, LieGroup::Vector6& dq) {
    int cols[6];
    int n = 0;
    for (int i = 0; i < Model::kBodies; ++i) {
      const auto* joint = model.joints[i];
      if (!joint || joint->locked) continue;
      for (int d = 0; d < joint->dof && n < 6; ++d) cols[n++] = joint->qIndex + d;
    }
    auto select = [&](const int* rows, int count, BoundedMatrix& M, BoundedVector& err) {
      M.resize(count, n);
      err.resize(count);
      for (int r = 0; r < count; ++r) {
        for (int c = 0; c < n; ++c) M(r, c) = J(rows[r], cols[c]);
        err(r) = e(rows[r]);
      }
    };
    select(primaryRows, primaryCount, M1_, e1_);
    select(secondaryRows, secondaryCount, M2_, e2_);
    ComputeNullSpaceBases(M1_, N1_, P1_, s1_);
    ComputeNullSpaceBases(M2_, N2_, P2_, s2_);
    step_.resize(n);
    step_.setZero();
    if (primaryCount > 0) step_.noalias() += P1_ * e1_;
    if (secondaryCount > 0 && N1_.rows() > 0) {
      part_.noalias() = P2_ * e2_;
      nullPart_.noalias() = N1_ * part_;
      step_.noalias() += N1_.transpose() * nullPart_;
    }
    dq.setZero();
    for (int c = 0; c < n; ++c) dq[cols[c]] = step_(c);
  }

  BoundedMatrix M1_, M2_, N1_, N2_, P1_, P2_;
  double s1_ = 0.0, s2_ = 0.0;
  BoundedVector e1_, e2_, step_, part_, nullPart_;
};

}  // namespace TOLMFoundation
