#include "foundation/model/ZorvBase6D.h"

namespace TOLMFoundation {
namespace ZorvSDK {

using LieGroup::HTransform;
using LieGroup::Twist;
using LieGroup::Wrench;

namespace {

// Calls f with the joint as its concrete kind when it is a revolute joint, so
// the per-tick passes inline the revolute operations; other kinds go through
// the table.
template <typename F>
inline void withJoint(Joint& j, F&& f) {
  if (j.jointType == Joint::kRevolute) {
    f(static_cast<RevoluteJoint&>(j));
  } else {
    f(j);
  }
}

// body = parent·joint, with the last row written.
inline void compose(const HTransform& parent, const HTransform& joint, HTransform& body) {
  body.set(parent.R() * joint.R(), parent.p() + parent.R() * joint.p());
  body.row(3) << 0.0, 0.0, 0.0, 1.0;
}

// F_parent += the wrench F of the child frame moved into the parent frame.
inline void addToParent(const HTransform& T, const Wrench& F, Wrench& parent) {
  const Eigen::Vector3d f = T.R() * F.head<3>();
  parent.head<3>() += f;
  parent.tail<3>() += T.R() * F.tail<3>() + T.p().cross(f);
}

// The body Jacobians and their derivatives of a chain of revolute joints
// (axis z of each body) on a fixed base, on the raw column-major storage.
// Body i's columns 0..i-2 are its parent's carried through the joint
// transform (R, p) column by column, the transform held in registers; its
// derivative's columns the same plus the joint twist's term. The parent's own
// column is the unit z rotation, whose image is read off the transform, and
// whose derivative is zero (the axis is fixed in its body). Column i-1 is the
// joint's own axis; the columns after it are zero.
// Two doubles that one instruction handles at once where the target has
// vector registers.
typedef double Pair __attribute__((vector_size(16)));

void updateJacobianRevoluteChain(Joint* const* joints, LieGroup::Matrix6* bodyJacobian,
                                 LieGroup::Matrix6* bodyJacobianDot, bool positionsOnly) {
  constexpr int kBodies = ZorvBase6D::kBodies, kDof = ZorvBase6D::kDof;
  bodyJacobian[0].setZero();
  if (!positionsOnly) bodyJacobianDot[0].setZero();
  for (int i = 1; i < kBodies; ++i) {
    const Joint& Jt = *joints[i];
    const double* T = Jt.transform.data();  // column-major 4x4
    const double r00 = T[0], r10 = T[1], r20 = T[2];
    const double r01 = T[4], r11 = T[5], r21 = T[6];
    const double r02 = T[8], r12 = T[9], r22 = T[10];
    const double px = T[12], py = T[13], pz = T[14];
    const double w = Jt.twist(5);  // the joint's rate about z
    const double* Jp = bodyJacobian[i - 1].data();
    const double* Dp = bodyJacobianDot[i - 1].data();
    double* Ji = bodyJacobian[i].data();
    double* Di = bodyJacobianDot[i].data();
    const int own = i - 1;  // this joint's column
    // (v, ω) of frame i-1 into frame i: (Rᵀ(v − p×ω), Rᵀω).
    auto carry = [&](const double* x, double* y) {
      const double vx = x[0] - (py * x[5] - pz * x[4]);
      const double vy = x[1] - (pz * x[3] - px * x[5]);
      const double vz = x[2] - (px * x[4] - py * x[3]);
      y[0] = r00 * vx + r10 * vy + r20 * vz;
      y[1] = r01 * vx + r11 * vy + r21 * vz;
      y[2] = r02 * vx + r12 * vy + r22 * vz;
      y[3] = r00 * x[3] + r10 * x[4] + r20 * x[5];
      y[4] = r01 * x[3] + r11 * x[4] + r21 * x[5];
      y[5] = r02 * x[3] + r12 * x[4] + r22 * x[5];
    };
    if (positionsOnly) {
      for (int c = 0; c + 1 < own; ++c) carry(Jp + 6 * c, Ji + 6 * c);
    } else {
      // A column and its rate go through the same transform: both at once,
      // one in each lane, then J̇_i −= ad_{V_J}·J_i with V_J = (0, 0, 0, 0, 0, w).
      for (int c = 0; c + 1 < own; ++c) {
        const double* x = Jp + 6 * c;
        const double* xd = Dp + 6 * c;
        const Pair x0 = {x[0], xd[0]}, x1 = {x[1], xd[1]}, x2 = {x[2], xd[2]};
        const Pair x3 = {x[3], xd[3]}, x4 = {x[4], xd[4]}, x5 = {x[5], xd[5]};
        const Pair vx = x0 - (py * x5 - pz * x4);
        const Pair vy = x1 - (pz * x3 - px * x5);
        const Pair vz = x2 - (px * x4 - py * x3);
        const Pair y0 = r00 * vx + r10 * vy + r20 * vz;
        const Pair y1 = r01 * vx + r11 * vy + r21 * vz;
        const Pair y2 = r02 * vx + r12 * vy + r22 * vz;
        const Pair y3 = r00 * x3 + r10 * x4 + r20 * x5;
        const Pair y4 = r01 * x3 + r11 * x4 + r21 * x5;
        const Pair y5 = r02 * x3 + r12 * x4 + r22 * x5;
        double* y = Ji + 6 * c;
        double* d = Di + 6 * c;
        y[0] = y0[0], y[1] = y1[0], y[2] = y2[0], y[3] = y3[0], y[4] = y4[0], y[5] = y5[0];
        d[0] = y0[1] + w * y1[0];
        d[1] = y1[1] - w * y0[0];
        d[2] = y2[1];
        d[3] = y3[1] + w * y4[0];
        d[4] = y4[1] - w * y3[0];
        d[5] = y5[1];
      }
    }
    if (own > 0) {
      // The parent's own column (0, 0, 0, 0, 0, 1): (Rᵀ(−p×e_z), Rᵀe_z).
      double* y = Ji + 6 * (own - 1);
      y[0] = -r00 * py + r10 * px;
      y[1] = -r01 * py + r11 * px;
      y[2] = -r02 * py + r12 * px;
      y[3] = r20;
      y[4] = r21;
      y[5] = r22;
    }
    for (int c = own; c < kDof; ++c)
      for (int r = 0; r < 6; ++r) Ji[6 * c + r] = 0.0;
    Ji[6 * own + 5] = 1.0;
    if (positionsOnly) continue;
    if (own > 0) {
      // Its rate: zero carried, plus the joint twist's term.
      const double* y = Ji + 6 * (own - 1);
      double* d = Di + 6 * (own - 1);
      d[0] = w * y[1];
      d[1] = -w * y[0];
      d[2] = 0.0;
      d[3] = w * y[4];
      d[4] = -w * y[3];
      d[5] = 0.0;
    }
    for (int c = own; c < kDof; ++c)
      for (int r = 0; r < 6; ++r) Di[6 * c + r] = 0.0;
    // A revolute joint's axis is fixed in its body: its column's rate is zero.
  }
}

}  // namespace

ZorvBase6D::ZorvBase6D()
    : q(Vector6::Zero()),
      qdot(Vector6::Zero()),
      tau(Vector6::Zero()),
      qddot(Vector6::Zero()),
      topology(internal::TOPOLOGY_EMPTY),
      lockedDofCount(0) {
  for (int i = 0; i < kBodies; ++i) {
    bodies[i] = nullptr;
    joints[i] = nullptr;
  }
}

// ---------------------------------------------------------------- kinematics

void ZorvBase6D::update(bool positionsOnly) {
  if (positionsOnly) {
    _updateFromBase(q.data());
  } else {
    _updateFromBase(q.data(), qdot.data());
  }
}

void ZorvBase6D::_updateFromBase(const double* qv) {
  int k = 0;
  if (Joint* j0 = joints[0]) {
    j0->update(qv);
    bodies[0]->transform = j0->transform;
    k = j0->dof;
  }
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    withJoint(J, [&](auto& j) { j.update(qv + k); });
    compose(bodies[topology.parent[i]]->transform, J.transform, bodies[i]->transform);
    k += J.dof;
  }
}

void ZorvBase6D::_updateFromBase(const double* qv, const double* qd) {
  int k = 0;
  if (Joint* j0 = joints[0]) {
    j0->update(qv, qd);
    bodies[0]->transform = j0->transform;
    bodies[0]->twist = j0->twist;
    k = j0->dof;
  }
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    withJoint(J, [&](auto& j) { j.update(qv + k, qd + k); });
    const Body& P = *bodies[topology.parent[i]];
    Body& B = *bodies[i];
    compose(P.transform, J.transform, B.transform);
    B.twist = J.transform.itransform(P.twist) + J.twist;
    k += J.dof;
  }
}

