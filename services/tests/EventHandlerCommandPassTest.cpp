// The command loop one pass at a time, in the test's own thread: the order in
// which requests are served, what each pass does next, arguments that are not
// numbers or run past their field, the refusals of the program commands, and
// the failures a pass reports.
// The same block is served by the handler's thread for an outside process in
// EventHandlerCommandsTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "EventHandlerRig.h"
#include "controller/ControllerTypes.h"
#include "io_tools/UserConfigManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "services/events/EventHandlerTypes.h"
#include "services/events/SharedMemoryCommand.h"

using namespace ZorvServicesTesting;
using namespace TOLMZorv;
using namespace TOLMZorv::Service;
using namespace TOLMZorv::Service::SharedMemoryCommand;
namespace SD = TOLMZorv::SharedData;
using PR = ZorvEventHandler::PassResult;

namespace {

// The tests call the handler's pass themselves, so whatever a pass changed can be read as soon as
// it returns, without polling. The helpers below address the command block by its raw offsets, as
// an outside writer does.
class CommandPass : public ::testing::Test {
 protected:
  CommandPass() { rig.activate(); }

  // One byte per command code, counted from the base offset. The reference lets a test raise the
  // request and later look at the same byte to see whether it was cleared.
  uint8_t& request(uint16_t code) { return rig.shm.data[kRequestOffset + code]; }
  uint8_t& ack(uint16_t code) { return rig.shm.data[kAcknowledgeOffset + code]; }
  // Copied bytewise, so the offset need not be aligned for the type.
  void putInt(uint32_t off, int32_t v) { std::memcpy(rig.shm.data + off, &v, 4); }
  // Writes 8 bytes per element with no check against the field's size, so the caller must pass no
  // more values than the field holds: 6 for a pose or a joint vector, 1 for a time or a radius.
  void putDoubles(uint32_t off, std::vector<double> v) { std::memcpy(rig.shm.data + off, v.data(), 8 * v.size()); }

  /// Raises one request over a stale acknowledge, runs one pass; the acknowledge.
  int serve(uint16_t code) {
    // 0xEE is neither 0 nor 1, so a pass that leaves the acknowledge alone shows up as 238 and
    // can't be mistaken for an answer.
    ack(code) = 0xEE;
    request(code) = 1;
    last = rig.handler->_handleSharedMemoryCommandsOnce();
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns int.
    EXPECT_EQ(request(code), 0) << "cleared";
    return ack(code);
  }
  /// The same, with what it printed.
  int serve(uint16_t code, std::string& out) {
    ::testing::internal::CaptureStdout();
    // The capture is open around this one pass. GoogleTest allows a single stdout capture at a
    // time, so a caller must have closed its own before using this overload.
    const int a = serve(code);
    out = ::testing::internal::GetCapturedStdout();
    return a;
  }

