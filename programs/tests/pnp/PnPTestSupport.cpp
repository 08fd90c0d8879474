/*
 * Runs one controller, shared by the whole test program, and derives test postures and stroke
 * settings around it. postureFor binds its TCP to a local model and kinematics object, not to
 * taskKinematicsSim. bindSharedKinematics does write that shared member, and
 * sharedKinematicsAtZeroTcp checks its effect through a conversion.
 */
#include "PnPTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/model/LieGroup.h"

namespace PnPTesting {

TOLMZorv::ZorvController& controller() {
  // Built once, on the first call, and never deleted, so references stay valid until the program
  // exits.
  static TOLMZorv::ZorvController* c = [] {
    auto* made = new TOLMZorv::ZorvController;
    made->setPeriod(0.00025);
    made->initController();
    return made;
  }();
  return *c;
}

Vector6d basePosture() {
  Vector6d q;
  q << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  return q;
}

Vector6d downPosture() {
  Vector6d q;
  q << 0.28, -0.62, -1.48, 0.0, -1.05, 0.0;
  return q;
}

Vector6d postureFor(const double* tcp, const Vector6d& from, const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  TOLMZorv::ZorvController& c = controller();
  TOLMZorv::Zorv7 model(c.robotSim);
  TOLMZorv::TaskKinematics kin;
  c._setTCPSim(tcp, model, kin);
  model.q = from;
  model.update(true);
  TaskPosition start;
  kin.kinematics(model, start);
  const Eigen::Matrix3d R0 = start.R;
  const Eigen::Vector3d p0 = start.p;
  // This turn is expressed in the start tool's frame, so it multiplies R0 from the right; at f = 1
  // the product is R.
  const LieGroup::Vector3D w = LieGroup::Rotation(R0.transpose() * R).expCoord();
  constexpr int kSteps = 40;
  for (int s = 1; s <= kSteps; ++s) {
    // Step 10 gives f = 0.25, a quarter of both turn and offset, measured from the start pose.
    const double f = double(s) / kSteps;
    const Eigen::Matrix3d Rs = R0 * LieGroup::Vector3D(f * w).exp();
    const Eigen::Vector3d ps = p0 + f * (p - p0);
    if (!c._inverse(model, TaskPosition(Rs, ps))) {
      ADD_FAILURE() << "no posture found at step " << s;
      // ADD_FAILURE doesn't stop the test, so the caller still needs a posture to continue with.
      return from;
    }
  }
  return model.q;
}

RP::Point pointAt(const Vector6d& q) {
  RP::Point point;
  point.setJointPoint(q);
  return point;
}

void setStrokes(RP::PnPBase& base, const double* tcp, int approachDirection, double approachDistance,
                int retractDirection, double retractDistance) {
  base.setConfig(tcp, 0, nullptr, nullptr, 5, 5);
  delete base.approach;
  delete base.retract;
  base.approach = new RP::ToolMoveInfo(approachDirection, approachDistance, -1, -1, 0, nullptr, nullptr);
  base.retract = new RP::ToolMoveInfo(retractDirection, retractDistance, -1, -1, 0, nullptr, nullptr);
}

bool sharedKinematicsAtZeroTcp(TOLMZorv::ZorvController& c) {
  // Seen the way its users see it: a conversion gives the flange pose.
  static const ZorvTesting::KdlArm kdl;
  static constexpr double kZero[6] = {0, 0, 0, 0, 0, 0};
  const Vector6d q = basePosture();
  TaskPosition pose;
  c.jointToTaskPos(q, pose);
  const Eigen::Matrix4d T = kdlTcp(kdl, q, kZero);
  // A TCP that only turns the tool leaves the position unchanged, so the rotation is compared too.
  return (Eigen::Vector3d(pose.p) - T.topRightCorner<3, 1>()).norm() < 1e-12 &&
         (Eigen::Matrix3d(pose.R) - T.topLeftCorner<3, 3>()).norm() < 1e-12;
}

void bindSharedKinematics(TOLMZorv::ZorvController& c, const double* tcp) {
  TOLMZorv::Zorv7 model(c.robotSim);
  c._setTCPSim(tcp, model, c.taskKinematicsSim);
}

}  // namespace PnPTesting
