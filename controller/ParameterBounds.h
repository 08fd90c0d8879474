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
// The bounds, stated here only (T = 0.25 ms, the 4 kHz control cycle):
//
//   joint law gains, every row of the joint and task gain files
//   (qdotref = qdotd + kv·e + kp·∫e, qddotref = qddotd + kp·e + kv·ė, and the
//   robust term invL2sqr·(qdotref − q̇)):
//     kp        0 < kp ≤ 5000 1/s². Zero leaves a position error uncorrected
//               (the arm drifts), a negative value drives it away. kp·e is an
//               acceleration: at the largest joint inertia (joint 1
//               stretched, 6 kg·m²) a 1° error then asks 520 N·m, inside the
//               drives' 600 N·m command limit; more only asks for torque the
//               drives cannot deliver. (Shipped: 100.)
//     kv        0 < kv ≤ 1000 1/s. Zero leaves the arm undamped; kv·T = 0.25
//               keeps the sampled loop far from its edge (kv·T = 2), and a
//               1°/s velocity error at 6 kg·m² asks 105 N·m, about the
//               torque limit of joints 1 and 2 (92 N·m). (Shipped: 20.)
//     invL2sqr  0 ≤ invL2sqr ≤ kMaxInvL2sqr[joint] N·m·s/rad; 0 switches the
//               robust term off. The term alone damps a joint's velocity
//               error by invL2sqr·T/M per cycle, M the joint's inertia: it
//               must stay at most 1 at the smallest inertia the joint ever
//               has (joint 6, the flange alone: 0.0006 kg·m²), or the cycle
//               overshoots every cycle (the simulated arm runs away from
//               4.8 on joint 6). (Shipped: 1.)
//   impedance gains (stored and reported; no law uses them yet; shipped 0):
//     0 ≤ mass ≤ 100 kg, 0 ≤ damping ≤ 10 000 N·s/m, 0 ≤ stiffness ≤
//     100 000 N/m, 0 ≤ invL2sqr ≤ 100; the same numbers in N·m units for the
//     angular axes. The arm pushes about 100 N at its reach (92 N·m over
//     0.9 m): each ceiling asks that force for 1 m/s², 1 cm/s, 1 mm and 1 m/s.
//   collision thresholds (threshold = base + level · tangent):
//     torque pairs  0 < base ≤ 10 000 N·m, 0 ≤ tangent ≤ 10 000 N·m;
//     error pair    0 < base ≤ 4π rad, 0 ≤ tangent ≤ 4π rad.
//     A base of 0 or less trips on every cycle; the ceilings lie an order
//     above the shipped values (500 N·m, 1 rad) and beyond anything a drive
//     (600 N·m) or a joint's travel (429°) can produce: higher is detection
//     off, which is collision level 6.
//   home position, tool, mount angles: RobotSpecBounds.h (home within the
//                   joints' software range; tool weight ≥ 0 with its centre of
//                   mass within ±2 m, its torque at rest within every joint's
//                   torque limit and its inertia about every joint's axis
//                   within what keeps the joint law stable at the shipped
//                   gains; mount angles within ±360°).
#include "controller/MotionLimits.h"
#include "controller/PoseBounds.h"

namespace TOLMZorv {
namespace ParameterBounds {

using Reason = PoseBounds::Reason;

constexpr double kMaxKp = 5000.0;  ///< 1/s²
constexpr double kMaxKv = 1000.0;  ///< 1/s
/// N·m·s/rad per joint: the joint's smallest inertia (kg·m²) over T, rounded
/// down (0.38, 1.13, 0.52, 0.108, 0.0455, 0.0006 kg·m²).
constexpr double kMaxInvL2sqr[6] = {1500.0, 4500.0, 2000.0, 400.0, 180.0, 2.4};

constexpr double kMaxImpedanceMass = 100.0;          ///< kg, kg·m²
constexpr double kMaxImpedanceDamping = 10000.0;     ///< N·s/m, N·m·s/rad
constexpr double kMaxImpedanceStiffness = 100000.0;  ///< N/m, N·m/rad
constexpr double kMaxImpedanceInvL2sqr = 100.0;

constexpr double kMaxThresholdTorque = 10000.0;            ///< N·m
constexpr double kMaxThresholdError = 12.566370614359172;  ///< rad (4π)

using RobotSpecBounds::kGravity;
using RobotSpecBounds::kMaxMountAngle;

/// One row of the joint law's gains: joint (0..5) or gain-file row.
Reason checkJointGains(int joint, double kp, double kv, double invL2sqr);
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
