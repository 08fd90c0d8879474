#pragma once
// The Zorv7 arm built a second time in KDL, from the arm's geometry and mass
// table written out here (not taken from the model under test), as an
// independent reference for kinematics and dynamics.
//
// Chain: for each arm joint a fixed segment carrying the joint frame's offset,
// then a segment turning about z with its tip at the joint end, so the tip
// frame of segment 2i is body i's frame and holds body i's inertia.
#include <kdl/chain.hpp>
#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainidsolver_recursive_newton_euler.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include <Eigen/Core>
#include <array>
#include <memory>

namespace ZorvTesting {

struct KdlArm {
  KDL::Chain chain;

  // Rotation rows, displacement of the joint frames 1..6.
  static constexpr double kOffsets[6][12] = {
      {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0.078},        {0, 1, 0, 0, 0, -1, -1, 0, 0, 0, -0.1098, 0.222},
      {1, 0, 0, 0, 1, 0, 0, 0, 1, -0.45, 0, -0.0326},  {0, 0, -1, 1, 0, 0, 0, -1, 0, -0.266, 0, -0.0737},
      {0, 1, 0, 0, 0, -1, -1, 0, 0, 0, -0.115, 0.084}, {0, 0, -1, 1, 0, 0, 0, -1, 0, -0.167, 0, 0.068},
  };
  // Body poses at the zero configuration, from the arm's drawing: rotation rows,
  // origin (bodies 1..6).
  static constexpr double kZeroPoses[6][12] = {
      {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0.078},        {0, 1, 0, 0, 0, -1, -1, 0, 0, 0, -0.1098, 0.3},
      {0, 1, 0, 0, 0, -1, -1, 0, 0, 0, -0.0772, 0.75}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, -0.0035, 1.016},
      {0, 1, 0, 0, 0, -1, -1, 0, 0, 0, -0.1185, 1.1},  {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, -0.1865, 1.267},
  };
  // mass, com (base frame, zero configuration), Ixx Iyy Izz Ixy Iyz Ixz (base
  // axes), links 1..6 (link 6 without tool).
  static constexpr double kMasses[6][10] = {
      {11.80301028, 0, -0.04732382, 0.20995867, 0.15418559, 0.12937017, 0.05964415, -2.35e-6, -0.04854267, 1.739e-5},
      {7.99292141, 6.01e-6, -0.16846227, 0.55216149, 0.29362989, 0.28094142, 0.03620609, -4e-7, 0.03728952, 1.441e-5},
      {2.99134127, 4.441e-5, -0.00530098, 0.90122139, 0.03427124, 0.03408518, 0.00450709, 1.41e-6, 0.00185907, 7.43e-6},
      {2.12317035, 6.946e-5, -0.07574045, 1.09106511, 0.00672334, 0.00279246, 0.00619341, 3.9e-6, -0.00128342, 1.46e-6},
      {2.28865091, 6.474e-5, -0.18327952, 1.1923619, 0.00996598, 0.00979853, 0.00272125, 4e-8, -0.00093616, 3.31e-6},
      {0.40083918, 0, -0.18698743, 1.29812342, 0.00043534, 0.00044549, 0.00059634, 1.3e-7, 5.1e-7, -2e-8},
  };

