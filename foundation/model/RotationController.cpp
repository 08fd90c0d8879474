/*
 * Turns the errors of a rotation, its velocity and h into reference velocities and accelerations.
 * Each law forms M = Rᵀ·Rd, takes its logarithm e and works in the desired frame with C = wd −
 * Mᵀ·w and the right Jacobian of e; products with M bring the result into the actual frame. The
 * ref methods read and advance the inherited integrals by one dt, so they suit one call per
 * control step, while the error methods change no state.
 */
#include "foundation/model/RotationController.h"

#include <cmath>

namespace TOLMFoundation {

using LieGroup::internal::_common_expression_1;
using LieGroup::internal::_common_expression_2;
using LieGroup::internal::skew;

namespace {

// The starting values stand for θ = 0, where the quotients are 0/0. For b the start is not the
// limit 1/6, so users of a Terms test thetaSq first.
struct Terms {
  double thetaSq = 0.0;
  double u = 1.0;  // sin θ / θ
  double a = 0.5;  // (1 − cos θ) / θ²
  double b = 0.0;  // (θ − sin θ) / θ³
};

// For θ = π, h is π/2 and s is 2/π, which gives u = 0, a = 2/π² ≈ 0.203 and b = 1/π² ≈ 0.101.
Terms terms(const Eigen::Vector3d& e) {
  Terms t;
  t.thetaSq = e.squaredNorm();
  if (t.thetaSq > 0.0) {
    const double th = std::sqrt(t.thetaSq);
    const double h = 0.5 * th;
    const double s = std::sin(h) / h;
    t.u = std::sin(th) / th;
    t.a = 0.5 * s * s;  // half-angle form: no cancellation at small angles
    t.b = (1.0 - t.u) / t.thetaSq;
  }
  return t;
}

// Relative rotation M = Rᵀ·Rd, its error e and rate ė, the right Jacobian
// and its inverse, C = wd − Mᵀ·w and the vector error f = J_rᵀ·(hd − Mᵀ·h)
// of the impedance and compliance laws.
struct ForceErrors {
  LieGroup::Rotation M;
  Eigen::Matrix3d Jr, JrInv;
  Eigen::Vector3d C;
};

// C = Jr·ė, so the transpose of Jr carries the error of h to f in such a way that f·ė equals (hd −
// Mᵀ·h)·C. Both Jacobians are taken at the new e, which is why e is set first.
ForceErrors forceErrors(const LieGroup::Rotation& R, const Eigen::Vector3d& w, const LieGroup::Rotation& Rd,
                        const Eigen::Vector3d& wd, const Eigen::Vector3d& h, const Eigen::Vector3d& hd,
                        Eigen::Vector3d& e, Eigen::Vector3d& edot, Eigen::Vector3d& f) {
  ForceErrors x;
  x.M = R.transpose() * Rd;
  e = x.M.expCoord();
  x.Jr = RotationController::rightJacobian(e);
  x.JrInv = RotationController::rightJacobianInverse(e);
  x.C = wd - x.M.transpose() * w;
  edot = x.JrInv * x.C;
  f = x.Jr.transpose() * (hd - x.M.transpose() * h);
  return x;
}

}  // namespace

Eigen::Matrix3d RotationController::rightJacobian(const Vector3& e) {
  const Terms t = terms(e);
  // The negated test also catches a NaN angle, which a plain comparison with 0 would let through.
  if (!(t.thetaSq > 0.0)) return Matrix3::Identity();
  return _common_expression_1(-t.a, t.b, e);
}

Eigen::Matrix3d RotationController::rightJacobianInverse(const Vector3& e) {
  const double thetaSq = e.squaredNorm();
  if (!(thetaSq > 0.0)) return Matrix3::Identity();
  const double h = 0.5 * std::sqrt(thetaSq);
  // The coefficient has a pole at θ = 2π, where sin(h) is 0. At θ = π, cos(h) is 0 and c is 1/π² ≈
  // 0.101.
  const double c = (1.0 - h * std::cos(h) / std::sin(h)) / thetaSq;
  return _common_expression_1(0.5, c, e);
}

Eigen::Matrix3d RotationController::rightJacobianDot(const Vector3& e, const Vector3& edot) {
  const Terms t = terms(e);
  // At e = 0 the terms holding [e] vanish and a is ½, which leaves −½[ė].
  if (!(t.thetaSq > 0.0)) return -0.5 * skew(edot);
  // d is θ̇/θ; times u − 2a and a − 3b it gives the rates of a and b.
  const double d = e.dot(edot) / t.thetaSq;
  // −d(u − 2a)[e] + d(a − 3b)[e]² − a[ė] + b([e][ė] + [ė][e])
  return _common_expression_2(-d * (t.u - 2.0 * t.a), d * (t.a - 3.0 * t.b), -t.a, t.b, e, edot);
}

void RotationController::error(const LieGroup::Rotation& R, const LieGroup::Rotation& Rd, Vector3& e) const {
  e = LieGroup::Rotation(R.transpose() * Rd).expCoord();
}

void RotationController::error(const LieGroup::Rotation& R, const Vector3& w, const LieGroup::Rotation& Rd,
                               const Vector3& wd, Vector3& e, Vector3& edot) const {
  const LieGroup::Rotation M(R.transpose() * Rd);
  e = M.expCoord();
  edot = rightJacobianInverse(e) * (wd - M.transpose() * w);
}

void RotationController::refVelocity(const LieGroup::Rotation& R, const LieGroup::Rotation& Rd, const Vector3& wd,
                                     Vector3& wref, Vector3& e) {
  const LieGroup::Rotation M(R.transpose() * Rd);
  e = M.expCoord();
  // The integral holds the errors of earlier calls; this e joins it after use. A velocity equal to
  // wref gives C = −Jr·k and so ė = −k: with e = 0.1 rad about one axis, kv = 20 and an empty
  // integral, ė is −2 rad/s.
  const Vector3 k = kv.cwiseProduct(e) + kp.cwiseProduct(intError);
  wref = M * (wd + rightJacobian(e) * k);
  intError += e * dt;
}

void RotationController::refAcceleration(const LieGroup::Rotation& R, const Vector3& w, const LieGroup::Rotation& Rd,
                                         const Vector3& wd, const Vector3& wdotd, Vector3& wref, Vector3& wdotref,
                                         Vector3& e, Vector3& edot) {
  const LieGroup::Rotation M(R.transpose() * Rd);
  e = M.expCoord();
  const Matrix3 Jr = rightJacobian(e);
  const Vector3 k = kv.cwiseProduct(e) + kp.cwiseProduct(intError);
  wref = M * (wd + Jr * k);
  const Vector3 C = wd - M.transpose() * w;
  edot = rightJacobianInverse(e) * C;
  const Vector3 kdot = kv.cwiseProduct(edot) + kp.cwiseProduct(e);
  const Matrix3 Jdot = rightJacobianDot(e, edot);
  if (robust) {
    // The full time derivative of wref, by the product rule with Ṁ = M·[C]; Mᵀ·wref is wd + Jr·k.
    wdotref = M * (wdotd + Jr * kdot + Jdot * k + C.cross(M.transpose() * wref));
    // edot + k equals J_r⁻¹·Mᵀ·(wref − w), the gap between reference and actual velocity in the
    // coordinates of e.
    robustTerm = M * Jr * invL2sqr.cwiseProduct(edot + k);
  } else {
    // Solved from Jr·ë + J̇_r·ė = Ċ for ë = −kdot, so an acceleration equal to wdotref makes the
    // error follow ë + kv·ė + kp·e = 0.
    wdotref = M * (wdotd + Jr * kdot - Jdot * edot + C.cross(wd));
  }
  intError += e * dt;
}

void RotationController::refImpedanceAcceleration(const LieGroup::Rotation& R, const Vector3& w,
                                                  const LieGroup::Rotation& Rd, const Vector3& wd, const Vector3& wdotd,
                                                  const Vector3& h, const Vector3& hd, Vector3& wref, Vector3& wdotref,
                                                  Vector3& e, Vector3& edot, Vector3& f) {
  const ForceErrors x = forceErrors(R, w, Rd, wd, h, hd, e, edot, f);
  const LieGroup::Rotation& M = x.M;
  const Matrix3& Jr = x.Jr;
  const Matrix3& JrInv = x.JrInv;
  const Vector3& C = x.C;
  // intError2 sums f, which is built on hd − Mᵀ·h, so it enters with a minus; inner below uses
  // Mᵀ·h − hd with a plus.
  const Vector3 sigma =
      edot + kv.cwiseProduct(e) + kp.cwiseProduct(Jr * intError) - gain5.cwiseProduct(JrInv.transpose() * intError2);
  wref = w + M * sigma;
  Vector3 inner =
      wdotd + kp.cwiseProduct(e) + kv.cwiseProduct(C) + gain5.cwiseProduct(M.transpose() * h - hd) + C.cross(wd);
  robustTerm = -h;
  if (robust) {
    // This x hides the struct of the same name, but M, Jr, JrInv and C still refer to the struct.
    // The two terms added to inner are those by which the robust form of refAcceleration differs
    // from its other form, with sigma in place of Jr·(ė + k).
    const Vector3 x = JrInv * sigma;
    inner += C.cross(sigma) + rightJacobianDot(e, edot) * x;
    robustTerm += Jr.transpose() * invL2sqr.cwiseProduct(x);
  }
  wdotref = M * inner;
  intError += e * dt;
  intError2 += f * dt;
}

void RotationController::refComplianceForce(const LieGroup::Rotation& R, const Vector3& w, const LieGroup::Rotation& Rd,
                                            const Vector3& wd, const Vector3& wdotd, const Vector3& h,
                                            const Vector3& hd, Vector3& acc, Vector3& e, Vector3& edot, Vector3& f) {
  const ForceErrors x = forceErrors(R, w, Rd, wd, h, hd, e, edot, f);
  const LieGroup::Rotation& M = x.M;
  const Matrix3& Jr = x.Jr;
  const Matrix3& JrInv = x.JrInv;
  const Vector3& C = x.C;
  acc = M * (wdotd + kp.cwiseProduct(e) + kv.cwiseProduct(C) + Jr * Jr.transpose() * (M.transpose() * h - hd) +
             C.cross(wd));
  // With acc as the actual acceleration, the error obeys ë + matrix2·ė + matrix3·e = f. The factor
  // Jr in matrix3 leaves that product unchanged, because [e]·e = 0 gives Jr·e = e.
  matrix2 = JrInv * (kv.asDiagonal() * Jr + rightJacobianDot(e, edot));
  matrix3 = JrInv * kp.asDiagonal() * Jr;
  robustTerm = acc - h;
  if (robust) {
    robustTerm +=
        Jr.transpose() *
        invL2sqr.cwiseProduct(JrInv * (edot + kv.cwiseProduct(e) + kp.cwiseProduct(Jr * intError)) - intError2);
    // In this law only the robust term reads the integrals, so they stand still without it.
    intError += e * dt;
    intError2 += f * dt;
  }
}

}  // namespace TOLMFoundation
