// Tools and tool commands: the tool list read from JSON, the tools file, and
// commands run against a real smart IO image, real direct variables and a
// real Modbus server, with and without a running program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "io_tools/ToolManager.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/tests/ProgramTestSupport.h"
#include "programs/tests/support/IoRig.h"

using namespace TOLMZorv::HRI;
using RobotProgram::Program;
using RobotProgram::Variable;
using ZorvProgramTesting::ioRig;
using ZorvProgramTesting::parse;

namespace {

// Times f on the steady clock, so a change of the system time cannot distort the result. The tests
// compare it with 2.5 s where the command's wait is 5 s, which leaves room for a slow machine and
// still catches a wait that was carried out.
double secondsOf(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rig and the tool manager are shared by the tests of the process, so what one test leaves
// behind is visible to the next. The constructor therefore resets tools and outputs, and the
// destructor takes tools and current program away again. Direct variables and Modbus registers are
// not reset here; a test that relies on their starting value has to set it.
class ToolManagerTest : public ::testing::Test {
 protected:
  ToolManagerTest() : rig(ioRig()), tools(ToolManager::getInstance()) {
    rig.reconnect();
    tools->clear();
    // An output command is skipped when the image already holds its values, so an output left on
    // by an earlier test would change what the next test measures.
    for (int i = 0; i < 32; ++i) rig.io().setSmartDO(i, false);
    for (int i = 0; i < 4; ++i) rig.io().setEndToolDO(i, false);
  }
  ~ToolManagerTest() override {
    tools->clear();
    // Without this a later variable command would still compare with, or write to, the variables
    // of this test's program.
    ProgramManager::getInstance()->_exchangeCurrentProgram(nullptr, Json::Value());
  }

  // Installs a list and, as the file test below relies on, writes the tools file as well.
  // ASSERT_TRUE ends only this helper: after a failed load the calling test goes on with the old
  // tool set.
  void load(const std::string& json) {
    std::string error;
    ASSERT_TRUE(tools->replaceToolsByJson(parse(json), &error)) << error;
  }

  ZorvProgramTesting::IoRig& rig;
  ToolManager* tools;
};

}  // namespace

TEST_F(ToolManagerTest, ToolListIsReadWithItsTypesAndDuplicatesKeepTheFirst) {
  // The ids are out of order and the name "gripper" occurs under ids 1 and 7, so the lookups and
  // the printout below show that tools are ordered by id and not by their place in the list.
  const std::string json = R"([
    {"id": 2, "name": "second", "appType": 0},
    {"id": 1, "name": "gripper", "appType": 1, "extra": {"kept": true}, "toolCommand": [
      {"id": 3, "name": "Vars", "commType": 4, "prewait": 0.5, "varList": [
        {"name": "a", "value": 3.0}, {"name": "b", "value": 2.5}, {"name": "c", "value": 10000000000},
        {"name": "d", "value": true}, {"name": "e", "value": "text"}, {"name": "f", "value": -7}]},
      {"id": 3, "name": "duplicate", "commType": 1},
      {"id": 4, "name": "analog", "commType": 2},
      {"id": 5, "name": "Hold", "commType": 6, "endToolDO": {"toolType": 257, "value": 9}}]},
    {"id": 1, "name": "dropped"},
    {"id": 7, "name": "gripper"}])";
  load(json);
  EXPECT_EQ(tools->getToolsJson(), parse(json)) << "kept as given, duplicates included";

  Tool* gripper = tools->getTool(1);
  ASSERT_NE(gripper, nullptr);
  EXPECT_EQ(gripper->name, "gripper");
  EXPECT_EQ(gripper->appType, 1);
  EXPECT_EQ(tools->getTool("gripper"), gripper) << "the first in ascending id order";
  EXPECT_EQ(tools->getTool("dropped"), nullptr);
  EXPECT_EQ(tools->getTool(9), nullptr);
  ASSERT_EQ(gripper->commands.size(), 2u) << "duplicate id and commType 2 are not built";
  EXPECT_EQ(gripper->getToolCommand("duplicate"), nullptr);
  EXPECT_EQ(gripper->getToolCommand(4), nullptr);

  // The cast checks that commType 4 produced a VariableCommand; a command of another class would
  // give null here.
  auto* vars = dynamic_cast<VariableCommand*>(gripper->getToolCommand(3));
  ASSERT_NE(vars, nullptr);
  EXPECT_EQ(vars->prewait, 0.5);
  EXPECT_EQ(vars->postwait, 0.0);
  struct Expect {
    int type;
    const char* value;
  };
  // The type follows from the value and not from how it is written: 3.0 is whole and becomes type
  // 1 with "3", while 10000000000 is whole too but too large for a 32-bit int and becomes type 2
  // with six decimals. Booleans are type 3 and text is type 0.
  const Expect expected[] = {{1, "3"}, {2, "2.500000"}, {2, "10000000000.000000"}, {3, "true"}, {0, "text"}, {1, "-7"}};
  ASSERT_EQ(vars->variables.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(vars->variables[i].type, expected[i].type) << i;
    EXPECT_STREQ(vars->variables[i].value, expected[i].value) << i;
  }
  // toolType 257 is 0x101, whose low 8 bits are 1, so the command addresses output 1. The value 9
  // is not zero and is stored as 1.
  auto* hold = dynamic_cast<EndToolDOCommand*>(gripper->getToolCommand("Hold"));
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hold->index, 1) << "only the low 8 bits";
  EXPECT_EQ(hold->value, 1);

  ::testing::internal::CaptureStdout();
  tools->printToolInfo();
  // Tools and commands are printed in ascending id order. A tool's parentheses hold id and
  // application type, a command's hold id, commType, prewait and postwait with two decimals, which
  // gives "(3, 4, 0.50, 0.00)" for "Vars". The duplicate and the analog command do not show up
  // because they were never built.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nToolManager : printToolInfo()\n"
            " - [1] gripper (1, 1)\n\t- [3] Cmd:Vars (3, 4, 0.50, 0.00)\n\t- [5] Cmd:Hold (5, 6, 0.00, 0.00)\n"
            " - [2] second (2, 0)\n - [7] gripper (7, 0)\n\n");
}

