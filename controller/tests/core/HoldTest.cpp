// What the hold carries. A held joint carries its friction and what the
// model lacks through the law's integral, and no more: pushed or blocked, the
// hold neither winds its integral up nor pulls the joint back harder than it
// can let go of gently, so that a joint let go goes at most 0.5° past where
// it was held and at most 30°/s. (An integral that kept winding flung joint 6
// 34° at 1,670°/s once a 30 N·m push went, and a joint blocked 3° short of its
// target ran 34° past it.) A joint pushed harder than the hold carries gives
// way instead, its held position following it; the control task stops the arm
// once it has given way 5° (its own tests). What the integral carries stays
// with it through commands on other joints.
#include <cmath>

#include "ControllerFixture.h"
#include "controller/ParameterBounds.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

constexpr double kDeg = M_PI / 180.0;
constexpr double kPastHeld = 0.5 * kDeg;   // the farthest a joint let go goes past where it was held
constexpr double kLetGoSpeed = 30 * kDeg;  // and its speed at most, rad/s
constexpr double kPushTime = 10.0;         // s
constexpr double kRampTime = 0.2;          // s of a push's rise

/// The torque the law's integral adds at rest on joint j, N·m.
double integralTorque(const ZorvController& c, int j) {
  return 2.0 * c.jointControl.kp[j] * c.jointControl.invL2sqr[j] * c.jointControl.intError[j];
}

enum class Before { kRest, kStop, kJog };

const char* beforeName(Before b) {
  switch (b) {
    case Before::kRest: return "at rest";
    case Before::kStop: return "after a stop in a move";
    default: return "after a jog";
  }
}

class HoldTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    for (int j = 0; j < 6; ++j) arm->removeWall(j);
    arm->setPayload(0.0, Eigen::Vector3d::Zero());
  }
  void TearDown() override {
    for (int j = 0; j < 6; ++j) arm->removeWall(j);
    arm->setPayload(0.0, Eigen::Vector3d::Zero());
    arm->externalTorque.setZero();
    ControllerTest::TearDown();
  }

  /// Brings the arm to a hold the way `before` says, joint j having moved.
  void holdAfter(Before before, int j) {
    ZorvController& c = *controller;
    double d[6] = {0, 0, 0, 0, 0, 0};
    switch (before) {
      case Before::kRest: break;
      case Before::kStop:
        d[j] = 10.0 * kDeg;
        ASSERT_EQ(c.jointMoveBy(d, 2.0, 0), CMD_ACCEPTED);
        loop->run(0.8);
        ASSERT_TRUE(c.moving);
        c.stopSlow();
        ASSERT_TRUE(runUntilIdle(3.0));
        break;
      case Before::kJog: {
        d[j] = 0.2;
        for (int k = 0; k < 8; ++k) {
          c.jointJogMove(d, 0.2);
          loop->run(0.05);
        }
        c.jointJogStop(0.2);
        ASSERT_TRUE(runUntilIdle(3.0));
        break;
      }
    }
    loop->run(0.5);
    ASSERT_EQ(c.cmode, CMODE_HOLD);
  }

  struct LetGo {
    double pastHeld = 0.0;  // rad beyond the held position, away from the push
    double speed = 0.0;     // rad/s, the largest after the push went
    double integral = 0.0;  // N·m, the largest the integral added during the push
  };

  /// Pushes joint j with `torque` (N·m) for kPushTime, lets go and watches
  /// it for 3 s.
  LetGo pushAndLetGo(int j, double torque) {
    ZorvController& c = *controller;
    LetGo r;
    const double held = c.qhold[j];
    const long rise = std::lround(kRampTime / kPeriod);
    const long n = std::lround(kPushTime / kPeriod);
    for (long k = 0; k < n; ++k) {
      arm->externalTorque[j] = torque * std::min(1.0, static_cast<double>(k) / rise);
      loop->tick();
      r.integral = std::max(r.integral, std::fabs(integralTorque(c, j)));
    }
    arm->externalTorque[j] = 0.0;
    const double push = torque > 0.0 ? 1.0 : -1.0;
    for (long k = 0; k < std::lround(3.0 / kPeriod); ++k) {
      loop->tick();
      r.pastHeld = std::max(r.pastHeld, -push * (arm->q[j] - held));
      r.speed = std::max(r.speed, std::fabs(arm->qdot[j]));
    }
    return r;
  }
};

