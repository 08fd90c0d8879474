#include "controller/ParameterBounds.h"

#include <cmath>
#include <cstdio>

#include "controller/ControllerParameters.h"
#include "platform/NumberText.h"

namespace TOLMZorv {
namespace ParameterBounds {

namespace {

using TOLMPlatform::NumberText;

/// Whether low ≤ value ≤ high; the refusal line names the value exactly,
/// followed by `note` when one is given.
bool within(Reason& r, const char* name, double value, double low, double high, const char* unit,
            const char* note = nullptr) {
  if (!std::isfinite(value)) {
    r.say("%s = %s is not a finite number", name, NumberText(value).text);
    return false;
  }
  if (value < low || value > high) {
    r.say("%s = %s %s lies outside its bound [%s, %s] %s%s%s", name, NumberText(value).text, unit, NumberText(low).text,
          NumberText(high).text, unit, note != nullptr ? " " : "", note != nullptr ? note : "");
    return false;
  }
  return true;
}

}  // namespace

double minKv(double kp) { return std::sqrt(2.0 * kp); }

Reason checkJointGains(int joint, double kp, double kv, double invL2sqr) {
  Reason r;
  if (joint < 0 || joint > 5) {
    r.say("joint index %d lies outside 0 to 5", joint);
    return r;
  }
  if (within(r, "kp", kp, kMinKp, kMaxKp, "1/s^2") &&
      within(r, "kv", kv, minKv(kp), kMaxKv, "1/s", "(at least sqrt(2 kp))"))
    within(r, "invL2sqr", invL2sqr, kMinInvL2sqr, kMaxInvL2sqr[joint], "N*m*s/rad");
  return r;
}

Reason checkImpedanceGains(double mass, double damping, double stiffness, double invL2sqr) {
  Reason r;
  if (within(r, "mass", mass, 0.0, kMaxImpedanceMass, "kg") &&
      within(r, "damping", damping, 0.0, kMaxImpedanceDamping, "N*s/m") &&
      within(r, "stiffness", stiffness, 0.0, kMaxImpedanceStiffness, "N/m"))
    within(r, "invL2sqr", invL2sqr, 0.0, kMaxImpedanceInvL2sqr, "N*s/m");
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
    const double floor = !base ? 0.0 : (error ? kMinThresholdError : kMinThresholdTorque);
    if (!within(r, kNames[c], row[c], floor, error ? kMaxThresholdError : kMaxThresholdTorque, error ? "rad" : "N*m"))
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
