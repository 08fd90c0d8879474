#pragma once
// Orientation part of a task jog: a velocity ramp on the rotation vector r of
// the orientation relative to a base rotation, R = R0·exp(r).
#include "foundation/model/LieGroup.h"
#include "foundation/motion/RotationInterpolator.h"

#include <Eigen/Core>

namespace TOLMFoundation {

template <class Ramp>
class RotationVelocityProfileInterpolator {
 public:
  Ramp ramp;  // on r (rad), its rate and acceleration
  LieGroup::Rotation R0 = LieGroup::Rotation(Eigen::Matrix3d::Identity());

  void traj(double t, LieGroup::Rotation& R, LieGroup::Vector3D& w, LieGroup::Vector3D& alpha) {
    Eigen::Vector3d r, rd, rdd;
    ramp.traj(t, r, rd, rdd);
    internal::rotationFromExpCoords(R0, r, rd, rdd, R, w, alpha);
  }
};

}  // namespace TOLMFoundation
