#pragma once
// The controller's pose arrays, converted in one place. Lengths in m, angles
// in rad.
//
//   TCP, reference-frame, waypoint and external-trajectory poses:
//     (x, y, z, u, v, w), R = Rz(w)·Ry(v)·Rx(u), read back with w in [0, π];
//     a TCP array is relative to the flange, which lies `flangeOffset` along
//     z of body 6 (Zorv7Parameters).
//   The conversion arrays of jointToTaskPos and taskToJointPos:
//     (x, y, z, a, b, c), R = Rz(a)·Ry(b)·Rx(c), read back with a in [0, π].
#include <Eigen/Geometry>

#include "foundation/model/LieGroup.h"
#include "foundation/model/Zorv7Parameters.h"

namespace TOLMZorv {
namespace PoseArrays {

/// m from body 6's origin to the flange centre along its z axis.
inline double flangeOffset() { return Zorv7Parameters::controlBox().flangeOffset; }

/// R = Rz(w)·Ry(v)·Rx(u).
inline LieGroup::Rotation uvwRotation(double u, double v, double w) {
  return LieGroup::Rotation::fromZYX(Eigen::Vector3d(w, v, u));
}
/// The rotation of an (x, y, z, u, v, w) array.
inline LieGroup::Rotation uvwRotation(const double* pose) { return uvwRotation(pose[3], pose[4], pose[5]); }
/// The transform of an (x, y, z, u, v, w) array.
inline LieGroup::HTransform uvwTransform(const double* pose) {
  return LieGroup::HTransform::make(uvwRotation(pose), Eigen::Vector3d(pose[0], pose[1], pose[2]));
}
/// Tool transform of body 6 for a TCP array relative to the flange.
inline LieGroup::HTransform tcpTransform(const double* tcp) {
  return LieGroup::HTransform::make(uvwRotation(tcp), Eigen::Vector3d(tcp[0], tcp[1], tcp[2] + flangeOffset()));
}
/// u, v, w of R, w in [0, π].
inline Eigen::Vector3d uvwAngles(const Eigen::Matrix3d& R) {
  const Eigen::Vector3d wvu = R.eulerAngles(2, 1, 0);
  return Eigen::Vector3d(wvu[2], wvu[1], wvu[0]);
}
/// The (x, y, z, u, v, w) array of a transform.
inline void uvwArray(const LieGroup::HTransform& T, double* out) {
  const Eigen::Vector3d uvw = uvwAngles(T.R());
  for (int i = 0; i < 3; ++i) {
    out[i] = T(i, 3);
    out[i + 3] = uvw[i];
  }
}

/// R = Rz(a)·Ry(b)·Rx(c) of an (x, y, z, a, b, c) array.
inline LieGroup::Rotation abcRotation(const double* pose) {
  return LieGroup::Rotation::fromZYX(Eigen::Vector3d(pose[3], pose[4], pose[5]));
}
/// The (x, y, z, a, b, c) array of a rotation and a position.
inline void abcArray(const Eigen::Matrix3d& R, const Eigen::Vector3d& p, double* out) {
  const Eigen::Vector3d abc = R.eulerAngles(2, 1, 0);
  for (int i = 0; i < 3; ++i) {
    out[i] = p[i];
    out[i + 3] = abc[i];
  }
}

}  // namespace PoseArrays
}  // namespace TOLMZorv
