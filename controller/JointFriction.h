#pragma once
// The controller's model of the friction in the arm's joints, and the torque
// the joint law adds to carry it.
//
// Without it the law meets the friction with its error alone: a joint stops
// wherever its pull falls within the friction torque, short of the target
// (0.03° of a 2° move, a millimetre of a 50 mm task move), and what the
// law carries besides its model (CarriedTorque.h) leaves what the friction
// may hold at rest to the law's pull. With it the arm tracks its plan to a few hundredths of a degree and a
// finished move ends on its target within a few thousandths.
//
// The compensating torque of joint i has two parts:
//   τ = coulomb·sat(q̇ref / (kv·band)) + viscous·q̇d.
// The Coulomb part follows the law's reference velocity
// q̇ref = q̇d + kv·e (the passivity form's own friction regressor, not
// the measured velocity, which would feed the joint's own motion back): in a
// move q̇ref is the plan's velocity and the term is a feed-forward of the
// whole Coulomb friction; at rest q̇ref is the law's pull towards its target,
// and the term carries the friction in that direction. The viscous part
// follows the plan's velocity q̇d alone: a joint at rest has no viscous
// friction to carry, however hard the law pulls (on q̇ref a pull wound up
// against a push grew it to 11 N·m, fifty times the friction there is). So
// the term never exceeds the friction it models at the planned motion, and
// on its own it cannot break a joint loose or keep one moving: with the
// friction it makes a joint slide only where the law pulls, and a joint
// overshooting its target is braked by both. Within its linear zone
// (|e| < band, at rest) the Coulomb part is a spring of coulomb/band on
// the law's position demand: 10,000 N·m/rad on joints 1 to 3, 5,000 on
// joints 4 and 5, enough to carry a joint to within a fraction of 0.01° of
// its target, and 1,000 on joint 6, whose link without a tool has
// 0.0006 kg·m², which keeps its period near 20 cycles at 4 kHz.
//
// Friction above the model (a cold gear) is left to what the law carries;
// friction below it makes the arm run slightly ahead of its plan and
// settle within half a second (`bench_MoveSettleBench`).
#include <array>

namespace TOLMZorv {

struct JointFriction {
  /// The arm as built, at the joint (after the gear): Coulomb friction, which
  /// is also a joint's breakaway torque, N·m...
  double coulomb[6] = {0.2, 0.2, 0.2, 0.1, 0.1, 0.1};
  /// ... and viscous friction, N·m per rad/s.
  double viscous[6] = {0.2, 0.2, 0.2, 0.1, 0.1, 0.1};
  /// Half-width of the Coulomb term's linear zone in the law's position
  /// demand q̇ref/kv, rad.
  double band[6] = {2e-5, 2e-5, 2e-5, 2e-5, 2e-5, 1e-4};

  /// The arm's own friction, as its robot-spec file gives it (read and held
  /// to its bounds by foundation/model/RobotSpecFiles.h); the band stays the
  /// law's.
  void setArmFriction(const std::array<double, 6>& coulombNm, const std::array<double, 6>& viscousNmPerRadPerS) {
    for (int i = 0; i < 6; ++i) {
      coulomb[i] = coulombNm[i];
      viscous[i] = viscousNmPerRadPerS[i];
    }
  }

  /// Joints without friction: nothing to compensate.
  static JointFriction none() {
    JointFriction f;
    for (int i = 0; i < 6; ++i) f.coulomb[i] = f.viscous[i] = 0.0;
    return f;
  }

  /// Compensating torque of joint i (N·m) for the law's reference velocity
  /// and the plan's velocity (rad/s) and the velocity gain kv (1/s).
  double torque(int i, double qdotref, double qdotPlan, double kv) const {
    const double width = kv * band[i];
    double x = width > 0.0 ? qdotref / width : 0.0;
    x = x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x);
    return coulomb[i] * x + viscous[i] * qdotPlan;
  }
};

}  // namespace TOLMZorv
