#pragma once
// Plausibility bounds of every physical value a client or a parameter file can
// give the controller besides poses (those are in PoseBounds.h): the gain sets,
// the collision thresholds, the home position, the tool and the mount angles
// (the last three with the arm's model, foundation/model/RobotSpecBounds.h,
// whose readers hold them for everything built from the robot-spec files).
// A value outside them is a unit mix-up, a damaged file or a hostile client,
// never a tuning: a setter refuses it with its caller's usual refusal and
// writes nothing, and a parameter file holding one (or a value that is not a
// number) is refused whole, leaving the values in force. The refusal line
// names the value and the bound.
//
// The bounds, stated here only (T = 0.25 ms, the 4 kHz control cycle). The
// floors are figures of the simulated arm with its drives' friction (0.2 N·m
// at joints 1 to 3, 0.1 N·m at 4 to 6):
//
//   joint law gains, every row of the joint and task gain files
//   (qdotref = qdotd + kv·e, qddotref = qddotd + kp·e + kv·ė, and the robust
//   term invL2sqr·(qdotref − q̇); no integral of the error: what it would
//   carry, the carried torque carries, CarriedTorque.h; the task modes run
//   the same law on the task error taken through J⁺, on the task rows):
//     kp        50 ≤ kp ≤ 5000 1/s². Below, the law leaves the model's errors
//               standing: the friction ends moves short and a load the
//               model lacks moves the arm (kp 1, kv 1: a 3° move ended 1.7°
//               short, a 1 kg load 5 cm beyond the flange ran the arm 38°);
//               50 is half the shipped set. kp·e is an acceleration: at the
//               largest joint inertia (joint 1 stretched, 6 kg·m²) a 1°
//               error then asks 520 N·m, inside the drives' 600 N·m command
//               limit; more only asks for torque the drives cannot deliver.
//               (Shipped: 100.)
//     kv        sqrt(2·kp) ≤ kv ≤ 1000 1/s, so at least 10. The floor is a
//               damping ratio kv / (2·sqrt(kp)) of 1/sqrt(2): an error loop
//               damped less rings, and a model that does not match the arm
//               drives it over (kp 5000 with kv 20, or kp 1000 with kv 5, and
//               that 1 kg load ran joint 5 away at over 1000°/s). kv·T = 0.25
//               keeps the sampled loop far from its edge (kv·T = 2), and a
//               1°/s velocity error at 6 kg·m² asks 105 N·m, about the
//               torque limit of joints 1 and 2 (92 N·m). (Shipped: 20,
//               critically damped.)
//     invL2sqr  0.5 ≤ invL2sqr ≤ maxInvL2sqr(joint) N·m·s/rad. The robust
//               term damps the law's velocity error; at 0 the wrist never
//               moved off against its friction (a 3° move ended 3° short);
//               0.5 is half the shipped value. All three gains at their
//               floors, a 3° move ends within 0.15°. The ceiling is the
//               joint law's stability criterion's (RobotSpecBounds.h) with
//               no tool, kp and kv at their floors (where it is highest),
//               the friction compensation of JointFriction.h and the drives
//               as built, rounded down to three digits: the term damps a
//               joint's velocity error by invL2sqr·T/M per cycle a cycle
//               late, which overshoots long before the term alone reaches 1:
//               2270, 4480, 2690, 651, 469 and 339 for joints 1 to 6 (on the
//               links alone, joint 6's flange of 0.0006 kg·m², it was 1.46;
//               with a drive file of zeros the criterion holds the gains to
//               that). (Shipped: 1.)
//   the joint law as a whole: each row of the joint gains and of the task
//   modes' joint gains (the task law's own gains, in the same file, reach no
//   torque: the cycle takes only its errors) together with the tool in
//   force passes the joint law's stability criterion of RobotSpecBounds.h
//   (checkLawWithTool): stable with its margin on the arm as light as it
//   gets, whether the arm carries the tool or not, the joint rows with the
//   momentum observer's estimate taken out, the task rows without, and the
//   friction compensation of JointFriction.h at its steepest. The bounds
//   above are the first check, each value on its own; the criterion then
//   refuses a combination, whichever of its values comes last: a gain
//   setter or gain file at the tool in force, the tool setter at both gain
//   sets in force. The refusal names the setting in force it meets. At
//   start-up the tool file is read first (with the arm's model), held to
//   the shipped gains, with which every tool the bounds accept is stable;
//   a gain file read later that fails with it is refused whole and the
//   shipped gains stay: the tool entry says what the arm carries, and
//   refusing it would leave the arm's weight to the law's error.
//   impedance gains (stored and reported; no law uses them yet; shipped 0,
//   so no floor):
//     0 ≤ mass ≤ 100 kg, 0 ≤ damping ≤ 10 000 N·s/m, 0 ≤ stiffness ≤
//     100 000 N/m, 0 ≤ invL2sqr ≤ 100; the same numbers in N·m units for the
//     angular axes. The arm pushes about 100 N at its reach (92 N·m over
//     0.9 m): each ceiling asks that force for 1 m/s², 1 cm/s, 1 mm and 1 m/s.
//   collision thresholds (threshold = (base + level · tangent) · (1 + 0.1 ·
//   (sensitivity − 3)), at least 0.8 · base):
//     torque pairs  1 ≤ base ≤ 10 000 N·m, 0 ≤ tangent ≤ 10 000 N·m;
//     error pair    0.01 ≤ base ≤ 4π rad, 0 ≤ tangent ≤ 4π rad.
//     The floors are what the arm touching nothing cannot trip at the most
//     sensitive level (bench_ObserverSwingBench, on the simulated bus at the
//     shipped gains): its drives' friction puts at most 0.21 N·m into the
//     external-torque estimate through joint moves and 0.51 N·m through task
//     moves (0.8 N·m at the floor), and leaves the law a position error of up
//     to 2.7 mrad through joint moves at any level and 5.5 mrad through task
//     moves at the slowest (8 mrad at the floor; what faster task moves add
//     is the tangent's).
//     The collision-threshold tuner's least thresholds are these floors. The
//     ceilings lie an order above the shipped values (500 N·m, 1 rad) and
//     beyond anything a drive (600 N·m) or a joint's travel (429°) can
//     produce: higher is detection off, which is collision level 6.
//   what the hold carries (not a setting): controller/CarriedTorque.h, its
//   bounds and rates with their reasons.
//   home position, tool, mount angles: RobotSpecBounds.h (home inside the
//                   joints' software range, its edges outside; tool weight
//                   ≥ 0 with its centre of mass within ±2 m, its torque at
//                   rest within every joint's torque limit and its inertia
//                   about every joint's axis within what keeps the joint law
//                   stable at the shipped gains, the criterion above; mount
//                   angles within ±360°).
#include "controller/ControllerParameters.h"
#include "controller/JointFriction.h"
#include "controller/MotionLimits.h"
#include "controller/PoseBounds.h"

