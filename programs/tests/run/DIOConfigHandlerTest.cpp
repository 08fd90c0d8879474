// The DI/DO mapping handler on its own thread over the real smart IO image:
// patterns that fire once when they become complete, actions carried out or
// refused under the program reference right with their outputs, the DO
// conditions written every pass, reloads on the configuration event, and a
// resume whose "Init" variable command proceeds on the handler's holding.
// The test waits for the handler's passes, never for wall-clock time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "RunRig.h"
#include "io_tools/DIOConfigHandler.h"
#include "io_tools/ToolManager.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/DefaultProgramManager.h"

using namespace TOLMZorv;
using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using ZorvProgramTesting::degrees;
using ZorvProgramTesting::parse;
using ZorvProgramTesting::RunRig;
using Handler = UserConfigManager::DIOConfigHandler;

namespace {

class DIOHandlerTest : public ::testing::Test {
 protected:
  DIOHandlerTest() : config(*UserConfigManager::getInstance()) {
    setDI(0);
    config.setJsonConfig(Json::Value());
  }
  ~DIOHandlerTest() override {
    config.stopDIOConfigHandler();
    setDI(0);
  }

  void start(const std::string& diConfig, const std::string& doConfig = "[]") {
    config.setDIConfig(parse(diConfig));
    config.setDOConfig(parse(doConfig));
    rig.recorder.settle();  // the configuration events of these two reach nobody but the recorder
    config.startDIOConfigHandler();
    ASSERT_NE(config.dioConfigHandler, nullptr);
    passes(1);
  }
  Handler& handler() { return *config.dioConfigHandler; }
  /// Waits for `n` more complete passes of the handler.
  void passes(int n = 2) { ASSERT_TRUE(handler().waitForPasses(handler().passCount() + n, std::chrono::seconds(10))); }
  /// Ticks the arm (the handler's actions may wait for the cycle) until
  /// `done` holds.
  bool tickUntil(const std::function<bool()>& done, double seconds = 20.0) { return rig.tickUntil(done, seconds); }

  void setDI(uint32_t bits) { rig.io.io().setSmartDIBits(&bits, 0, 32); }
  bool dout(int idx) { return rig.io.io().getSmartDO(idx); }
  int events(int code) { return static_cast<int>(rig.recorder.events(0, code).size()); }

  RunRig rig;
  UserConfigManager& config;
};

}  // namespace

TEST(DIOCompare, PatternCompletesThroughItsOwnInputs) {
  const std::vector<DIO> pattern = {{0, true}, {1, true}};
  struct Case {
    uint32_t previous, current;
    bool fires;
  };
  for (const Case& c : {Case{0b10, 0b11, true}, Case{0b11, 0b11, false}, Case{0b11, 0b100011, false},
                        Case{0b00, 0b11, true}, Case{0b01, 0b10, false}, Case{0b11, 0b01, false}}) {
    SCOPED_TRACE(std::to_string(c.previous) + " -> " + std::to_string(c.current));
    EXPECT_EQ(Handler::_compareDI(pattern, c.previous, c.current), c.fires);
  }
  EXPECT_FALSE(Handler::_compareDI({}, 0, 1)) << "an empty pattern never fires";
  EXPECT_FALSE(Handler::_compareDI({{40, true}}, 0, 0xFFFFFFFFu)) << "an input outside the image never matches";
  EXPECT_TRUE(Handler::_compareDI({{31, false}}, 0x80000000u, 0));
}

TEST_F(DIOHandlerTest, PatternFiresOnceWhenItBecomesComplete) {
  setDI(0b10);  // DI 1 already on when the thread starts
  start(R"([{"mapId": 60, "diList": [{"idx": 0, "value": 1}, {"idx": 1, "value": 1}],
             "successDoList": [{"idx": 10, "value": 1}]},
            {"mapId": 61, "diList": [{"idx": 2, "value": 1}]},
            {"mapId": 60, "diList": [{"idx": 2, "value": 1}]}])");
  EXPECT_EQ(events(90), 0) << "a pattern that holds at the start does not fire";
  setDI(0b11);
  passes();
  EXPECT_EQ(events(90), 1);
  EXPECT_TRUE(dout(10));
  for (uint32_t other : {0b100011u, 0b000011u}) {  // DI 5 toggles while the pattern holds
    setDI(other);
    passes();
  }
  EXPECT_EQ(events(90), 1);
  setDI(0b01);
  passes();
  setDI(0b11);
  passes();
  EXPECT_EQ(events(90), 2) << "completed again through DI 1";

  // Two mappings completed by one change run in list order.
  rig.recorder.clear();
  setDI(0b111);
  passes();
  const auto recorded = rig.recorder.events();
  std::vector<int> order;
  for (const auto& e : recorded)
    if (e.type == 0) order.push_back(e.code);
  EXPECT_EQ(order, (std::vector<int>{91, 90}));
}

