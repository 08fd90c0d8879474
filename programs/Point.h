#pragma once
// Taught and computed points of pick-and-place items and pallets.
//
// Lengths m, angles rad. A task pose p is (x, y, z, rx, ry, rz) with the
// rotation R = Rz(rz)·Ry(ry)·Rx(rx); a rotation matrix comes back into these
// angles through Eigen's eulerAngles(2, 1, 0), so rz lies in [0, π].
#include <Eigen/Core>

#include "foundation/model/CompositeHTransformTaskPosition.h"

namespace Json {
class Value;
}

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

/// Degrees to radians, the factor programs use for everything they read.
constexpr double kDegToRad = 0.017453292519943295;

struct Point {
  double q[6] = {0, 0, 0, 0, 0, 0};  ///< joint angles, rad
  double p[6] = {0, 0, 0, 0, 0, 0};  ///< x, y, z (m), rx, ry, rz (rad)

  Point() = default;
  /// Reads "q" and "p" (elements 0 to 5; an absent key or element reads 0).
  /// With radians false the joint angles and the three angles of "p" are
  /// degrees; x, y, z are metres either way. A value that is not an object,
  /// or an element that is not a number, throws the JSON library's exception.
  Point(const Json::Value& json, bool radians);

  void setJointPoint(const Eigen::Matrix<double, 6, 1>& joints);
  /// p = the pose's position and its rotation as rx, ry, rz.
  void setTaskPoint(const TOLMFoundation::CompositeHTransformTaskPosition& pose);
};

/// The three points of one pick or place.
struct PnPPoint {
  Point target;
  Point approach;
  Point retract;
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
