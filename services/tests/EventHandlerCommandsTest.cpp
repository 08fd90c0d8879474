// The shared-memory command block served by the handler's own thread for an
// outside process: the writer program (ShmCommandWriter.cpp, written from the
// block's layout alone) maps "zorvSHM" by its name, writes arguments, raises
// requests, waits for them to be served and reads the acknowledges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "EventHandlerRig.h"
#include "EventRecorder.h"
#include "controller/ControllerTypes.h"
#include "framework/EventGenerator.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "services/events/EventHandlerTypes.h"
#include "services/events/SharedMemoryCommand.h"

using namespace ZorvServicesTesting;
using namespace TOLMZorv;
using namespace TOLMZorv::Service;
using namespace TOLMZorv::Service::SharedMemoryCommand;

namespace {

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

class SharedMemoryCommands : public ::testing::Test {
 protected:
  SharedMemoryCommands() {
    // No cycle applies a reserved configuration here: a reservation after an
    // unapplied one is refused once the controller stops waiting.
    rig.controller.configWaitTimeout = 0.05;
    rig.handler->startHandler();
  }

  /// Runs the writer with these steps; what it printed.
  std::string writer(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {TOLMPlatform::Settings::objectName("/" + rig.shm.name)};
    args.insert(args.end(), steps.begin(), steps.end());
    const std::string out = ZorvTesting::homeDir() + "/writer.out";
    EXPECT_EQ(ZorvTesting::runProgram(SHM_COMMAND_WRITER, args, out), 0);
    return ZorvTesting::readFile(out);
  }
  /// One command with its argument steps; its acknowledge (-1 timed out).
  int command(uint16_t code, std::vector<std::string> args = {}) {
    args.push_back("cmd:" + hex(code));
    const std::string out = writer(args);
    int ack = -1;
    const std::string prefix = "ack " + hexPadded(code) + " ";
    const size_t at = out.find(prefix);
    if (at != std::string::npos) ack = std::stoi(out.substr(at + prefix.size()));
    return ack;
  }
  /// A field of the configuration snapshot in the block, as the outside
  /// program reads it.
  double snapshotDouble(size_t field) {
    const std::string at = hex(static_cast<uint32_t>(SD::kRobotConfigOffset + field));
    const std::string out = writer({"r64:" + at});
    const std::string prefix = "f64 " + at + " ";
    const size_t p = out.find(prefix);
    return p == std::string::npos ? std::nan("") : std::stod(out.substr(p + prefix.size()));
  }
  int snapshotInt(size_t field) {
    const std::string at = hex(static_cast<uint32_t>(SD::kRobotConfigOffset + field));
    const std::string out = writer({"r32:" + at});
    const std::string prefix = "i32 " + at + " ";
    const size_t p = out.find(prefix);
    return p == std::string::npos ? INT32_MIN : std::stoi(out.substr(p + prefix.size()));
  }
  /// Whether the snapshot comes to hold `v` there: the handler refreshes it
  /// from the controller's configuration event, on the bus's thread.
  bool snapshotHolds(size_t field, double v) {
    return eventually([&] { return snapshotDouble(field) == v; });
  }
  bool snapshotHolds(size_t field, int v) {
    return eventually([&] { return snapshotInt(field) == v; });
  }
  static std::string hexPadded(uint16_t code) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%03x", code);
    return b;
  }

  Rig rig;
};

}  // namespace

