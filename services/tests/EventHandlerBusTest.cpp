// The handler on the real event bus with a controller ticked against the
// closed-loop simulated arm by the test thread: the controller's own motion,
// mode and configuration events reach the records through the bus's handler
// threads, and the handler's reactions (a slow stop when the pendant is lost
// while jogging) reach the arm.
#include <gtest/gtest.h>

#include "EventHandlerRig.h"
#include "EventRecorder.h"
#include "controller/ControllerTypes.h"
#include "framework/EventGenerator.h"
#include "io_tools/UserConfigManager.h"
#include "services/events/EventHandlerTypes.h"

using namespace ZorvServicesTesting;
using namespace TOLMZorv;
using namespace TOLMZorv::Service;
namespace SD = TOLMZorv::SharedData;

namespace {

class OnTheBus : public ::testing::Test {
 protected:
  OnTheBus() { rig.handler->startHandler(); }

  void publish(int type, int code, int sub, int value = 0) {
    Events::_Event e;
    e.type = type;
    e.code = code;
    e.argInt[0] = sub;
    e.argInt[1] = value;
    Events::EventGenerator::getInstance()->publishEvent(e);
  }

  Rig rig;
  ZorvController& c = rig.controller;
};

}  // namespace

TEST_F(OnTheBus, HomeMoveEndsWithTheMoveFinishedAtHome) {
  ZorvController::Vector6d home;
  c.getJointHome(home);
  ASSERT_EQ(c.jointMoveHome(1.0, 1), CMD_ACCEPTED);
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return c.moving.load(); }, 0.1));
  EXPECT_TRUE(eventually([&] { return rig.handler->controlStatus().isBusy == 1; })) << "the started event";
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return !c.moving.load(); }, 5.0));
  EXPECT_TRUE(eventually([&] { return rig.handler->controlStatus().isMoveFinished == 1; }));
  const SD::ControlStatusRecord s = rig.handler->controlStatus();
  EXPECT_EQ(s.isBusy, 0);
  EXPECT_EQ(s.isHome, 1);
  EXPECT_EQ(s.isZero, 0);
}

TEST_F(OnTheBus, ConfigurationChangesRefreshTheSnapshot) {
  c.setDefaultJointBlendRadius(0.2);
  c.setJointBoundaryCondLevel(8, 4);
  EXPECT_TRUE(eventually([&] { return rig.handler->configSnapshot().jointBlendRadius == 0.2; }));
  EXPECT_TRUE(eventually([&] { return rig.handler->configSnapshot().jointAccLevel == 4; }));
  EXPECT_EQ(rig.handler->configSnapshot().jointVelLevel, 8);
  HRI::UserConfigManager::getInstance()->setOnStartConfigProgIdx(6);
  EXPECT_TRUE(eventually([&] { return rig.handler->onStartProgramIndex() == 6; }));
}

TEST_F(OnTheBus, PendantLostWhileJoggingStopsTheArm) {
  const double v[6] = {0.2, 0, 0, 0, 0, 0};
  ASSERT_EQ(c.jointJogMove(v, 0.1), CMD_ACCEPTED);
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return c.moving.load(); }, 0.1));
  rig.arm.loop.run(0.02);
  publish(2, EVT_ROBOT_STATUS, STATUS_PENDANT_CONNECTED, 0);
  EXPECT_TRUE(eventually([&] { return c.cmode.load() == CMODE_SLOW_STOP; }));
  EXPECT_EQ(rig.handler->robotStatus().pendantConnected, 0);
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return !c.moving.load(); }, 2.0));
}

TEST_F(OnTheBus, PendantLostOutsideTeachingChangesNothingButTheByte) {
  publish(2, EVT_ROBOT_STATUS, STATUS_PENDANT_CONNECTED, 1);
  EXPECT_TRUE(eventually([&] { return rig.handler->robotStatus().pendantConnected == 1; }));
  ASSERT_EQ(c.jointMoveHome(1.0, 1), CMD_ACCEPTED);
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return c.moving.load(); }, 0.1));
  publish(2, EVT_ROBOT_STATUS, STATUS_PENDANT_CONNECTED, 0);
  EXPECT_TRUE(eventually([&] { return rig.handler->robotStatus().pendantConnected == 0; }));
  EXPECT_EQ(c.cmode.load(), CMODE_JOINT_PATH) << "a path move goes on";
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return !c.moving.load(); }, 5.0));
}

// A frame or tool change refused while the arm moves changes nothing: the
// move goes on to its target and ends finished, as the records tell.
TEST_F(OnTheBus, ARefusedFrameOrToolChangeLeavesTheMoveToFinish) {
  ZorvController::Vector6d home;
  c.getJointHome(home);
  ASSERT_EQ(c.jointMoveHome(1.0, 1), CMD_ACCEPTED);
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return c.moving.load(); }, 0.1));
  // Refused reservations while moving publish {2, 102, 4} and {2, 102, 7}.
  EXPECT_FALSE(c.reserveResetReferenceFrame());
  EXPECT_EQ(c.updateToolProperty(0.5, 0.0, 0.0, 0.05), 0);
  // The handler has the last of them (it copies an event before it reacts).
  const uint32_t last = ZorvEventHandler::kLastEventOffset + 2 * ZorvEventHandler::kLastEventSpacing;
  EXPECT_TRUE(eventually([&] {
    const Events::_Event e = rig.read<Events::_Event>(last);
    return e.code == EVT_CONFIG_REFUSED && e.argInt[0] == CFG_TOOL_PROPERTIES;
  }));
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return !c.moving.load(); }, 5.0));
  EXPECT_EQ(c.targetKind.load(), TARGET_HOME) << "the move was stopped";
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(rig.arm.arm.q[i], home[i], 1e-3) << "joint " << i + 1;
  EXPECT_TRUE(eventually([&] { return rig.handler->controlStatus().isMoveFinished == 1; }));
  EXPECT_EQ(rig.handler->controlStatus().isHome, 1);
}
