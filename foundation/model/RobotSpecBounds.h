#pragma once
// Bounds of the values of the robot-spec files: the home position, the tool,
// the mount angles and the joints' friction. They live with the arm's model
// because everything built from those files reads them through
// RobotSpecFiles.h, which holds them: the arm model (the controller's live and
// scratch models, the simulated arm's plant, the streaming task's model), the
// controller's friction model, the controller's setters and its file
// operations. A value outside them is a unit mix-up, a
// damaged file or a hostile client, never a setting: the file is refused
// whole and nothing is built from it (at start-up the shipped values stand),
// a setter refuses it and writes nothing. The refusal line names the value
// and the bound. The bounds of the gains and the collision thresholds are in
// controller/ParameterBounds.h, which states these too by name.
//
// The bounds, stated here only (g = 9.81 m/s²):
//
//   home position   every joint inside its software range (Zorv7Limits.h):
//                   a joint at the range's edge counts as over its range,
//                   so a home there could not be moved to.
//   mount angles    yRot and zRot within one turn, ±360°.
//   tool            weight ≥ 0 kg; each of x, y, z of the centre of mass
//                   within the tool bound, ±2 m (the TCP's bound too). The
//                   tool is a point mass at its centre of mass, which the
//                   file gives from the last link's own centre of mass, in
//                   the last link's axes. For every joint j let r_j be the
//                   farthest that point can be from joint j's axis: the links
//                   after the joint laid end to end plus the point's distance
//                   from the last link's origin (for joint 6, whose axis is
//                   the last link's z axis, the point's exact distance from
//                   it). Then the tool asks no joint for more than its drive
//                   delivers and leaves the joint law stable:
//     torque        m·g·r_j ≤ τ_j, the joint's torque limit (Zorv7Limits.h):
//                   every joint holds the tool at rest. Just under 5.7 kg at
//                   the flange is the most (joint 3); the arm's own weight is
//                   the drives' business, not the tool's.
//     inertia       m·r_j² ≤ I_j (maxToolInertia), the tool's inertia about
//                   the joint's axis: the largest the joint law's stability
//                   criterion (below) accepts at the shipped gains and the
//                   drives as built, in the joint modes and the task modes
//                   alike. The controller holds a tool to the same criterion
//                   at the gains and the drives' inertia in force, and a gain
//                   row to it at the tool in force
//                   (controller/ParameterBounds.h); this bound is the part
//                   that needs no gains, so that every reader of the tool
//                   file holds it. With the drives as built it is 2.1 kg·m²
//                   on joint 6 and more on the others: the torque bound comes
//                   first (4.77 kg 10 cm off the flange's axis). (Derived on
//                   the links alone, joint 6's flange of 0.0006 kg·m², it was
//                   0.0113 kg·m², and an ordinary gripper, 2 kg 10 cm off the
//                   axis, was refused.)
//   joint friction  per joint, at the joint (after the gear), as the
//                   controller's model of it carries it: Coulomb friction
//                   (N·m) and viscous friction (N·m per rad/s), each ≥ 0
//                   (friction only ever takes energy out of a joint) and at
//                   most kMaxCoulombFriction and kMaxViscousFriction: 0.6 on
//                   joints 1 to 3 and 0.3 on joints 4 to 6, three times the
//                   arm as built and under 2 % of every joint's torque limit.
//                   A gear cold or worn takes two or three times its
//                   friction warm and new (a harmonic drive's no-load torque
//                   referred to its output is a few per cent of its rating);
//                   a value beyond is no friction of a working gear but a
//                   slip, and the model feeds it forward as torque: with the
//                   model at these ceilings on every joint of the simulated
//                   arm, whose friction is a third of them, a 3° move
//                   peaks at its plan's 12.7°/s and ends on target (0.12° off
//                   at its finish, on it 2 s later); joint 6's Coulomb
//                   friction at 0.5 N·m made the move ring at 19.5°/s, at
//                   1 N·m 67°/s. A model below the arm's friction (down to
//                   none) only leaves more to the law's integral.
//   drive inertia   per joint, the inertia each joint turns besides the
//                   links (kg·m²): its motor's rotor, brake and the gear's
//                   input parts, reflected by the ratio squared. ≥ 0 (0 is
//                   the links alone) and at most kMaxDriveInertia, three
//                   times the drives as built (kDriveInertia): a motor or a
//                   gear input of the next frame size up, not a slipped
//                   decimal (ten times). The drives as built, a 400 W motor
//                   and a size-20 strain-wave gear at 121:1 on joints 1 to
//                   3 and a 200 W motor with a size-14 gear at 101:1 on
//                   joints 4 to 6 (rotor with brake and encoder, wave
//                   generator): (0.37 + 0.19)·10⁻⁴ kg·m² · 121² = 0.82
//                   kg·m² and (0.16 + 0.07)·10⁻⁴ kg·m² · 101² = 0.235 kg·m²,
//                   hundreds of times joint 6's link (0.0006 kg·m²).
//                   Together with the gains, the tool and the friction it
//                   meets the stability criterion below.
//
// The joint law's stability criterion (jointLawStable), one for every gain
// set and tool. Each joint runs, at rest and linearised (no coupling),
//   τ = M̂·q̈r + invL2sqr·(q̇r − q̇) − r + φ·q̇r + c,
//   q̇r = kv·e, q̈r = kp·e − kv·q̇, e = qd − q,
// c what the law carries besides its model (controller/CarriedTorque.h),
// which follows the torque nobody carries (a second observer's residual
// plus r) at its rate of taking up or of letting go (both are checked),
// M̂ the model's inertia about the joint (the tool entry in it), φ the
// slope of the friction compensation in its linear zone (the Coulomb term
// over its narrow band is a spring of coulomb/band on q̇r/kv: on joint 6
// 1,000 N·m/rad against 0.0006 kg·m²), and r the momentum observer's
// estimate where the law takes it out (the joint modes; the task modes run
// the same law on their own gain row without it). The observer, gain K'
// = K/(1 + K·T) per cycle, works out to a first-order filter of the
// momentum the law did not explain,
//   r_k = (1 − K'·T)·r_k−1 + K'·(M̂·(q̇_k − q̇_k−1) − T·(M̂·q̈r_k−1 + invL2sqr·s_k−1)),
// which is how the law's damping becomes (kv + K)·M̂ + invL2sqr. The arm,
// inertia M (the arm's own: it may not carry the tool the model has),
// takes the torque a cycle late, as the bus delivers it, and is integrated as the
// simulated arm does it (q̇ first, then q). The loop is the cycle's own
// recurrence over nine states (q, q̇, the last q̇r and q̈r, both observers'
// integrals, the robust term, the torque command and c). For
// a light joint it has two ways to fail: the damping terms reach a
// velocity error a cycle late and overshoot it (T·((kv + K)·M̂ +
// invL2sqr)/M near 1: joint 6 with a tool it does not carry), and the
// friction compensation's spring rings against a damping the delay eats
// (joint 5 at the floor of invL2sqr in the task modes).
// Stable with margin: every root inside the unit circle on the arm as light
// as it gets (M the joint's smallest link inertia, kSmallestJointInertia,
// plus its drives' inertia: the model's times kDriveInertiaLow, 1 and
// kDriveInertiaHigh, M̂ with the model's), the tool entry in the model and
// not carried, carried, or with no inertia about the joint in that pose,
// and still inside with M three quarters of that (kLawInertiaMargin: every
// torque 4/3 as strong as the law expects, for the wrist joints' coupling
// and the drives' scales). With the drives as built the wrist turns
// hundreds of times its link's inertia and both ways to fail lie far out;
// the links alone (a drive file of zeros) are the tight case. The loop's roots
// moved out monotonically with the tool's inertia, φ and 1/M in each of
// 20,000 seeded gain sets within the bounds, so these cases are the worst
// over poses and tools of that inertia or less, and over the
// compensation's saturated zone. (The
// roots' radius itself is no margin: the integral and the observer leave
// slow roots within 0.0001 of the circle that are as they should be.) In
// the closed-loop rig with the torque a cycle late and a frictionless arm
// (controller/tests/config/JointLawStabilityTest.cpp) the loop rang on
// at 4 % beyond the criterion's edge without its margin (kv, invL2sqr; the
// tool's edge lies further out, the tool's coupling of the wrist joints in
// the model, left out here, steadying it) and died out at 4 % inside.
//   An arm that carries more than its entry (M above M̂) is the kv floor's
// business (controller/ParameterBounds.h), not this criterion's; the
// friction of the arm as built, which matches the compensation, only damps.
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
/// The joints' friction ceilings (see above): Coulomb, N·m, and viscous, N·m
/// per rad/s, joints 1 to 6.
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
/// The drives' inertia of the arm as built, kg·m² at the joint (see "drive
/// inertia" above), and its ceilings.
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
