// Selections, key and short-code commands, the software range, and the
// impedance mode's torque.
#include <cmath>

#include "ControllerFixture.h"
#include "controller/MotionLimits.h"
#include "controller/tests/ControllerTestAccess.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

// Selections are bit masks in which joint n is bit n - 1 and X, Y, Z are bits 0 to 2. Choosing an
// axis drops the selected joints.
TEST_F(ControllerTest, SelectionsAndFrameToggle) {
  ZorvController& c = *controller;
  EXPECT_EQ(c.kbCommand('3'), CMD_ACCEPTED);
  EXPECT_EQ(c.selectedJoints, 1 << 2);
  // command answers 0 here whatever the selection becomes, so the mask itself has to be checked.
  EXPECT_EQ(c.command(0x1001, static_cast<int>('5')), 0);  // toggles joint 5 in
  EXPECT_EQ(c.selectedJoints, (1 << 2) | (1 << 4));
  EXPECT_EQ(c.selectJoint(9), CMD_INVALID_ARGUMENT);  // no such joint
  EXPECT_EQ(c.selectedJoints, (1 << 2) | (1 << 4));
  EXPECT_EQ(c.kbCommand('X'), CMD_ACCEPTED);
  EXPECT_EQ(c.kbCommand('Z'), CMD_ACCEPTED);
  EXPECT_EQ(c.selectedAxes, 0b101);
  EXPECT_EQ(c.selectedJoints, 0);
  // A second press of the same axis key takes that axis out and leaves X selected.
  EXPECT_EQ(c.kbCommand('Z'), CMD_ACCEPTED);
  EXPECT_EQ(c.selectedAxes, 0b001);
  EXPECT_EQ(c.kbCommand('0'), CMD_ACCEPTED);  // clears and holds
  EXPECT_EQ(c.selectedJoints, 0);
  EXPECT_EQ(c.cmode, CMODE_HOLD);

  c.jogFrame = 0;
  // The key returns the new frame, 1. The short code returns 0 instead, so the toggle back is read
  // from jogFrame.
  EXPECT_EQ(c.kbCommand('T'), 1);
  EXPECT_EQ(c.command(0x103E, 0), 0);
  EXPECT_EQ(c.jogFrame, 0);
  c.jogFrame = 7;  // another value stays
  EXPECT_EQ(c.switchTaskCtrlMode(), 7);
  c.jogFrame = 0;

  // One servo being off is enough to refuse the selection of an axis as well.
  c.robot.servo[0] = 0;
  EXPECT_EQ(c.selectJoint(1), CMD_SERVO_OFF);
  EXPECT_EQ(c.selectAxis('X'), CMD_SERVO_OFF);
}

TEST_F(ControllerTest, KeyAndShortCodeStops) {
  ZorvController& c = *controller;
  EXPECT_EQ(c.kbCommand('Q'), CMD_ALREADY_DONE);  // idle
  EXPECT_EQ(c.kbCommand('E'), CMD_INVALID_ARGUMENT);
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  EXPECT_EQ(c.kbCommand(13), CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, CMODE_DIRECT_TEACHING);
  EXPECT_EQ(c.kbCommand(4), CMD_ACCEPTED);
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  EXPECT_EQ(c.command(0x2004, 0), 0);
  EXPECT_TRUE(c.emergencyLatch);
  // The return value cannot tell a refusal from success, so the unchanged mode is the evidence.
  EXPECT_EQ(c.command(0x100C, 0), 0);  // refused inside, still 0
  EXPECT_EQ(c.cmode, CMODE_HOLD);
}

