#pragma once
// Task velocity (or acceleration) of the TCP, angular part first: the body
// angular velocity in TCP coordinates, then the rate of the TCP position in
// reference-frame coordinates. The 6×6 task Jacobian has the same row order.
#include <Eigen/Core>

#include "foundation/model/LieGroup.h"

namespace TOLMFoundation {

struct CompositeHTransformTaskVelocity {
  /// Angular velocity of the TCP frame in TCP coordinates, rad/s (rad/s²).
  LieGroup::Vector3D w;
  /// Rate of the TCP position in reference-frame coordinates, m/s (m/s²).
  LieGroup::Vector3D v;

  CompositeHTransformTaskVelocity() : w(0.0, 0.0, 0.0), v(0.0, 0.0, 0.0) {}
  CompositeHTransformTaskVelocity(const Eigen::Vector3d& angular, const Eigen::Vector3d& linear)
      : w(angular), v(linear) {}
  /// From a 6-vector (angular, linear).
  explicit CompositeHTransformTaskVelocity(const Eigen::Matrix<double, 6, 1>& x) : w(x.head<3>()), v(x.tail<3>()) {}

  /// (ωx, ωy, ωz, vx, vy, vz).
  Eigen::Matrix<double, 6, 1> asVector() const {
    Eigen::Matrix<double, 6, 1> x;
    x << w, v;
    return x;
  }
};

/// A task-space force in the same order: moment in TCP coordinates, then the
/// force in reference-frame coordinates.
struct CompositeHTransformTaskForce {
  LieGroup::Vector3D m;
  LieGroup::Vector3D f;
  CompositeHTransformTaskForce() : m(0.0, 0.0, 0.0), f(0.0, 0.0, 0.0) {}
};

}  // namespace TOLMFoundation
