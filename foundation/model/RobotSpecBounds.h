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
//                   the joint's axis. The joint law asks M̂(q)·q̈r of the arm,
//                   M̂ the model's mass matrix with the tool, and the momentum
//                   observer, whose estimate the law takes out, reads
//                   M̂·(q̇r − q̇) as momentum: together they damp a joint's
//                   velocity error by a = T·((kv + K)·M̂_j + invL2sqr)/M_j per
//                   cycle, K the observer's gain and M_j the inertia the arm
//                   really has. The bus delays the command by one cycle, so
//                   the loop runs away from a = 1 (the frictionless simulated
//                   arm a cycle late did so within 2 % of it in every pose
//                   tried; the wrist joints' coupling adds a few hundredths).
//                   An entry for a tool the arm does not carry (or no longer
//                   carries) keeps a ≤ 3/4 at the shipped gains (kv 20 1/s,
//                   invL2sqr 1 N·m·s/rad, K 30 1/s on joints 1 to 3 and
//                   20 1/s on the wrist, T = 0.25 ms) on the smallest
//                   inertia the joint ever has
//                   (kSmallestJointInertia):
//                   I_j = M_j·((3/4 − T·invL2sqr/M_j)/(T·(kv + K)) − 1).
//                   So no accepted tool drives the joint law past the torque
//                   limits at the shipped gains. Only joint 6, which turns the
//                   flange alone, comes near: 0.019 kg·m², 1 kg with its
//                   centre of mass 14 cm from the flange's axis, 5 kg at
//                   6 cm. (A 0.1 kg tool 2 m out, 0.4 kg·m², asked over
//                   7,000 N·m of the wrist within a tenth of a second.)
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
#include "foundation/model/Zorv7Limits.h"

namespace TOLMZorv {

/// Why a value was refused, the line a refusal prints after its own text;
/// empty when the value is within its bounds.
struct BoundReason {
  char text[160] = {};
  bool refused() const { return text[0] != '\0'; }
  /// Sets the line, cut at the buffer's end.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

namespace RobotSpecBounds {

using Reason = BoundReason;

constexpr double kToolTranslation = 2.0;  ///< m, each axis of a tool's centre of mass or TCP
constexpr double kMaxMountAngle = 360.0;  ///< degrees
constexpr double kGravity = 9.81;         ///< m/s²

/// The joint law the inertia bound keeps stable: the shipped joint gains
/// (controller/ControllerParameters.h holds them to these) and the momentum
/// observer's gains (the controller's tests hold it to these) at the 4 kHz
/// control cycle.
constexpr double kLawKv = 20.0;         ///< 1/s
constexpr double kLawInvL2sqr = 1.0;    ///< N·m·s/rad
constexpr double kLawPeriod = 0.00025;  ///< s
/// The momentum observer's gains, 1/s, joints 1 to 6.
constexpr double kLawObserverGain[6] = {30.0, 30.0, 30.0, 20.0, 20.0, 20.0};
/// The joints' friction ceilings (see above): Coulomb, N·m, and viscous, N·m
/// per rad/s, joints 1 to 6.
constexpr double kMaxCoulombFriction[6] = {0.6, 0.6, 0.6, 0.3, 0.3, 0.3};
constexpr double kMaxViscousFriction[6] = {0.6, 0.6, 0.6, 0.3, 0.3, 0.3};

/// The largest velocity damping per cycle the inertia bound lets a tool the
/// arm does not carry give the joint law (it runs away from 1).
constexpr double kLawDamping = 0.75;
/// The smallest inertia each joint ever has, kg·m²: about its axis, with the
/// links after it folded in as close as their ranges let them (joint 6 turns
/// the flange alone).
constexpr double kSmallestJointInertia[6] = {0.378, 1.13, 0.52, 0.107, 0.045, 0.000596};

/// The largest inertia of a tool about joint `joint`'s axis (kg·m²) that
/// leaves the joint law stable when the arm does not carry the tool.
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
