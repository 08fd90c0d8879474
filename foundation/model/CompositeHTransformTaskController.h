#pragma once
// The task-space law: the six-axis field set (task axis order three angular,
// then x, y, z), an orientation law for the angular axes and a three-axis
// position law for the linear axes. The sub-laws start zero-filled.
#include "foundation/model/PositionController.h"
#include "foundation/model/RotationController.h"

namespace TOLMFoundation {

struct CompositeHTransformTaskController : PositionController<6> {
  RotationController rotation;
  PositionController<3> displacement;

  /// Copies each six-axis gain vector into the sub-laws (elements 0 to 2 into
  /// the orientation law, 3 to 5 into the position law) and the period into
  /// both.
  void distributeGains() {
    auto split = [](const Vector& v, Eigen::Vector3d& angular, Eigen::Vector3d& linear) {
      angular = v.head<3>();
      linear = v.tail<3>();
    };
    split(kp, rotation.kp, displacement.kp);
    split(kv, rotation.kv, displacement.kv);
    split(gain3, rotation.gain3, displacement.gain3);
    split(invL2sqr, rotation.invL2sqr, displacement.invL2sqr);
    split(gain5, rotation.gain5, displacement.gain5);
    split(gain6, rotation.gain6, displacement.gain6);
    rotation.dt = dt;
    displacement.dt = dt;
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace TOLMFoundation