TEST_F(ToolManagerTest, ListThatDoesNotReadLeavesTheOldSet) {
  load(R"([{"id": 1, "name": "old"}])");
  const Json::Value before = tools->getToolsJson();
  // Each list mentions tool 2 and has one defect: an id that is text, a variable without a name, a
  // variable without a value, output 32 where 31 is the last, end tool output 4 where 3 is the
  // last, and an object in place of the array. Finding no tool 2 afterwards shows that nothing of
  // a refused list is installed, not even its good elements.
  const char* bad[] = {
      R"([{"id": 2}, {"id": "three"}])",
      R"([{"id": 2, "toolCommand": [{"id": 1, "commType": 4, "varList": [{"value": 1}]}]}])",
      R"([{"id": 2, "toolCommand": [{"id": 1, "commType": 4, "varList": [{"name": "x"}]}]}])",
      R"([{"id": 2, "toolCommand": [{"id": 1, "commType": 1, "doMap": [{"idx": 32, "value": 1}]}]}])",
      R"([{"id": 2, "toolCommand": [{"id": 1, "commType": 6, "endToolDO": {"toolType": 4, "value": 1}}]}])",
      R"({"id": 2})",
  };
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    std::string error;
    EXPECT_FALSE(tools->setToolsByJson(parse(json), &error));
    EXPECT_FALSE(error.empty());
    // Called without an error string, which is optional for both functions.
    EXPECT_FALSE(tools->replaceToolsByJson(parse(json)));
    EXPECT_EQ(tools->getToolsJson(), before);
    EXPECT_NE(tools->getTool(1), nullptr);
    EXPECT_EQ(tools->getTool(2), nullptr);
  }
  // A list that reads replaces the whole set.
  EXPECT_TRUE(tools->setToolsByJson(parse(R"([{"id": 2, "name": "two"}])")));
  EXPECT_EQ(tools->getTool(1), nullptr);
  EXPECT_EQ(tools->getTool(2)->name, "two");
  EXPECT_EQ(tools->getToolsJson(), parse(R"([{"id": 2, "name": "two"}])"));
}

