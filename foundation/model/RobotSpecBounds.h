#pragma once
// Bounds of the values of the robot-spec files: the home position, the tool,
// the mount angles, the joints' friction and the drives' inertia, and the
// joint law's stability criterion they meet with the gains. They live with
// the arm's model because everything built from those files reads them
// through RobotSpecFiles.h, which holds them. A value outside them is a unit
// mix-up, a damaged file or a hostile client, never a setting: the file is
// refused whole and nothing is built from it (at start-up the shipped values
// stand), a setter refuses it and writes nothing; the refusal line names the
// value and the bound. The bounds of the gains and the collision thresholds
// are in controller/ParameterBounds.h. Each bound and the criterion are
// derived in docs/behaviour.md ("How the bounds are derived").
#include "foundation/model/Zorv7Limits.h"

namespace TOLMZorv {

/// Why a value was refused, the line a refusal prints after its own text;
/// empty when the value is within its bounds.
struct BoundReason {
  char text[320] = {};
  bool refused() const { return text[0] != '\0'; }
  /// Sets the line, cut at the buffer's end.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

namespace RobotSpecBounds {

using Reason = BoundReason;

constexpr double kToolTranslation = 2.0;  ///< m, each axis of a tool's centre of mass or TCP
constexpr double kMaxMountAngle = 360.0;  ///< degrees
constexpr double kGravity = 9.81;         ///< m/s²

/// The shipped joint law: the gains the controller starts with
/// (controller/ControllerParameters.h holds them to these), the momentum
/// observer's gains and the friction compensation's (controller's tests
/// hold them to these) at the 4 kHz control cycle.
constexpr double kLawKp = 100.0;        ///< 1/s²
constexpr double kLawKv = 20.0;         ///< 1/s
constexpr double kLawInvL2sqr = 1.0;    ///< N·m·s/rad
constexpr double kLawPeriod = 0.00025;  ///< s
/// The momentum observer's gains, 1/s, joints 1 to 6.
constexpr double kLawObserverGain[6] = {30.0, 30.0, 30.0, 20.0, 20.0, 20.0};
/// What the law carries besides its model (controller/CarriedTorque.h says
/// why): its estimator's gain and the rates at which it takes up and lets
/// go, 1/s.
constexpr double kLawCarryEstimatorGain = 800.0;
constexpr double kLawCarryTakeUp = 100.0;
constexpr double kLawCarryLetGo = 200.0;
/// The joints' friction ceilings: Coulomb, N·m, and viscous, N·m per rad/s,
/// joints 1 to 6 (three times the arm as built: a cold or worn gear, not a
/// slip).
constexpr double kMaxCoulombFriction[6] = {0.6, 0.6, 0.6, 0.3, 0.3, 0.3};
constexpr double kMaxViscousFriction[6] = {0.6, 0.6, 0.6, 0.3, 0.3, 0.3};

/// The friction compensation in its linear zone: the spring on the law's
/// position demand q̇r/kv (coulomb/band, N·m/rad). Its viscous part follows
/// the plan's velocity alone, none at rest.
constexpr double kLawFrictionStiffness[6] = {10000.0, 10000.0, 10000.0, 5000.0, 5000.0, 1000.0};
/// The loop must stay stable on an arm this many times lighter than its
/// smallest inertia (every torque this much stronger than the law expects).
constexpr double kLawInertiaMargin = 4.0 / 3.0;
/// The smallest inertia each joint's links ever have, kg·m²: about its
/// axis, with the links after it folded in as close as their ranges let
/// them (joint 6 turns the flange alone). The drives' inertia comes on top.
constexpr double kSmallestJointInertia[6] = {0.378, 1.13, 0.52, 0.107, 0.045, 0.000596};
/// The drives' inertia of the arm as built, kg·m² at the joint (rotor, brake
/// and gear input through the ratio squared), and its ceilings (three times:
/// a frame size up, not a slipped decimal).
constexpr double kDriveInertia[6] = {0.82, 0.82, 0.82, 0.235, 0.235, 0.235};
constexpr double kMaxDriveInertia[6] = {2.46, 2.46, 2.46, 0.705, 0.705, 0.705};
/// The arm's drives may have anywhere from kDriveInertiaLow to
/// kDriveInertiaHigh times the inertia the model gives them (a drive of
/// another make, a rotor's figure taken from a catalogue); the criterion
/// holds the law stable over that span.
constexpr double kDriveInertiaLow = 0.5;
constexpr double kDriveInertiaHigh = 1.5;

/// One joint's law as the cycle runs it, for the stability criterion.
struct JointLaw {
  double kp = 0.0;        ///< 1/s²
  double kv = 0.0;        ///< 1/s
  double invL2sqr = 0.0;  ///< N·m·s/rad
  /// The momentum observer's gain as the cycle runs it, K/(1 + K·T), 1/s;
  /// 0 where the law does not take its estimate out (the task modes).
  double observerGain = 0.0;
  /// Slope of the friction compensation in the law's reference velocity at
  /// rest, its steepest, N·m·s/rad.
  double frictionSlope = 0.0;
  double period = kLawPeriod;  ///< s
  /// The drives' inertia the model gives the joint, kg·m².
  double driveInertia = 0.0;
  /// The carried torque's estimator gain as the cycle runs it, K/(1 + K·T),
  /// and its rates of taking up and letting go, 1/s (0: none carried).
  double carryEstimatorGain = 0.0;
  double carryTakeUp = 0.0;
  double carryLetGo = 0.0;
};

/// The shipped law of joint `joint` (0..5), in the joint modes (the
/// observer's estimate taken out) or the task modes, with the drives as
/// built.
JointLaw shippedJointLaw(int joint, bool jointModes);
/// Largest root modulus of the sampled loop of `law` with the model's
/// inertia `modelInertia` and the arm's `armInertia` (kg·m²) about the
/// joint, the torque a cycle late: below 1 is stable. No margin.
double jointLawRadius(const JointLaw& law, double modelInertia, double armInertia);
/// The criterion: `law` on joint `joint` (0..5) is stable with margin for a
/// tool entry of inertia `toolInertia` (kg·m²) about the joint's axis at its
/// farthest, carried or not. Allocates nothing.
bool jointLawStable(int joint, const JointLaw& law, double toolInertia);
/// The largest tool inertia about joint `joint`'s axis (kg·m²) that `law`
/// keeps stable with margin; negative when it is not even without a tool.
double maxToolInertia(int joint, const JointLaw& law);
/// The inertia (kg·m²) of a tool of `weight` kg at `com` about joint
/// `joint`'s axis at its farthest.
double toolInertia(int joint, double weight, const double com[3]);

/// The largest inertia of a tool about joint `joint`'s axis (kg·m²) that
/// leaves the shipped joint law stable, with the drives as built, when the
/// arm does not carry the tool: the tool's bound that needs no gains.
double maxToolInertia(int joint);

/// `name` = `value` within [low, high] (`lowOpen`: (low, high]) and finite;
/// otherwise false with the reason in `r`.
bool checkWithin(Reason& r, const char* name, double value, double low, bool lowOpen, double high, const char* unit);

/// Home joint `joint` (0..5), rad.
Reason checkHomeJoint(int joint, double rad);
/// Tool weight (kg) and centre of mass (m, from the last link's centre of
/// mass, last link's axes).
Reason checkTool(double weight, const double com[3]);
/// Mount angles yRot, zRot, degrees.
Reason checkMountAngles(double yRot, double zRot);
/// Friction of joint `joint` (0..5): Coulomb, N·m, and viscous, N·m per rad/s.
Reason checkJointFriction(int joint, double coulomb, double viscous);
/// Drive inertia of joint `joint` (0..5), kg·m².
Reason checkDriveInertia(int joint, double inertia);

/// The heaviest tool (kg) the bounds accept with its centre of mass at `com`.
double toolMassLimit(const double com[3]);
/// Largest distance (m) of the last link's origin from joint `joint`'s
/// origin (0..5): the links after it laid end to end.
double leverToLastLink(int joint);
/// The farthest (m) a tool's centre of mass `com` can be from joint
/// `joint`'s axis (0..5), in any pose.
double toolLever(int joint, const double com[3]);

}  // namespace RobotSpecBounds
}  // namespace TOLMZorv
