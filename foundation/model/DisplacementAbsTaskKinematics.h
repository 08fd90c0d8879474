#pragma once
// Position of the TCP relative to the reference frame, from one body of the
// model: p = R_refᵀ·(R_b·p_tool + t_b − t_ref), with its rate and the linear
// rows of the task Jacobian and of its derivative.
#include <cstdint>

#include "foundation/model/LieGroup.h"

namespace TOLMFoundation {

template <typename Model>
struct DisplacementAbsTaskKinematics {
  using Matrix36 = Eigen::Matrix<double, 3, 6>;

  int32_t body = 0;
  /// TCP position in body coordinates, m.
  LieGroup::Displacement p_tool = LieGroup::Displacement(0.0, 0.0, 0.0);
  /// Pose of the reference frame in the base frame.
  LieGroup::HTransform T_ref = LieGroup::HTransform::Identity();

  void kinematics(const Model& model, LieGroup::Displacement& p) const {
    const LieGroup::HTransform& Tb = model.bodies[body]->transform;
    p = T_ref.R().transpose() * (Tb.R() * p_tool + Tb.p() - T_ref.p());
  }
  /// v: rate of p in reference-frame coordinates, m/s.
  void kinematics(const Model& model, LieGroup::Displacement& p, LieGroup::Vector3D& v) const {
    kinematics(model, p);
    const LieGroup::Twist& V = model.bodies[body]->twist;
    v = T_ref.R().transpose() * (model.bodies[body]->transform.R() * (V.v() + V.w().cross(p_tool)));
  }
  /// Also J (v = J·q̇) and Jd (the linear task acceleration is J·q̈ + Jd·q̇);
  /// needs the Jacobian update with derivatives.
  void jacobian(const Model& model, LieGroup::Displacement& p, LieGroup::Vector3D& v, Matrix36& J, Matrix36& Jd) const {
    kinematics(model, p, v);
    const int b = body;
    const Eigen::Matrix3d A = T_ref.R().transpose() * model.bodies[b]->transform.R();
    const auto& Jb = model.bodyJacobian[b];
    const auto& Jdb = model.bodyJacobianDot[b];
    const Eigen::Vector3d wb = model.bodies[b]->twist.w();
    Matrix36 X, Xd;
    for (int j = 0; j < 6; ++j) {
      X.col(j) = Jb.template block<3, 1>(0, j) + Jb.template block<3, 1>(3, j).cross(p_tool);
      Xd.col(j) = Jdb.template block<3, 1>(0, j) + Jdb.template block<3, 1>(3, j).cross(p_tool) + wb.cross(X.col(j));
    }
    J.noalias() = A * X;
    Jd.noalias() = A * Xd;
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace TOLMFoundation
