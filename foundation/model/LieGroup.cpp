/*
 * Converts between rotation vectors, rotation matrices and sequences of axis rotations, and
 * differentiates the Jacobian of the exponential map. compute_terms supplies the coefficients that
 * ddt_dexp takes as arguments, so both must be called on the same vector. Zero angles branch off
 * before any division by the angle.
 */
#include "foundation/model/LieGroup.h"

#include <cmath>

namespace LieGroup {

Rotation Vector3D::exp() const {
  const double x = (*this)(0), y = (*this)(1), z = (*this)(2);
  const double thetaSq = x * x + y * y + z * z;
  Rotation R;
  // An exact test: the half-angle form below stays accurate for tiny angles.
  if (!(thetaSq > 0.0)) {
    R.setIdentity();
    return R;
  }
  // Since 1 − cos θ = 2 sin²(θ/2), the half angle avoids subtracting nearly equal numbers. For w =
  // (0, 0, π), s = 2/π and b = 2/π², so R(0, 0) = 1 − 2 = −1.
  const double h = 0.5 * std::sqrt(thetaSq);
  const double s = std::sin(h) / h;
  const double a = std::cos(h) * s;  // sin θ / θ
  const double b = 0.5 * s * s;      // (1 − cos θ) / θ²
  R(0, 0) = 1.0 - b * (y * y + z * z);
  R(1, 1) = 1.0 - b * (x * x + z * z);
  R(2, 2) = 1.0 - b * (x * x + y * y);
  R(1, 0) = a * z + b * x * y;
  R(0, 1) = -a * z + b * x * y;
  R(2, 0) = -a * y + b * x * z;
  R(0, 2) = a * y + b * x * z;
  R(2, 1) = a * x + b * y * z;
  R(1, 2) = -a * x + b * y * z;
  return R;
}

void Vector3D::compute_terms(double& alpha, double& beta2, double& thetaSq) const {
  thetaSq = squaredNorm();
  if (thetaSq > 0.0) {
    const double h = 0.5 * std::sqrt(thetaSq);
    const double s = std::sin(h) / h;
    alpha = std::cos(h) * s;
    beta2 = s * s;
  } else {
    alpha = 1.0;
    beta2 = 1.0;
  }
}

Eigen::Matrix3d Vector3D::ddt_dexp(double alpha, double beta2, double thetaSq, double wDotWdot,
                                   const Eigen::Vector3d& wdot) const {
  // The limit for w → 0: the terms in γ and k vanish, leaving β[ẇ] with β = 1/2.
  if (!(thetaSq > 0.0)) return 0.5 * internal::skew(wdot);
  const double beta = 0.5 * beta2;
  const double gamma = (1.0 - alpha) / thetaSq;
  const double k = wDotWdot / thetaSq;
  // β[ẇ] + γ([w][ẇ] + [ẇ][w]) + k(α − 2β)[w] + k(β − 3γ)[w]²
  return internal::_common_expression_2(k * (alpha - beta2), k * (beta - 3.0 * gamma), beta, gamma, *this, wdot);
}

Rotation::Rotation(const Eigen::Vector3d& angles, int i, int j, int k) : Base() {
  auto factor = [](double a, int axis) {
    if (axis < 0 || axis > 2) return Eigen::Quaterniond::Identity();
    return Eigen::Quaterniond(Eigen::AngleAxisd(a, Eigen::Vector3d::Unit(axis)));
  };
  // In this product the rotation about axis k acts on a vector first.
  const Eigen::Quaterniond q = factor(angles(0), i) * factor(angles(1), j) * factor(angles(2), k);
  Base::operator=(q.toRotationMatrix());
}

Vector3D Rotation::expCoord() const {
  const Eigen::Quaterniond q(static_cast<const Base&>(*this));
  const double x = q.x(), y = q.y(), z = q.z();
  const double nSq = x * x + y * y + z * z;
  // Below ε² the plain square root loses the axis to underflow.
  const double n = nSq < 0x1p-104 ? q.vec().stableNorm() : std::sqrt(nSq);
  if (n == 0.0) return Vector3D(0.0, 0.0, 0.0);
  // q and −q are the same rotation, so |w| keeps the angle within [0, π] and a negative w flips
  // the axis instead: w = −0.6 with n = 0.8 gives angle 1.855 and scale −2.318.
  const double angle = 2.0 * std::atan2(n, std::fabs(q.w()));
  const double scale = (q.w() < 0.0 ? -angle : angle) / n;
  return Vector3D(scale * x, scale * y, scale * z);
}

}  // namespace LieGroup
