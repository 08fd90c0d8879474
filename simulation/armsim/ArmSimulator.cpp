#include "simulation/armsim/ArmSimulator.h"

#include <Eigen/Cholesky>
#include <cmath>

namespace ZorvSimulation {

namespace {
/// Below this speed (rad/s) a joint counts as at rest for static friction.
constexpr double kRestSpeed = 1e-6;
}  // namespace

ArmSimulator::ArmSimulator() : flangeInertia(plant.links[6]._inertia) { setState(Vector6d::Zero(), Vector6d::Zero()); }

void ArmSimulator::setStandardFriction() {
  for (int i = 0; i < 6; ++i) {
    coulombFriction[i] = kCoulombFriction[i];
    viscousFriction[i] = kViscousFriction[i];
  }
}

void ArmSimulator::setState(const Vector6d& q_, const Vector6d& qdot_) {
  q = q_;
  qdot = qdot_;
}

void ArmSimulator::setPayload(double massKg, const Eigen::Vector3d& com) {
  plant.links[6]._inertia = flangeInertia;
  if (massKg > 0.0 && std::isfinite(massKg) && com.allFinite()) plant.attachTool(massKg, com.x(), com.y(), com.z());
}

Matrix6d ArmSimulator::massMatrix() {
  for (int i = 0; i < 6; ++i) plant.q[i] = q[i];
  plant.update(true);
  Matrix6d M;
  for (int k = 0; k < 6; ++k) {
    plant.idyn_momentum(Vector6d::Unit(k));
    for (int i = 0; i < 6; ++i) M(i, k) = plant.tau[i];
  }
  return M;
}

void ArmSimulator::solveConstrained(const Vector6d& rhs, const Matrix6d& M, const std::array<bool, 6>& held,
                                    const Vector6d& prescribed, Vector6d& qddot, Vector6d& lambda) const {
  // Free joints: M_ff·a_f = rhs_f − M_fc·a_c. Replacing the held rows and
  // columns by the identity keeps the matrix positive definite and gives a_c.
  Matrix6d A = M;
  Vector6d b = rhs - M * prescribed;
  for (int i = 0; i < 6; ++i) {
    if (!held[i]) continue;
    A.row(i).setZero();
    A.col(i).setZero();
    A(i, i) = 1.0;
    b[i] = 0.0;
  }
  qddot = A.llt().solve(b);
  for (int i = 0; i < 6; ++i)
    if (held[i]) qddot[i] = prescribed[i];
  // What the constraints add so that M·a = rhs + λ holds on every joint.
  lambda = M * qddot - rhs;
  for (int i = 0; i < 6; ++i)
    if (!held[i]) lambda[i] = 0.0;
}

Vector6d ArmSimulator::solve(const Vector6d& tau, double dt) {
  // Viscous friction at the velocity after the step: b·(q̇ + dt·q̈) moves its
  // dt·b·q̈ part to the left-hand side.
  Matrix6d M = massMatrix();
  for (int i = 0; i < 6; ++i) M(i, i) += dt * viscousFriction[i];
  for (int i = 0; i < 6; ++i) {
    plant.q[i] = q[i];
    plant.qdot[i] = qdot[i];
  }
  plant.update(false);
  plant.idyn(qdot, Vector6d::Zero(), gravity);
  Vector6d rhs = tau + externalTorque;
  for (int i = 0; i < 6; ++i) {
    rhs[i] -= plant.tau[i] + viscousFriction[i] * qdot[i];
    if (std::fabs(qdot[i]) > kRestSpeed && coulombFriction[i] > 0.0)
      rhs[i] -= std::copysign(coulombFriction[i], qdot[i]);
  }

  std::array<bool, 6> held{};
  std::array<bool, 6> sticking{};
  Vector6d prescribed = Vector6d::Zero();
  for (int i = 0; i < 6; ++i) {
    if (brake[i]) {
      held[i] = true;
      prescribed[i] = dt > 0.0 ? -qdot[i] / dt : 0.0;
    } else if (followPosition[i] && dt > 0.0) {
      held[i] = true;
      prescribed[i] = ((positionTarget[i] - q[i]) / dt - qdot[i]) / dt;
    } else if (coulombFriction[i] > 0.0 && std::fabs(qdot[i]) <= kRestSpeed) {
      held[i] = sticking[i] = true;
      prescribed[i] = dt > 0.0 ? -qdot[i] / dt : 0.0;
    }
  }

  Vector6d qddot, lambda;
  solveConstrained(rhs, M, held, prescribed, qddot, lambda);
  // A joint at rest breaks away when holding it takes more than its friction
  // torque; it then moves under the rest, less the friction, which opposes the
  // motion that the holding torque resisted.
  bool released = false;
  for (int i = 0; i < 6; ++i) {
    if (sticking[i] && std::fabs(lambda[i]) > coulombFriction[i]) {
      held[i] = false;
      prescribed[i] = 0.0;
      rhs[i] += std::copysign(coulombFriction[i], lambda[i]);
      released = true;
    }
  }
  if (released) solveConstrained(rhs, M, held, prescribed, qddot, lambda);
  constraintTorque = lambda;
  return qddot;
}

Vector6d ArmSimulator::acceleration(const Vector6d& tau) { return solve(tau, 0.0); }

void ArmSimulator::step(const Vector6d& tau, double dt) {
  const Vector6d before = qdot;
  const Vector6d qddot = solve(tau, dt);
  qdot += dt * qddot;
  for (int i = 0; i < 6; ++i) {
    if (brake[i]) {
      qdot[i] = 0.0;
      continue;
    }
    if (followPosition[i] && dt > 0.0) {
      // Land on the target exactly, whatever the rounding of the prescribed
      // acceleration.
      qdot[i] = (positionTarget[i] - q[i]) / dt;
      continue;
    }
    // Coulomb friction cannot push a joint backwards: a joint whose velocity
    // changes sign under it comes to rest, and the next step decides whether
    // it breaks away again.
    if (coulombFriction[i] > 0.0 && before[i] != 0.0 && qdot[i] * before[i] < 0.0) qdot[i] = 0.0;
  }
  q += dt * qdot;
  for (int i = 0; i < 6; ++i)
    if (followPosition[i] && !brake[i] && dt > 0.0) q[i] = positionTarget[i];
}

}  // namespace ZorvSimulation