TEST_F(DIOHandlerTest, ElementsOutsideTheImageAreSkippedWithALine) {
  // The store keeps such entries as given; the handler reads and writes
  // nothing outside the 32 inputs and outputs. A pattern that names an input
  // the image does not have can never be complete, so it never fires.
  testing::internal::CaptureStdout();
  start(R"([{"mapId": 60, "diList": [{"idx": 0, "value": 1}, {"idx": 40, "value": 0}],
             "successDoList": [{"idx": 11, "value": 1}]},
            {"mapId": 61, "diList": [{"idx": 0, "value": 1}],
             "successDoList": [{"idx": -1, "value": 1}, {"idx": 12, "value": 1}, {"idx": 524256, "value": 1}]}])",
        R"([{"mapId": 11, "trueDoList": [{"idx": 32, "value": 1}], "falseDoList": [{"idx": 32, "value": 1},
             {"idx": 13, "value": 1}]}])");
  setDI(0b1);
  passes();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(events(90), 0) << "the pattern naming DI 40 does not fire";
  EXPECT_EQ(events(91), 1);
  EXPECT_TRUE(dout(12));
  EXPECT_TRUE(dout(13));
  EXPECT_FALSE(dout(11));
  for (const char* line : {"mapping 60: DI index 40 is outside 0..31; the pattern never fires.",
                           "mapping 61: success DO index -1 is outside 0..31 and is skipped.",
                           "mapping 61: success DO index 524256 is outside 0..31 and is skipped.",
                           "mapping 11: true DO index 32 is outside 0..31 and is skipped.",
                           "mapping 11: false DO index 32 is outside 0..31 and is skipped."})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
  // The document still holds every element as given.
  EXPECT_EQ(config.getUserConfig()["diConfig"][1]["successDoList"][2]["idx"].asInt(), 524256);
}

TEST_F(DIOHandlerTest, RefusedActionsWriteTheirFailureOutputs) {
  start(R"([{"mapId": 13, "diList": [{"idx": 3, "value": 1}], "successDoList": [{"idx": 13, "value": 1}],
             "failDoList": [{"idx": 14, "value": 1}]},
            {"mapId": 64, "diList": [{"idx": 4, "value": 1}], "successDoList": [{"idx": 15, "value": 1}],
             "failDoList": [{"idx": 16, "value": 1}]},
            {"mapId": 15, "diList": [{"idx": 6, "value": 1}], "successDoList": [{"idx": 17, "value": 1}],
             "failDoList": [{"idx": 18, "value": 1}]},
            {"mapId": 12, "diList": [{"idx": 7, "value": 1}], "successDoList": [{"idx": 19, "value": 1}],
             "failDoList": [{"idx": 20, "value": 1}]}])");
  Program* program = rig.load(R"({"program": [{"id": 1, "type": 22, "time": 100}]})");
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(rig.tickUntil([&] { return program->getRunningState() == 1; }));
  program->pause();
  setDI(1u << 3);  // pause a paused program
  passes();
  EXPECT_TRUE(dout(14));
  EXPECT_FALSE(dout(13));
  program->stop();
  ASSERT_TRUE(rig.runToEnd(*program));

  // Home while the arm moves: refused. The cycle does not tick meanwhile, so
  // the arm is still moving when the handler looks.
  const double by[6] = {0.2, 0, 0, 0, 0, 0};
  ASSERT_EQ(rig.controller.jointMoveBy(by, 2.0, 1), CMD_ACCEPTED);
  ASSERT_TRUE(rig.tickUntil([&] { return rig.controller.moving.load(); }));
  setDI(1u << 3 | 1u << 4);
  passes();
  EXPECT_TRUE(dout(16));
  EXPECT_FALSE(dout(15));
  rig.controller.stopSlow();
  ASSERT_TRUE(rig.tickUntil([&] { return !rig.controller.moving.load(); }));

  // Not in the table: nothing written. Stop without a running program: refused.
  setDI(1u << 3 | 1u << 4 | 1u << 6 | 1u << 7);
  passes();
  EXPECT_FALSE(dout(17));
  EXPECT_FALSE(dout(18));
  EXPECT_TRUE(dout(20));
}

