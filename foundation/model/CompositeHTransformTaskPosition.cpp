/*
 * Flattens the pose into six numbers: yaw is settled first, and pitch and roll then follow from
 * that choice.
 */
#include "foundation/model/CompositeHTransformTaskPosition.h"

#include <cmath>

namespace TOLMFoundation {

Eigen::Matrix<double, 6, 1> CompositeHTransformTaskPosition::asVector() const {
  double yaw = std::atan2(R(1, 0), R(0, 0));
  const double c = std::sqrt(R(2, 1) * R(2, 1) + R(2, 2) * R(2, 2));
  double pitch;
  if (yaw < 0.0) {
    yaw += M_PI;
    pitch = std::atan2(-R(2, 0), -c);
  } else {
    pitch = std::atan2(-R(2, 0), c);
  }
  const double sy = std::sin(yaw), cy = std::cos(yaw);
  // Taking roll from the chosen yaw suits both branches and stays defined at c = 0, where R(2, 1)
  // and R(2, 2) vanish.
  const double roll = std::atan2(sy * R(0, 2) - cy * R(1, 2), cy * R(1, 1) - sy * R(0, 1));
  Eigen::Matrix<double, 6, 1> out;
  out << roll, pitch, yaw, p(0), p(1), p(2);
  return out;
}

}  // namespace TOLMFoundation
