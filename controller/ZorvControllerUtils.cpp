#include <cmath>

#include "controller/SingularityMeasure.h"

namespace TOLMZorv {

double zorvJacobianDeterminant(const double q[6]) {
  const double s2 = std::sin(q[1]);
  const double s3 = std::sin(q[2]), c3 = std::cos(q[2]);
  const double s4 = std::sin(q[3]), c4 = std::cos(q[3]);
  const double s5 = std::sin(q[4]), c5 = std::cos(q[4]);
  const double s23 = std::sin(q[1] + q[2]);
  return (0.011 * s4 - 0.54 * s3 * c4) * (-0.16 * s2 * s4 * c5) -
         0.54 * s5 * (0.46 * s3 - 0.16 * c3 * s4) * (0.54 * s2 + 0.46 * s23);
}

}  // namespace TOLMZorv
