#pragma once
// Fixed-size types of rigid-body kinematics: three-vectors, rotations,
// homogeneous transforms, twists and wrenches, with the exponential and
// logarithm maps of rotations and the adjoint operators of the recursive
// multibody passes. Every type is an Eigen matrix of doubles and keeps all Eigen
// operations; nothing here allocates, locks or fails.
//
// Conventions:
//  - [a] is the skew matrix of a, so [a]·b = a × b;
//  - twists and wrenches are linear-first: V = (v, ω), F = (f, m);
//  - ad_V·X = (ω × x_v + v × x_ω, ω × x_ω);
//  - for T = (R, p): Ad_{T⁻¹}·X = (Rᵀ(x_v − p × x_ω), Rᵀ x_ω) re-expresses a
//    twist of T's parent frame in the frame of T.
// The 6-element and 4×4 types use Eigen's aligned storage: whatever holds them
// must be allocated with their alignment (C++17 aligned new does it).
#include <Eigen/Core>
#include <Eigen/Geometry>

namespace LieGroup {

/// 6×6 matrices of the recursive passes (Jacobians, spatial inertias).
using Matrix6 = Eigen::Matrix<double, 6, 6>;
/// Joint-space vectors of the six-axis arm.
using Vector6 = Eigen::Matrix<double, 6, 1>;

class Rotation;
class Twist;
class Wrench;

namespace internal {

/// [a]: the skew matrix of a three-vector.
template <typename V>
inline Eigen::Matrix3d skew(const Eigen::MatrixBase<V>& a) {
  Eigen::Matrix3d m;
  m << 0.0, -a(2), a(1), a(2), 0.0, -a(0), -a(1), a(0), 0.0;
  return m;
}

/// I + a[v] + b[v]².
template <typename V>
inline Eigen::Matrix3d _common_expression_1(double a, double b, const Eigen::MatrixBase<V>& v) {
  const Eigen::Vector3d w = v;
  // [v]² = v·vᵀ − |v|²·I
  Eigen::Matrix3d m = b * (w * w.transpose());
  m.diagonal().array() += 1.0 - b * w.squaredNorm();
  m += a * skew(w);
  return m;
}

/// a[x] + b[x]² + c[y] + d([x][y] + [y][x]).
template <typename X, typename Y>
inline Eigen::Matrix3d _common_expression_2(double a, double b, double c, double d, const Eigen::MatrixBase<X>& x_,
                                            const Eigen::MatrixBase<Y>& y_) {
  const Eigen::Vector3d x = x_;
  const Eigen::Vector3d y = y_;
  // [x][y] + [y][x] = x·yᵀ + y·xᵀ − 2(x·y)·I
  Eigen::Matrix3d m = b * (x * x.transpose()) + d * (x * y.transpose() + y * x.transpose());
  m.diagonal().array() -= b * x.squaredNorm() + 2.0 * d * x.dot(y);
  m += skew(a * x + c * y);
  return m;
}

/// Column i of out = (a, b, c) × column i of in, for the six columns of a 3×6
/// block. `out` may be a block of a larger matrix; in and out may alias.
template <typename In, typename Out>
inline void _cross(double a, double b, double c, const Eigen::MatrixBase<In>& in, const Eigen::MatrixBase<Out>& out_) {
  Out& out = const_cast<Out&>(out_.derived());
  for (int i = 0; i < 6; ++i) {
    const double x = in(0, i), y = in(1, i), z = in(2, i);
    out(0, i) = b * z - c * y;
    out(1, i) = c * x - a * z;
    out(2, i) = a * y - b * x;
  }
}

}  // namespace internal

/// Rotation vector (rad), angular velocity (rad/s) or gravity vector (m/s²).
class Vector3D : public Eigen::Vector3d {
 public:
  using Base = Eigen::Vector3d;
  Vector3D() : Base() {}
  Vector3D(double x, double y, double z) : Base(x, y, z) {}
  template <typename O>
  Vector3D(const Eigen::MatrixBase<O>& o) : Base(o) {}
  template <typename O>
  Vector3D& operator=(const Eigen::MatrixBase<O>& o) {
    Base::operator=(o);
    return *this;
  }

