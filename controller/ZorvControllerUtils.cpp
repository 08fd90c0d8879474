#include <cmath>

#include "controller/SingularityMeasure.h"
#include "foundation/model/Zorv7Parameters.h"

namespace TOLMZorv {

namespace {

// The lengths of the arm that its Jacobian determinant depends on, read from
// the joint frames (each joint's offset in its parent's frame), m:
//   upper arm    joint 2 to joint 3 along the arm,
//   forearm      joint 3 to the axis of joint 5 along the forearm,
//   wrist        axis of joint 4 to the axis of joint 6, across the wrist,
//   axis offset  axis of joint 4 to the axis of joint 1, across the arm.
struct ArmLengths {
  double upperArm, forearm, wrist, axisOffset;
};

ArmLengths armLengths() {
  const auto& f = Zorv7Parameters::controlBox().jointFrames;
  return {-f[2].p[0], -f[3].p[0] + f[4].p[2], -f[4].p[1] + f[5].p[2], -f[1].p[1] + f[2].p[2] + f[3].p[2]};
}

// Set when the program loads, so the real-time cycle never meets a first-use
// guard.
const ArmLengths kLengths = armLengths();

}  // namespace

// The determinant of the arm's Jacobian, linear rows first (the same for every
// reference point and every frame it is expressed in), m³. Joint 4 at 0 or π
// splits it into the three classic families, the wrist (joint 5 at 0 or π),
// the elbow (joint 3 at 0 or π, stretched or folded) and the shoulder (the
// wrist centre, where the axis of joint 5 crosses the forearm, over the base
// axis); with joint 4 turned the singular poses lie between them.
double zorvJacobianDeterminant(const double q[6]) {
  const ArmLengths& L = kLengths;
  const double s2 = std::sin(q[1]);
  const double s3 = std::sin(q[2]), c3 = std::cos(q[2]);
  const double s4 = std::sin(q[3]), c4 = std::cos(q[3]);
  const double s5 = std::sin(q[4]), c5 = std::cos(q[4]);
  const double s23 = std::sin(q[1] + q[2]);
  return L.upperArm * ((L.axisOffset * s4 - L.upperArm * s3 * c4) * (-L.wrist * s2 * s4 * c5) -
                       s5 * (L.forearm * s3 - L.wrist * c3 * s4) * (L.upperArm * s2 + L.forearm * s23));
}

}  // namespace TOLMZorv