// Pushes a hold carries: the shoulder against 20 N·m, the wrist against what
// its light links let go of gently. Held 10 s and let go, the joint goes back
// to where it was held, not past it, and slowly.
TEST_F(HoldTest, APushTheHoldCarriesIsLetGoWithoutAFling) {
  const struct {
    int joint;
    double torque;  // N·m
  } pushes[] = {{1, 20.0}, {4, 0.8}, {5, 0.4}};
  ZorvController& c = *controller;
  for (const Before before : {Before::kRest, Before::kStop, Before::kJog}) {
    for (const auto& p : pushes) {
      SCOPED_TRACE(std::string("joint ") + std::to_string(p.joint + 1) + " " + beforeName(before));
      teleport(startPose());
      holdAfter(before, p.joint);
      const LetGo r = pushAndLetGo(p.joint, p.torque);
      EXPECT_LE(r.pastHeld, kPastHeld) << r.pastHeld / kDeg << " deg";
      EXPECT_LE(r.speed, kLetGoSpeed) << r.speed / kDeg << " deg/s";
      EXPECT_LE(r.integral, c.integralTorqueBound[p.joint] + 1e-9);
      EXPECT_EQ(c.cmode, CMODE_HOLD);
    }
  }
}

// Pushes beyond what the hold carries (5 N·m on the wrist, the issue's
// flinging pushes): the hold gives way, its integral does not wind and its
// pull stays what the joint lets go of gently; a joint that has given way 5°
// is the control task's to stop. Let go before that, it goes no further back
// than where it is held now, slowly.
TEST_F(HoldTest, APushBeyondWhatTheHoldCarriesIsGivenWayToNotWoundUp) {
  const struct {
    int joint;
    double torque;  // N·m
  } pushes[] = {{4, 5.0}, {5, 5.0}, {5, -5.0}, {1, 40.0}};
  ZorvController& c = *controller;
  for (const auto& p : pushes) {
    SCOPED_TRACE(std::string("joint ") + std::to_string(p.joint + 1) + " at " + std::to_string(p.torque) + " N·m");
    teleport(startPose());
    loop->run(0.5);
    const int j = p.joint;
    const double integralBefore = std::fabs(integralTorque(c, j));
    // Pushed until it has given way 3°, then let go.
    long k = 0;
    for (; std::fabs(c.holdGivenWay[j]) < 3.0 * kDeg && k < std::lround(2.0 / kPeriod); ++k) {
      arm->externalTorque[j] = p.torque * std::min(1.0, k * kPeriod / kRampTime);
      loop->tick();
      ASSERT_LE(std::fabs(integralTorque(c, j)), std::max(integralBefore, 0.02)) << "wound up at tick " << k;
      ASSERT_LE(c.jointControl.kv[j] * std::fabs(c.qhold[j] - c.robot.q[j]), c.holdPullLimit[j] + 1e-9);
    }
    ASSERT_GE(std::fabs(c.holdGivenWay[j]), 3.0 * kDeg) << "not given way in " << k * kPeriod << " s";
    arm->externalTorque[j] = 0.0;
    const double push = p.torque > 0.0 ? 1.0 : -1.0;
    const double held = c.qhold[j];
    double past = 0.0, speed = 0.0;
    for (long t = 0; t < std::lround(2.0 / kPeriod); ++t) {
      loop->tick();
      past = std::max(past, -push * (arm->q[j] - held));
      speed = std::max(speed, -push * arm->qdot[j]);  // back against the push
    }
    EXPECT_LE(past, kPastHeld) << past / kDeg << " deg";
    EXPECT_LE(speed, kLetGoSpeed) << speed / kDeg << " deg/s";
    EXPECT_LT(std::fabs(arm->qdot[j]), 0.001);
  }
}

