#pragma once
// Shared pieces of the pick-and-place tests: the real controller, the arm
// rebuilt in KDL as the independent reference for poses, and postures found
// on the real model for taught points and pallet corners.
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "KdlArm.h"
#include "controller/ZorvController.h"
#include "programs/PnPBase.h"
#include "programs/Point.h"

namespace PnPTesting {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using TaskPosition = TOLMFoundation::CompositeHTransformTaskPosition;
namespace RP = TOLMZorv::HRI::RobotProgram;

constexpr double kFlange = 0.061;  // m from body 6 to the flange

inline Eigen::Matrix3d zyx(double z, double y, double x) {
  return (Eigen::AngleAxisd(z, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(y, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(x, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

/// Rotation of a point's task angles (rx, ry, rz).
inline Eigen::Matrix3d rotationOf(const RP::Point& point) { return zyx(point.p[5], point.p[4], point.p[3]); }
inline Eigen::Vector3d positionOf(const RP::Point& point) {
  return Eigen::Vector3d(point.p[0], point.p[1], point.p[2]);
}
inline Vector6d jointsOf(const RP::Point& point) { return Eigen::Map<const Vector6d>(point.q); }

/// TCP pose in the base frame from KDL: body 6 · flange · TCP.
inline Eigen::Matrix4d kdlTcp(const ZorvTesting::KdlArm& kdl, const Vector6d& q, const double* tcp) {
  Eigen::Matrix4d tool = Eigen::Matrix4d::Identity();
  tool.topLeftCorner<3, 3>() = zyx(tcp[5], tcp[4], tcp[3]);
  tool.topRightCorner<3, 1>() = Eigen::Vector3d(tcp[0], tcp[1], tcp[2] + kFlange);
  return kdl.pose(q, 6) * tool;
}

/// A controller set up as the control task does, for a whole test program.
TOLMZorv::ZorvController& controller();

/// A posture away from singularities and the joint window's edges (rad).
Vector6d basePosture();
/// A posture with the flange's z axis pointing nearly straight down, the arm
/// reaching about 0.6 m out at 0.3 m height.
Vector6d downPosture();

/// Joints reaching the TCP pose (R, p) with `tcp`, found on the real model by
/// turning and moving the tool there in small steps from `from`. Fails the
/// calling test when no solution is found.
Vector6d postureFor(const double* tcp, const Vector6d& from, const Eigen::Matrix3d& R, const Eigen::Vector3d& p);

/// A point with joints q (its task pose left zero: the geometry ignores it).
RP::Point pointAt(const Vector6d& q);

/// Settings with the TCP and two strokes without waits.
void setStrokes(RP::PnPBase& base, const double* tcp, int approachDirection, double approachDistance,
                int retractDirection, double retractDistance);

/// True when the shared scratch task kinematics holds the zero TCP.
bool sharedKinematicsAtZeroTcp(TOLMZorv::ZorvController& c);
/// Binds the shared scratch task kinematics to `tcp`, as a careless caller might.
void bindSharedKinematics(TOLMZorv::ZorvController& c, const double* tcp);

}  // namespace PnPTesting