TEST_F(ToolManagerTest, ToolsFileIsOneLineAndReplacedWhole) {
  const std::string path = TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/ToolsInfo.json");
  EXPECT_EQ(tools->toolsFilePath, path);
  load(R"([{"id": 1, "name": "g", "weight": 0.123456789, "list": [1, null]}])");
  // The file has no spaces or line breaks, object keys are in alphabetical order and 0.123456789
  // is rounded to 0.123457. The JSON kept in memory is not rounded, so file and memory may differ
  // in the last digits.
  EXPECT_EQ(ZorvTesting::readFile(path), R"([{"id":1,"list":[1,null],"name":"g","weight":0.123457}])");

  tools->clear();
  EXPECT_TRUE(tools->saveToolsJson());
  // Clearing leaves a null list, and saving writes that as the word null instead of an empty
  // array.
  EXPECT_EQ(ZorvTesting::readFile(path), "null");
  // Whether a file holding null counts as loaded is left open; the test only requires that tool 1
  // does not come back.
  EXPECT_FALSE(tools->loadToolsJson() && tools->getTool(1) != nullptr);

  // The reader accepts a comment in front of the list. Tool 5 then serves as the marker for the
  // refused files below, which must leave it in place.
  ZorvTesting::writeFile(path, "// saved by hand\n[{\"id\": 5, \"name\": \"five\"}]");
  EXPECT_TRUE(tools->loadToolsJson());
  EXPECT_NE(tools->getTool(5), nullptr);
  // A file that does not read, whatever the reason, leaves the set as it was
  // with a line naming the file (nesting beyond the reader's limit raises an
  // exception inside the JSON library).
  for (const std::string& text : {std::string("[{\"id\": 6,"), std::string(200000, '['), std::string()}) {
    ZorvTesting::writeFile(path, text);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tools->loadToolsJson());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("ToolManager : " + path + " cannot be read ("), std::string::npos) << printed;
    EXPECT_NE(tools->getTool(5), nullptr) << "unchanged";
  }

  // A file that cannot be replaced: the result says so.
  ::unlink(path.c_str());
  // A directory at the file's path can neither be opened for writing nor be replaced by a file,
  // and the entry inside keeps it from being removed as an empty one.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ZorvTesting::writeFile(path + "/inside", "x");
  std::string error;
  EXPECT_FALSE(tools->saveToolsJson(&error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_FALSE(tools->loadToolsJson());
  ::unlink((path + "/inside").c_str());
  ::rmdir(path.c_str());
}

TEST_F(ToolManagerTest, OutputCommandsSetTheImageAndSkipWhatIsSetAlready) {
  load(R"([{"id": 1, "name": "g", "toolCommand": [
      {"id": 1, "name": "Hold", "commType": 1, "prewait": 0.06, "postwait": 0.06,
       "doMap": [{"idx": 3, "value": 1}, {"idx": 31, "value": 5}, {"idx": 4, "value": 0}]},
      {"id": 2, "name": "Slow", "commType": 1, "prewait": 5, "doMap": [{"idx": 3, "value": 1}]},
      {"id": 3, "name": "Empty", "commType": 1, "prewait": 5},
      {"id": 4, "name": "Tip", "commType": 6, "prewait": 5, "endToolDO": {"toolType": 1, "value": 1}}]}])");
  // Switched on beforehand so that the entry with value 0 has something to change; otherwise its
  // check would pass without a write.
  rig.io().setSmartDO(4, true);
  const double withWaits = secondsOf([&] { EXPECT_TRUE(tools->executeToolCommand(1, 1, true)); });
  // The third argument asks for the waits: 0.06 s before and 0.06 s after the outputs are set make
  // at least 0.12 s. No upper limit is checked, as a busy machine may take longer.
  EXPECT_GE(withWaits, 0.12);
  EXPECT_TRUE(rig.io().getSmartDO(3));
  EXPECT_TRUE(rig.io().getSmartDO(31));
  EXPECT_FALSE(rig.io().getSmartDO(4));

  // Outputs that hold their values already: true at once, no waits.
  EXPECT_LT(secondsOf([&] { EXPECT_TRUE(tools->executeToolCommand(1, "Slow", true)); }), 2.5);
  // A command without a doMap has no output that differs, so it counts as done and its 5 s prewait
  // is left out.
  EXPECT_LT(secondsOf([&] { EXPECT_TRUE(tools->executeToolCommand("g", "Empty", true)); }), 2.5);

  // Run without waits, so the 5 s prewait does not apply. The second run asks for them but finds
  // output 1 on already and returns at once.
  EXPECT_TRUE(tools->executeToolCommand(1, 4, false));
  EXPECT_TRUE(rig.io().getEndToolDO(1));
  EXPECT_LT(secondsOf([&] { EXPECT_TRUE(tools->executeToolCommand(1, 4, true)); }), 2.5);

  EXPECT_FALSE(tools->executeToolCommand(1, 9, false)) << "missing command";
  EXPECT_FALSE(tools->executeToolCommand(2, 1, false)) << "missing tool";
  EXPECT_FALSE(tools->executeToolCommand("nobody", "Hold", false));
}