// The key puts the shipped gains in force on the held arm: the hold stays
// (no pass through another mode) and carries what it carried.
TEST_F(ControllerTest, GainKeyKeepsTheHold) {
  ZorvController& c = *controller;
  double kp[6], kv[6], inv[6];
  for (int i = 0; i < 6; ++i) {
    kp[i] = c.jointGainKp[i];
    kv[i] = c.jointGainKv[i];
    inv[i] = c.jointGainInvL2sqr[i];
  }
  // This differs from the shipped gain, so the key has a real change to make on the loaded joint.
  c.jointGainKp[2] = 150.0;
  arm->externalTorque[2] = 3.0;  // a load the model lacks
  loop->run(0.5);
  // At rest the law must balance the outside load, so a push of 3 settles at about -3 carried.
  const double carried = c.carried.torque[2];
  ASSERT_NEAR(carried, -3.0, 0.3);
  const double qhold = c.qhold[2];
  const double q = arm->q[2];
  EXPECT_EQ(c.kbCommand('s'), CMD_ACCEPTED);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.jointGainKp[i], kShippedJointKp);
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  EXPECT_EQ(c.qhold[2], qhold);
  loop->run(0.5);
  // Were the carried torque lost with the gain change, the joint would sag under the load until it
  // built up again.
  EXPECT_NEAR(c.carried.torque[2], carried, 0.05);
  EXPECT_NEAR(arm->q[2], q, 1e-4);
  arm->externalTorque[2] = 0.0;
  recorder->settle();
  EXPECT_EQ(recorder->events(EVT_TYPE_CONTROL, EVT_MODE_CHANGED).size(), 0u);
  const auto gains = recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED);
  ASSERT_EQ(gains.size(), 1u);
  EXPECT_EQ(gains[0].sub, CFG_GAINS);
  for (int i = 0; i < 6; ++i) {
    c.jointGainKp[i] = kp[i];
    c.jointGainKv[i] = kv[i];
    c.jointGainInvL2sqr[i] = inv[i];
  }
}

TEST_F(ControllerTest, SlowStopRampFollowsTheFastestJoint) {
  ZorvController& c = *controller;
  const double v[6] = {0, 0, 0, 0, 2.0, 0};
  // The jog is repeated for at most 20 · 0.05 = 1 s, and the assertion after the loop catches an
  // arm that never came up to speed.
  for (int k = 0; k < 20 && arm->qdot[4] < 1.9; ++k) {
    ASSERT_EQ(c.jointJogMove(v, 0.5), CMD_ACCEPTED);
    loop->run(0.05);
  }
  ASSERT_GT(arm->qdot[4], 1.9);
  // Read before the stop, because the ramp length is worked out from the speed at that moment.
  const double fastest = std::fabs(c.qdotMeasured[4]);
  ASSERT_EQ(c.stopSlow(), CMD_ACCEPTED);
  // The ramp lasts about 0.159 s per rad/s of the fastest joint, but at least 0.2 s: 1.9 rad/s
  // gives about 0.302 s, and the floor applies below about 1.257 rad/s.
  EXPECT_NEAR(c.slowStopRamp.endTime - c.slowStopRamp.startTime, std::max(0.2, 0.15915494309189535 * fastest), 1e-6);
  ASSERT_TRUE(runUntilIdle(2.0));
}

TEST_F(ControllerTest, SoftwareRangeEdges) {
  // The cases straddle the edges: joints 0 and 2 trip between 174.4 and 174.5 degrees, joint 5
  // between 214.4 and 214.5, with some taken on the negative side.
  const struct {
    int joint;
    double degrees;
    bool needed;
  } cases[] = {{2, 174.5, true}, {2, 174.4, false}, {0, -174.5, true}, {5, 214.4, false}, {5, -214.5, true}};
  for (const auto& k : cases) {
    Vector6d q = Vector6d::Zero();
    q[k.joint] = k.degrees / ZORV_DEG_PER_RAD;
    controller->qMeasured[k.joint] = q[k.joint];
    // Writing all six joints returns the one from the previous case to zero, so a single joint
    // decides the answer.
    for (int i = 0; i < 6; ++i) controller->qMeasured[i] = q[i];
    EXPECT_EQ(controller->isNeedRecoverJointOverRange(), k.needed) << k.joint << " at " << k.degrees;
  }
}

TEST_F(ControllerTest, ImpedanceModeCarriesTheArmInsteadOfAStaleTorque) {
  // The mode is set directly through the test access, without a command, and is put back to hold
  // the same way.
  TOLMZorv::ZorvControllerTestAccess::setCMode(*controller, CMODE_TASK_IMPEDANCE);
  const Vector6d q0 = measuredQ();
  loop->run(0.3);
  // A torque that did not match the arm's weight would let it drift beyond this bound within the
  // 0.3 s.
  EXPECT_LT((measuredQ() - q0).cwiseAbs().maxCoeff(), 1e-4);
  TOLMZorv::ZorvControllerTestAccess::setCMode(*controller, CMODE_HOLD);
}

}  // namespace
}  // namespace ZorvTesting