void ZorvBase6D::updateVelocity() { _updateVelocityFromBase(); }

void ZorvBase6D::_updateVelocityFromBase() {
  const double* qv = q.data();
  const double* qd = qdot.data();
  int k = 0;
  if (Joint* j0 = joints[0]) {
    j0->updateVelocity(qv, qd);
    bodies[0]->twist = j0->twist;
    k = j0->dof;
  }
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    withJoint(J, [&](auto& j) { j.updateVelocity(qv + k, qd + k); });
    bodies[i]->twist = J.transform.itransform(bodies[topology.parent[i]]->twist) + J.twist;
    k += J.dof;
  }
}

void ZorvBase6D::updateJacobian(bool positionsOnly) { _updateJacobianFromBase(positionsOnly); }

void ZorvBase6D::_updateJacobianFromBase(bool positionsOnly) {
  if (_revoluteChain()) {
    updateJacobianRevoluteChain(joints, bodyJacobian, bodyJacobianDot, positionsOnly);
    return;
  }
  bodyJacobian[0].setZero();
  if (!positionsOnly) bodyJacobianDot[0].setZero();
  int k = joints[0] ? joints[0]->dof : 0;
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    const int p = topology.parent[i];
    Matrix6& Ji = bodyJacobian[i];
    // Parents come before their children and coordinates are numbered in joint
    // order, so the parent's columns from k on are zero: transform the others.
    J.transform.itransformCols(bodyJacobian[p], Ji, k);
    Ji.rightCols(kDof - k).setZero();
    if (!positionsOnly) {
      Matrix6& Jd = bodyJacobianDot[i];
      J.transform.itransformCols(bodyJacobianDot[p], Jd, k);
      Jd.rightCols(kDof - k).setZero();
      // J̇_i −= ad_{V_J}·J_i (its own columns are still zero here).
      if (J.jointType == Joint::kRevolute) {
        const double w = J.twist(5);
        for (int c = 0; c < k; ++c) {
          Jd(0, c) += w * Ji(1, c);
          Jd(1, c) -= w * Ji(0, c);
          Jd(3, c) += w * Ji(4, c);
          Jd(4, c) -= w * Ji(3, c);
        }
      } else {
        Matrix6 adJ;
        J.twist.adjoint(Ji, adJ);
        Jd -= adJ;
      }
    }
    for (int d = 0; d < J.dof; ++d) {
      Ji.col(k + d) = J.S.col(d);
      if (!positionsOnly) bodyJacobianDot[i].col(k + d) = J.Sdot.col(d);
    }
    k += J.dof;
  }
}

