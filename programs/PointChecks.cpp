/*
 * Picks the bound that applies to each value of a point, TCP or frame and words the refusal; the
 * bounds themselves come from SettingRanges and PoseBounds. Each check stops at the first fault,
 * and a point's joints are judged before its pose, so one text names one fault.
 */
#include "programs/PointChecks.h"

#include <cmath>
#include <cstdio>

#include "controller/MotionLimits.h"
#include "controller/PoseBounds.h"
#include "controller/SettingRanges.h"
#include "platform/NumberText.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

std::string refusal(const std::string& what, const char* reason) { return what + " is invalid: " + reason; }

}  // namespace

std::string pointFault(const Point& point, const std::string& what) {
  for (int j = 0; j < 6; ++j) {
    // The range test works in degrees while the point holds radians: 1.5708 is tested as about 90.
    // Joints count from 1 in the text, so j = 0 is reported as joint 1.
    const double deg = point.q[j] * ZORV_DEG_PER_RAD;
    if (SettingRanges::isJointTargetDeg(j, deg)) continue;
    char text[160];
    const TOLMPlatform::NumberText value(deg);
    if (!std::isfinite(deg))
      std::snprintf(text, sizeof text, "joint %d = %s is not a finite number", j + 1, value.text);
    else
      std::snprintf(text, sizeof text, "joint %d = %s degrees lies outside the software range of +-%s degrees", j + 1,
                    value.text, TOLMPlatform::NumberText(ZORV_JOINT_RANGE_DEG[j]).text);
    return refusal(what, text);
  }
  const PoseBounds::Reason why = PoseBounds::checkPose(point.p, PoseBounds::kWorkspaceTranslation, "workspace bound");
  // The joined text is a temporary; it lives until refusal has copied it into the result.
  if (why.refused()) return refusal(what, (std::string("task pose ") + why.text).c_str());
  return std::string();
}

std::string tcpFault(const double* tcp, const std::string& what) {
  const PoseBounds::Reason why = PoseBounds::checkPose(tcp, PoseBounds::kToolTranslation, "tool bound");
  return why.refused() ? refusal(what, why.text) : std::string();
}

// `pose` is read for kind 1 only and `points` for kinds 2 and 3 only, so the argument a kind does
// not use may be null.
std::string frameFault(int kind, const double (*points)[3], const double* pose, const std::string& what) {
  if (kind == 1) {
    const PoseBounds::Reason why = PoseBounds::checkPose(pose, PoseBounds::kWorkspaceTranslation, "workspace bound");
    return why.refused() ? refusal(what, why.text) : std::string();
  }
  if (kind == 2 || kind == 3) {
    for (int k = 0; k < 3; ++k) {
      const PoseBounds::Reason why =
          PoseBounds::checkPosition(points[k], PoseBounds::kWorkspaceTranslation, "workspace bound");
      if (why.refused()) return refusal(what, ("point " + std::to_string(k + 1) + ": " + why.text).c_str());
    }
  }
  return std::string();
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