TEST_F(SharedMemoryCommands, OutsideProcessCommandsTheControllerThroughTheBlock) {
  ZorvController& c = rig.controller;
  using Config = SD::RobotConfigRecord;
  constexpr size_t kJointVelLevel = offsetof(Config, jointVelLevel), kJointAccLevel = offsetof(Config, jointAccLevel);
  constexpr size_t kTaskVelLevel = offsetof(Config, taskVelLevel), kTaskAccLevel = offsetof(Config, taskAccLevel);
  constexpr size_t kCollisionLevel = offsetof(Config, collisionLevel);
  constexpr size_t kJointBlendRadius = offsetof(Config, jointBlendRadius);
  constexpr size_t kTaskBlendRadius = offsetof(Config, taskBlendRadius);
  const auto f64 = [](uint32_t offset, const char* value) { return "f64:" + hex(offset) + "=" + value; };
  const auto i32 = [](uint32_t offset, int value) { return "i32:" + hex(offset) + "=" + std::to_string(value); };
  const auto jointTime = [&] { return c.defaultJointWaypointTime.load(); };
  const auto taskTime = [&] { return c.defaultTaskWaypointTime.load(); };
  struct Row {
    uint16_t code;
    std::vector<std::string> args;
    int ack;
    std::function<bool()> check;
  };
  const std::vector<Row> rows = {
      {CMD_SET_JOG_FRAME, {"i32:" + hex(kArgJogFrame) + "=1"}, 1, [&] { return c.jogFrame == 1; }},
      {CMD_SET_JOG_FRAME, {"i32:" + hex(kArgJogFrame) + "=2"}, 0, [&] { return c.jogFrame == 1; }},
      // Waypoint times are stored as sent from 0.5 s up (no event: the
      // snapshot keeps its old values), refused only beyond the bound that
      // keeps a timed plan's arithmetic finite (1e6 s).
      {CMD_SET_JOINT_WAYPOINT_TIME, {f64(kArgJointWaypointTime, "0.4")}, 0, [&] { return jointTime() == 3.0; }},
      {CMD_SET_JOINT_WAYPOINT_TIME, {f64(kArgJointWaypointTime, "0.5")}, 1, [&] { return jointTime() == 0.5; }},
      {CMD_SET_JOINT_WAYPOINT_TIME, {f64(kArgJointWaypointTime, "100")}, 1, [&] { return jointTime() == 100.0; }},
      {CMD_SET_JOINT_WAYPOINT_TIME, {f64(kArgJointWaypointTime, "1e6")}, 1, [&] { return jointTime() == 1e6; }},
      {CMD_SET_JOINT_WAYPOINT_TIME, {f64(kArgJointWaypointTime, "1e300")}, 0, [&] { return jointTime() == 1e6; }},
      {CMD_SET_JOINT_WAYPOINT_TIME, {f64(kArgJointWaypointTime, "nan")}, 0, [&] { return jointTime() == 1e6; }},
      {CMD_SET_TASK_WAYPOINT_TIME, {f64(kArgTaskWaypointTime, "60")}, 1, [&] { return taskTime() == 60.0; }},
      {CMD_SET_TASK_WAYPOINT_TIME, {f64(kArgTaskWaypointTime, "100")}, 1, [&] { return taskTime() == 100.0; }},
      {CMD_SET_TASK_WAYPOINT_TIME, {f64(kArgTaskWaypointTime, "inf")}, 0, [&] { return taskTime() == 100.0; }},
      {CMD_SET_TASK_WAYPOINT_TIME, {f64(kArgTaskWaypointTime, "0.49")}, 0, [&] { return taskTime() == 100.0; }},
      // Levels (1 to 9), the collision sensitivity (1 to 6) and the blend
      // radii (3 to 27 degrees, in rad; 0, or 0.02 to 0.2 m) are clamped by
      // the controller and acknowledged 1; the snapshot shows what was kept.
      {CMD_SET_JOINT_BOUNDARY_LEVEL,
       {i32(kArgJointBoundaryLevel, 6)},
       1,
       [&] { return snapshotHolds(kJointVelLevel, 6) && snapshotHolds(kJointAccLevel, 6); }},
      {CMD_SET_JOINT_BOUNDARY_LEVEL,
       {i32(kArgJointBoundaryLevel, 10)},
       1,
       [&] { return snapshotHolds(kJointVelLevel, 9) && snapshotHolds(kJointAccLevel, 9); }},
      {CMD_SET_JOINT_BOUNDARY_LEVEL,
       {i32(kArgJointBoundaryLevel, 0)},
       1,
       [&] { return snapshotHolds(kJointVelLevel, 1) && snapshotHolds(kJointAccLevel, 1); }},
      {CMD_SET_TASK_BOUNDARY_LEVEL,
       {i32(kArgTaskBoundaryLevel, 2)},
       1,
       [&] { return snapshotHolds(kTaskVelLevel, 2) && snapshotHolds(kTaskAccLevel, 2); }},
      {CMD_SET_TASK_BOUNDARY_LEVEL,
       {i32(kArgTaskBoundaryLevel, 12)},
       1,
       [&] { return snapshotHolds(kTaskVelLevel, 9) && snapshotHolds(kTaskAccLevel, 9); }},
      {CMD_SET_COLLISION_LEVEL, {i32(kArgCollisionLevel, 5)}, 1, [&] { return snapshotHolds(kCollisionLevel, 5); }},
      {CMD_SET_COLLISION_LEVEL, {i32(kArgCollisionLevel, 7)}, 1, [&] { return snapshotHolds(kCollisionLevel, 6); }},
      {CMD_SET_COLLISION_LEVEL, {i32(kArgCollisionLevel, -7)}, 1, [&] { return snapshotHolds(kCollisionLevel, 1); }},
      {CMD_SET_COLLISION_LEVEL, {i32(kArgCollisionLevel, 3)}, 1, [&] { return snapshotHolds(kCollisionLevel, 3); }},
      {CMD_SET_JOINT_BLEND_RADIUS,
       {f64(kArgJointBlendRadius, "0.1")},
       1,
       [&] { return snapshotHolds(kJointBlendRadius, 0.1); }},
      {CMD_SET_JOINT_BLEND_RADIUS,
       {f64(kArgJointBlendRadius, "10.0")},
       1,  // 27 degrees
       [&] { return snapshotHolds(kJointBlendRadius, 0.47123889803846897); }},
      {CMD_SET_JOINT_BLEND_RADIUS,
       {f64(kArgJointBlendRadius, "0.0")},
       1,  // 3 degrees
       [&] { return snapshotHolds(kJointBlendRadius, 0.05235987755982989); }},
      {CMD_SET_JOINT_BLEND_RADIUS,
       {f64(kArgJointBlendRadius, "nan")},
       0,
       [&] { return snapshotHolds(kJointBlendRadius, 0.05235987755982989); }},
      {CMD_SET_TASK_BLEND_RADIUS,
       {f64(kArgTaskBlendRadius, "0.1")},
       1,
       [&] { return snapshotHolds(kTaskBlendRadius, 0.1); }},
      {CMD_SET_TASK_BLEND_RADIUS,
       {f64(kArgTaskBlendRadius, "0.5")},
       1,
       [&] { return snapshotHolds(kTaskBlendRadius, 0.2); }},
      {CMD_SET_TASK_BLEND_RADIUS,
       {f64(kArgTaskBlendRadius, "0.01")},
       1,
       [&] { return snapshotHolds(kTaskBlendRadius, 0.02); }},
      {CMD_SET_TASK_BLEND_RADIUS,
       {f64(kArgTaskBlendRadius, "0")},
       1,
       [&] { return snapshotHolds(kTaskBlendRadius, 0.0); }},
      {CMD_SET_TASK_BLEND_RADIUS,
       {f64(kArgTaskBlendRadius, "-0.5")},
       1,
       [&] { return snapshotHolds(kTaskBlendRadius, 0.02); }},
      {CMD_SET_TASK_BLEND_RADIUS,
       {f64(kArgTaskBlendRadius, "inf")},
       0,
       [&] { return snapshotHolds(kTaskBlendRadius, 0.02); }},
      {CMD_SET_HOME_POSITION,
       {"f64:" + hex(kArgHomePosition) + "=0.1,-0.2,0.3,-0.4,0.5,-0.6"},
       1,
       [&] {
         ZorvController::Vector6d home;
         c.getJointHome(home);
         return std::abs(home[0] - 0.1) < 1e-4 && std::abs(home[5] + 0.6) < 1e-4;  // through the file, in degrees
       }},
      {CMD_SET_HOME_POSITION,
       {"f64:" + hex(kArgHomePosition) + "=0,0,nan,0,0,0"},
       0,
       [&] {
         ZorvController::Vector6d home;
         c.getJointHome(home);
         return std::abs(home[2] - 0.3) < 1e-4;
       }},
      {CMD_SET_HOME_POSITION,
       {"f64:" + hex(kArgHomePosition) + "=0,0,3.1,0,0,0"},
       0,  // 177.6 degrees
       [&] {
         ZorvController::Vector6d home;
         c.getJointHome(home);
         return std::abs(home[2] - 0.3) < 1e-4;
       }},
      {CMD_SET_HOME_POSITION,  // the edge of the software range, 174.5 degrees: over the range
       {"f64:" + hex(kArgHomePosition) + "=3.045599544730105,0,0.3,0,0,0"},
       0,
       [&] {
         ZorvController::Vector6d home;
         c.getJointHome(home);
         return std::abs(home[0] - 0.1) < 1e-4 && std::abs(home[2] - 0.3) < 1e-4;
       }},
      {CMD_SET_HOME_POSITION,  // a hair inside the edges, 174.49 and 214.49 degrees
       {"f64:" + hex(kArgHomePosition) + "=3.0454249,-3.0454249,0.3,0,0,3.7435567"},
       1,
       [&] {
         ZorvController::Vector6d home;
         c.getJointHome(home);
         return std::abs(home[0] - 3.0454249) < 1e-6 && std::abs(home[5] - 3.7435567) < 1e-6;
       }},
      {CMD_SET_COLLISION_HANDLING, {}, 1, [] { return true; }},
      {CMD_DIRECT_TEACHING_ON, {}, 1, [&] { return c.cmode == CMODE_DIRECT_TEACHING; }},
      {CMD_DIRECT_TEACHING_ON, {}, 0, [&] { return c.cmode == CMODE_DIRECT_TEACHING; }},
      {CMD_DIRECT_TEACHING_OFF, {}, 1, [&] { return c.cmode == CMODE_HOLD; }},
      {CMD_JOINT_MOVE_BY,
       {"f64:" + hex(kArgJointOffset) + "=0,0,0,0,0,0.05"},
       1,
       [&] { return c.cmode == CMODE_JOINT_PATH; }},
      {CMD_STOP_EMERGENCY, {}, 1, [&] { return c.emergencyLatch.load(); }},
      {CMD_JOINT_MOVE_HOME, {}, 0, [&] { return c.emergencyLatch.load(); }},
      {CMD_START_PROGRAM, {}, 0, [] { return true; }},
      {CMD_START_DEFAULT_PROGRAM, {}, 1, [] { return true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << hex(row.code) << (row.args.empty() ? "" : " " + row.args[0]));
    EXPECT_EQ(command(row.code, row.args), row.ack);
    EXPECT_TRUE(row.check());
  }
}

// Finite but absurd poses written by an outside process are refused with
// acknowledge 0 before anything is reserved; a plausible TCP is taken (1).
TEST_F(SharedMemoryCommands, AbsurdPosesAreRefusedWithAcknowledgeZero) {
  ZorvController& c = rig.controller;
  const struct {
    uint16_t code;
    uint32_t offset;
    const char* values;  ///< x, y, z (m), u, v, w (rad)
    int ack;
  } rows[] = {
      {CMD_SET_DEFAULT_TCP, kArgDefaultTCP, "0,1e308,0,0,0,0", 0},
      {CMD_SET_DEFAULT_TCP, kArgDefaultTCP, "0,0,0,1e6,0,0", 0},
      {CMD_SET_DEFAULT_TCP, kArgDefaultTCP, "3,0,0,0,0,0", 0},
      {CMD_APPLY_TCP_COMPENSATION, kArgTCPCompensation, "0,0,1e308,0,0,0", 0},
      {CMD_SET_REFERENCE_FRAME, kArgReferenceFrame, "-1e6,0,0,0,0,0", 0},
      {CMD_SET_REFERENCE_FRAME, kArgReferenceFrame, "0,0,0.2,0,-1e6,0", 0},
      {CMD_SET_DEFAULT_TCP, kArgDefaultTCP, "0,0,0.1,0,0,0", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(hex(row.code) + " " + row.values);
    EXPECT_EQ(command(row.code, {"f64:" + hex(row.offset) + "=" + row.values}), row.ack);
    if (row.ack) continue;
    // The handler's thread reserves under the configuration lock; the
    // acknowledge reached us through another process, so read under it too.
    std::lock_guard<std::mutex> hold(c.configMutex);
    EXPECT_EQ(c.configStatus.load(), 0) << "nothing reserved";
    EXPECT_FALSE(c.tcpSettingReserved.compensated);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.tcpSettingReserved.defaultTcp[i], 0.0) << i;
    EXPECT_EQ(c.refFrameSettingReserved.type, 0);
  }
  std::lock_guard<std::mutex> hold(c.configMutex);
  EXPECT_EQ(c.tcpSettingReserved.defaultTcp[2], 0.1);
}

TEST_F(SharedMemoryCommands, StopsComeFirstAndEveryRequestIsServed) {
  // The stop is looked at first: the home move after it finds the arm latched.
  std::string out = writer({"ack:0x110=9", "ack:0x101=9", "raise:0x110", "raise:0x101", "wait:0x101", "wait:0x110"});
  EXPECT_NE(out.find("ack 0x101 1"), std::string::npos) << out;
  EXPECT_NE(out.find("ack 0x110 0"), std::string::npos) << out;

  // All at once but the hard reset: each served (its request cleared) and
  // answered with 0 or 1.
  std::vector<std::string> steps;
  for (uint16_t code : kPriorityOrder)
    if (code != CMD_HARD_RESET) steps.push_back("ack:" + hex(code) + "=9");
  for (uint16_t code : kPriorityOrder)
    if (code != CMD_HARD_RESET) steps.push_back("raise:" + hex(code));
  for (uint16_t code : kPriorityOrder)
    if (code != CMD_HARD_RESET) steps.push_back("wait:" + hex(code));
  out = writer(steps);
  EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
  for (uint16_t code : kPriorityOrder) {
    if (code == CMD_HARD_RESET) continue;
    const std::string line = "ack " + hexPadded(code) + " ";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << hex(code);
    const char a = out[at + line.size()];
    EXPECT_TRUE(a == '0' || a == '1') << hex(code);
  }
}

TEST_F(SharedMemoryCommands, StaleAcknowledgesAreOverwritten) {
  EXPECT_EQ(writer({"ack:0x001=1", "i32:" + hex(kArgJogFrame) + "=7", "raise:0x001", "wait:0x001"}), "ack 0x001 0\n");
  EXPECT_EQ(writer({"ack:0x001=0", "i32:" + hex(kArgJogFrame) + "=0", "raise:0x001", "wait:0x001"}), "ack 0x001 1\n");
}

TEST_F(SharedMemoryCommands, SoftResetRequestWhileResettingIsRefusedAndCleared) {
  ASSERT_TRUE(ZorvEventHandlerProbe::takeResetSlot(*rig.handler));  // a reset is under way
  EXPECT_EQ(command(CMD_SOFT_RESET), 0);
  EXPECT_EQ(command(CMD_RESET_AUTOMATICALLY), 0);
  ZorvEventHandlerProbe::releaseResetSlot(*rig.handler);
}

// A soft reset the handler refuses (here the torque constants were not
// taken) switches nothing on: its command is refused, not acknowledged as
// done, and the line says why.
TEST_F(SharedMemoryCommands, ASoftResetThatCannotSwitchTheDrivesOnIsRefusedSayingWhy) {
  // The hardware interface's flags are set before the handler's thread
  // starts, as the control task's start-up sets them.
  rig.handler->stopHandler();
  rig.setServos(0);
  rig.hw->torqueConstantsValid = false;
  rig.hw->driveDataFault = "refused TorqueConstantZorv7.xml: torque value of joint 2 = 0.5664 lies outside";
  rig.handler->startHandler();
  ZorvSimulation::EventRecorder spy;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(command(CMD_SOFT_RESET), 0);
  EXPECT_EQ(command(CMD_RESET_AUTOMATICALLY), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(spy.events(0, EVT_RESET_REFUSED).size(), 2u);
  EXPECT_NE(out.find("Reset refused, the drives stay off: the torque constants are not valid: refused "
                     "TorqueConstantZorv7.xml: torque value of joint 2 = 0.5664"),
            std::string::npos)
      << out;
  EXPECT_TRUE(rig.allServos(0));
}

TEST_F(SharedMemoryCommands, HardResetCommandIsTheLastOneServed) {
  ZorvSimulation::EventRecorder spy;
  EXPECT_EQ(command(CMD_HARD_RESET), 1);
  EXPECT_TRUE(rig.handler->getHardResetRequested());
  EXPECT_EQ(spy.events(0, EVT_HARD_RESET_DONE).size(), 1u);
  EXPECT_TRUE(eventually([&] { return rig.handler->robotStatus().controlTaskRunning == 0; }));
  // Nothing is served any more, and events no longer change the records.
  EXPECT_EQ(writer({"timeout:200", "cmd:0x019"}), "timeout 0x019\n");
  Events::_Event e;
  e.type = 0;
  e.code = EVT_COLLISION;
  Events::EventGenerator::getInstance()->publishEvent(e);
  EXPECT_EQ(rig.handler->controlStatus().isEmergencyState, 0);
}