void ZorvBase6D::_updateJacobianFromBaseByVelocityReset(bool positionsOnly) {
  if (positionsOnly) return;
  bodyJacobianDot[0].setZero();
  int k = joints[0] ? joints[0]->dof : 0;
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    Matrix6& Jd = bodyJacobianDot[i];
    Matrix6 Ji = bodyJacobian[i];
    for (int d = 0; d < J.dof; ++d) Ji.col(k + d).setZero();
    J.transform.itransform(bodyJacobianDot[topology.parent[i]], Jd);
    Matrix6 adJ;
    J.twist.adjoint(Ji, adJ);
    Jd -= adJ;
    for (int d = 0; d < J.dof; ++d) Jd.col(k + d) = J.Sdot.col(d);
    k += J.dof;
  }
}

Twist ZorvBase6D::Vdot(int i) const { return bodyJacobian[i] * qddot + bodyJacobianDot[i] * qdot; }

// ------------------------------------------------------------------ dynamics

Twist ZorvBase6D::_gravityAcc(const LieGroup::Vector3D& g, bool fromBody) const {
  Twist A;
  if (fromBody || joints[0] == nullptr) {
    A.head<3>() = -(bodies[0]->transform.R().transpose() * g);
  } else {
    A.head<3>() = -(joints[0]->transform.R().transpose() * g);
  }
  return A;
}

