#include "simulation/armsim/ArmSimulator.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>

namespace ZorvSimulation {

namespace {
/// Below this speed (rad/s) a joint counts as at rest for static friction.
constexpr double kRestSpeed = 1e-6;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
/// Rounds of the constraint loop of one step: at most three changes per
/// joint, each round at least one.
constexpr int kMaxRounds = 3 * 6 + 1;
}  // namespace

ArmSimulator::ArmSimulator() : flangeInertia(plant.links[6]._inertia) { setState(Vector6d::Zero(), Vector6d::Zero()); }

void ArmSimulator::setStandardFriction() {
  for (int i = 0; i < 6; ++i) {
    coulombFriction[i] = kCoulombFriction[i];
    viscousFriction[i] = kViscousFriction[i];
  }
}

void ArmSimulator::setStandardDriveInertia() {
  for (int i = 0; i < 6; ++i) plant.armature[i] = kDriveInertia[i];
}

bool ArmSimulator::setDriveInertia(const Vector6d& inertia) {
  for (int i = 0; i < 6; ++i)
    if (!(inertia[i] >= 0.0) || !std::isfinite(inertia[i])) return false;
  plant.armature = inertia;
  return true;
}

void ArmSimulator::setState(const Vector6d& q_, const Vector6d& qdot_) {
  q = q_;
  qdot = qdot_;
}

bool ArmSimulator::setWall(int joint, double angleRad) {
  if (joint < 0 || joint > 5 || !std::isfinite(angleRad)) return false;
  Wall& w = walls[joint];
  const double offset = q[joint] - angleRad;
  w.side = offset > 0.0 ? 1 : offset < 0.0 ? -1 : qdot[joint] < 0.0 ? -1 : 1;
  w.angle = angleRad;
  w.set = true;
  return true;
}

void ArmSimulator::removeWall(int joint) {
  if (joint >= 0 && joint <= 5) walls[joint].set = false;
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

  // Each held joint's prescribed acceleration and the torque its constraint
  // can supply, lo ≤ λ ≤ hi.
  Vector6d prescribed = Vector6d::Zero();
  Vector6d lo = Vector6d::Constant(-kInfinity);
  Vector6d hi = Vector6d::Constant(kInfinity);
  // A wall pushes its joint away from itself only; a joint at rest on it
  // also has its static friction against being pulled off.
  auto wallBounds = [&](int i, double friction) {
    lo[i] = walls[i].side > 0 ? -friction : -kInfinity;
    hi[i] = walls[i].side > 0 ? kInfinity : friction;
  };
  auto stop = [&](int i) { return dt > 0.0 ? -qdot[i] / dt : 0.0; };
  std::array<bool, 6> caught{};
  for (int i = 0; i < 6; ++i) {
    hold_[i] = Hold::kFree;
    const Wall& w = walls[i];
    const bool atRest = std::fabs(qdot[i]) <= kRestSpeed;
    const bool onWall = w.set && w.side * (q[i] - w.angle) <= 0.0 && w.side * qdot[i] <= kRestSpeed;
    if (brake[i]) {
      hold_[i] = Hold::kBrake;
      prescribed[i] = stop(i);
    } else if (followPosition[i] && dt > 0.0) {
      hold_[i] = Hold::kFollow;
      prescribed[i] = ((followTarget(i) - q[i]) / dt - qdot[i]) / dt;
      lo[i] = -followTorqueLimit[i];
      hi[i] = followTorqueLimit[i];
    } else if (onWall) {
      hold_[i] = Hold::kWall;
      prescribed[i] = stop(i);
      wallBounds(i, atRest ? coulombFriction[i] : 0.0);
      caught[i] = true;
    } else if (coulombFriction[i] > 0.0 && atRest) {
      hold_[i] = Hold::kStick;
      prescribed[i] = stop(i);
      lo[i] = -coulombFriction[i];
      hi[i] = coulombFriction[i];
    }
  }

  // A constraint that needs more than it can supply gives its bound and lets
  // its joint go (a joint at rest breaks away, its friction now opposing the
  // motion the holding torque resisted; a following drive falls behind; a
  // joint pulled off its wall leaves it); a free joint that the step would
  // carry through its wall is stopped on it. Then the rest is solved again.
  // A joint is let go at most twice and caught at most once per step, so
  // the rounds end.
  Vector6d qddot, lambda;
  Vector6d given = Vector6d::Zero();
  std::array<bool, 6> held{};
  for (int round = 0;; ++round) {
    for (int i = 0; i < 6; ++i) held[i] = hold_[i] != Hold::kFree;
    solveConstrained(rhs, M, held, prescribed, qddot, lambda);
    if (round == kMaxRounds) break;
    bool changed = false;
    for (int i = 0; i < 6; ++i) {
      if (held[i] && (lambda[i] < lo[i] || lambda[i] > hi[i])) {
        const double bound = std::clamp(lambda[i], lo[i], hi[i]);
        rhs[i] += bound;
        if (hold_[i] == Hold::kFollow) given[i] = bound;
        hold_[i] = Hold::kFree;
        prescribed[i] = 0.0;
        changed = true;
      } else if (!held[i] && !caught[i] && walls[i].set && dt > 0.0) {
        const Wall& w = walls[i];
        if (w.side * (q[i] + dt * (qdot[i] + dt * qddot[i]) - w.angle) < 0.0) {
          hold_[i] = Hold::kWall;
          prescribed[i] = stop(i);
          wallBounds(i, 0.0);
          caught[i] = true;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  constraintTorque = lambda + given;
  return qddot;
}

double ArmSimulator::followTarget(int i) const {
  const Wall& w = walls[i];
  return w.set && w.side * (positionTarget[i] - w.angle) < 0.0 ? w.angle : positionTarget[i];
}

Vector6d ArmSimulator::acceleration(const Vector6d& tau) { return solve(tau, 0.0); }

void ArmSimulator::step(const Vector6d& tau, double dt) {
  const Vector6d before = qdot;
  const Vector6d qddot = solve(tau, dt);
  qdot += dt * qddot;
  for (int i = 0; i < 6; ++i) {
    switch (hold_[i]) {
      case Hold::kBrake:
      case Hold::kWall: qdot[i] = 0.0; break;
      case Hold::kFollow:
        // Land on the target exactly, whatever the rounding of the prescribed
        // acceleration.
        qdot[i] = (followTarget(i) - q[i]) / dt;
        break;
      case Hold::kStick:
      case Hold::kFree:
        // Coulomb friction cannot push a joint backwards: a joint whose
        // velocity changes sign under it comes to rest, and the next step
        // decides whether it breaks away again.
        if (coulombFriction[i] > 0.0 && before[i] != 0.0 && qdot[i] * before[i] < 0.0) qdot[i] = 0.0;
        break;
    }
  }
  q += dt * qdot;
  for (int i = 0; i < 6; ++i) {
    const Wall& w = walls[i];
    if (hold_[i] == Hold::kFollow) {
      q[i] = followTarget(i);
    } else if (hold_[i] == Hold::kWall) {
      // On the wall exactly: the step closes what gap the joint had left,
      // at most one step's travel.
      q[i] = w.angle;
    } else if (w.set && w.side * (q[i] - w.angle) < 0.0) {
      // Only a joint that the solve let go (or a state set beyond the wall)
      // gets here; the wall still stops it.
      q[i] = w.angle;
      qdot[i] = 0.0;
    }
  }
}

}  // namespace ZorvSimulation
