/*
 * Decides whether a pose given to the controller is plausible, and wraps pose angles. Each check
 * returns a Reason that stays empty on success and is otherwise filled by the first value that
 * fails, so a refusal names one value. checkPose runs checkPosition before its angles, while
 * checkReach compares the TCP's distance from shoulder() with armReach() plus the tool's length.
 */
#include "controller/PoseBounds.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "foundation/model/Zorv7Parameters.h"
#include "platform/NumberText.h"

namespace TOLMZorv {
namespace PoseBounds {

namespace {

constexpr const char* kNames[6] = {"x", "y", "z", "u", "v", "w"};
/// Rounding room of the reach bound, m.
constexpr double kReachSlack = 1e-6;

using TOLMPlatform::NumberText;

bool checkValue(int index, double value, double bound, const char* boundName, const char* unit, Reason& r) {
  // Tested first because a NaN compares false with the bound below and would pass it.
  if (!std::isfinite(value)) {
    r.say("%s = %s is not a finite number", kNames[index], NumberText(value).text);
    return false;
  }
  if (std::fabs(value) > bound) {
    r.say("%s = %s %s lies outside the %s of +-%s %s", kNames[index], NumberText(value).text, unit, boundName,
          NumberText(bound).text, unit);
    return false;
  }
  return true;
}

}  // namespace

Reason checkPosition(const double* xyz, double translationBound, const char* boundName) {
  Reason r;
  for (int i = 0; i < 3; ++i)
    if (!checkValue(i, xyz[i], translationBound, boundName, "m", r)) return r;
  return r;
}

Reason checkPose(const double* pose, double translationBound, const char* boundName) {
  Reason r = checkPosition(pose, translationBound, boundName);
  if (r.refused()) return r;
  for (int i = 3; i < 6; ++i)
    if (!checkValue(i, pose[i], kAngle, "angle bound (one turn)", "rad", r)) return r;
  return r;
}

Eigen::Vector3d shoulder() {
  const auto& f = Zorv7Parameters::controlBox().jointFrames;
  return Eigen::Vector3d(0.0, 0.0, f[0].p[2] + f[1].p[2]);
}

double armReach() {
  // Joint 1 turns about the base z axis, so joint 2 stays at the horizontal
  // distance of its offset from the shoulder point; every later offset turns
  // freely: its length is the most it can add.
  const auto& f = Zorv7Parameters::controlBox().jointFrames;
  double reach = std::hypot(f[1].p[0], f[1].p[1]);
  for (int k = 2; k < 6; ++k) reach += std::sqrt(f[k].p[0] * f[k].p[0] + f[k].p[1] * f[k].p[1] + f[k].p[2] * f[k].p[2]);
  return reach;
}

Reason checkReach(const Eigen::Vector3d& tcpInBase, const Eigen::Vector3d& toolOffset) {
  Reason r;
  const double distance = (tcpInBase - shoulder()).norm();
  // The tool's full length counts whatever way the wrist points it, so the bound never falls short
  // of a reachable pose.
  const double bound = armReach() + toolOffset.norm();
  // Negated so that a NaN distance or bound, which makes the comparison false, is refused too.
  if (!(distance <= bound + kReachSlack))
    r.say("the TCP would lie %s m from the shoulder, beyond the reach bound of %s m", NumberText(distance).text,
          NumberText(bound).text);
  return r;
}

// For example 3π/2 becomes −π/2. An infinite or NaN angle comes back as NaN.
double wrapAngle(double angle) {
  double a = std::remainder(angle, 2.0 * M_PI);  // [−π, π]
  // Only −π is moved, to π, giving a half turn one value.
  if (a <= -M_PI) a += 2.0 * M_PI;
  return a;
}

void wrapAngles(double* pose) {
  for (int i = 3; i < 6; ++i) pose[i] = wrapAngle(pose[i]);
}

}  // namespace PoseBounds
}  // namespace TOLMZorv
