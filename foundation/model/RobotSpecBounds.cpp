#include "foundation/model/RobotSpecBounds.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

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

JointLaw shippedJointLaw(int joint, bool jointModes) {
  JointLaw law;
  law.kp = kLawKp;
  law.kv = kLawKv;
  law.invL2sqr = kLawInvL2sqr;
  const double K = kLawObserverGain[joint];
  law.observerGain = jointModes ? K / (1.0 + K * kLawPeriod) : 0.0;
  law.frictionSlope = kLawFrictionStiffness[joint] / kLawKv;
  law.period = kLawPeriod;
  law.driveInertia = kDriveInertia[joint];
  law.carryEstimatorGain = kLawCarryEstimatorGain / (1.0 + kLawCarryEstimatorGain * kLawPeriod);
  law.carryTakeUp = kLawCarryTakeUp;
  law.carryLetGo = kLawCarryLetGo;
  return law;
}

namespace {

using LoopState = Eigen::Matrix<double, 9, 1>;
using LoopMatrix = Eigen::Matrix<double, 9, 9>;

/// One cycle of a joint's loop at rest, linearised, in the order the cycle
/// computes it (refAcceleration, both observers on last cycle's robust
/// term, the carried torque following what nobody carries at `carryRate`,
/// the law's torque, the arm under last cycle's torque). The target is 0,
/// so e = −q. State: q, q̇, the last q̇r and q̈r, the observers' integrals,
/// robust term, torque command and carried torque.
LoopState loopStep(const JointLaw& law, double modelInertia, double armInertia, double carryRate, const LoopState& x) {
  const double T = law.period;
  const double q = x[0], qdot = x[1], lastQdotRef = x[2], lastQddotRef = x[3];
  const double observerIntegral = x[4], carryIntegral = x[5], lastRobust = x[6], lastTorque = x[7], carried = x[8];
  const double e = -q;
  const double qdotRef = law.kv * e;
  const double qddotRef = law.kp * e - law.kv * qdot;
  const double s = qdotRef - qdot;
  // Each observer books the step of q̇r beyond q̈r·T as momentum, integrates
  // last cycle's robust term, and reads its residual off the momentum M̂·s.
  const double step = modelInertia * (qdotRef - lastQdotRef - T * lastQddotRef) - T * lastRobust;
  double held = observerIntegral + step;
  const double residual = law.observerGain * (held - modelInertia * s);
  held -= T * residual;
  // A law that does not take the estimate out leaves the observer outside
  // its loop: its integral, a root at 1 then, is not the loop's.
  if (law.observerGain == 0.0) held = 0.0;
  double carryHeld = carryIntegral + step;
  const double carryResidual = law.carryEstimatorGain * (carryHeld - modelInertia * s);
  carryHeld -= T * carryResidual;
  double carriedNext = carried - carryRate * T * (carryResidual + residual);
  if (law.carryEstimatorGain == 0.0) carryHeld = carriedNext = 0.0;
  const double robust = law.invL2sqr * s;
  const double torque = modelInertia * qddotRef + robust - residual + law.frictionSlope * qdotRef + carriedNext;
  const double qdotNext = qdot + T * lastTorque / armInertia;
  LoopState next;
  next << q + T * qdotNext, qdotNext, qdotRef, qddotRef, held, carryHeld, robust, torque, carriedNext;
  return next;
}

double loopRadius(const JointLaw& law, double modelInertia, double armInertia, double carryRate) {
  LoopMatrix A;
  for (int k = 0; k < 9; ++k) A.col(k) = loopStep(law, modelInertia, armInertia, carryRate, LoopState::Unit(k));
  if (!A.allFinite()) return std::numeric_limits<double>::infinity();
  const Eigen::EigenSolver<LoopMatrix> roots(A, false);
  if (roots.info() != Eigen::Success) return std::numeric_limits<double>::infinity();
  return roots.eigenvalues().cwiseAbs().maxCoeff();
}

}  // namespace

double jointLawRadius(const JointLaw& law, double modelInertia, double armInertia) {
  // Taking up and letting go: the loop with each rate.
  return std::fmax(loopRadius(law, modelInertia, armInertia, law.carryTakeUp),
                   loopRadius(law, modelInertia, armInertia, law.carryLetGo));
}

bool jointLawStable(int joint, const JointLaw& law, double toolInertia) {
  if (joint < 0 || joint > 5 || !(toolInertia >= 0.0) || !(law.driveInertia >= 0.0)) return false;
  const double links = kSmallestJointInertia[joint];
  const double model = links + law.driveInertia;
  for (const double drives : {kDriveInertiaLow, 1.0, kDriveInertiaHigh}) {
    const double arm = links + drives * law.driveInertia;
    // (model, arm): no inertia of the tool about the joint in this pose, the
    // tool not carried, carried.
    const double cases[3][2] = {{model, arm}, {model + toolInertia, arm}, {model + toolInertia, arm + toolInertia}};
    for (const auto& c : cases)
      for (const double lighter : {1.0, kLawInertiaMargin})
        if (!(jointLawRadius(law, c[0], c[1] / lighter) < 1.0)) return false;
  }
  return true;
}

double maxToolInertia(int joint, const JointLaw& law) {
  if (!jointLawStable(joint, law, 0.0)) return -1.0;
  double low = 0.0, high = 1e-4;
  while (jointLawStable(joint, law, high)) {
    low = high;
    high *= 4.0;
    if (high > 1e4) return low;
  }
  for (int k = 0; k < 48 && high - low > 1e-9 * high; ++k) {
    const double mid = 0.5 * (low + high);
    (jointLawStable(joint, law, mid) ? low : high) = mid;
  }
  return low;
}

double maxToolInertia(int joint) {
  // Computed once: a few thousand loops, some milliseconds.
  static const std::array<double, 6> limits = [] {
    std::array<double, 6> l{};
    for (int j = 0; j < 6; ++j)
      l[j] = std::fmin(maxToolInertia(j, shippedJointLaw(j, true)), maxToolInertia(j, shippedJointLaw(j, false)));
    return l;
  }();
  return joint >= 0 && joint < 6 ? limits[joint] : 0.0;
}

double toolInertia(int joint, double weight, const double com[3]) {
  const double r = toolLever(joint, com);
  return weight * r * r;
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

Reason checkDriveInertia(int joint, double inertia) {
  Reason r;
  if (joint < 0 || joint > 5)
    r.say("joint index %d lies outside 0 to 5", joint);
  else
    checkWithin(r, "inertia", inertia, 0.0, false, kMaxDriveInertia[joint], "kg*m^2");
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
