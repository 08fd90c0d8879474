#include "controller/ParameterBounds.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/model/Zorv7Parameters.h"
#include "platform/NumberText.h"

namespace TOLMZorv {
namespace ParameterBounds {

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;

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

Reason checkHomeJoint(int joint, double rad) {
  Reason r;
  char name[32];
  std::snprintf(name, sizeof name, "home of joint %d", joint + 1);
  const double range = ZORV_JOINT_RANGE_DEG[joint];
  // The edge as the degree-to-radian conversion gives it is inside, though
  // it may read back a hair beyond the range (214.5° as 214.50000000000003°).
  if (std::fabs(rad) <= range * kRadPerDeg) return r;
  within(r, name, rad * kDegPerRad, -range, range, "deg");
  return r;
}

double leverToLastLink(int joint) {
  const auto& f = Zorv7Parameters::controlBox().jointFrames;
  double lever = 0.0;
  for (int k = joint + 1; k < 6; ++k)
    lever += std::sqrt(f[k].p[0] * f[k].p[0] + f[k].p[1] * f[k].p[1] + f[k].p[2] * f[k].p[2]);
  return lever;
}

double toolMassLimit(const double com[3]) {
  const double reach = std::sqrt(com[0] * com[0] + com[1] * com[1] + com[2] * com[2]);
  double limit = std::numeric_limits<double>::infinity();
  for (int j = 0; j < 6; ++j) {
    const double lever = leverToLastLink(j) + reach;
    if (lever > 0.0) limit = std::fmin(limit, ZORV_JOINT_TORQUE_LIMIT[j] / (kGravity * lever));
  }
  return limit;
}

Reason checkTool(double weight, const double com[3]) {
  Reason r;
  static constexpr const char* kNames[3] = {"xcom", "ycom", "zcom"};
  if (!within(r, "weight", weight, 0.0, std::numeric_limits<double>::infinity(), "kg")) return r;
  for (int i = 0; i < 3; ++i)
    if (!within(r, kNames[i], com[i], -PoseBounds::kToolTranslation, PoseBounds::kToolTranslation, "m")) return r;
  const double limit = toolMassLimit(com);
  if (weight > limit)
    r.say("weight = %s kg is more than the joints hold at rest with this centre of mass (%s kg)",
          NumberText(weight).text, NumberText(limit).text);
  return r;
}

Reason checkMountAngles(double yRot, double zRot) {
  Reason r;
  if (within(r, "yRot", yRot, -kMaxMountAngle, kMaxMountAngle, "deg"))
    within(r, "zRot", zRot, -kMaxMountAngle, kMaxMountAngle, "deg");
  return r;
}

}  // namespace ParameterBounds
}  // namespace TOLMZorv
