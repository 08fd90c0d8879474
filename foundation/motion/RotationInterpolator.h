#pragma once
// Orientation interpolated in exponential coordinates about a base rotation:
// R = R0·exp(r), with the body angular velocity and acceleration of R from the
// rotation vector r and its time derivatives.
#include "foundation/model/LieGroup.h"
#include "foundation/motion/VectorInterpolator.h"

#include <Eigen/Core>

namespace TOLMFoundation {

namespace internal {
// R = R0·exp(r), ω = dexp(r)ᵀ·ṙ, α = dexp(r)ᵀ·r̈ + (d/dt dexp(r))ᵀ·ṙ.
inline void rotationFromExpCoords(const LieGroup::Rotation& R0, const Eigen::Vector3d& r, const Eigen::Vector3d& rd,
                                  const Eigen::Vector3d& rdd, LieGroup::Rotation& R, LieGroup::Vector3D& w,
                                  LieGroup::Vector3D& alpha) {
  const LieGroup::Vector3D rv(r);
  double a, b2, thetaSq;
  rv.compute_terms(a, b2, thetaSq);
  Eigen::Matrix3d E = Eigen::Matrix3d::Identity(), G = Eigen::Matrix3d::Identity();
  if (thetaSq > 0.0) {
    E = LieGroup::internal::_common_expression_1(a, b2 / 2.0, r);
    G = LieGroup::internal::_common_expression_1(b2 / 2.0, (1.0 - a) / thetaSq, r);
  }
  const Eigen::Matrix3d H = rv.ddt_dexp(a, b2, thetaSq, r.dot(rd), rd);
  R = R0 * E;
  w = G.transpose() * rd;
  alpha = G.transpose() * rdd + H.transpose() * rd;
}
}  // namespace internal

class RotationInterpolator {
 public:
  LieGroup::Rotation R0 = LieGroup::Rotation(Eigen::Matrix3d::Identity());
  VectorInterpolator<3> rotationVector;  // r(t), rad

  void traj(double t, LieGroup::Rotation& R, LieGroup::Vector3D& w, LieGroup::Vector3D& alpha) {
    Eigen::Vector3d r, rd, rdd;
    rotationVector.traj(t, r, rd, rdd);
    internal::rotationFromExpCoords(R0, r, rd, rdd, R, w, alpha);
  }
};

}  // namespace TOLMFoundation
