/*
 * Decides whether gains, tool, friction, drive inertia and collision thresholds may be taken over,
 * and words the refusal when they may not. Plain range checks stop at the first value out of
 * bounds. The stability checks pack gains and context into one law record through jointLaw and
 * hand it to RobotSpecBounds::jointLawStable, so the ceiling on invL2sqr and the check with a tool
 * rest on the same criterion. Two tables, the shipped observer gains and the invL2sqr ceilings,
 * are computed once on first use and then just read.
 */
#include "controller/ParameterBounds.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "controller/CarriedTorque.h"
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
  // NaN compares false with both bounds and would pass the range test below, so finiteness has to
  // be tested first.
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

// Lower bound of kv for a given kp: kp = 100 gives sqrt(200) ≈ 14.14, which the shipped kv of 20
// clears. kp must not be negative, or the root is NaN.
double minKv(double kp) { return std::sqrt(2.0 * kp); }

// The returned Reason stays untouched when the three gains are accepted. The joint is counted from
// 0 here, in the message too.
Reason checkJointGains(int joint, double kp, double kv, double invL2sqr) {
  Reason r;
  if (joint < 0 || joint > 5) {
    r.say("joint index %d lies outside 0 to 5", joint);
    return r;
  }
  // The order matters: kv's lower bound is computed from kp, so kp must have passed its own range
  // first. The short circuit also keeps the message to one offending gain.
  if (within(r, "kp", kp, kMinKp, kMaxKp, "1/s^2") &&
      within(r, "kv", kv, minKv(kp), kMaxKv, "1/s", "(at least sqrt(2 kp))"))
    within(r, "invL2sqr", invL2sqr, kMinInvL2sqr, maxInvL2sqr(joint), "N*m*s/rad");
  return r;
}

// Turns the continuous gain K into its discrete equivalent K / (1 + K·T) for the law period T,
// which stays below 1/T however large K is. The pointer leads to six static entries and remains
// valid after the call.
const double* shippedObserverGains() {
  static const std::array<double, 6> gains = [] {
    std::array<double, 6> g{};
    for (int j = 0; j < 6; ++j) {
      const double K = RobotSpecBounds::kLawObserverGain[j];
      g[j] = K / (1.0 + K * RobotSpecBounds::kLawPeriod);
    }
    return g;
  }();
  return gains.data();
}

// Ceiling of invL2sqr, searched at the lowest accepted kp and the lowest kv that goes with it,
// without a tool. It therefore depends on the joint alone, not on the gains being checked. A joint
// outside 0 to 5 gets 0.
double maxInvL2sqr(int joint) {
  static const std::array<double, 6> ceilings = [] {
    std::array<double, 6> c{};
    const JointFriction friction;
    LawContext context;
    context.friction = &friction;
    context.observerGain = shippedObserverGains();
    context.driveInertia = RobotSpecBounds::kDriveInertia;
    const double kv = minKv(kMinKp);
    for (int j = 0; j < 6; ++j) {
      auto stable = [&](double invL2sqr) {
        return RobotSpecBounds::jointLawStable(j, jointLaw(LawSet::kJoint, j, kMinKp, kv, invL2sqr, context), 0.0);
      };
      // Doubling brackets the stability limit: low moves up to the last stable value, high ends at
      // the first unstable one. The 1e6 stop ends the search if no unstable value turns up.
      double low = kMinInvL2sqr, high = 2.0 * kMinInvL2sqr;
      while (stable(high) && high < 1e6) low = high, high *= 2.0;
      // Sixty halvings shrink the bracket to about the resolution of a double. The result is taken
      // from low, which moves only to values tested stable.
      for (int k = 0; k < 60; ++k) {
        const double mid = 0.5 * (low + high);
        (stable(mid) ? low : high) = mid;
      }
      // Three digits, rounded down.
      // (By or into a whole power of ten, so that the figure is the one
      // that reads.)
      const double digits = 2.0 - std::floor(std::log10(low));
      // For example 12.3456 has digits = 1 and gives floor(123.456) / 10 = 12.3; 12345 has digits
      // = -2 and gives floor(123.45) · 100 = 12300.
      const double scale = std::pow(10.0, std::fabs(digits));
      c[j] = digits >= 0.0 ? std::floor(low * scale) / scale : std::floor(low / scale) * scale;
    }
    return c;
  }();
  return joint >= 0 && joint < 6 ? ceilings[joint] : 0.0;
}

// The joint index is not checked here and must lie in 0 to 5. Null context pointers count as no
// observer, no friction and no drive inertia; the task set takes no observer gain even when one is
// given.
RobotSpecBounds::JointLaw jointLaw(LawSet set, int joint, double kp, double kv, double invL2sqr,
                                   const LawContext& context) {
  RobotSpecBounds::JointLaw law;
  law.kp = kp;
  law.kv = kv;
  law.invL2sqr = invL2sqr;
  law.observerGain = set == LawSet::kJoint && context.observerGain != nullptr ? context.observerGain[joint] : 0.0;
  // The compensation's slope where it is steepest, at rest, read off the
  // compensation itself: whatever its form, the criterion sees it.
  if (context.friction != nullptr) {
    // With the plan's velocity at 0 the viscous part drops out, leaving coulomb / (kv·band): 0.2 /
    // (20 · 2e-5) = 500 N·m·s/rad for the first joint's default friction at kv = 20.
    constexpr double kRest = 1e-9;  // rad/s, deep inside any linear zone
    law.frictionSlope = context.friction->torque(joint, kRest, 0.0, kv) / kRest;
  }
  law.period = context.period;
  law.driveInertia = context.driveInertia != nullptr ? context.driveInertia[joint] : 0.0;
  // What the law carries besides its model, in every mode.
  const double K = CarriedTorque::kEstimatorGain;
  law.carryEstimatorGain = K / (1.0 + K * context.period);
  law.carryTakeUp = CarriedTorque::kTakeUpRate;
  law.carryLetGo = CarriedTorque::kLetGoRate;
  return law;
}

