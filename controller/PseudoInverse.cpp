/*
 * Computes Jplus so that J·Jplus is the identity while J has full rank, factoring J·Jᵀ instead of
 * inverting it.
 */
#include "controller/PseudoInverse.h"

#include <Eigen/QR>

namespace TOLMZorv {

void rightPseudoInverse(const Eigen::Matrix<double, 6, 6>& J, Eigen::Matrix<double, 6, 6>& Jplus) {
  const Eigen::Matrix<double, 6, 6> JJt = J * J.transpose();
  const Eigen::ColPivHouseholderQR<Eigen::Matrix<double, 6, 6> > qr(JJt);
  Jplus = J.transpose() * qr.solve(Eigen::Matrix<double, 6, 6>::Identity());
}

}  // namespace TOLMZorv
