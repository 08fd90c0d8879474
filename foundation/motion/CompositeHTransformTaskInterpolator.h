#pragma once
// Task-space knot interpolator: orientation in exponential coordinates about a
// base rotation, position per axis, both rest-to-rest quintic knot chains.
#include "foundation/model/CompositeHTransformTaskPosition.h"
#include "foundation/model/CompositeHTransformTaskVelocity.h"
#include "foundation/motion/RotationInterpolator.h"
#include "foundation/motion/VectorInterpolator.h"

namespace TOLMFoundation {

class CompositeHTransformTaskInterpolator {
 public:
  RotationInterpolator rotation;
  VectorInterpolator<3> position;  // m

  void setPeriod(double dt) {
    rotation.rotationVector.setPeriod(dt);
    position.setPeriod(dt);
  }

  // Index of the segment under way: the largest over the six axes, at least 0.
  int getCurSeg() const {
    const int a = rotation.rotationVector.curSeg(), b = position.curSeg();
    return a > b ? a : b;
  }

  bool finished() const { return rotation.rotationVector.finished && position.finished; }

  void traj(double t, CompositeHTransformTaskPosition& pose, CompositeHTransformTaskVelocity& vel,
            CompositeHTransformTaskVelocity& acc) {
    rotation.traj(t, pose.R, vel.w, acc.w);
    Eigen::Vector3d p, v, a;
    position.traj(t, p, v, a);
    pose.p = p;
    vel.v = v;
    acc.v = a;
  }
};

}  // namespace TOLMFoundation
