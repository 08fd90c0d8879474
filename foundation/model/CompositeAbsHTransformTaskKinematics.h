#pragma once
// Task kinematics of the TCP relative to a reference frame: pose, velocity
// (angular first, in TCP coordinates; then the position rate in reference-frame
// coordinates), the 6×6 task Jacobian with the same row order and its time
// derivative. Pure computation on a model whose kinematics are current.
#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/model/DisplacementAbsTaskKinematics.h"
#include "foundation/model/RotationAbsTaskKinematics.h"

namespace TOLMFoundation {

template <typename Model>
struct CompositeAbsHTransformTaskKinematics {
  RotationAbsTaskKinematics<Model> rotation;
  DisplacementAbsTaskKinematics<Model> displacement;

  /// tool: TCP in the body's frame; ref: reference frame in the base frame.
  void set(int body, const LieGroup::HTransform& tool, const LieGroup::HTransform& ref) {
    rotation.body = body;
    displacement.body = body;
    rotation.R_tool = tool.R();
    displacement.p_tool = tool.p();
    rotation.R_ref = ref.R();
    displacement.T_ref = ref;
  }

  /// Pose only (needs the position update).
  void kinematics(const Model& model, CompositeHTransformTaskPosition& pos) const {
    rotation.kinematics(model, pos.R);
    displacement.kinematics(model, pos.p);
  }
  /// Pose and velocity (needs the velocity update).
  void kinematics(const Model& model, CompositeHTransformTaskPosition& pos,
                  CompositeHTransformTaskVelocity& vel) const {
    rotation.kinematics(model, pos.R, vel.w);
    displacement.kinematics(model, pos.p, vel.v);
  }
  /// Pose and task Jacobian only (needs the position and Jacobian updates).
  void jacobian(const Model& model, CompositeHTransformTaskPosition& pos, LieGroup::Matrix6& J) const {
    kinematics(model, pos);
    const int b = rotation.body;
    const auto& Jb = model.bodyJacobian[b];
    const Eigen::Matrix3d A = displacement.T_ref.R().transpose() * model.bodies[b]->transform.R();
    J.template topRows<3>().noalias() = rotation.R_tool.transpose() * Jb.template bottomRows<3>();
    Eigen::Matrix<double, 3, 6> X;
    for (int j = 0; j < 6; ++j)
      X.col(j) = Jb.template block<3, 1>(0, j) + Jb.template block<3, 1>(3, j).cross(displacement.p_tool);
    J.template bottomRows<3>().noalias() = A * X;
  }
  /// Pose, velocity, J (vel = J·q̇) and Jd (task acceleration J·q̈ + Jd·q̇).
  void jacobian(const Model& model, CompositeHTransformTaskPosition& pos, CompositeHTransformTaskVelocity& vel,
                LieGroup::Matrix6& J, LieGroup::Matrix6& Jd) const {
    rotation.kinematics(model, pos.R, vel.w);
    Eigen::Matrix<double, 3, 6> Jl, Jdl;
    displacement.jacobian(model, pos.p, vel.v, Jl, Jdl);
    const Eigen::Matrix3d Rtt = rotation.R_tool.transpose();
    J.template topRows<3>().noalias() = Rtt * model.bodyJacobian[rotation.body].template bottomRows<3>();
    Jd.template topRows<3>().noalias() = Rtt * model.bodyJacobianDot[rotation.body].template bottomRows<3>();
    J.template bottomRows<3>() = Jl;
    Jd.template bottomRows<3>() = Jdl;
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace TOLMFoundation