TEST_F(DIOHandlerTest, ConditionsAreWrittenEveryPass) {
  start("[]", R"([{"mapId": 84, "trueDoList": [{"idx": 20, "value": 1}],
                   "falseDoList": [{"idx": 20, "value": 0}, {"idx": 21, "value": 1}]},
                  {"mapId": 205, "trueDoList": [{"idx": 22, "value": 1}], "falseDoList": [{"idx": 22, "value": 0}]},
                  {"mapId": 206, "trueDoList": [{"idx": 23, "value": 1}], "falseDoList": [{"idx": 23, "value": 0}]},
                  {"mapId": 11, "trueDoList": [{"idx": 24, "value": 1}], "falseDoList": [{"idx": 24, "value": 0}]},
                  {"mapId": 80, "trueDoList": [{"idx": 25, "value": 1}], "falseDoList": [{"idx": 25, "value": 0}]}])");
  writeSharedByte(&rig.io.shm, SharedData::kRobotStatusOffset + 8, 1);  // a program runs
  rig.setControlStatus(0, 1);                                           // isReady
  rig.setControlStatus(9, 1);  // teaching, impedance or jog mode (not 80's byte)
  rig.io.io().setSmartDO(23, true);
  passes();
  EXPECT_TRUE(dout(21));
  EXPECT_FALSE(dout(20));
  EXPECT_TRUE(dout(22)) << "joint 6's servo is on";
  EXPECT_TRUE(dout(23)) << "206 is not a condition: nothing written";
  EXPECT_TRUE(dout(24));
  EXPECT_FALSE(dout(25)) << "80 reads byte 10";
  rig.io.io().setSmartDO(21, false);
  passes();
  EXPECT_TRUE(dout(21)) << "written again in every pass";

  writeSharedByte(&rig.io.shm, SharedData::kRobotStatusOffset + 8, 2);  // paused
  rig.controller.robot.servo[5].store(0, std::memory_order_relaxed);
  passes();
  EXPECT_TRUE(dout(20));
  EXPECT_FALSE(dout(22));
  rig.controller.robot.servo[5].store(1, std::memory_order_relaxed);
}

TEST_F(DIOHandlerTest, ReloadsOnTheirOwnConfigurationEvents) {
  start(R"([{"mapId": 60, "diList": [{"idx": 0, "value": 1}]}])");
  config.setOnStartConfig(true, 2, 0);  // sub-code 1
  rig.recorder.settle();
  EXPECT_FALSE(handler().updateRequested.load()) << "start-up settings do not concern the handler";
  config.setDIConfig(parse(R"([{"mapId": 61, "diList": [{"idx": 0, "value": 1}]}])"));  // sub-code 2
  rig.recorder.settle();
  passes();
  setDI(1);
  passes();
  EXPECT_EQ(events(90), 0);
  EXPECT_EQ(events(91), 1) << "the new list is in force";
}

// DI action 14 holds the reference right while it resumes the program; the
// "Init" tool commands run by the resume include a variable command, which
// takes the right itself and proceeds on the handler's holding (instead of
// waiting for the watchdog to revoke it) and writes the running program's
// variable.
TEST_F(DIOHandlerTest, ResumeRunsInitVariableCommandsOnTheHandlersHolding) {
  ASSERT_TRUE(ToolManager::getInstance()->setToolsByJson(parse(R"([{"id": 1, "name": "t", "appType": 0,
      "toolCommand": [{"id": 1, "name": "Init", "commType": 4, "varList": [{"name": "n", "value": "5"}]}]}])")));
  start(R"([{"mapId": 14, "diList": [{"idx": 7, "value": 1}], "successDoList": [{"idx": 24, "value": 1}],
             "failDoList": [{"idx": 25, "value": 1}]}])");
  Program* program = rig.load(R"({"program": [{"id": 1, "type": 2, "varList": [{"type": 1, "name": "n", "value": 0}]},
                                              {"id": 2, "type": 3, "varList": [{"type": 1, "name": "n", "value": 1}]},
                                              {"id": 3, "type": 22, "time": 100}]})");
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(
      rig.tickUntil([&] { return program->getCurrentCommand() != nullptr && program->getCurrentCommand()->id == 3; }));
  Variable n;
  ASSERT_TRUE(program->readVariable("n", n));
  EXPECT_STREQ(n.value, "1");
  program->pause();
  const auto before = std::chrono::steady_clock::now();
  setDI(1u << 7);
  passes();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "no wait for the lease";
  EXPECT_TRUE(dout(24));
  EXPECT_FALSE(dout(25));
  EXPECT_EQ(program->getRunningState(), 1);
  ASSERT_TRUE(program->readVariable("n", n));
  EXPECT_STREQ(n.value, "5");
  EXPECT_FALSE(rig.manager.refRight().isHeld());
  program->stop();
}