  Rig rig;
  PR last = PR::Idle;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Raises every code of the table except the hard reset before the first pass, then runs one pass
// per expected row. Each pass must answer exactly the row's code and leave the remaining requests
// for later, which proves both the order and the one-per-pass rule.
TEST_F(CommandPass, EveryRequestAtOnceIsServedInPriorityOrderOnePerPass) {
  HRI::UserConfigManager::getInstance()->setOnStartConfigProgIdx(0);  // 0x205 with slot 0: the same program
  SD::ControlStatusRecord resetting{};
  resetting.isInResetting = 1;  // both soft resets refused, nothing started
  ZorvEventHandlerProbe::setControlStatus(*rig.handler, resetting);
  // The raised value is 0xFF here and 1 in serve(): both count as a request, so a writer is not
  // bound to one particular non-zero value.
  for (uint16_t code : kPriorityOrder) {
    if (code == CMD_HARD_RESET) continue;  // would end the loop; below
    request(code) = 0xFF;
    ack(code) = 0xEE;
  }
  putInt(kArgJogFrame, 1);
  // 2.0 s is above the 0.5 s minimum, so 0x002 is acknowledged with 1 while its task counterpart
  // 0x009, with its argument left at 0, gets 0.
  putDoubles(kArgJointWaypointTime, {2.0});
  // No cycle runs here: the TCP and frame reservations are applied on the
  // handler's thread, each in force before its acknowledge.
  rig.controller.configWaitTimeout = 0.02;
  // 0x101 latches the arm first: every move after it is refused. The levels
  // and blend radii left at 0 are clamped (acknowledge 1); the task waypoint
  // time left at 0 is below 0.5 s.
  const std::vector<std::pair<uint16_t, int>> expected = {
      {0x101, 1}, {0x105, 1}, {0x100, 1}, {0x102, 0}, {0x104, 0}, {0x019, 1}, {0x020, 1}, {0x001, 1},
      {0x011, 1}, {0x013, 1}, {0x015, 1}, {0x016, 1}, {0x017, 1}, {0x018, 1}, {0x002, 1}, {0x006, 1},
      {0x005, 1}, {0x009, 0}, {0x00D, 1}, {0x00C, 1}, {0x160, 0}, {0x161, 0}, {0x110, 0}, {0x111, 0},
      {0x112, 0}, {0x113, 0}, {0x121, 0}, {0x124, 0}, {0x140, 0}, {0x115, 0}, {0x128, 0}, {0x205, 1},
      {0x204, 1}, {0x200, 0}, {0x201, 1}, {0x202, 0}, {0x203, 0}};
  ::testing::internal::CaptureStdout();
  // The rows stand in serving order, which is not numerical: 0x101 goes before 0x105, and 0x105
  // before 0x100. A code moved within the priority table must be moved here too.
  for (const auto& [code, value] : expected) {
    const PR r = rig.handler->_handleSharedMemoryCommandsOnce();
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << code);
    EXPECT_EQ(request(code), 0) << "served in this pass";
    EXPECT_EQ(ack(code), value);
    // The first five codes of the order make the pass return ServedAgain; the rows after them
    // return Served.
    const bool again = code == 0x101 || code == 0x105 || code == 0x100 || code == 0x102 || code == 0x104;
    EXPECT_EQ(r, again ? PR::ServedAgain : PR::Served);
    // Codes served earlier have their request at 0 and are skipped. Those still raised must hold
    // the 0xEE written at the start, or this pass answered more than one request.
    for (uint16_t other : kPriorityOrder)
      if (other != CMD_HARD_RESET && request(other) != 0) {
        EXPECT_EQ(ack(other), 0xEE) << "0x" << std::hex << other;
      }
  }
  ::testing::internal::GetCapturedStdout();
  // Nothing may be left after the last row. A code added to the priority table but not to the
  // expected rows would still be raised here and the pass would not be Idle.
  EXPECT_EQ(rig.handler->_handleSharedMemoryCommandsOnce(), PR::Idle);
  EXPECT_EQ(rig.controller.jogFrame.load(), 1);
  // The effects are checked as well as the acknowledges: the 2.0 s arrived as sent, while level 0
  // became 1 and blend radius 0 became 0.0523..., which is 3 degrees in radians.
  EXPECT_EQ(rig.controller.defaultJointWaypointTime.load(), 2.0);
  EXPECT_EQ(rig.controller.jointVelLevel.load(), 1);
  EXPECT_EQ(rig.controller.collisionLevel.load(), 1);
  EXPECT_EQ(rig.controller.defaultJointBlendRadius.load(), 0.05235987755982989);
  EXPECT_TRUE(rig.controller.emergencyLatch.load());
  rig.controller.updateCollisionThresholdLev(3);
}

// The hard reset is raised together with a home move. Its pass must serve the reset, return
// Finished and leave the move's request standing, and later passes must keep returning Finished.
TEST_F(CommandPass, HardResetCommandEndsTheLoopAndTheHandler) {
  // Serves as the witness: it is checked again at the end and must still be 1, since a served
  // request would have been cleared.
  request(CMD_JOINT_MOVE_HOME) = 1;
  request(CMD_HARD_RESET) = 1;
  std::string out;
  ::testing::internal::CaptureStdout();
  const PR r = rig.handler->_handleSharedMemoryCommandsOnce();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, PR::Finished);
  EXPECT_EQ(ack(CMD_HARD_RESET), 1);
  EXPECT_NE(out.find("SharedMemoryCommand : Hard Reset!"), std::string::npos);
  EXPECT_TRUE(rig.handler->getHardResetRequested());
  EXPECT_FALSE(rig.handler->isActive());
  EXPECT_TRUE(rig.allServos(0));
  // 1 means the brake is engaged, so the arm is held once the servos are at 0.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(rig.controller.robot.brake[j], 1);
  EXPECT_EQ(rig.handler->_handleSharedMemoryCommandsOnce(), PR::Finished);
  EXPECT_EQ(request(CMD_JOINT_MOVE_HOME), 1) << "nothing is served after it";
  // Published after the handler has ended, so the emergency state in the record must stay 0.
  rig.event(0, 1);
  EXPECT_EQ(rig.controlStatus().isEmergencyState, 0) << "events are ignored";
}