// A joint move against a wall 3° short of its target (a fixture, a hand
// below the collision threshold): held there 10 s past the move's end, the
// wall taken away, the joint goes at most 0.5° past the target, slowly, and
// its torque never grew beyond what the hold pulls with.
TEST_F(HoldTest, AJointBlockedShortOfItsTargetIsFreedWithoutAFling) {
  ZorvController& c = *controller;
  for (const int j : {0, 4}) {
    SCOPED_TRACE(std::string("joint ") + std::to_string(j + 1));
    teleport(startPose());
    loop->run(0.2);
    const double target = arm->q[j] + 6.0 * kDeg;
    ASSERT_TRUE(arm->setWall(j, target - 3.0 * kDeg));
    double d[6] = {0, 0, 0, 0, 0, 0};
    d[j] = 6.0 * kDeg;
    ASSERT_EQ(c.jointMoveBy(d, 1.0, 0), CMD_ACCEPTED);
    ASSERT_TRUE(runUntilIdle(4.0));  // the plan, then 1.5 s at most for the arm to get there
    double largest = 0.0, afterMove = 0.0;
    for (long k = 0; k < std::lround(kPushTime / kPeriod); ++k) {
      loop->tick();
      if (k == 0) afterMove = std::fabs(c.robot.tau[j] - c.tauidyn[j]);
      largest = std::max(largest, std::fabs(c.robot.tau[j] - c.tauidyn[j]));
    }
    EXPECT_NEAR(arm->q[j], target - 3.0 * kDeg, 1e-9);
    EXPECT_LE(largest, afterMove + 0.5) << "the hold's torque beyond the model grew from " << afterMove;
    arm->removeWall(j);
    double past = 0.0, speed = 0.0;
    for (long k = 0; k < std::lround(3.0 / kPeriod); ++k) {
      loop->tick();
      past = std::max(past, arm->q[j] - target);
      speed = std::max(speed, std::fabs(arm->qdot[j]));
    }
    EXPECT_LE(past, kPastHeld) << past / kDeg << " deg";
    EXPECT_LE(speed, kLetGoSpeed) << speed / kDeg << " deg/s";
  }
}

// A load the model lacks, on the arm when its joints are switched on (a tool
// the entry leaves out): the hold takes it up. A jog of joint 1 does not
// concern the others, which keep what they carry (a jog that cleared every
// joint's integral and started from the measured position dropped a loaded
// joint 5 by 8°).
TEST_F(HoldTest, AJogOfOneJointLeavesWhatTheOthersCarry) {
  ZorvController& c = *controller;
  teleport(startPose());
  arm->setPayload(1.0, Eigen::Vector3d(0.0, 0.0, 0.05));
  switchJointsOn();
  loop->run(3.0);
  const Vector6d before = measuredQ();
  EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff(), 0.001) << "not at rest under the load";
  const double v[6] = {0.2, 0, 0, 0, 0, 0};
  double worst = 0.0;
  int worstJoint = -1;
  for (int k = 0; k < 8; ++k) {
    ASSERT_EQ(c.jointJogMove(v, 0.2), CMD_ACCEPTED);
    loop->run(0.05);
  }
  c.jointJogStop(0.2);
  for (long k = 0; k < std::lround(2.0 / kPeriod); ++k) {
    loop->tick();
    for (int i = 1; i < 6; ++i) {
      const double moved = std::fabs(arm->q[i] - before[i]);
      if (moved > worst) {
        worst = moved;
        worstJoint = i + 1;
      }
    }
  }
  // The load's own inertia, which the model lacks too, pulls the wrist a
  // little while joint 1 speeds up and slows down, and the jog's integral
  // keeps a little of that; it then holds within half a degree of where it
  // was.
  EXPECT_LE(worst, 0.5 * kDeg) << "joint " << worstJoint << " moved " << worst / kDeg << " deg";
  for (int i = 1; i < 6; ++i) EXPECT_NEAR(arm->q[i], before[i], 0.5 * kDeg) << "joint " << i + 1;
}

}  // namespace
}  // namespace ZorvTesting
