// What a user of zorv_client is answered after stops, refusals and resets,
// with the event handler keeping the status records from the bus as in the
// control task: the direct-control server and the pendant server of their
// rigs on the loopback interface, the controller's cycle ticked by the test.
// What the client prints and what the run's console says (the servers'
// lines, captured from this process's standard output).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PendantRig.h"
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/records/RobotSharedData.h"
#include "controller/ControllerTypes.h"
#include "framework/EventGenerator.h"
#include "platform/testing/TestEnvironment.h"
#include "services/events/ZorvEventHandler.h"
#include "services/tests/DcpRig.h"

namespace {

using TOLMZorv::Service::ZorvEventHandler;
namespace SD = TOLMZorv::SharedData;

struct ClientRun {
  int status = -1;
  std::string out;  ///< standard output and error
};

ClientRun client(const std::vector<std::string>& args) {
  ClientRun r;
  const std::string out = ZorvTesting::homeDir() + "/client-answers.out";
  r.status = ZorvTesting::runProgram(ZORV_CLIENT, args, out, 30);
  r.out = ZorvTesting::readFile(out);
  return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/// The lines this process prints meanwhile (the servers' and the handler's).
class Console {
 public:
  Console() { testing::internal::CaptureStdout(); }
  ~Console() {
    if (!_taken) testing::internal::GetCapturedStdout();
  }
  std::string take() {
    std::fflush(stdout);
    _taken = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool _taken = false;
};

/// The event handler of the control task over a rig's block and controller,
/// on the bus: the hardware interface reports a complete robot.
struct Handler {
  Handler(TOLMZorv::ZorvController& controller, TOLMFramework::ShmemManager& shm)
      : hw(std::make_unique<ZorvEventHandler::SystemInterface>()) {
    hw->slavesInitialized = hw->zeroPositionsSet = hw->torqueConstantsValid = hw->serialNumberSet = true;
    handler = std::make_unique<ZorvEventHandler>(controller, *hw, shm);
    handler->startHandler();
  }
  ~Handler() { handler->stopHandler(); }
  std::unique_ptr<ZorvEventHandler::SystemInterface> hw;
  std::unique_ptr<ZorvEventHandler> handler;
};

}  // namespace

// ---- direct control --------------------------------------------------------------

class ClientDcpAnswers : public ::testing::Test {
 protected:
  ClientRun call(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--port", std::to_string(rig.port()), "dcp"};
    all.insert(all.end(), args.begin(), args.end());
    return client(all);
  }
  /// Until the handler has handled every control event (type 4) published
  /// so far: a marker behind them on the same queue has been taken up.
  bool controlEventsHandled() {
    static double mark = 1000.0;
    mark += 1.0;
    TOLMZorv::Events::_Event e;
    e.type = TOLMZorv::EVT_TYPE_CONTROL;
    e.code = TOLMZorv::EVT_MODE_CHANGED;
    e.argInt[0] = rig.controller.cmode.load();
    e.time = mark;
    TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(e);
    const uint32_t slot = ZorvEventHandler::kLastEventOffset + ZorvEventHandler::kLastEventSpacing * 4;
    return DcpTesting::eventually([&] {
      TOLMZorv::Events::_Event last;
      std::memcpy(&last, rig.shm.data + slot, sizeof last);
      return last.time == mark;
    });
  }

  DcpTesting::Rig rig;
  Handler handler{rig.controller, rig.shm};
};

// The emergency stop a client sends is a latched stop, and every answer after
// it says so: the emergency state, the last emergency (an emergency stop,
// code 0), the move refused with the latch's code.
TEST_F(ClientDcpAnswers, AfterItsEmergencyStopEveryAnswerTellsTheLatchedStop) {
  ASSERT_EQ(call({"stop-emergency"}).status, 0);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(rig.controller.robot.servo[j].load(), 0) << "joint " << j + 1;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;
  } rows[] = {
      {{"is-emergency-state"}, 0, "yes\n"},
      {{"get-last-emergency"}, 0, "code 0, arguments"},
      {{"joint-move-by", "2", "0", "0", "0", "0", "0"}, 1, "refused: 20, the emergency stop is latched"},
      {{"joint-move-to", "0", "0", "0", "0", "0", "0"}, 1, "refused: 20, the emergency stop is latched"},
      {{"move-home"}, 1, "refused: 20, the emergency stop is latched"},
      {{"execute-joint-waypoints"}, 1, "refused: 20, the emergency stop is latched"},
  };
  for (const auto& row : rows) {
    const ClientRun r = call(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0] << ": " << r.out;
    EXPECT_TRUE(contains(r.out, row.said)) << row.args[0] << ": " << r.out;
  }
  rig.arm.loop.run(0.05);
  EXPECT_FALSE(rig.controller.moving.load());
}

// Every refusal prints one line on the console with the command, its code and
// why; a refused move leaves the last move finished.
TEST_F(ClientDcpAnswers, ARefusalSaysWhyAndARefusedMoveLeavesTheMoveFinished) {
  ASSERT_EQ(call({"joint-move-by", "2", "0", "0", "0", "0", "0"}).status, 0);
  ASSERT_TRUE(rig.settle());
  ASSERT_TRUE(controlEventsHandled());
  ASSERT_EQ(call({"is-move-finished"}).out, "yes\n");

  const struct {
    std::vector<std::string> args;
    int code;
    const char* line;  ///< what the console says, after "refused with <code>: "
  } rows[] = {
      {{"joint-move-to", "200", "0", "-90", "0", "-90", "0"},
       11,
       "an argument is out of its range: joint 1's target 200 deg is outside its range of -174.5 to 174.5 deg"},
      {{"task-move-to", "3", "0", "0.5", "0", "0", "0"},
       16,
       "the controller refused the move: the controller answered"},
      {{"execute-joint-waypoints"},
       16,
       "the controller refused the move: the controller answered 3: a target outside a joint's range"},
      {{"direct-teaching-off"}, 9, "the called service refused: direct teaching is not on"},
      {{"set-joint-waypoint-time", "0.4"}, 11, "an argument is out of its range"},
  };
  // A waypoint set a user might send: one waypoint within reach, one
  // beyond the first joint's range.
  ASSERT_EQ(call({"add-joint-waypoint", "0", "-10", "80", "0", "20", "0"}).status, 0);
  ASSERT_EQ(call({"add-joint-waypoint", "200", "-10", "80", "0", "20", "0"}).status, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    Console console;
    const ClientRun r = call(row.args);
    const std::string said = console.take();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "refused: " + std::to_string(row.code) + ", ")) << r.out;
    const std::string head = "refused with " + std::to_string(row.code) + ": ";
    EXPECT_EQ(count(said, head), 1u) << said;
    EXPECT_TRUE(contains(said, head + row.line)) << said;
  }
  rig.arm.loop.run(0.05);
  EXPECT_FALSE(rig.controller.moving.load());
  ASSERT_TRUE(controlEventsHandled());
  EXPECT_EQ(call({"is-move-finished"}).out, "yes\n") << "the refused moves never started";
}