// A hard reset asked on the bus (the pendant's, a key's) ends the control
// task: the block's soft reset after it is refused, with the line saying why,
// and switches nothing on.
TEST_F(CommandPass, ASoftResetAfterAHardResetIsRefused) {
  // The servos start at 0 so that the last check can tell whether the refused reset switched any
  // of them on.
  rig.setServos(0);
  rig.event(0, EVT_HARD_RESET_REQUEST);
  // Fatal on failure, because a refused soft reset would prove nothing if the hard reset had not
  // been taken. Unlike after the hard reset command, the next pass still answers a request, with
  // 0.
  ASSERT_TRUE(rig.handler->getHardResetRequested());
  std::string out;
  EXPECT_EQ(serve(CMD_SOFT_RESET, out), 0);
  EXPECT_NE(out.find("Reset refused, the drives stay off: a hard reset ended the control task"), std::string::npos)
      << out;
  EXPECT_TRUE(rig.allServos(0));
}

// Both ends of the range are accepted: 0.5 s and 1e6 s are stored, and the next double above 1e6
// is refused. The same limits are tried on the joint time (0x002) and the task time (0x009).
TEST_F(CommandPass, WaypointTimesAreStoredFromHalfASecondUpToTheArithmeticBound) {
  struct Row {
    uint16_t code;
    uint32_t offset;
    double value;
    int ack;
    const char* message;
  };
  // A null message means that the row checks the acknowledge and the stored value but not the
  // printed line. Times are printed with three decimals, so 7.25 appears as 7.250.
  const Row rows[] = {
      {0x002, kArgJointWaypointTime, 0.4, 0, "SharedMemoryCommand : WTime is too small."},
      {0x002, kArgJointWaypointTime, 0.5, 1, "SharedMemoryCommand : Set JMove WTime 0.500!"},
      {0x002, kArgJointWaypointTime, 60.0, 1, nullptr},
      {0x002, kArgJointWaypointTime, 100.0, 1, "SharedMemoryCommand : Set JMove WTime 100.000!"},
      {0x002, kArgJointWaypointTime, 1e6, 1, nullptr},
      {0x002, kArgJointWaypointTime, std::nextafter(1e6, kInf), 0, "SharedMemoryCommand : WTime is too large."},
      {0x002, kArgJointWaypointTime, 1e300, 0, "SharedMemoryCommand : WTime is too large."},
      {0x002, kArgJointWaypointTime, kNaN, 0, "not a finite number"},
      {0x002, kArgJointWaypointTime, kInf, 0, "not a finite number"},
      {0x009, kArgTaskWaypointTime, 0.499, 0, "SharedMemoryCommand : WTimeTask is too small."},
      {0x009, kArgTaskWaypointTime, 7.25, 1, "SharedMemoryCommand : Set TMove WTime 7.250!"},
      {0x009, kArgTaskWaypointTime, 3600.0, 1, nullptr},
      {0x009, kArgTaskWaypointTime, 2e6, 0, "SharedMemoryCommand : WTimeTask is too large."},
      {0x009, kArgTaskWaypointTime, -kInf, 0, "not a finite number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.code << " " << row.value);
    // Has to be a reference: the row resets and then reads the controller's own atomic, not a copy
    // of it.
    auto& time = row.code == 0x002 ? rig.controller.defaultJointWaypointTime : rig.controller.defaultTaskWaypointTime;
    // No row sends 3.0, so the value afterwards tells the cases apart: after a refused 0.4 it is
    // still 3.0, after an accepted 0.5 it is 0.5.
    time = 3.0;
    putDoubles(row.offset, {row.value});
    std::string out;
    EXPECT_EQ(serve(row.code, out), row.ack);
    EXPECT_EQ(time.load(), row.ack ? row.value : 3.0);
    if (row.message) {
      EXPECT_NE(out.find(row.message), std::string::npos) << out;
    }
  }
}

// Sends NaN and both infinities to each command in the table, then compares the controller with
// the values taken beforehand. An acknowledge of 0 alone would not show that a setter had been
// left uncalled.
TEST_F(CommandPass, NonFiniteArgumentsAreRefusedBeforeAnythingIsCalled) {
  ZorvController& c = rig.controller;
  ZorvController::Vector6d homeBefore;
  c.getJointHome(homeBefore);
  const double blendBefore = c.defaultJointBlendRadius.load(), taskBlendBefore = c.defaultTaskBlendRadius.load();
  const int modeBefore = c.cmode.load();
  struct Row {
    uint16_t code;
    uint32_t offset;
    int count;
  };
  // The last number is how many doubles the command's field holds; it sets both the size of the
  // vector written and the elements that are tried.
  const Row rows[] = {{0x011, kArgHomePosition, 6},   {0x015, kArgDefaultTCP, 6},       {0x016, kArgTCPCompensation, 6},
                      {0x018, kArgReferenceFrame, 6}, {0x005, kArgJointBlendRadius, 1}, {0x00C, kArgTaskBlendRadius, 1},
                      {0x112, kArgJointTarget, 6},    {0x113, kArgJointOffset, 6},      {0x121, kArgTaskTarget, 6},
                      {0x124, kArgTaskOffset, 6}};
  // The step of 5 tries the first and the last element of a six-value field and the sole element
  // of a one-value field. That makes 8 x 2 x 3 + 2 x 1 x 3 = 54 passes.
  for (const Row& row : rows)
    for (double bad : {kNaN, kInf, -kInf})
      for (int at = 0; at < row.count; at += 5) {
        SCOPED_TRACE(testing::Message() << std::hex << row.code << " element " << at << " " << bad);
        // All other elements are a finite 0.1, so each refusal has to come from the one bad
        // element.
        std::vector<double> v(row.count, 0.1);
        v[at] = bad;
        putDoubles(row.offset, v);
        std::string out;
        EXPECT_EQ(serve(row.code, out), 0);
        EXPECT_NE(out.find("not a finite number"), std::string::npos);
      }
  ZorvController::Vector6d home;
  c.getJointHome(home);
  // Compared exactly, without a tolerance: the home position must not have been rewritten at all.
  EXPECT_EQ(home, homeBefore);
  EXPECT_EQ(c.defaultJointBlendRadius.load(), blendBefore);
  EXPECT_EQ(c.defaultTaskBlendRadius.load(), taskBlendBefore);
  EXPECT_EQ(c.configStatus.load(), 0) << "no reservation made";
  EXPECT_EQ(c.cmode.load(), modeBefore) << "no move started";
}

TEST_F(CommandPass, JogFrameOutsideItsTwoValuesIsRefusedLevelsAreClamped) {
  ZorvController& c = rig.controller;
  // Starts from 0 so that the refused values can be seen to leave the frame unchanged, and the
  // later 1 can be seen to take effect.
  c.jogFrame = 0;
  // Covers the values right next to the valid 0 and 1 as well as both ends of the 32-bit range.
  for (int32_t bad : {2, -1, INT_MIN, INT_MAX}) {
    putInt(kArgJogFrame, bad);
    EXPECT_EQ(serve(CMD_SET_JOG_FRAME), 0) << bad;
    EXPECT_EQ(c.jogFrame.load(), 0);
  }
  putInt(kArgJogFrame, 1);
  EXPECT_EQ(serve(CMD_SET_JOG_FRAME), 1);
  EXPECT_EQ(c.jogFrame.load(), 1);
  // The levels go to the controller's setters, which keep 1 to 9 (collision
  // sensitivity 1 to 6), and are acknowledged.
  struct Row {
    int32_t level;
    int motion, collision;
  };
  // Each row gives the level sent, the motion level kept and the collision level kept. For
  // example, 7 stays 7 for motion but becomes 6 for collision, and 10 becomes 9 and 6.
  const Row rows[] = {{0, 1, 1}, {10, 9, 6}, {INT_MIN, 1, 1}, {INT_MAX, 9, 6}, {7, 7, 6}, {4, 4, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    putInt(kArgJointBoundaryLevel, row.level);
    EXPECT_EQ(serve(CMD_SET_JOINT_BOUNDARY_LEVEL), 1);
    // One level from the block sets both velocity and acceleration, so both are checked against
    // the same number.
    EXPECT_EQ(c.jointVelLevel.load(), row.motion);
    EXPECT_EQ(c.jointAccLevel.load(), row.motion);
    putInt(kArgTaskBoundaryLevel, row.level);
    EXPECT_EQ(serve(CMD_SET_TASK_BOUNDARY_LEVEL), 1);
    EXPECT_EQ(c.taskVelLevel.load(), row.motion);
    EXPECT_EQ(c.taskAccLevel.load(), row.motion);
    putInt(kArgCollisionLevel, row.level);
    EXPECT_EQ(serve(CMD_SET_COLLISION_LEVEL), 1);
    EXPECT_EQ(c.collisionLevel.load(), row.collision);
  }
  c.setBoundaryCondLevel(3, 3);
  c.updateCollisionThresholdLev(3);
}

// Fills each name field to its last byte with no terminator. The handler must keep one byte less
// than the field, 63 of 64 or 255 of 256, and not run on into what follows.
TEST_F(CommandPass, TextsWithoutANulAreCutToTheirField) {
  std::memset(rig.shm.data + kArgJointWaypointName, 'A', 64);
  std::memset(rig.shm.data + kArgTaskWaypointName, 'B', 64);
  std::memset(rig.shm.data + kArgMoveCommandName, 'C', 256);
  rig.shm.data[kArgMoveCommandName + 256] = 'D';  // the next field's byte is never read
  std::string out;
  EXPECT_EQ(serve(CMD_JOINT_MOVE_TO_WAYPOINT, out), 0);
  // The newline in the searched text matters: it pins the end of the name, so a 64th 'A' or a byte
  // from the next field would make the search fail.
  EXPECT_NE(out.find("JointMove to Waypoint Name! " + std::string(63, 'A') + "\n"), std::string::npos) << out;
  EXPECT_EQ(serve(CMD_TASK_MOVE_TO_WAYPOINT, out), 0);
  EXPECT_NE(out.find("TaskMove to Waypoint Name! " + std::string(63, 'B') + "\n"), std::string::npos) << out;
  EXPECT_EQ(serve(CMD_EXECUTE_MOVE_COMMAND, out), 0);
  EXPECT_NE(out.find("Execute Command! " + std::string(255, 'C') + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SharedMemoryCommand : Default program is not registered!"), std::string::npos);
}

// Walks through the refusals in the order the handler checks them: no program registered, then
// already moving, then no waypoint name. The name stays empty throughout, so each message shows
// which check came first.
TEST_F(CommandPass, DefaultProgramCommandsRefuseWithoutAProgramOrWhileMoving) {
  std::string out;
  std::memset(rig.shm.data + kArgJointWaypointName, 0, 64);  // a missing name
  EXPECT_EQ(serve(CMD_JOINT_MOVE_TO_WAYPOINT, out), 0);
  EXPECT_NE(out.find("Default program is not registered!"), std::string::npos);

  HRI::ProgramManager* pm = HRI::ProgramManager::getInstance();
  // The program manager is a singleton shared by the whole process. The empty program registered
  // here therefore has to be taken out again further down, or later tests would find it.
  pm->_exchangeRegisteredDefaultProgram(std::make_shared<HRI::RobotProgram::Program>(), Json::Value());
  // Sets the flag directly; no motion is running. With a program now registered, the refusal moves
  // on from the missing program to the running move.
  rig.controller.moving = true;
  for (uint16_t code : {CMD_EXECUTE_MOVE_COMMAND, CMD_JOINT_MOVE_TO_WAYPOINT, CMD_TASK_MOVE_TO_WAYPOINT}) {
    EXPECT_EQ(serve(code, out), 0);
    EXPECT_NE(out.find("SharedMemoryCommand : Executing Move Command Failed, Already Running!"), std::string::npos);
  }
  // The acknowledge does not tell whether a program started; the printed line does. The same 1 and
  // the same line are expected below with no program registered.
  EXPECT_EQ(serve(CMD_START_DEFAULT_PROGRAM, out), 1) << "always 1";
  EXPECT_NE(out.find("SharedMemoryCommand : No Default Program!"), std::string::npos);
  rig.controller.moving = false;
  // The same command and the same empty name as at the start, but with a program registered and
  // the arm at rest, so the missing name is at last what is reported.
  EXPECT_EQ(serve(CMD_JOINT_MOVE_TO_WAYPOINT, out), 0);
  EXPECT_NE(out.find("SharedMemoryCommand : There is no Waypoint Name!"), std::string::npos);
  pm->_exchangeRegisteredDefaultProgram(nullptr, Json::Value());

  EXPECT_EQ(serve(CMD_START_DEFAULT_PROGRAM, out), 1);
  EXPECT_NE(out.find("SharedMemoryCommand : No Default Program!"), std::string::npos);
  EXPECT_EQ(serve(CMD_START_PROGRAM), 0) << "no current program";
  EXPECT_EQ(serve(CMD_STOP_PROGRAM), 1) << "always 1";
  EXPECT_EQ(serve(CMD_PAUSE_PROGRAM), 0);
  EXPECT_EQ(serve(CMD_RESUME_PROGRAM), 0);
}

// Three outcomes depend on the slot: the one already configured is acknowledged without a load, -1
// releases the program, and numbers outside the range fail to load.
TEST_F(CommandPass, RegisterDefaultProgramChecksTheSlot) {
  HRI::UserConfigManager* config = HRI::UserConfigManager::getInstance();
  // Makes slot 3 the configured one, so the request for slot 3 below takes the "Same Program!"
  // branch.
  config->setOnStartConfigProgIdx(3);
  std::string out;
  putInt(kArgDefaultProgramSlot, 3);
  EXPECT_EQ(serve(CMD_REGISTER_DEFAULT_PROGRAM, out), 1);
  EXPECT_NE(out.find("SharedMemoryCommand : Same Program!"), std::string::npos);
  // -2 lies just below the -1 that is accepted further down, and the two extremes of int32_t check
  // that the range test holds for any value a writer can put there.
  for (int32_t slot : {-2, 10, INT_MIN, INT_MAX}) {
    putInt(kArgDefaultProgramSlot, slot);
    EXPECT_EQ(serve(CMD_REGISTER_DEFAULT_PROGRAM, out), 0) << slot;
    EXPECT_NE(out.find("SharedMemoryCommand : Program Load Failed!"), std::string::npos) << slot;
  }
  putInt(kArgDefaultProgramSlot, -1);
  EXPECT_EQ(serve(CMD_REGISTER_DEFAULT_PROGRAM, out), 1) << "released";
  // The configured slot was still 3, so -1 must go the way of a change and not be answered as the
  // same program.
  EXPECT_EQ(out.find("Same Program!"), std::string::npos);
}

TEST_F(CommandPass, MovesAreRefusedWhileMovingAndDirectTeachingByItsMode) {
  ZorvController& c = rig.controller;
  // Set by hand, with no cycle running, so the flag keeps its value through all six commands.
  c.moving = true;
  for (uint16_t code : {CMD_JOINT_MOVE_HOME, CMD_JOINT_MOVE_ZERO, CMD_JOINT_MOVE_TO, CMD_JOINT_MOVE_BY,
                        CMD_TASK_MOVE_TO, CMD_TASK_MOVE_BY})
    EXPECT_EQ(serve(code), 0) << std::hex << code;
  c.moving = false;
  // Each switch is tried in the wrong mode and in the right one: off is refused before on, on is
  // refused the second time, and the final off brings the controller back to hold.
  EXPECT_EQ(serve(CMD_DIRECT_TEACHING_OFF), 0) << "not in direct teaching";
  EXPECT_EQ(serve(CMD_DIRECT_TEACHING_ON), 1);
  EXPECT_EQ(c.cmode.load(), CMODE_DIRECT_TEACHING);
  EXPECT_EQ(serve(CMD_DIRECT_TEACHING_ON), 0) << "already in direct teaching";
  EXPECT_EQ(serve(CMD_DIRECT_TEACHING_OFF), 1);
  EXPECT_EQ(c.cmode.load(), CMODE_HOLD);
  // A small offset on the first joint alone. Its acceptance shows that the controller takes moves
  // again once the flag is cleared and direct teaching has ended.
  putDoubles(kArgJointOffset, {0.01, 0, 0, 0, 0, 0});
  EXPECT_EQ(serve(CMD_JOINT_MOVE_BY), 1) << "a move the controller accepts";
}

TEST_F(CommandPass, PassesOverABlockWithoutTheRequestBytesThrow) {
  // A second rig beside the fixture's own, with a block that ends too early. The pass has to throw
  // rather than read beyond the block or report Idle.
  Rig small(0x400100);
  small.activate();
  EXPECT_THROW(small.handler->_handleSharedMemoryCommandsOnce(), std::runtime_error);
}

TEST_F(CommandPass, CodesOutsideTheTableAreRefusedWithoutAWord) {
  // Calls the serving function directly for each code from 0 to 0x3FF, with no request byte
  // involved, and expects a refusal with nothing printed.
  for (uint32_t code = 0; code <= 0x3FF; ++code) {
    // Codes in the table are left out because serving them here would carry them out, the hard
    // reset included.
    if (std::find(std::begin(kPriorityOrder), std::end(kPriorityOrder), code) != std::end(kPriorityOrder)) continue;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ZorvEventHandlerProbe::serveCommand(*rig.handler, static_cast<uint16_t>(code)), ACK_REFUSED) << code;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << code;
  }
}

// A safety event arrives on the publisher's thread, the real-time cycle's
// among them: a failure there that is not a std::exception is kept and
// printed by the next command pass (or by stopHandler); a std::exception is
// printed at once, as the bus threads print every failure.
TEST_F(CommandPass, AFailedSafetyEventIsReportedByTheNextPass) {
  const std::string notStd = "an exception that is not a std::exception";
  struct Row {
    std::function<void(double)> wait;
    std::string what;
    bool kept;
  };
  // The flag says whether the failure is held back for the next pass: true for the thrown int,
  // false for the std::exception, which is reported during the event.
  const Row rows[] = {
      {[](double) { throw 7; }, notStd, true},
      {[](double) { throw std::runtime_error("bus gone"); }, "bus gone", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ZorvEventHandlerProbe::setWaitHook(*rig.handler, row.wait);  // the decision's first wait throws
    const std::string failed =
        "SharedMemoryCommandHandler : Handling event (type 0, code 90) failed: " + row.what + "\n";
    ::testing::internal::CaptureStdout();
    rig.event(0, EVT_SOFT_RESET_REQUEST);
    const std::string atEvent = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(atEvent.find("EventHandler : reset Soft failed: " + row.what + "\n"), std::string::npos) << atEvent;
    // One comparison covers both rows: the line must be missing at the event when the failure is
    // kept, and present when it is not.
    EXPECT_EQ(atEvent.find(failed) == std::string::npos, row.kept) << atEvent;
    // If the slot stayed taken after the throw, later soft resets would be refused as if one were
    // still under way.
    EXPECT_TRUE(ZorvEventHandlerProbe::resetsIdle(*rig.handler)) << "the slot is given back";
    EXPECT_EQ(rig.controlStatus().isInResetting, 0);
    ::testing::internal::CaptureStdout();
    // No request is raised, so the pass is Idle even when it prints a kept failure.
    EXPECT_EQ(rig.handler->_handleSharedMemoryCommandsOnce(), PR::Idle);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.kept ? failed : "");
  }

  ZorvEventHandlerProbe::setWaitHook(*rig.handler, [](double) { throw 7; });
  ::testing::internal::CaptureStdout();
  // Three failures before any pass runs. They are reported together: the text of the last one,
  // followed by a line with the count of 3.
  for (int k = 0; k < 3; ++k) rig.event(0, EVT_SOFT_RESET_REQUEST);
  // An event that succeeds after the failures must neither clear the kept report nor add to its
  // count.
  rig.event(0, EVT_SOFT_RESET_REQUEST + 100);  // handled without a failure
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  rig.handler->_handleSharedMemoryCommandsOnce();
  // The second pass must add nothing. The exact comparison below would fail if the report were
  // printed twice.
  rig.handler->_handleSharedMemoryCommandsOnce();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "SharedMemoryCommandHandler : Handling event (type 0, code 90) failed: " + notStd +
                "\nSharedMemoryCommandHandler : 3 events failed so since the last report; the last one is above.\n");

  ::testing::internal::CaptureStdout();
  rig.event(0, EVT_SOFT_RESET_REQUEST);
  // No pass runs between the event and the stop, so stopping is what has to print the kept
  // failure.
  rig.handler->stopHandler();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "SharedMemoryCommandHandler : Handling event (type 0, code 90) failed: " + notStd + "\n"),
            std::string::npos)
      << "printed when the handler stops";
}

TEST_F(CommandPass, ACommandThatThrowsWhatIsNotAStdExceptionEndsTheThreadWithALine) {
  ZorvEventHandlerProbe::setWaitHook(*rig.handler, [](double) { throw 7; });
  request(CMD_SOFT_RESET) = 1;
  ::testing::internal::CaptureStdout();
  // Called in the test's own thread, the loop returns here because the throwing command ends it.
  // On a thread of its own, an exception that escaped would terminate the process, so it has to be
  // caught and turned into a line.
  rig.handler->_runHanldeSharedMemoryCommands();  // ends after the first pass
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Printed before the reset's first wait throws, which shows that the command had been taken up
  // when it failed.
  EXPECT_NE(out.find("SharedMemoryCommand : Soft Reset!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SharedMemoryCommandHandler : The command thread ends: an exception that is not a "
                     "std::exception\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(ZorvEventHandlerProbe::resetsIdle(*rig.handler)) << "the slot is given back";
}
