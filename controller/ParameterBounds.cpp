#include "controller/ParameterBounds.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/model/Zorv7Parameters.h"

namespace TOLMZorv {
namespace ParameterBounds {

namespace {

constexpr double kDegPerRad = 57.29577951308232;

/// `lowOpen`: the lower bound itself is outside (a value must exceed it).
bool within(Reason& r, const char* name, double value, double low, bool lowOpen, double high, const char* unit) {
  if (!std::isfinite(value)) {
    std::snprintf(r.text, sizeof r.text, "%s = %g is not a finite number", name, value);
    return false;
  }
  if ((lowOpen ? value <= low : value < low) || value > high) {
    std::snprintf(r.text, sizeof r.text, "%s = %g %s lies outside its bound %s%g, %g%s %s", name, value, unit,
                  lowOpen ? "(" : "[", low, high, "]", unit);
    return false;
  }
  return true;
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

Reason checkHomeJoint(int joint, double rad) {
  Reason r;
  char name[32];
  std::snprintf(name, sizeof name, "home of joint %d", joint + 1);
  const double range = ZORV_JOINT_RANGE_DEG[joint];
  within(r, name, rad * kDegPerRad, -range, false, range, "deg");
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
  if (!within(r, "weight", weight, 0.0, false, std::numeric_limits<double>::infinity(), "kg")) return r;
  for (int i = 0; i < 3; ++i)
    if (!within(r, kNames[i], com[i], -PoseBounds::kToolTranslation, false, PoseBounds::kToolTranslation, "m"))
      return r;
  const double limit = toolMassLimit(com);
  if (weight > limit)
    std::snprintf(r.text, sizeof r.text,
                  "weight = %g kg is more than the joints hold at rest with this centre of mass (%.3f kg)", weight,
                  limit);
  return r;
}

Reason checkMountAngles(double yRot, double zRot) {
  Reason r;
  if (within(r, "yRot", yRot, -kMaxMountAngle, false, kMaxMountAngle, "deg"))
    within(r, "zRot", zRot, -kMaxMountAngle, false, kMaxMountAngle, "deg");
  return r;
}

}  // namespace ParameterBounds
}  // namespace TOLMZorv
