/*
 * Builds one controller, simulated arm, closed loop and event recorder, and brings them back to a
 * known rest state before each test. Tests in every suite derived from the fixture share these
 * objects through static pointers, so whatever a test changes lasts until SetUp or the test itself
 * puts it back. SetUp leans on teleport to place and hold the arm. The start methods write a plan
 * straight into the controller under its state lock and switch the mode last; the test then drives
 * the loop itself, often with runUntilIdle.
 */
#include "ControllerFixture.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "controller/MotionLimits.h"
#include "controller/tests/ControllerTestAccess.h"
#include "foundation/paths/PathTiming.h"

namespace ZorvTesting {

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

// Rows hold six consecutive joint values. The period spans n - 1 intervals, so the last row lands
// on from + delta with zero velocity: 4001 rows at 4000 Hz last 1 s. n must be at least 2, since a
// single row makes w infinite. Acceleration is not zero at the ends; it starts at w²/2 times
// delta.
std::unique_ptr<TOLMMotion::JointInterpolationData<6>> cosineJointTrajectory(const Vector6d& from,
                                                                             const Vector6d& delta, int n, int rate) {
  auto data = std::make_unique<TOLMMotion::JointInterpolationData<6>>();
  std::vector<double> q(6 * n), qd(6 * n), qdd(6 * n);
  const double w = M_PI / ((n - 1) / double(rate));
  for (int k = 0; k < n; ++k) {
    const double tau = k / double(rate);
    const double s = 0.5 * (1.0 - std::cos(w * tau)), ds = 0.5 * w * std::sin(w * tau);
    const double dds = 0.5 * w * w * std::cos(w * tau);
    for (int i = 0; i < 6; ++i) {
      q[6 * k + i] = from[i] + s * delta[i];
      qd[6 * k + i] = ds * delta[i];
      qdd[6 * k + i] = dds * delta[i];
    }
  }
  data->setData(rate, q.data(), qd.data(), qdd.data(), n);
  return data;
}

void ControllerTest::SetUpTestSuite() {
  // googletest calls this for each suite, derived fixtures included, and the null check keeps the
  // first set of objects.
  if (controller != nullptr) return;
  controller = new ZorvController;
  controller->setPeriod(kPeriod);
  controller->initController();
  arm = new ZorvSimulation::ArmSimulator;
  loop = new ZorvSimulation::ClosedLoop(*controller, *arm);
  recorder = new ZorvSimulation::EventRecorder;
}

// Nothing is deleted, because a later suite would find the pointers non-null and go on using them.
void ControllerTest::TearDownTestSuite() {}

void ControllerTest::SetUp() {
  ZorvController& c = *controller;
  arm->externalTorque.setZero();
  arm->setAsBuilt();
  // A stop an earlier test left for the next locked tick to complete (a
  // starved cycle) is not this test's.
  TOLMZorv::ZorvControllerTestAccess::forgetSkippedRun(c);
  c.emergencyLatch = false;
  for (int i = 0; i < 6; ++i) c.robot.servo[i] = 1;
  // A tool change a test left on its way into the law is complete.
  if (c.toolBlend.active) {
    // Jumps to the inertia the blend was heading for; clearing the flag alone would leave this
    // test a half-blended one.
    c.robot.links[6]._inertia = c.toolBlend.to;
    c.toolBlend.active = false;
  }
  teleport(startPose());
  for (int i = 0; i < 6; ++i) {
    c.momentumObserver.integral[i] = 0.0;
    c.tauext[i] = 0.0;
    c.tauref[i] = 0.0;
  }
  // What an earlier test left carried is not this test's.
  c.carried = TOLMZorv::CarriedTorque{};
  c.carried.setPeriod(kPeriod);
  loop->run(0.02);
  // Settling first keeps late events of the teleport and the run-in out of the test's own record.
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
  // The tick steps the simulated arm as well, so pose and zero velocity are set again.
  arm->setState(q, Vector6d::Zero());
  c.servoWord = 0x1000;
  c.stopException();
  c.resetQZero();
  // What the law carried belonged to the pose left behind.
  c.carried = TOLMZorv::CarriedTorque();
  // The fresh object replaced the period along with the torque, so it is given again.
  c.carried.setPeriod(c.period);
}

void ControllerTest::switchJointsOn() {
  ZorvController& c = *controller;
  for (int i = 0; i < 6; ++i) c.robot.servo[i] = 0;
  // Without a tick between the two writes the cycle would never see the joints off.
  loop->tick();
  for (int i = 0; i < 6; ++i) c.robot.servo[i] = 1;
}

void ControllerTest::startTimedJointMove(const Vector6d& target, double seconds) {
  ZorvController& c = *controller;
  std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
  auto& m = c.jointTimedInterpolator;
  m.planned = false;
  m.done = false;
  m.wpCount = 2;
  for (int i = 0; i < 6; ++i) {
    m.waypoints[0][i] = arm->q[i];
    m.waypoints[1][i] = target[i];
  }
  double segTimes[1] = {seconds};
  // Two waypoints make one segment, so the plan ends at time + doublePeriod + seconds.
  m.setTraj(c.time + c.doublePeriod, segTimes);
  c.targetReachedPrev = true;
  c.targetReached = false;
  TOLMZorv::ZorvControllerTestAccess::setCMode(c, TOLMZorv::CMODE_JOINT_TIMED);
  c.targetKind = TOLMZorv::TARGET_JOINT;
}

namespace {

// The limits of motion level 3 (of 1 to 9): a third of the way up the ranges
// for joints, 0.3 m/s and π/4 rad/s for the TCP.
double levelValue(double lo, double hi) { return lo + 2.0 / 8.0 * (hi - lo); }

}  // namespace

bool ControllerTest::startJointPathMove(const std::vector<Vector6d>& points, double radius) {
  using namespace TOLMZorv;
  ZorvController& c = *controller;
  std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
  auto& m = c.jointPathInterpolator;
  double vmax = 0.0, amax = 0.0;
  for (int i = 0; i < 6; ++i) {
    // levelValue adds 2/8 of the range to its minimum: limits of 1 and 9 give 3.
    m.jointVelocityLimits[i] = levelValue(ZORV_BOUNDARY_JOINT_VEL_MIN[i], ZORV_BOUNDARY_JOINT_VEL_MAX[i]);
    vmax = std::max(vmax, m.jointVelocityLimits[i]);
    amax = std::max(amax, levelValue(ZORV_BOUNDARY_JOINT_ACC_MIN[i], ZORV_BOUNDARY_JOINT_ACC_MAX[i]));
  }
  // The path as a whole gets the largest joint value, while each joint's own velocity limit stays
  // in jointVelocityLimits.
  m.pathVelocityLimit = vmax;
  m.pathAccelerationLimit = amax;
  TOLMFoundation::internal::setProfileLimits(m.profile, vmax, amax);
  const int n = static_cast<int>(points.size());
  for (int i = 0; i < n; ++i) {
    c.wpJointPoints[i] = points[i];
    // The end points are not blended: four points with radius 0.1 get 0, 0.1, 0.1, 0.
    c.wpJointBlendRadii[i] = (i == 0 || i == n - 1) ? 0.0 : radius;
  }
  c.wpCount = n;
  m.setPath(c.wpJointPoints, n, c.wpJointBlendRadii);
  // A refused plan leaves the mode alone, but the waypoints and limits are already overwritten.
  if (!m.setTraj(c.time + c.doublePeriod)) return false;
  TOLMZorv::ZorvControllerTestAccess::enterPlannedMode(c, CMODE_JOINT_PATH, TARGET_JOINT);
  return true;
}

bool ControllerTest::startTaskPathMove(const std::vector<TOLMFoundation::CompositeHTransformTaskPosition>& poses,
                                       double radius, bool constantVelocity) {
  using namespace TOLMZorv;
  ZorvController& c = *controller;
  std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
  // Both accelerations are twice their speeds, so at constant acceleration full speed takes 0.5 s,
  // or 0.075 m of travel.
  const double v = 0.3, w = M_PI / 4, a = 0.6, alpha = M_PI / 2;
  const int n = static_cast<int>(poses.size());
  for (int i = 0; i < n; ++i) {
    c.wpTaskPoints[i] = poses[i];
    c.wpTaskBlendRadii[i] = (i == 0 || i == n - 1) ? 0.0 : radius;
  }
  c.wpCount = n;
  // poses must not be empty, as its first and last entries are read here.
  c.taskStartPose = poses[0];
  c.taskTargetPose = poses[n - 1];
  bool planned;
  int mode;
  if (constantVelocity) {
    auto& m = c.constVelInterpolator;
    m.setLimits(v, w, a, alpha);
    m.setPath(c.wpTaskPoints, n, c.wpTaskBlendRadii);
    planned = m.setTraj(c.time + c.doublePeriod);
    mode = CMODE_TASK_CONST_VEL;
  } else {
    auto& m = c.taskPathInterpolator;
    m.linearVelocityLimit = v;
    m.angularVelocityLimit = w;
    m.linearAccelerationLimit = a;
    m.angularAccelerationLimit = alpha;
    // The profile takes only the linear pair; the angular limits stay with the interpolator.
    TOLMFoundation::internal::setProfileLimits(m.profile, v, a);
    m.setPath(c.wpTaskPoints, n, c.wpTaskBlendRadii);
    planned = m.setTraj(c.time + c.doublePeriod);
    mode = CMODE_TASK_PATH;
  }
  if (!planned) return false;
  TOLMZorv::ZorvControllerTestAccess::enterPlannedMode(c, mode, TARGET_TASK);
  return true;
}

bool ControllerTest::runUntilIdle(double maxSeconds) {
  ZorvController& c = *controller;
  // Just after a start, moving is still false until a tick takes the move up, but cmode has
  // already left hold, so the wait does not end at once.
  return loop->runUntil([&] { return c.cmode == TOLMZorv::CMODE_HOLD && !c.moving; }, maxSeconds);
}

}  // namespace ZorvTesting