void ZorvBase6D::_propagateAccFromBase(Twists& A, Wrenches& F, const double* qdd) {
  int k = joints[0] ? joints[0]->dof : 0;
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    Body& B = *bodies[i];
    withJoint(J, [&](auto& j) {
      A[i] = j.transform.itransform(A[topology.parent[i]]) + j.biasAcc(B.twist) + j.adjAcc(qdd + k);
    });
    B.idyn(A[i], F[i]);
    k += J.dof;
  }
}

void ZorvBase6D::_propagateAccFromBase_stationary(Twists& A, Wrenches& F, const double* v) {
  int k = joints[0] ? joints[0]->dof : 0;
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    withJoint(J, [&](auto& j) { A[i] = j.transform.itransform(A[topology.parent[i]]) + j.adjAcc(v + k); });
    F[i] = bodies[i]->inertia() * A[i];
    k += J.dof;
  }
}

void ZorvBase6D::_propagateAccFromBase_passive(Twists& Vr, Twists& Ar, Wrenches& F, const double* qdr,
                                               const double* qddr) {
  int k = joints[0] ? joints[0]->dof : 0;
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    const int p = topology.parent[i];
    withJoint(J, [&](auto& j) {
      const Twist X = j.transform.itransform(Vr[p]);
      Ar[i] = j.transform.itransform(Ar[p]) + j.adjAcc(qdr + k, qddr + k) + j.biasAcc(X);
      Vr[i] = X + j.adjTwist(qdr + k);
    });
    bodies[i]->idyn_passive(Vr[i], Ar[i], F[i]);
    k += J.dof;
  }
}

void ZorvBase6D::_propagateGravAccFromBase(Twists& A, Wrenches& F) {
  for (int i = 1; i < kBodies; ++i) {
    A[i] = joints[i]->transform.itransform(A[topology.parent[i]]);
    F[i] = bodies[i]->inertia() * A[i];
  }
}

void ZorvBase6D::_propagateWrenchToBase(Wrenches& F, double* t) {
  int a = kDof;
  for (int i = kBodies - 1; i >= 1; --i) {
    Joint& J = *joints[i];
    a -= J.dof;
    withJoint(J, [&](auto& j) { j.idyn(F[i], t + a); });
    addToParent(J.transform, F[i], F[topology.parent[i]]);
  }
  if (joints[0] && joints[0]->jointType != Joint::kFloatingBase) joints[0]->idyn(F[0], t);
}

void ZorvBase6D::_addArmature(const Vector6& acc) { tau += armature.cwiseProduct(acc); }

void ZorvBase6D::idyn_gravity(const LieGroup::Vector3D& g) {
  Twists A;
  Wrenches F;
  A[0] = _gravityAcc(g, false);
  F[0] = bodies[0]->inertia() * A[0];
  _propagateGravAccFromBase(A, F);
  _propagateWrenchToBase(F, tau.data());
}

void ZorvBase6D::idyn(const Vector6& qd, const Vector6& qdd, const LieGroup::Vector3D& g) {
  Twists A;
  Wrenches F;
  A[0] = (joints[0] ? joints[0]->adjAcc(qd.data(), qdd.data()) : Twist()) + _gravityAcc(g, false);
  bodies[0]->idyn(A[0], F[0]);
  _propagateAccFromBase(A, F, qdd.data());
  _propagateWrenchToBase(F, tau.data());
  _addArmature(qdd);
}

void ZorvBase6D::idyn(const Vector6& qd, const Vector6& qdd) {
  Twists A;
  Wrenches F;
  if (joints[0]) A[0] = joints[0]->adjAcc(qd.data(), qdd.data());
  bodies[0]->idyn(A[0], F[0]);
  _propagateAccFromBase(A, F, qdd.data());
  _propagateWrenchToBase(F, tau.data());
  _addArmature(qdd);
}

void ZorvBase6D::idyn_momentum(const Vector6& v) {
  Twists A;
  Wrenches F;
  if (joints[0]) A[0] = joints[0]->adjAcc(v.data());
  F[0] = bodies[0]->inertia() * A[0];
  _propagateAccFromBase_stationary(A, F, v.data());
  _propagateWrenchToBase(F, tau.data());
  _addArmature(v);
}

bool ZorvBase6D::_revoluteChain() const {
  if (joints[0] == nullptr || joints[0]->jointType == Joint::kFloatingBase || joints[0]->dof != 0) return false;
  for (int i = 1; i < kBodies; ++i)
    if (joints[i]->jointType != Joint::kRevolute || topology.parent[i] != i - 1) return false;
  return true;
}

