// Kinematics on scratch models: joint and task conversions, the numeric
// inverse kinematics with its joint window, and TCP and frame bindings of
// scratch copies of the arm model.
//
// Every conversion copies `robotSim` (under the scratch lock, which the tool,
// home and mount-angle updates take to rewrite it) and works on the copy, so
// the live model and the real-time cycle are never touched. Callers on several threads (a
// program computing pallet points, the pendant's constant-velocity check) use
// these at the same time: the inverse kinematics takes its tool and frame from
// the model it is given, never from the shared `taskKinematicsSim`, so no
// caller can get another's TCP or frame half-way through its computation.
#include <Eigen/Geometry>

#include "controller/MotionLimits.h"
#include "controller/PoseArrays.h"
#include "controller/ZorvController.h"
#include "foundation/model/CompositeHTransformTaskController.h"
#include "foundation/model/NumericInverseKinematics.h"

namespace TOLMZorv {

namespace {

constexpr double kInverseTolerance = 1e-8;  // on the squared error norm
constexpr int kInverseIterations = 10;
constexpr double kWindowDeg[6] = {175.0, 175.0, 175.0, 175.0, 175.0, 215.0};

/// The tool and frame a kinematics object is bound to, written into a model.
void bindModel(Zorv7& model, const TaskKinematics& kin) {
  model.tcpTransform = LieGroup::HTransform::make(kin.rotation.R_tool, kin.displacement.p_tool);
  model.refFrameTransform = kin.displacement.T_ref;
}

bool insideWindow(const LieGroup::Vector6& q) {
  for (int i = 0; i < 6; ++i) {
    const double deg = q[i] * ZORV_DEG_PER_RAD;
    if (!(deg > -kWindowDeg[i] && deg < kWindowDeg[i])) return false;
  }
  return true;
}

}  // namespace

void ZorvController::_setTCPSim(const double* tcp, Zorv7& model, TaskKinematics& kin) {
  _setTCPSim(PoseArrays::tcpTransform(tcp), model, kin);
}

void ZorvController::_setTCPSim(const LieGroup::HTransform& tcp, Zorv7& model, TaskKinematics& kin) {
  model.tcpTransform = LieGroup::HTransform::make(tcp.R(), tcp.p());
  std::unique_lock<std::mutex> lock(taskKinematicsSimMutex, std::defer_lock);
  if (&kin == &taskKinematicsSim) lock.lock();
  kin.set(6, model.tcpTransform, model.refFrameTransform);
}

void ZorvController::_setReferenceFrameSim(const LieGroup::HTransform& frame, Zorv7& model, TaskKinematics& kin) {
  model.refFrameTransform = frame;
  std::unique_lock<std::mutex> lock(taskKinematicsSimMutex, std::defer_lock);
  if (&kin == &taskKinematicsSim) lock.lock();
  kin.set(6, model.tcpTransform, model.refFrameTransform);
}

// The frame array binds kin as the transform form does: a frame stored in the
// model but left out of the kinematics would have every later conversion
// quietly use the old frame.
void ZorvController::_setReferenceFrameSim(const double* frame, Zorv7& model, TaskKinematics& kin) {
  _setReferenceFrameSim(PoseArrays::uvwTransform(frame), model, kin);
}

Zorv7 ZorvController::scratchModel() {
  std::lock_guard<std::mutex> lock(taskKinematicsSimMutex);
  return robotSim;
}

TaskKinematics ZorvController::_simKinematicsSnapshot() {
  std::lock_guard<std::mutex> lock(taskKinematicsSimMutex);
  return taskKinematicsSim;
}

bool ZorvController::_inverse(Zorv7& model, TaskPosition target) {
  TaskKinematics kin;
  kin.set(6, model.tcpTransform, model.refFrameTransform);
  return _inverse(model, target, kin);
}

bool ZorvController::_inverse(Zorv7& model, const TaskPosition& target, const TaskKinematics& kin) {
  model.update(true);
  model.updateJacobian(true);
  // Own solver and orientation law per call: the controller's task law belongs
  // to the real-time cycle.
  TOLMFoundation::NumericInverseKinematics<Zorv7, TaskKinematics> solver;
  TOLMFoundation::CompositeHTransformTaskController law;
  const bool converged = solver.solvePos(model, kin, law, target, kInverseTolerance, kInverseIterations);
  return insideWindow(model.q) && converged;
}

bool ZorvController::taskToJointPos(const double* start, const double* target, double* result) {
  Zorv7 model = scratchModel();
  const TaskKinematics kin = _simKinematicsSnapshot();
  bindModel(model, kin);
  for (int i = 0; i < 6; ++i) model.q[i] = start[i];
  model.update(true);
  const TaskPosition pose(PoseArrays::abcRotation(target), Eigen::Vector3d(target[0], target[1], target[2]));
  if (!_inverse(model, pose, kin)) return false;
  for (int i = 0; i < 6; ++i) result[i] = model.q[i];
  return true;
}

bool ZorvController::taskToJointPos(const Vector6d& start, const Vector6d& target, Vector6d& result) {
  return taskToJointPos(start.data(), target.data(), result.data());
}

bool ZorvController::jointToTaskPos(const Vector6d& joints, TaskPosition& pose) {
  Zorv7 model = scratchModel();
  const TaskKinematics kin = _simKinematicsSnapshot();
  for (int i = 0; i < 6; ++i) model.q[i] = joints[i];
  model.update(true);
  kin.kinematics(model, pose);
  return true;
}

bool ZorvController::jointToTaskPos(const double* joints, double* pose) {
  TaskPosition p;
  jointToTaskPos(Vector6d(Eigen::Map<const Vector6d>(joints)), p);
  PoseArrays::abcArray(p.R, p.p, pose);
  return true;
}

bool ZorvController::jointToTaskPos(const Vector6d& joints, Vector6d& pose) {
  return jointToTaskPos(joints.data(), pose.data());
}

bool ZorvController::calcTaskPosOffset(const double* pose, double* result, const double* offset, int kind,
                                       const double* /*tcp*/, int /*frameType*/, const double (* /*points*/)[3],
                                       const double* /*frame*/) {
  if (kind != 0) return false;
  for (int i = 0; i < 3; ++i) {
    result[i] = pose[i] + offset[i];
    result[i + 3] = pose[i + 3];
  }
  return true;
}

}  // namespace TOLMZorv