  /// The rotation by |w| about w's direction (exact identity for w = 0).
  Rotation exp() const;
  /// thetaSq = |w|², alpha = sin θ/θ, beta2 = 2(1 − cos θ)/θ² (1 and 1 at zero).
  void compute_terms(double& alpha, double& beta2, double& thetaSq) const;
  /// Time derivative of dexp(w) = I + β[w] + γ[w]² along ẇ, from compute_terms'
  /// values and wDotWdot = wᵀẇ.
  Eigen::Matrix3d ddt_dexp(double alpha, double beta2, double thetaSq, double wDotWdot,
                           const Eigen::Vector3d& wdot) const;
};

/// A position or offset, m.
class Displacement : public Eigen::Vector3d {
 public:
  using Base = Eigen::Vector3d;
  Displacement() : Base() {}
  Displacement(double x, double y, double z) : Base(x, y, z) {}
  template <typename O>
  Displacement(const Eigen::MatrixBase<O>& o) : Base(o) {}
  template <typename O>
  Displacement& operator=(const Eigen::MatrixBase<O>& o) {
    Base::operator=(o);
    return *this;
  }
};

/// A rotation matrix.
class Rotation : public Eigen::Matrix3d {
 public:
  using Base = Eigen::Matrix3d;
  Rotation() : Base() {}
  template <typename O>
  Rotation(const Eigen::MatrixBase<O>& o) : Base(o) {}
  template <typename O>
  Rotation& operator=(const Eigen::MatrixBase<O>& o) {
    Base::operator=(o);
    return *this;
  }
  /// R = R_i(angles[0])·R_j(angles[1])·R_k(angles[2]) (rad; axis 0 = x, 1 = y,
  /// 2 = z). An axis index outside 0..2 contributes no rotation.
  Rotation(const Eigen::Vector3d& angles, int i, int j, int k);
  /// Rz(angles[0])·Ry(angles[1])·Rx(angles[2]): a task pose (x, y, z, u, v, w)
  /// gives its rotation from (w, v, u).
  static Rotation fromZYX(const Eigen::Vector3d& angles) { return Rotation(angles, 2, 1, 0); }

  /// The logarithm map: the rotation vector, angle in [0, π].
  Vector3D expCoord() const;
};

/// Homogeneous transform: rotation in the upper-left block, displacement in
/// column 3 (storage elements 12, 13, 14), last row 0 0 0 1.
class HTransform : public Eigen::Matrix4d {
 public:
  using Base = Eigen::Matrix4d;
  HTransform() : Base() {}
  template <typename O>
  HTransform(const Eigen::MatrixBase<O>& o) : Base(o) {}
  template <typename O>
  HTransform& operator=(const Eigen::MatrixBase<O>& o) {
    Base::operator=(o);
    return *this;
  }
  /// A transform from a rotation and a displacement (last row 0 0 0 1).
  template <typename RR, typename PP>
  static HTransform make(const Eigen::MatrixBase<RR>& R, const Eigen::MatrixBase<PP>& p) {
    HTransform T;
    T.row(3) << 0.0, 0.0, 0.0, 1.0;
    return T.set(R, p);
  }

  Eigen::Block<Base, 3, 3> R() { return topLeftCorner<3, 3>(); }
  Eigen::Block<const Base, 3, 3> R() const { return topLeftCorner<3, 3>(); }
  Eigen::Block<Base, 3, 1> p() { return block<3, 1>(0, 3); }
  Eigen::Block<const Base, 3, 1> p() const { return block<3, 1>(0, 3); }

  /// Writes the rotation block and the displacement column; the last row is
  /// left as it is. The composition A·B is set(R_A·R_B, p_A + R_A·p_B).
  template <typename RR, typename PP>
  HTransform& set(const Eigen::MatrixBase<RR>& R_, const Eigen::MatrixBase<PP>& p_) {
    topLeftCorner<3, 3>() = R_;
    block<3, 1>(0, 3) = p_;
    return *this;
  }

  /// (Rᵀ, −Rᵀp), last row 0 0 0 1.
  HTransform inverse() const {
    HTransform T;
    const Eigen::Matrix3d Rt = R().transpose();
    T.topLeftCorner<3, 3>() = Rt;
    T.block<3, 1>(0, 3) = -(Rt * p());
    T.row(3) << 0.0, 0.0, 0.0, 1.0;
    return T;
  }

  /// Ad_{T⁻¹}·X = (Rᵀ(v − p × ω), Rᵀω).
  inline Twist itransform(const Twist& X) const;
  /// Ad_T·X = (R·v + p × (R·ω), R·ω): the inverse of itransform.
  inline Twist transform(const Twist& X) const;