// Direct teaching ended by its own speed check (the safety event the control
// cycle raises: joint, speed in deg/s, control mode 3) latches nothing, but
// leaves a line and is the last emergency a client reads.
TEST_F(ClientDcpAnswers, DirectTeachingEndedByItsSpeedCheckIsTheLastEmergency) {
  Console console;
  TOLMZorv::Events::_Event e;
  e.type = TOLMZorv::EVT_TYPE_SYNC;
  e.code = 13;
  e.argInt[0] = 5;
  e.argInt[1] = 114;
  e.argInt[2] = TOLMZorv::CMODE_DIRECT_TEACHING;
  e.time = 20.0;
  TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(e);
  const std::string said = console.take();
  EXPECT_TRUE(contains(said, "Direct teaching stopped: joint 6 moved at 114 deg/s")) << said;
  EXPECT_EQ(call({"get-last-emergency"}).out, "code 13, arguments 5 114 3, values 0 0 0\n");
  EXPECT_EQ(call({"is-emergency-state"}).out, "no\n");
  EXPECT_FALSE(rig.controller.emergencyLatch.load());
}

// ---- pendant ------------------------------------------------------------------------

// A hard reset ends the control task: a reset asked after it is refused with
// the reason, and the hard reset is reported once.
TEST(ClientPendantAnswers, AResetAfterAHardResetIsRefusedAndReportedOnce) {
  PendantTest::ServerRig rig;
  Handler handler(rig.controller(), *rig.shm);
  auto reset = [&](bool hard) {
    return client({"--port", std::to_string(rig.port), "pendant", "resetRobot",
                   hard ? R"({"strongHardReset":true})" : R"({"strongHardReset":false})"});
  };
  Console console;
  const ClientRun first = reset(true);
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(contains(first.out, R"("message" : "Success")")) << first.out;
  for (const bool hard : {true, false}) {
    const ClientRun again = reset(hard);
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_TRUE(contains(again.out, "refused: resetRobot failed. (a hard reset ended the control task")) << again.out;
  }
  const std::string said = console.take();
  EXPECT_EQ(count(said, "Reset Hard Done!"), 1u) << said;
  EXPECT_EQ(count(said, "Reset refused, the drives stay off: a hard reset ended the control task"), 2u) << said;
}