void ZorvBase6D::massMatrix(Matrix6& M) {
  if (!_revoluteChain()) {
    const Vector6 saved = tau;
    for (int k = 0; k < kDof; ++k) {
      idyn_momentum(Vector6::Unit(k));
      M.col(k) = tau;
    }
    tau = saved;
    return;
  }
  // Composite inertia of bodies i..6 about body i's origin, in body i's axes:
  // mass m, first moment h = m·c and rotational inertia Ic about the origin
  // (the blocks of the spatial inertia [[m, −[h]], [[h], Ic]]).
  double m = 0.0;
  Eigen::Vector3d h = Eigen::Vector3d::Zero();
  Eigen::Matrix3d Ic = Eigen::Matrix3d::Zero();
  for (int i = kBodies - 1; i >= 1; --i) {
    const Matrix6& I = bodies[i]->inertia();
    m += I(0, 0);
    h += Eigen::Vector3d(I(5, 1), I(3, 2), I(4, 0));
    Ic += I.bottomRightCorner<3, 3>();
    // Joint i turns about z of body i: its column of the composite's spatial
    // inertia is the wrench (e_z × h, Ic·e_z); carried inwards it gives the
    // entries of M on joint i's column (the z moment in each joint's frame).
    Eigen::Vector3d f(-h.y(), h.x(), 0.0);
    Eigen::Vector3d n = Ic.col(2);
    M(i - 1, i - 1) = n.z() + armature[i - 1];
    for (int j = i; j > 1; --j) {
      const HTransform& T = joints[j]->transform;  // body j in body j − 1
      f = T.R() * f;
      n = T.R() * n + T.p().cross(f);
      M(j - 2, i - 1) = M(i - 1, j - 2) = n.z();
    }
    if (i == 1) break;
    // The composite into the parent's frame (pose R, p of body i there):
    // h' = R·h + m·p, Ic' = R·Ic·Rᵀ + 2(p·Rh)·1 − p(Rh)ᵀ − (Rh)pᵀ + m(|p|²·1 − p·pᵀ).
    const HTransform& T = joints[i]->transform;
    const Eigen::Matrix3d R = T.R();
    const Eigen::Vector3d p = T.p();
    const Eigen::Vector3d Rh = R * h;
    const Eigen::Matrix3d RIc = R * Ic;
    Ic.noalias() = RIc * R.transpose();
    const double pRh = p.dot(Rh), pp = p.squaredNorm();
    Ic.diagonal().array() += 2.0 * pRh + m * pp;
    Ic.noalias() -= p * Rh.transpose() + Rh * p.transpose() + m * p * p.transpose();
    h = Rh + m * p;
  }
}

void ZorvBase6D::momentumTerms(const Vector6& v, Vector6& momentum, Vector6& coriolisTransposed) {
  // With u_i = J_i·v, h_i = I_i·u_i and the body twists V_i:
  //   M·v = Σ J_iᵀ·h_i,
  //   C = Σ J_iᵀ·(I_i·J̇_i + I_i·ad_Vi·J_i − ad_Viᵀ·I_i·J_i)  (the passive form),
  // and J̇_i·e_k = −ad_{V_i − Ad·V_k}·J_i·e_k, so that joint k's entries are
  //   (M·v)_k = S_kᵀ·H_k,  (Cᵀ·v)_k = S_kᵀ·(−coadjoint_Vk(H_k) − E_k)
  // with H and E the wrenches h_i and e_i = I_i·ad_Vi·u_i gathered from the
  // tip inwards: one pass out, one pass in, no Jacobian.
  momentum.setZero();
  coriolisTransposed.setZero();
  Twists u;
  Wrenches H, E;
  int k = 0;
  if (Joint* j0 = joints[0]) {
    u[0] = j0->adjTwist(v.data());
    k = j0->dof;
  }
  for (int i = 1; i < kBodies; ++i) {
    Joint& J = *joints[i];
    withJoint(J, [&](auto& j) { u[i] = j.transform.itransform(u[topology.parent[i]]) + j.adjTwist(v.data() + k); });
    k += J.dof;
  }
  for (int i = 0; i < kBodies; ++i) {
    const Matrix6& I = bodies[i]->inertia();
    H[i] = I * u[i];
    E[i] = I * bodies[i]->twist.ad(u[i]);
  }
  int a = kDof;
  for (int i = kBodies - 1; i >= 1; --i) {
    Joint& J = *joints[i];
    a -= J.dof;
    const Wrench Z = Wrench(-bodies[i]->twist.coadjoint(H[i])) - E[i];
    withJoint(J, [&](auto& j) {
      j.idyn(H[i], momentum.data() + a);
      j.idyn(Z, coriolisTransposed.data() + a);
    });
    addToParent(J.transform, H[i], H[topology.parent[i]]);
    addToParent(J.transform, E[i], E[topology.parent[i]]);
  }
  if (joints[0] && joints[0]->jointType != Joint::kFloatingBase && joints[0]->dof > 0) {
    joints[0]->idyn(H[0], momentum.data());
    joints[0]->idyn(Wrench(Wrench(-bodies[0]->twist.coadjoint(H[0])) - E[0]), coriolisTransposed.data());
  }
  // The joints' own inertia turns with the joint alone: momentum, no
  // Coriolis term.
  momentum += armature.cwiseProduct(v);
}