TEST_F(ToolManagerTest, VariableCommandWithoutARunningProgram) {
  load(R"([{"id": 1, "name": "g", "toolCommand": [
      {"id": 1, "name": "Write", "commType": 4, "varList": [{"name": "M020", "value": 70000}, {"name": "I005", "value": -4},
                                                           {"name": "D001", "value": 0.5}]},
      {"id": 2, "name": "Fails", "commType": 4, "varList": [{"name": "M031", "value": 1}, {"name": "B001", "value": 7},
                                                           {"name": "M011", "value": 9}]},
      {"id": 3, "name": "NotAnAddress", "commType": 4, "varList": [{"name": "count", "value": 1},
                                                                  {"name": "W002", "value": 12}]}]}])");
  rig.modbus.setReg(11, 0);  // M031 is refused by the server, M011 is not
  EXPECT_TRUE(tools->executeToolCommand(1, 1, false));
  // A Modbus register holds 16 bits, so 70000 arrives as 70000 - 65536 = 4464.
  EXPECT_EQ(rig.modbus.reg(20), 4464);
  EXPECT_EQ(rig.variables.intVar(5), -4);
  EXPECT_EQ(rig.variables.doubleVar(1), 0.5);

  // Set to 0 first so that the 7 below can only come from this command. The refused write to M031
  // stops the later Modbus write to M011, but not the write to B001, which does not go through the
  // Modbus server.
  rig.variables.setVar("B001", static_cast<uint8_t>(0));
  EXPECT_FALSE(tools->executeToolCommand(1, 2, false)) << "the command's own result";
  EXPECT_EQ(rig.variables.byteVar(1), 7);
  EXPECT_EQ(rig.modbus.reg(11), 0) << "skipped after the failed write";

  EXPECT_FALSE(tools->executeToolCommand(1, 3, false)) << "\"Invalid Address\" is caught";
  EXPECT_EQ(rig.variables.wordVar(2), 12) << "the other names are written";

  // A loaded program that does not run: the writes go out all the same, but
  // the already-output check compares with its variables and may skip.
  std::shared_ptr<Program> idle(Program::Builder::createProgram());
  // D001 is held as the text "0.500000", which is how the command formats 0.5, so the comparison
  // finds it equal.
  idle->variables = {Variable("M020", 70000), Variable("I005", -4),
                     Variable("D001", RobotProgram::VAR_TEXT, "0.500000")};
  ProgramManager::getInstance()->_exchangeCurrentProgram(idle, Json::Value());
  // The value 1 is a marker: a write would turn it into 4464.
  rig.modbus.setReg(20, 1);
  EXPECT_TRUE(tools->executeToolCommand(1, 1, false));
  EXPECT_EQ(rig.modbus.reg(20), 1) << "skipped: the idle program's variables hold the values";
  // One differing variable is enough to have the whole command carried out.
  idle->variables[0].setValue("3");
  EXPECT_TRUE(tools->executeToolCommand(1, 1, false));
  EXPECT_EQ(rig.modbus.reg(20), 4464);
  EXPECT_EQ(idle->variables[0].value, std::string("3")) << "an idle program's variables are not written";
}

