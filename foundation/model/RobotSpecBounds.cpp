#include "foundation/model/RobotSpecBounds.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include <Eigen/Core>

#include "foundation/model/Zorv7Parameters.h"
#include "platform/NumberText.h"

namespace TOLMZorv {

void BoundReason::say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
}

namespace RobotSpecBounds {

namespace {

constexpr double kRadPerDeg = 0.017453292519943295;

using TOLMPlatform::NumberText;

}  // namespace

bool checkWithin(Reason& r, const char* name, double value, double low, bool lowOpen, double high, const char* unit) {
  if (!std::isfinite(value)) {
    r.say("%s = %s is not a finite number", name, NumberText(value).text);
    return false;
  }
  if ((lowOpen ? value <= low : value < low) || value > high) {
    // The value exactly: one just outside never reads as the bound.
    r.say("%s = %s %s lies outside its bound %s%s, %s] %s", name, NumberText(value).text, unit, lowOpen ? "(" : "[",
          NumberText(low).text, NumberText(high).text, unit);
    return false;
  }
  return true;
}

Reason checkHomeJoint(int joint, double rad) {
  Reason r;
  if (joint < 0 || joint > 5) {
    r.say("joint index %d lies outside 0 to 5", joint);
    return r;
  }
  // Compared in radians, where a home read in degrees lands: the edge
  // itself (174.5 degrees, as the file or a client gives it) is outside.
  const double range = ZORV_JOINT_RANGE_DEG[joint];
  if (!std::isfinite(rad))
    r.say("home of joint %d = %s is not a finite number", joint + 1, NumberText(rad).text);
  else if (std::fabs(rad) >= range * kRadPerDeg)
    r.say("home of joint %d = %s deg lies outside its bound (%s, %s) deg", joint + 1, NumberText(rad / kRadPerDeg).text,
          NumberText(-range).text, NumberText(range).text);
  return r;
}

double leverToLastLink(int joint) {
  const auto& f = Zorv7Parameters::controlBox().jointFrames;
  double lever = 0.0;
  for (int k = joint + 1; k < 6; ++k)
    lever += std::sqrt(f[k].p[0] * f[k].p[0] + f[k].p[1] * f[k].p[1] + f[k].p[2] * f[k].p[2]);
  return lever;
}

double toolLever(int joint, const double com[3]) {
  // The tool's centre of mass in the last link's frame: the link's own
  // centre of mass (given in the base frame at the zero configuration, where
  // the link's pose follows from the joint frames) plus `com` in its axes.
  const Zorv7Parameters& p = Zorv7Parameters::controlBox();
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d o = Eigen::Vector3d::Zero();
  for (const auto& f : p.jointFrames) {
    o += R * Eigen::Vector3d(f.p[0], f.p[1], f.p[2]);
    R = R * Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(f.R.data());
  }
  const auto& c = p.links[6].com;
  const Eigen::Vector3d point =
      R.transpose() * (Eigen::Vector3d(c[0], c[1], c[2]) - o) + Eigen::Vector3d(com[0], com[1], com[2]);
  // Joint 6 turns about the last link's z axis.
  if (joint == 5) return point.head<2>().norm();
  return leverToLastLink(joint) + point.norm();
}

double maxToolInertia(int joint) {
  const double M = kSmallestJointInertia[joint];
  return M * ((kLawDamping - kLawPeriod * kLawInvL2sqr / M) / (kLawPeriod * (kLawKv + kLawObserverGain[joint])) - 1.0);
}

double toolMassLimit(const double com[3]) {
  double limit = std::numeric_limits<double>::infinity();
  for (int j = 0; j < 6; ++j) {
    const double r = toolLever(j, com);
    if (r <= 0.0) continue;
    limit = std::fmin(limit, ZORV_JOINT_TORQUE_LIMIT[j] / (kGravity * r));
    limit = std::fmin(limit, maxToolInertia(j) / (r * r));
  }
  return limit;
}

Reason checkTool(double weight, const double com[3]) {
  Reason r;
  static constexpr const char* kNames[3] = {"xcom", "ycom", "zcom"};
  if (!checkWithin(r, "weight", weight, 0.0, false, std::numeric_limits<double>::infinity(), "kg")) return r;
  for (int i = 0; i < 3; ++i)
    if (!checkWithin(r, kNames[i], com[i], -kToolTranslation, false, kToolTranslation, "m")) return r;
  const double limit = toolMassLimit(com);
  if (weight > limit)
    r.say("weight = %s kg is more than the joints carry with this centre of mass (%.6f kg)", NumberText(weight).text,
          limit);
  return r;
}

Reason checkMountAngles(double yRot, double zRot) {
  Reason r;
  if (checkWithin(r, "yRot", yRot, -kMaxMountAngle, false, kMaxMountAngle, "deg"))
    checkWithin(r, "zRot", zRot, -kMaxMountAngle, false, kMaxMountAngle, "deg");
  return r;
}

Reason checkJointFriction(int joint, double coulomb, double viscous) {
  Reason r;
  if (joint < 0 || joint > 5) {
    r.say("joint index %d lies outside 0 to 5", joint);
    return r;
  }
  if (checkWithin(r, "coulomb", coulomb, 0.0, false, kMaxCoulombFriction[joint], "N·m"))
    checkWithin(r, "viscous", viscous, 0.0, false, kMaxViscousFriction[joint], "N·m·s/rad");
  return r;
}

}  // namespace RobotSpecBounds
}  // namespace TOLMZorv
