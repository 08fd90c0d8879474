#pragma once
// Task pose of the TCP: orientation and position relative to the reference
// frame. This is the task pose type of the whole system (waypoints,
// interpolators, the shared control record).
#include <Eigen/Core>

#include "foundation/model/LieGroup.h"

namespace TOLMFoundation {

struct CompositeHTransformTaskPosition {
  /// Orientation of the TCP frame relative to the reference frame.
  LieGroup::Rotation R;
  /// Position of the TCP in reference-frame coordinates, m.
  LieGroup::Displacement p;

  CompositeHTransformTaskPosition() : R(Eigen::Matrix3d::Identity()), p(0.0, 0.0, 0.0) {}
  CompositeHTransformTaskPosition(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& position)
      : R(rotation), p(position) {}

  /// (roll, pitch, yaw, x, y, z), rad and m, with R = Rz(yaw)·Ry(pitch)·Rx(roll)
  /// and yaw in [0, π]: a negative first yaw is replaced by the equivalent
  /// second solution (yaw + π, cos(pitch) ≤ 0).
  Eigen::Matrix<double, 6, 1> asVector() const;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace TOLMFoundation