  static Eigen::Matrix3d rows(const double* r) {
    Eigen::Matrix3d R;
    R << r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8];
    return R;
  }
  static KDL::Frame frame(const double* r) {
    return KDL::Frame(KDL::Rotation(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]),
                      KDL::Vector(r[9], r[10], r[11]));
  }

  /// The tool is a point mass of toolWeight at toolCom from link 6's own
  /// centre of mass (link 6's axes), which KDL adds to link 6 as a second
  /// rigid body. `armature` (kg·m² per joint) is each joint's own inertia,
  /// KDL's joint inertia.
  explicit KdlArm(double toolWeight = 0.0, const Eigen::Vector3d& toolCom = Eigen::Vector3d::Zero(),
                  const std::array<double, 6>& armature = {}) {
    for (int i = 0; i < 6; ++i) {
      chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::Fixed), frame(kOffsets[i])));
      const double* m = kMasses[i];
      const double mass = m[0];
      const Eigen::Vector3d c(m[1], m[2], m[3]);
      Eigen::Matrix3d I;
      I << m[4], m[7], m[9], m[7], m[5], m[8], m[9], m[8], m[6];
      const Eigen::Matrix3d Rk = rows(kZeroPoses[i]);
      const Eigen::Vector3d pk(kZeroPoses[i][9], kZeroPoses[i][10], kZeroPoses[i][11]);
      const Eigen::Vector3d cb = Rk.transpose() * (c - pk);
      const Eigen::Matrix3d Ib = Rk.transpose() * I * Rk;
      // KDL's order: Ixx, Iyy, Izz, Ixy, Ixz, Iyz.
      KDL::RigidBodyInertia inertia(mass, KDL::Vector(cb.x(), cb.y(), cb.z()),
                                    KDL::RotationalInertia(Ib(0, 0), Ib(1, 1), Ib(2, 2), Ib(0, 1), Ib(0, 2), Ib(1, 2)));
      if (i == 5 && toolWeight != 0.0) {
        const Eigen::Vector3d tool = cb + toolCom;
        inertia = inertia + KDL::RigidBodyInertia(toolWeight, KDL::Vector(tool.x(), tool.y(), tool.z()),
                                                  KDL::RotationalInertia::Zero());
      }
      chain.addSegment(
          KDL::Segment(KDL::Joint(KDL::Joint::RotZ, 1.0, 0.0, armature[i]), KDL::Frame::Identity(), inertia));
    }
  }

  static KDL::JntArray joints(const Eigen::Matrix<double, 6, 1>& v) {
    KDL::JntArray a(6);
    for (int i = 0; i < 6; ++i) a(i) = v(i);
    return a;
  }

  /// Pose of body i (1..6) in the base frame.
  Eigen::Matrix4d pose(const Eigen::Matrix<double, 6, 1>& q, int body) const {
    KDL::ChainFkSolverPos_recursive fk(chain);
    KDL::Frame f;
    fk.JntToCart(joints(q), f, 2 * body);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) T(r, c) = f.M(r, c);
      T(r, 3) = f.p(r);
    }
    return T;
  }

  /// Body Jacobian of body i, linear-first, in body i's frame.
  Eigen::Matrix<double, 6, 6> bodyJacobian(const Eigen::Matrix<double, 6, 1>& q, int body) const {
    KDL::ChainJntToJacSolver solver(chain);
    KDL::Jacobian J(6);
    solver.JntToJac(joints(q), J, 2 * body);
    const Eigen::Matrix3d Rt = pose(q, body).topLeftCorner<3, 3>().transpose();
    Eigen::Matrix<double, 6, 6> out;
    out.topRows<3>() = Rt * J.data.topRows<3>();
    out.bottomRows<3>() = Rt * J.data.bottomRows<3>();
    return out;
  }

  /// Torques of M(q)·q̈ + C(q, q̇)·q̇ + g(q) for gravity g (KDL's sign: holding).
  Eigen::Matrix<double, 6, 1> inverseDynamics(const Eigen::Matrix<double, 6, 1>& q,
                                              const Eigen::Matrix<double, 6, 1>& qd,
                                              const Eigen::Matrix<double, 6, 1>& qdd, const Eigen::Vector3d& g) const {
    KDL::ChainIdSolver_RNE id(chain, KDL::Vector(g.x(), g.y(), g.z()));
    KDL::JntArray tau(6);
    KDL::Wrenches f(chain.getNrOfSegments(), KDL::Wrench::Zero());
    id.CartToJnt(joints(q), joints(qd), joints(qdd), f, tau);
    return tau.data;
  }

  Eigen::Matrix<double, 6, 6> massMatrix(const Eigen::Matrix<double, 6, 1>& q) const {
    KDL::ChainDynParam dyn(chain, KDL::Vector(0, 0, -9.81));
    KDL::JntSpaceInertiaMatrix H(6);
    dyn.JntToMass(joints(q), H);
    return H.data;
  }

  /// The Coriolis and centrifugal torques C(q, q̇)·q̇.
  Eigen::Matrix<double, 6, 1> coriolis(const Eigen::Matrix<double, 6, 1>& q,
                                       const Eigen::Matrix<double, 6, 1>& qd) const {
    KDL::ChainDynParam dyn(chain, KDL::Vector(0, 0, -9.81));
    KDL::JntArray c(6);
    dyn.JntToCoriolis(joints(q), joints(qd), c);
    return c.data;
  }
};

}  // namespace ZorvTesting