// Tests the joints in order and reports the first one whose law fails with the tool's inertia
// added; a weight of 0 or less counts as no tool. `newcomer` does not affect the verdict, it just
// picks which input the message blames.
Reason checkLawWithTool(LawSet set, const GainSet& gains, double toolWeight, const double toolCom[3],
                        const LawContext& context, LawInput newcomer) {
  Reason r;
  const char* setName = set == LawSet::kJoint ? "joint" : "task";
  for (int j = 0; j < kParameterRows; ++j) {
    const RobotSpecBounds::JointLaw law = jointLaw(set, j, gains.kp[j], gains.kv[j], gains.invL2sqr[j], context);
    const double inertia = toolWeight > 0.0 ? RobotSpecBounds::toolInertia(j, toolWeight, toolCom) : 0.0;
    if (RobotSpecBounds::jointLawStable(j, law, inertia)) continue;
    // The heaviest tool these gains keep stable at this centre of mass.
    const double lever = RobotSpecBounds::toolLever(j, toolCom);
    // An inertia limit becomes a weight through m = I / lever²: 0.02 kg·m² at a lever of 0.1 m
    // allows 2 kg. A negative limit means the law fails even without a tool.
    const double most = RobotSpecBounds::maxToolInertia(j, law);
    char limit[96];
    if (most < 0.0)
      std::snprintf(limit, sizeof limit, "these gains keep it even without a tool");
    else
      std::snprintf(limit, sizeof limit, "these gains keep it with at most %.6f kg at that centre of mass",
                    lever > 0.0 ? most / (lever * lever) : 0.0);
    char gainsText[160];
    std::snprintf(gainsText, sizeof gainsText, "kp %s, kv %s, invL2sqr %s", NumberText(gains.kp[j]).text,
                  NumberText(gains.kv[j]).text, NumberText(gains.invL2sqr[j]).text);
    char toolText[160] = "no tool";
    if (toolWeight > 0.0)
      std::snprintf(toolText, sizeof toolText, "%s kg at (%s, %s, %s) m", NumberText(toolWeight).text,
                    NumberText(toolCom[0]).text, NumberText(toolCom[1]).text, NumberText(toolCom[2]).text);
    switch (newcomer) {
      case LawInput::kTool:
        r.say("a tool of %s leaves joint %d's law without its stability margin at the %s gains in force (%s): %s",
              toolText, j + 1, setName, gainsText, limit);
        break;
      case LawInput::kGains:
        r.say("joint %d's %s gains %s leave its law without its stability margin with the tool in force (%s): %s",
              j + 1, setName, gainsText, toolText, limit);
        break;
      case LawInput::kFriction:
        r.say(
            "joint %d's friction (Coulomb %s N*m) leaves its law without its stability margin at the %s gains in "
            "force (%s) with the tool in force (%s)",
            j + 1, NumberText(context.friction != nullptr ? context.friction->coulomb[j] : 0.0).text, setName,
            gainsText, toolText);
        break;
      case LawInput::kDriveInertia:
        r.say(
            "joint %d's drive inertia %s kg*m^2 leaves its law without its stability margin at the %s gains in "
            "force (%s) with the tool in force (%s)",
            j + 1, NumberText(law.driveInertia).text, setName, gainsText, toolText);
        break;
    }
    return r;
  }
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

// The eight values must come in the column order of CollisionThresholdColumn, since position alone
// decides name, unit and bounds.
Reason checkCollisionThresholds(const double row[8]) {
  static constexpr const char* kNames[8] = {"jTorqueBase",    "jTorqueTangent",      "tTorqueBase",
                                            "tTorqueTangent", "tConstVelTorqueBase", "tConstVelTorqueTangent",
                                            "ErrBase",        "ErrTangent"};
  Reason r;
  for (int c = 0; c < 8; ++c) {
    const bool error = c >= 6;
    const bool base = c % 2 == 0;
    // Even columns are bases and need a positive-side minimum of their own kind; odd columns are
    // tangents and may go down to 0, which makes the threshold the same at every level.
    const double floor = !base ? 0.0 : (error ? kMinThresholdError : kMinThresholdTorque);
    if (!within(r, kNames[c], row[c], floor, error ? kMaxThresholdError : kMaxThresholdTorque, error ? "rad" : "N*m"))
      return r;
  }
  return r;
}

// The tool's inertia bound (with the arm's model, below the controller) is
// stated at the shipped joint gains.
static_assert(RobotSpecBounds::kLawKp == kShippedJointKp && RobotSpecBounds::kLawKv == kShippedJointKv &&
                  RobotSpecBounds::kLawInvL2sqr == kShippedJointInvL2sqr,
              "the tool's inertia bound is stated at the shipped joint gains");

}  // namespace ParameterBounds
}  // namespace TOLMZorv
