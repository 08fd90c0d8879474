#include "controller/ParameterBounds.h"

#include <cstdio>

#include "controller/ControllerParameters.h"

namespace TOLMZorv {
namespace ParameterBounds {

namespace {

/// `lowOpen`: the lower bound itself is outside (a value must exceed it).
bool within(Reason& r, const char* name, double value, double low, bool lowOpen, double high, const char* unit) {
  return RobotSpecBounds::checkWithin(r, name, value, low, lowOpen, high, unit);
}

}  // namespace

Reason checkJointGains(int joint, double kp, double kv, double invL2sqr) {
  Reason r;
  if (joint < 0 || joint > 5) {
    std::snprintf(r.text, sizeof r.text, "joint index %d lies outside 0 to 5", joint);
    return r;
  }
  if (within(r, "kp", kp, 0.0, true, kMaxKp, "1/s^2") && within(r, "kv", kv, 0.0, true, kMaxKv, "1/s"))
    within(r, "invL2sqr", invL2sqr, 0.0, false, kMaxInvL2sqr[joint], "N*m*s/rad");
  return r;
}

Reason checkImpedanceGains(double mass, double damping, double stiffness, double invL2sqr) {
  Reason r;
  if (within(r, "mass", mass, 0.0, false, kMaxImpedanceMass, "kg") &&
      within(r, "damping", damping, 0.0, false, kMaxImpedanceDamping, "N*s/m") &&
      within(r, "stiffness", stiffness, 0.0, false, kMaxImpedanceStiffness, "N/m"))
    within(r, "invL2sqr", invL2sqr, 0.0, false, kMaxImpedanceInvL2sqr, "N*s/m");
  return r;
}

Reason checkCollisionThresholds(const double row[8]) {
  static constexpr const char* kNames[8] = {"jTorqueBase",    "jTorqueTangent",      "tTorqueBase",
                                            "tTorqueTangent", "tConstVelTorqueBase", "tConstVelTorqueTangent",
                                            "ErrBase",        "ErrTangent"};
  Reason r;
  for (int c = 0; c < 8; ++c) {
    const bool error = c >= 6;
    const bool base = c % 2 == 0;
    if (!within(r, kNames[c], row[c], 0.0, base, error ? kMaxThresholdError : kMaxThresholdTorque,
                error ? "rad" : "N*m"))
      return r;
  }
  return r;
}

// The tool's inertia bound (with the arm's model, below the controller) is
// stated at the shipped joint gains.
static_assert(RobotSpecBounds::kLawKv == kShippedJointKv && RobotSpecBounds::kLawInvL2sqr == kShippedJointInvL2sqr,
              "the tool's inertia bound is stated at the shipped joint gains");

}  // namespace ParameterBounds
}  // namespace TOLMZorv
