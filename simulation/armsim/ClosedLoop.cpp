#include "simulation/armsim/ClosedLoop.h"

#include <algorithm>

#include "foundation/model/Zorv7Limits.h"

namespace ZorvSimulation {

void ClosedLoop::sense() {
  for (int i = 0; i < 6; ++i) {
    controller.robot.q[i] = arm.q[i];
    controller.robot.qdot[i] = arm.qdot[i];
  }
}

void ClosedLoop::tick() {
  sense();
  controller.reflectJointState();
  ++ticks;
  controller.update(static_cast<double>(ticks) * controller.period);
  // The drives deliver their peak torque at most; a joint the controller
  // switched off with its brake on stands on its brake, one it switches on
  // is let go.
  Vector6d tau;
  for (int i = 0; i < 6; ++i) {
    const double limit = TOLMZorv::ZORV_DRIVE_PEAK_TORQUE[i];
    tau[i] = std::clamp(static_cast<double>(controller.robot.tau[i]), -limit, limit);
    const int servo = controller.robot.servo[i];
    if (servo == 0 && controller.robot.brake[i] == 1) arm.brake[i] = true;
    if (servo == 1) arm.brake[i] = false;
  }
  arm.step(tau, controller.period);
}

void ClosedLoop::run(double seconds) {
  const long n = static_cast<long>(seconds / controller.period + 0.5);
  for (long k = 0; k < n; ++k) tick();
}

bool ClosedLoop::runUntil(const std::function<bool()>& done, double maxSeconds) {
  const long n = static_cast<long>(maxSeconds / controller.period + 0.5);
  for (long k = 0; k < n; ++k) {
    if (done()) return true;
    tick();
  }
  return done();
}

HoldingArm::HoldingArm(const Vector6d& q0)
    : controller(std::make_unique<TOLMZorv::ZorvController>()), loop(*controller, arm) {
  TOLMZorv::ZorvController& c = *controller;
  c.setPeriod(0.00025);
  c.initController();
  // Other threads command this arm while the test's thread ticks it in lock
  // step, and under the sanitizers and a loaded machine one of them may be
  // descheduled while it holds the cycle's lock: no starvation stop here
  // (the controller's own tests cover it).
  c.skippedCycleLimit = 1 << 30;
  arm.setAsBuilt();
  arm.setState(q0, Vector6d::Zero());
  for (int i = 0; i < 6; ++i) c.robot.servo[i] = 1;
  loop.tick();
  c.stopException();
}

}  // namespace ZorvSimulation