void ZorvBase6D::idyn_passive(const Vector6& qdr, const Vector6& qddr, const LieGroup::Vector3D& g) {
  Twists Vr, Ar;
  Wrenches F;
  if (joints[0]) {
    Vr[0] = joints[0]->adjTwist(qdr.data());
    Ar[0] = joints[0]->adjAcc(qdr.data(), qddr.data());
  }
  Ar[0] += _gravityAcc(g, false);
  bodies[0]->idyn_passive(Vr[0], Ar[0], F[0]);
  _propagateAccFromBase_passive(Vr, Ar, F, qdr.data(), qddr.data());
  _propagateWrenchToBase(F, tau.data());
  _addArmature(qddr);
}

void ZorvBase6D::idyn_passive(const Vector6& qdr, const Vector6& qddr) {
  Twists Vr, Ar;
  Wrenches F;
  if (joints[0]) {
    Vr[0] = joints[0]->adjTwist(qdr.data());
    Ar[0] = joints[0]->adjAcc(qdr.data(), qddr.data());
  }
  bodies[0]->idyn_passive(Vr[0], Ar[0], F[0]);
  _propagateAccFromBase_passive(Vr, Ar, F, qdr.data(), qddr.data());
  _propagateWrenchToBase(F, tau.data());
  _addArmature(qddr);
}

// Floating-base forms.

void ZorvBase6D::idyn(const Twist& /*V0*/, const Twist& A0, const Vector6& qd, const Vector6& qdd) {
  Twists A;
  Wrenches F;
  A[0] = A0;
  bodies[0]->idyn(A[0], F[0]);
  _propagateAccFromBase(A, F, qdd.data());
  _propagateWrenchToBase(F, tau.data());
  _addArmature(qdd);
}

void ZorvBase6D::idyn(const Twist& V0, const Twist& A0, const Vector6& qd, const Vector6& qdd,
                      const LieGroup::Vector3D& g) {
  idyn(V0, Twist(A0 + _gravityAcc(g, true)), qd, qdd);
}

void ZorvBase6D::idyn_momentum(const Twist& A0, const Vector6& v) {
  Twists A;
  Wrenches F;
  A[0] = A0;
  F[0] = bodies[0]->inertia() * A[0];
  _propagateAccFromBase_stationary(A, F, v.data());
  _propagateWrenchToBase(F, tau.data());
  _addArmature(v);
}

void ZorvBase6D::idyn_passive(const Twist& Vr0, const Twist& Ar0, const Vector6& qdr, const Vector6& qddr) {
  Twists Vr, Ar;
  Wrenches F;
  Vr[0] = Vr0;
  Ar[0] = Ar0;
  bodies[0]->idyn_passive(Vr[0], Ar[0], F[0]);
  _propagateAccFromBase_passive(Vr, Ar, F, qdr.data(), qddr.data());
  _propagateWrenchToBase(F, tau.data());
  _addArmature(qddr);
}

void ZorvBase6D::idyn_passive(const Twist& Vr0, const Twist& Ar0, const Vector6& qdr, const Vector6& qddr,
                              const LieGroup::Vector3D& g) {
  idyn_passive(Vr0, Twist(Ar0 + _gravityAcc(g, true)), qdr, qddr);
}

}  // namespace ZorvSDK
}  // namespace TOLMFoundation