namespace TOLMZorv {
namespace ParameterBounds {

using Reason = PoseBounds::Reason;

constexpr double kMinKp = 50.0;    ///< 1/s²
constexpr double kMaxKp = 5000.0;  ///< 1/s²
constexpr double kMaxKv = 1000.0;  ///< 1/s
/// The least kv (1/s) for a kp (1/s²): sqrt(2·kp).
double minKv(double kp);
constexpr double kMinInvL2sqr = 0.5;  ///< N·m·s/rad
/// N·m·s/rad: the criterion's ceiling for joint `joint` (0..5), computed
/// once.
double maxInvL2sqr(int joint);

constexpr double kMaxImpedanceMass = 100.0;          ///< kg, kg·m²
constexpr double kMaxImpedanceDamping = 10000.0;     ///< N·s/m, N·m·s/rad
constexpr double kMaxImpedanceStiffness = 100000.0;  ///< N/m, N·m/rad
constexpr double kMaxImpedanceInvL2sqr = 100.0;

constexpr double kMinThresholdTorque = 1.0;                ///< N·m, the torque bases' floor
constexpr double kMaxThresholdTorque = 10000.0;            ///< N·m
constexpr double kMinThresholdError = 0.01;                ///< rad, the error base's floor
constexpr double kMaxThresholdError = 12.566370614359172;  ///< rad (4π)

using RobotSpecBounds::kGravity;
using RobotSpecBounds::kMaxMountAngle;

/// One row of the joint law's gains: joint (0..5) or gain-file row.
Reason checkJointGains(int joint, double kp, double kv, double invL2sqr);

/// The gain sets the cycle runs the joint law on.
enum class LawSet {
  kJoint,      ///< the joint modes: the observer's estimate taken out
  kTaskJoint,  ///< the task modes
};
/// What the cycle runs the law with besides the gains.
struct LawContext {
  const JointFriction* friction = nullptr;      ///< the compensation in force
  const double* observerGain = nullptr;         ///< 6, as the cycle runs it (K/(1 + K·T)), 1/s
  double period = RobotSpecBounds::kLawPeriod;  ///< s
  const double* driveInertia = nullptr;         ///< 6, the model's drives, kg·m² (none: the links alone)
};
/// The momentum observer's gains as the cycle runs them at the shipped
/// gains and period (K/(1 + K·T), 1/s), six.
const double* shippedObserverGains();
/// Which of the law's inputs is being set, for the refusal's line: the
/// line names the others, in force, that it meets.
enum class LawInput { kGains, kTool, kFriction, kDriveInertia };
/// The stability criterion's law for one row.
RobotSpecBounds::JointLaw jointLaw(LawSet set, int joint, double kp, double kv, double invL2sqr,
                                   const LawContext& context);
/// The gain set `set` (all six rows) with the tool of `toolWeight` kg at
/// `toolCom` (m, as the tool file gives it), the friction compensation and
/// the drives' inertia of `context` against the stability criterion.
/// `newcomer` says which of them is being set, for the line.
Reason checkLawWithTool(LawSet set, const GainSet& gains, double toolWeight, const double toolCom[3],
                        const LawContext& context, LawInput newcomer);
/// One impedance axis (any of the six).
Reason checkImpedanceGains(double mass, double damping, double stiffness, double invL2sqr);
/// One joint's eight thresholds in the order of CollisionThresholdColumn.
Reason checkCollisionThresholds(const double row[8]);
// Home joint (rad), tool weight (kg) and centre of mass (m), mount angles
// (degrees), and the heaviest tool at a centre of mass.
using RobotSpecBounds::checkHomeJoint;
using RobotSpecBounds::checkMountAngles;
using RobotSpecBounds::checkTool;
using RobotSpecBounds::leverToLastLink;
using RobotSpecBounds::toolMassLimit;

}  // namespace ParameterBounds
}  // namespace TOLMZorv