  /// Ad_{T⁻¹} applied to every column of a 6×6 matrix; in and out may alias.
  template <typename In, typename Out>
  void itransform(const Eigen::MatrixBase<In>& in, const Eigen::MatrixBase<Out>& out_) const {
    itransformCols(in, out_, 6);
  }
  /// The same for the first `cols` columns only (the rest of out untouched).
  template <typename In, typename Out>
  void itransformCols(const Eigen::MatrixBase<In>& in, const Eigen::MatrixBase<Out>& out_, int cols) const {
    Out& out = const_cast<Out&>(out_.derived());
    const Eigen::Matrix3d Rt = R().transpose();
    const Eigen::Vector3d pp = p();
    for (int j = 0; j < cols; ++j) {
      const Eigen::Vector3d xv = in.template block<3, 1>(0, j);
      const Eigen::Vector3d xw = in.template block<3, 1>(3, j);
      out.template block<3, 1>(0, j) = Rt * (xv - pp.cross(xw));
      out.template block<3, 1>(3, j) = Rt * xw;
    }
  }
};

/// Spatial velocity (or acceleration), linear part first: (v, ω).
class Twist : public Eigen::Matrix<double, 6, 1> {
 public:
  using Base = Eigen::Matrix<double, 6, 1>;
  Twist() : Base(Base::Zero()) {}
  template <typename O>
  Twist(const Eigen::MatrixBase<O>& o) : Base(o) {}
  template <typename O>
  Twist& operator=(const Eigen::MatrixBase<O>& o) {
    Base::operator=(o);
    return *this;
  }

  Eigen::VectorBlock<Base, 3> v() { return head<3>(); }
  Eigen::VectorBlock<const Base, 3> v() const { return head<3>(); }
  Eigen::VectorBlock<Base, 3> w() { return tail<3>(); }
  Eigen::VectorBlock<const Base, 3> w() const { return tail<3>(); }

  /// out = ad_V·in, column by column (6×6 in and out; they must not alias).
  template <typename In, typename Out>
  void adjoint(const Eigen::MatrixBase<In>& in, const Eigen::MatrixBase<Out>& out_) const {
    Out& out = const_cast<Out&>(out_.derived());
    const Base& V = *this;
    internal::_cross(V(3), V(4), V(5), in.template topRows<3>(), out.template topRows<3>());
    internal::_cross(V(0), V(1), V(2), in.template bottomRows<3>(), out.template bottomRows<3>());
    out.template topRows<3>() += out.template bottomRows<3>();
    internal::_cross(V(3), V(4), V(5), in.template bottomRows<3>(), out.template bottomRows<3>());
  }
  /// ad_V·X = (ω × x_v + v × x_ω, ω × x_ω).
  inline Twist ad(const Twist& X) const;
  /// −ad_Vᵀ·F = (ω × f, v × f + ω × m).
  inline Wrench coadjoint(const Wrench& F) const;
};

/// Spatial force, force first: (f, m).
class Wrench : public Eigen::Matrix<double, 6, 1> {
 public:
  using Base = Eigen::Matrix<double, 6, 1>;
  Wrench() : Base(Base::Zero()) {}
  template <typename O>
  Wrench(const Eigen::MatrixBase<O>& o) : Base(o) {}
  template <typename O>
  Wrench& operator=(const Eigen::MatrixBase<O>& o) {
    Base::operator=(o);
    return *this;
  }
  Eigen::VectorBlock<Base, 3> f() { return head<3>(); }
  Eigen::VectorBlock<const Base, 3> f() const { return head<3>(); }
  Eigen::VectorBlock<Base, 3> m() { return tail<3>(); }
  Eigen::VectorBlock<const Base, 3> m() const { return tail<3>(); }
};

inline Twist HTransform::itransform(const Twist& X) const {
  const Eigen::Matrix3d Rt = R().transpose();
  Twist out;
  out.head<3>() = Rt * (X.head<3>() - p().cross(X.tail<3>()));
  out.tail<3>() = Rt * X.tail<3>();
  return out;
}

inline Twist HTransform::transform(const Twist& X) const {
  Twist out;
  out.tail<3>() = R() * X.tail<3>();
  out.head<3>() = R() * X.head<3>() + p().cross(out.tail<3>());
  return out;
}

inline Twist Twist::ad(const Twist& X) const {
  Twist out;
  out.head<3>() = w().cross(X.head<3>()) + v().cross(X.tail<3>());
  out.tail<3>() = w().cross(X.tail<3>());
  return out;
}

inline Wrench Twist::coadjoint(const Wrench& F) const {
  Wrench out;
  out.head<3>() = w().cross(F.head<3>());
  out.tail<3>() = v().cross(F.head<3>()) + w().cross(F.tail<3>());
  return out;
}

}  // namespace LieGroup
