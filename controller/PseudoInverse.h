#pragma once
// Right pseudo-inverse of the 6×6 task Jacobian. Kept in its own translation
// unit: the column-pivoting QR is slow to compile.
#include <Eigen/Core>

namespace TOLMZorv {

/// Jplus = Jᵀ·(J·Jᵀ)⁻¹, the inverse taken by a column-pivoting Householder QR
/// of J·Jᵀ solved against the identity. No allocation.
void rightPseudoInverse(const Eigen::Matrix<double, 6, 6>& J, Eigen::Matrix<double, 6, 6>& Jplus);

}  // namespace TOLMZorv
