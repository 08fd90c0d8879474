/*
 * Fills points from JSON, joint values or a pose, keeping angles in radians.
 */
#include "programs/Point.h"

#include <json/json.h>

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

/// Element i of array `key`, 0 when the key or the element is absent.
double element(const Json::Value& json, const char* key, Json::ArrayIndex i) {
  const Json::Value& array = json[key];
  if (array.isNull()) return 0.0;
  const Json::Value& v = array[i];
  return v.isNull() ? 0.0 : v.asDouble();
}

}  // namespace

Point::Point(const Json::Value& json, bool radians) {
  for (Json::ArrayIndex i = 0; i < 6; ++i) {
    q[i] = element(json, "q", i);
    p[i] = element(json, "p", i);
  }
  // Degrees remain from here on. In `p` only elements 3 to 5 are angles: (0.5, 0, 0, 90, 0, 0)
  // becomes (0.5, 0, 0, 1.5708, 0, 0).
  if (radians) return;
  for (int i = 0; i < 6; ++i) q[i] *= kDegToRad;
  for (int i = 3; i < 6; ++i) p[i] *= kDegToRad;
}

void Point::setJointPoint(const Eigen::Matrix<double, 6, 1>& joints) {
  for (int i = 0; i < 6; ++i) q[i] = joints[i];
}

void Point::setTaskPoint(const TOLMFoundation::CompositeHTransformTaskPosition& pose) {
  const Eigen::Matrix3d& R = pose.R;
  // Eigen returns the angles in the order of the axes asked for, Z, Y, X, so they are stored
  // reversed: zyx[0] is rz and goes to p[5].
  const Eigen::Vector3d zyx = R.eulerAngles(2, 1, 0);
  for (int i = 0; i < 3; ++i) p[i] = pose.p[i];
  p[3] = zyx[2];
  p[4] = zyx[1];
  p[5] = zyx[0];
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
