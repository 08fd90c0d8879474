#pragma once
// Drives a controller against the simulated arm, one control period per tick,
// the way the control task does: write q and q̇, reflectJointState, update at
// tick count × period, then apply the torque command to the plant.
#include <functional>
#include <memory>

#include "controller/ZorvController.h"
#include "simulation/armsim/ArmSimulator.h"

namespace ZorvSimulation {

class ClosedLoop {
 public:
  ClosedLoop(TOLMZorv::ZorvController& controller, ArmSimulator& arm) : controller(controller), arm(arm) {}

  /// One control period.
  void tick();
  /// Ticks for `seconds` of controller time.
  void run(double seconds);
  /// Ticks until `done` holds or `maxSeconds` have passed; whether it held.
  bool runUntil(const std::function<bool()>& done, double maxSeconds);
  /// Controller time of the next tick, s.
  double nextTime() const { return static_cast<double>(ticks + 1) * controller.period; }
  /// Writes the arm's state into the controller without a tick.
  void sense();

  TOLMZorv::ZorvController& controller;
  ArmSimulator& arm;
  long ticks = 0;
};

/// A controller of its own with the simulated arm as built (its joints'
/// friction) at rest at `q0`, servos on,
/// holding in mode 0 after one tick: the start of the tests that run the cycle
/// on a thread of their own.
struct HoldingArm {
  explicit HoldingArm(const Vector6d& q0);
  std::unique_ptr<TOLMZorv::ZorvController> controller;
  ArmSimulator arm;
  ClosedLoop loop;
};

}  // namespace ZorvSimulation
