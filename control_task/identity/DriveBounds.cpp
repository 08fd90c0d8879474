/*
 * Derives the limits of a joint's torque value and zero position from the joint table and words a
 * refusal for a value outside them. Both checks validate the joint index before they compute a
 * limit. The two limit functions index the table directly, so their callers must pass 0 to 5.
 */
#include "control_task/identity/DriveBounds.h"

#include <cinttypes>
#include <cmath>

#include "control_task/identity/ZorvControlTaskConfig.h"
#include "platform/NumberText.h"

namespace TOLMZorv {
namespace DriveBounds {

namespace {

namespace Config = ControlTaskConfig;
using TOLMPlatform::NumberText;

bool validJoint(Reason& r, int joint) {
  if (joint >= 0 && joint < Config::kJointCount) return true;
  // Indices count from 0, while the messages below name joints from 1.
  r.say("joint index %d lies outside 0 to 5", joint);
  return false;
}

}  // namespace

double ratedTorqueValue(int joint) {
  const Config::JointConstants& c = Config::kJoints[joint];
  return c.torqueNumerator * c.gearRatio * c.torqueConstant / 1000.0;
}

int64_t zeroPositionLimit(int joint) {
  const Config::JointConstants& c = Config::kJoints[joint];
  const double countsPerRad = double(c.gearRatio) * Config::kCountsPerRevolution / Config::kTwoPi;
  // Rounding down keeps the whole-count limit inside the travel.
  return static_cast<int64_t>(std::floor(countsPerRad * c.positionLimit));
}

Reason checkTorqueValue(int joint, double value) {
  Reason r;
  if (!validJoint(r, joint)) return r;
  const double rated = ratedTorqueValue(joint);
  // A rated 0.005664 gives about 0.004925 to 0.006514; the bounds themselves pass.
  const double low = rated / kTorqueValueFactor, high = rated * kTorqueValueFactor;
  // Tested first because NaN compares false with both bounds and would pass.
  if (!std::isfinite(value))
    r.say("torque value of joint %d = %s is not a finite number", joint + 1, NumberText(value).text);
  else if (value < low || value > high)
    // The value exactly: one just outside never reads as the bound.
    r.say("torque value of joint %d = %s lies outside its bound [%.6g, %.6g], within %g times the drive's rated %.6g",
          joint + 1, NumberText(value).text, low, high, kTorqueValueFactor, rated);
  return r;
}

Reason checkZeroPosition(int joint, int64_t counts) {
  Reason r;
  if (!validJoint(r, joint)) return r;
  const int64_t limit = zeroPositionLimit(joint);
  if (counts < -limit || counts > limit)
    r.say("zero position of joint %d = %" PRId64 " counts lies outside its bound [%" PRId64 ", %" PRId64
          "], the joint's travel",
          joint + 1, counts, -limit, limit);
  return r;
}

}  // namespace DriveBounds
}  // namespace TOLMZorv
