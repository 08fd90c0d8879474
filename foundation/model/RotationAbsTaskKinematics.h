#pragma once
// Orientation of the TCP relative to the reference frame, from one body of the
// model: R = R_refᵀ·R_b·R_tool, and the TCP's body angular velocity.
#include <cstdint>

#include "foundation/model/LieGroup.h"

namespace TOLMFoundation {

template <typename Model>
struct RotationAbsTaskKinematics {
  /// The model body carrying the tool.
  int32_t body = 0;
  /// Rotation of the TCP frame relative to the body frame.
  LieGroup::Rotation R_tool = LieGroup::Rotation(Eigen::Matrix3d::Identity());
  /// Rotation of the reference frame relative to the base frame.
  LieGroup::Rotation R_ref = LieGroup::Rotation(Eigen::Matrix3d::Identity());

  /// Needs the model's forward kinematics.
  void kinematics(const Model& model, LieGroup::Rotation& R) const {
    R = R_ref.transpose() * model.bodies[body]->transform.R() * R_tool;
  }
  /// w: angular velocity of the TCP frame in TCP coordinates, rad/s (needs the
  /// velocity update).
  void kinematics(const Model& model, LieGroup::Rotation& R, LieGroup::Vector3D& w) const {
    kinematics(model, R);
    w = R_tool.transpose() * model.bodies[body]->twist.w();
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace TOLMFoundation