TEST_F(ToolManagerTest, VariableCommandWritesTheRunningProgramsVariables) {
  load(R"([{"id": 1, "name": "g", "toolCommand": [
      {"id": 1, "name": "Set", "commType": 4, "varList": [{"name": "count", "value": 5}, {"name": "W007", "value": 300}]},
      {"id": 2, "name": "Missing", "commType": 4, "varList": [{"name": "nothing", "value": 1}, {"name": "count", "value": 6}]}]}])");
  std::shared_ptr<Program> program(Program::Builder::createProgram());
  // Gives the program access to the rig's shared memory, which the write through W007 has to
  // reach.
  program->setShmemManager(&rig.shm);
  program->variables = {Variable("count", 1), Variable("W007", RobotProgram::VAR_ADDRESS, "0")};
  // The flag alone makes the tool manager treat the program as running; no program thread is
  // started. It is taken back at the end, before the fixture puts the program away.
  program->running = true;
  ProgramManager::getInstance()->_exchangeCurrentProgram(program, Json::Value());

  EXPECT_TRUE(tools->executeToolCommand(1, 1, false));
  EXPECT_STREQ(program->findVariable("count")->value, "5");
  EXPECT_EQ(rig.variables.wordVar(7), 300) << "a type-5 variable is written through";
  EXPECT_FALSE(tools->executeToolCommand(1, 2, false)) << "a listed variable is missing";
  EXPECT_STREQ(program->findVariable("count")->value, "6") << "the others are written";

  // A thread that holds the reference right (resuming a program runs "Init")
  // runs a variable command on its own holding.
  ProgramManager* manager = ProgramManager::getInstance();
  ASSERT_TRUE(manager->acquireProgramRefRight());
  EXPECT_TRUE(tools->executeToolCommand(1, 1, false));
  // The command must neither block on a right its own thread holds nor give it up when it
  // finishes. That one release afterwards frees the right shows that the command left no extra
  // holding behind.
  EXPECT_TRUE(manager->refRight().heldByThisThread());
  manager->releaseProgramRefRight();
  EXPECT_FALSE(manager->refRight().isHeld());
  program->running = false;
}

TEST_F(ToolManagerTest, ExecuteAllRunsExactNamesInIdOrderWithoutWaits) {
  // Ids are listed in descending order and several commands write the same variable, so the value
  // that remains tells which ran last: I001 gets 1 from tool 1 and then 2 from tool 2, I002 gets 3
  // and then 5.
  load(R"([
    {"id": 2, "name": "b", "toolCommand": [{"id": 1, "name": "Init", "commType": 4, "postwait": 5,
                                            "varList": [{"name": "I001", "value": 2}]}]},
    {"id": 1, "name": "a", "toolCommand": [
      {"id": 5, "name": "Init", "commType": 4, "varList": [{"name": "I002", "value": 5}]},
      {"id": 3, "name": "Init", "commType": 4, "varList": [{"name": "I002", "value": 3}, {"name": "I001", "value": 1}]},
      {"id": 4, "name": "init", "commType": 4, "varList": [{"name": "I003", "value": 99}]}]}])");
  // The direct variables outlive a test, so I003 is cleared to make an unwanted run of "init"
  // visible.
  rig.variables.setVar("I003", 0);
  // Tool 2's "Init" has a 5 s postwait, which this call does not carry out.
  EXPECT_LT(secondsOf([&] { tools->executeAllToolCommands("Init"); }), 2.5);
  EXPECT_EQ(rig.variables.intVar(1), 2) << "tool 2 after tool 1";
  EXPECT_EQ(rig.variables.intVar(2), 5) << "command 5 after command 3";
  EXPECT_EQ(rig.variables.intVar(3), 0) << "the name is compared exactly";
}
