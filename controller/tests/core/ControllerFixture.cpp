#include "ControllerFixture.h"

namespace ZorvTestSupport {

using TOLMZorv::ZorvController;

TOLMZorv::ZorvController* ControllerTest::controller = nullptr;
ZorvSimulation::ArmSimulator* ControllerTest::arm = nullptr;
ZorvSimulation::ClosedLoop* ControllerTest::loop = nullptr;
ZorvSimulation::EventRecorder* ControllerTest::recorder = nullptr;

Vector6d startPose() {
  Vector6d q;
  q << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  return q;
}

void ControllerTest::SetUpTestSuite() {
  if (controller != nullptr) return;
  controller = new ZorvController;
  controller->setPeriod(kPeriod);
  controller->initController();
  // The task-mode joint gains come from the task gain file; the joint set is
  // a sound stand-in for the closed loop.
  for (int i = 0; i < 6; ++i) {
    controller->taskJointGainKp[i] = controller->jointGainKp[i];
    controller->taskJointGainKv[i] = controller->jointGainKv[i];
    controller->taskJointGainInvL2sqr[i] = controller->jointGainInvL2sqr[i];
  }
  arm = new ZorvSimulation::ArmSimulator;
  loop = new ZorvSimulation::ClosedLoop(*controller, *arm);
  recorder = new ZorvSimulation::EventRecorder;
}

void ControllerTest::TearDownTestSuite() {}

void ControllerTest::SetUp() {
  ZorvController& c = *controller;
  arm->externalTorque.setZero();
  c.emergencyLatch = false;
  for (int i = 0; i < 6; ++i) c.robot.servo[i] = 1;
  teleport(startPose());
  for (int i = 0; i < 6; ++i) {
    c.momentumObserver.integral[i] = 0.0;
    c.tauext[i] = 0.0;
    c.tauref[i] = 0.0;
  }
  loop->run(0.02);
  recorder->settle();
  recorder->clear();
}

void ControllerTest::TearDown() { recorder->settle(); }

void ControllerTest::teleport(const Vector6d& q) {
  ZorvController& c = *controller;
  // A cycle without the compute part takes the new state in, then the arm is
  // held where it now stands.
  arm->setState(q, Vector6d::Zero());
  c.servoWord = 0;
  loop->tick();
  arm->setState(q, Vector6d::Zero());
  c.servoWord = 0x1000;
  c.stopException();
}

void ControllerTest::startTimedJointMove(const Vector6d& target, double seconds) {
  ZorvController& c = *controller;
  std::lock_guard<std::recursive_mutex> lock(c.cycleMutex);
  auto& m = c.jointTimedInterpolator;
  m.planned = false;
  m.done = false;
  m.wpCount = 2;
  for (int i = 0; i < 6; ++i) {
    m.waypoints[0][i] = arm->q[i];
    m.waypoints[1][i] = target[i];
  }
  double segTimes[1] = {seconds};
  m.setTraj(c.time + c.doublePeriod, segTimes);
  c.targetReachedPrev = true;
  c.targetReached = false;
  c._setCMode(TOLMZorv::CMODE_JOINT_TIMED);
  c.targetKind = TOLMZorv::TARGET_JOINT;
}

bool ControllerTest::runUntilIdle(double maxSeconds) {
  ZorvController& c = *controller;
  return loop->runUntil([&] { return c.cmode == TOLMZorv::CMODE_HOLD && !c.moving; }, maxSeconds);
}

}  // namespace ZorvTestSupport
