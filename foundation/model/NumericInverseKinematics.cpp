// The decompositions of the inverse kinematics, kept in this one translation
// unit: they are slow to compile.
#include "foundation/model/NumericInverseKinematics.h"

#include <Eigen/QR>
#include <Eigen/SVD>

namespace TOLMFoundation {

namespace internal {

bool solveNewtonStep(const LieGroup::Matrix6& J, const LieGroup::Vector6& e, LieGroup::Vector6& dq) {
  const Eigen::ColPivHouseholderQR<LieGroup::Matrix6> qr(J);
  if (qr.absDeterminant() >= kMinJacobianDeterminant && qr.rank() == 6) {
    dq = qr.solve(e);
    return true;
  }
  dq.setZero();
  return false;
}

}  // namespace internal

void ComputeNullSpaceBases(const BoundedMatrix& A, BoundedMatrix& N, BoundedMatrix& P, double& s) {
  const Eigen::Index m = A.rows(), n = A.cols();
  if (m == 0) {
    N.setIdentity(n, n);
    P.resize(n, 0);
    return;
  }
  if (m == n) {
    const Eigen::ColPivHouseholderQR<BoundedMatrix> qr(A);
    N.resize(0, n);
    P = qr.solve(BoundedMatrix::Identity(n, n));
    s = qr.absDeterminant();
    return;
  }
  const Eigen::JacobiSVD<BoundedMatrix> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const BoundedVector& sigma = svd.singularValues();
  const Eigen::Index r = sigma.size();  // min(m, n)
  BoundedVector inv(r);
  for (Eigen::Index i = 0; i < r; ++i) inv(i) = sigma(i) > 0.0 ? 1.0 / sigma(i) : 0.0;
  // P = V₁·Σ⁻¹·U₁ᵀ over the first r singular directions.
  P.noalias() = svd.matrixV().leftCols(r) * inv.asDiagonal() * svd.matrixU().leftCols(r).transpose();
  if (m < n) {
    N = svd.matrixV().rightCols(n - m).transpose();
  } else {
    N.resize(0, n);
  }
  s = sigma(r - 1);
}

}  // namespace TOLMFoundation