// Slots, the registered default program and its named moves: a slot is
// loaded and registered as the on-start program, a named move of it runs,
// and the registered program is made current and started.
TEST_F(DIOHandlerTest, DefaultProgramActions) {
  const ZorvSimulation::Vector6d target = [] {
    ZorvSimulation::Vector6d q = ZorvProgramTesting::startPose();
    q[0] += 0.05;
    return q;
  }();
  const std::string slot = R"({"wpList": [{"id": 1, "q": )" + degrees(target) + R"(}],
      "moveList": [{"name": "move-07", "type": 102, "intpl": 0, "wpList": [{"id": 1, "t": 0.5}]}],
      "program": [{"id": 1, "type": 22, "time": 100}]})";
  ASSERT_TRUE(DefaultProgramManager::getInstance()->saveDefaultProgram(4, parse(slot)));
  std::remove(DefaultProgramManager::getInstance()->slotPath(3).c_str());
  config.setOnStartConfig(true, 0, 0);
  start(R"([{"mapId": 4, "diList": [{"idx": 8, "value": 1}], "successDoList": [{"idx": 25, "value": 1}],
             "failDoList": [{"idx": 26, "value": 1}]},
            {"mapId": 207, "diList": [{"idx": 10, "value": 1}], "successDoList": [{"idx": 28, "value": 1}],
             "failDoList": [{"idx": 29, "value": 1}]},
            {"mapId": 10, "diList": [{"idx": 9, "value": 1}], "successDoList": [{"idx": 27, "value": 1}]},
            {"mapId": 3, "diList": [{"idx": 11, "value": 1}], "failDoList": [{"idx": 30, "value": 1}]}])");

  setDI(1u << 8);
  passes();
  EXPECT_TRUE(dout(25));
  EXPECT_NE(rig.manager.getRegisteredDefaultProgram(), nullptr);
  EXPECT_EQ(config.getUserConfig()["onStart"]["defProgConfig"]["onStartProgramIdx"].asInt(), 4);
  EXPECT_NE(ZorvTesting::readFile(config.configFilePath).find("\"onStartProgramIdx\" : 4"), std::string::npos);

  // The named move of the registered program (it waits for the cycle to
  // apply its configuration: the test ticks meanwhile).
  setDI(1u << 8 | 1u << 10);
  ASSERT_TRUE(tickUntil([&] { return dout(28) || dout(29); }));
  EXPECT_TRUE(dout(28));
  ASSERT_TRUE(tickUntil([&] { return (rig.q() - target).cwiseAbs().maxCoeff() < 2e-3 && !rig.controller.moving; }));

  // Start the registered program: a new current program, running.
  setDI(1u << 8 | 1u << 10 | 1u << 9);
  ASSERT_TRUE(tickUntil([&] { return dout(27); }, 5.0));
  Program* current = rig.manager.getCurrentProgram();
  ASSERT_NE(current, nullptr);
  EXPECT_NE(current, rig.manager.getRegisteredDefaultProgram());
  ASSERT_TRUE(tickUntil([&] { return current->getRunningState() == 1; }));
  current->stop();
  ASSERT_TRUE(rig.runToEnd(*current));

  // A slot without a file is refused.
  setDI(1u << 8 | 1u << 10 | 1u << 9 | 1u << 11);
  passes();
  EXPECT_TRUE(dout(30));

  // The on-start slot with nothing registered is loaded again, not taken
  // for done.
  {
    ProgramRefRight::Holding holding(rig.manager.refRight());
    rig.manager.releaseDefaultProgram();
  }
  setDI(0);
  passes();
  rig.io.io().setSmartDO(25, false);
  setDI(1u << 8);
  passes();
  EXPECT_TRUE(dout(25));
  EXPECT_NE(rig.manager.getRegisteredDefaultProgram(), nullptr);
}

// Starting the default program again once its first run has ended replaces
// an idle current program: the handler lets go of the program it looked at
// before the replacement waits for every holder of it, and goes on passing.
TEST_F(DIOHandlerTest, DefaultProgramStartsAgainAfterARunEnded) {
  ASSERT_TRUE(DefaultProgramManager::getInstance()->saveDefaultProgram(
      2, parse(R"({"program": [{"id": 1, "type": 22, "time": 0.05}]})")));
  start(R"([{"mapId": 2, "diList": [{"idx": 8, "value": 1}], "successDoList": [{"idx": 25, "value": 1}]},
            {"mapId": 10, "diList": [{"idx": 9, "value": 1}], "successDoList": [{"idx": 27, "value": 1}],
             "failDoList": [{"idx": 28, "value": 1}]}])");
  setDI(1u << 8);
  passes();
  ASSERT_TRUE(dout(25));
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    rig.io.io().setSmartDO(27, false);
    setDI(1u << 8 | 1u << 9);
    ASSERT_TRUE(tickUntil([&] { return dout(27) || dout(28); }, 5.0)) << "the handler is stuck in the action";
    EXPECT_TRUE(dout(27));
    Program* current = rig.manager.getCurrentProgram();
    ASSERT_NE(current, nullptr);
    ASSERT_TRUE(rig.runToEnd(*current, 5.0));
    setDI(1u << 8);
    passes();
  }
}
