#pragma once
// The N-axis position law: reference velocity and acceleration from the
// position and velocity errors with proportional, velocity and integral action,
// and an optional robust term weighted by an inverse squared L2 gain.
//
// Gain naming follows the gain files: kv multiplies the position error and kp
// the integral in the reference velocity (qdotref = qdotd + kv·e + kp·∫e),
// while the reference acceleration is qddotd + kp·e + kv·ė.
#include <Eigen/Core>

namespace TOLMFoundation {

/// The field set shared by the position and orientation laws. Zero-filled on
/// construction (gains, period and flag included); the law's owner fills it.
template <int N>
struct ControlLawState {
  using Vector = Eigen::Matrix<double, N, 1>;
  using Matrix = Eigen::Matrix<double, N, N>;

  Vector kp = Vector::Zero();
  Vector kv = Vector::Zero();
  Vector gain3 = Vector::Zero();
  Vector invL2sqr = Vector::Zero();
  /// In the orientation law: the gain of the vector error of the impedance law.
  Vector gain5 = Vector::Zero();
  Vector gain6 = Vector::Zero();
  /// Period, s.
  double dt = 0.0;
  /// Integral of the error, Σ e·dt.
  Vector intError = Vector::Zero();
  /// Second accumulator (integral of the vector error of the impedance and
  /// compliance laws).
  Vector intError2 = Vector::Zero();
  /// Robust term of the last call.
  Vector robustTerm = Vector::Zero();
  Matrix matrix1 = Matrix::Zero();
  Matrix matrix2 = Matrix::Zero();
  Matrix matrix3 = Matrix::Zero();
  Vector ones = Vector::Zero();
  bool robust = false;

  /// The law's own starting values: zero gains and accumulators, the first
  /// matrix identity, the ones vector ones, the robust flag set.
  void initialise() {
    *this = ControlLawState();
    matrix1.setIdentity();
    ones.setOnes();
    robust = true;
  }
};

template <int N>
struct PositionController : ControlLawState<N> {
  using Vector = typename ControlLawState<N>::Vector;

  /// Whether q̇ref takes the integral of the error (the law as stated); off,
  /// the owner carries what the integral would with a torque of its own.
  bool integral = true;

  void resetIntError() {
    this->intError.setZero();
    this->intError2.setZero();
  }

  /// Per axis: e = qd − q, ė = q̇d − q̇, q̇ref = q̇d + kv·e + kp·∫e (the integral
  /// from before this call), q̈ref = q̈d + kp·e + kv·ė; robust term =
  /// invL2sqr·(q̇ref − q̇) when the flag is set; then ∫e += e·dt (without the
  /// integral: q̇ref = q̇d + kv·e).
  void refAcceleration(const Vector& q, const Vector& qdot, const Vector& qd, const Vector& qdotd, const Vector& qddotd,
                       Vector& qdotref, Vector& qddotref, Vector& e, Vector& edot) {
    e = qd - q;
    edot = qdotd - qdot;
    qdotref = qdotd + this->kv.cwiseProduct(e);
    if (integral) qdotref += this->kp.cwiseProduct(this->intError);
    qddotref = qddotd + this->kp.cwiseProduct(e) + this->kv.cwiseProduct(edot);
    if (this->robust) this->robustTerm = this->invL2sqr.cwiseProduct(qdotref - qdot);
    if (integral) this->intError += e * this->dt;
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace TOLMFoundation
