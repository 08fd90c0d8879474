#pragma once
// Mass properties of a rigid body in the body's frame, with the 6×6 spatial
// inertia cached until the properties change.
#include "foundation/model/LieGroup.h"

namespace TOLMFoundation {

struct Inertia {
  /// kg
  double mass = 0.0;
  /// Centre of mass in the body frame, m.
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  /// Rotational inertia about the centre of mass, body axes, kg·m²
  /// (Ixy is the (x, y) entry of the symmetric matrix).
  double Ixx = 0.0, Iyy = 0.0, Izz = 0.0, Ixy = 0.0, Iyz = 0.0, Ixz = 0.0;
  LieGroup::Matrix6 spatialInertia = LieGroup::Matrix6::Zero();
  bool spatialInertiaValid = false;

  Inertia() = default;
  Inertia(double m, const Eigen::Vector3d& c, double ixx, double iyy, double izz, double ixy, double iyz, double ixz)
      : mass(m), com(c), Ixx(ixx), Iyy(iyy), Izz(izz), Ixy(ixy), Iyz(iyz), Ixz(ixz) {}

  /// The rotational inertia about the centre of mass as a matrix.
  Eigen::Matrix3d rotational() const;
  void setRotational(const Eigen::Matrix3d& I);

  /// [[m·I₃, −m[c]], [m[c], I_c − m[c]²]], linear-first; built once per change.
  const LieGroup::Matrix6& bodyInertia();

  /// Merges `other`, whose frame has pose T in this inertia's frame. A merge
  /// whose total mass is not positive changes nothing.
  void addInertia(const Inertia& other, const LieGroup::HTransform& T);

  /// The mass properties a fraction `s` (0 to 1) of the way from `a` to `b`,
  /// both in the same frame: the spatial inertias about the frame's origin
  /// mixed linearly, so every step is a body (the mass, the first moment and
  /// the inertia about the origin each move in a straight line), with its
  /// spatial inertia built. Allocates nothing.
  static Inertia blend(const Inertia& a, const Inertia& b, double s);

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace TOLMFoundation
