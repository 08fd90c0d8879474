// The tools and the DI/DO mapping handler in a process without the robot
// programs: this test program does not link them, so no program port is ever
// installed. The handler refuses the DI actions on programs with a line and
// carries out the others; a variable command writes its list to the direct
// variables of the real "zorvSHM" block.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/DirectVariable.h"
#include "framework/ShmemManager.h"
#include "framework/shmem.h"
#include "io_tools/DIOConfigHandler.h"
#include "io_tools/ProgramPort.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigManager.h"

using namespace TOLMZorv::HRI;
using Handler = UserConfigManager::DIOConfigHandler;
using TOLMFramework::ShmemManager;
using TOLMZorv::SharedData::DirectVariableManager;

namespace {

constexpr uint32_t kBlockSize = 0x1000000;  // 16 MiB, as the control task makes it

// Connects the tools' shared objects to a real memory block for the length of one test. Those from
// getInstance are not owned here, so TearDown has to take back each pointer it handed them before
// the block disappears.
class WithoutPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ProgramPort::installed(), nullptr) << "no programs are linked into this test program";
    handle = shmem_create_or_open("zorvSHM", kBlockSize);
    ASSERT_NE(handle, nullptr);
    shm = std::make_unique<ShmemManager>(handle);
    io = SmartIOManager::getInstance();
    io->setShmemManager(shm.get());
    config = UserConfigManager::getInstance();
    config->controller = nullptr;
    config->shmemManager = shm.get();
  }
  void TearDown() override {
    // The direct variables are built on the shared memory manager, which in turn wraps the handle,
    // so they go in that order: variables, manager, block.
    ToolManager::getInstance()->directVariableManager.reset();
    config->shmemManager = nullptr;
    io->setShmemManager(nullptr);  // before the block goes
    shm.reset();
    shmem_close(handle);
  }

  shmem* handle = nullptr;
  std::unique_ptr<ShmemManager> shm;
  SmartIOManager* io = nullptr;
  UserConfigManager* config = nullptr;
};

}  // namespace

TEST_F(WithoutPrograms, DIActionsOnProgramsAreRefusedWithALineAndTheOthersCarriedOut) {
  Handler handler(*config);
  struct Case {
    int code;
    bool carried;
    bool noProgramsLine;
  };
  // Three outcomes are covered: actions on programs fail with the line, the two stops are carried
  // out, and kMoveHome fails without the line, so a failure alone does not imply it.
  for (const Case& c :
       {Case{Handler::kRegisterSlotFirst, false, true}, Case{Handler::kRegisterSlotLast, false, true},
        Case{Handler::kStartDefault, false, true}, Case{Handler::kStart, false, true},
        Case{Handler::kStop, false, true}, Case{Handler::kPause, false, true}, Case{Handler::kResume, false, true},
        Case{Handler::kNamedMoveFirst + 7, false, true}, Case{Handler::kStopSlow, true, false},
        Case{Handler::kStopEmergency, true, false}, Case{Handler::kMoveHome, false, false}}) {
    SCOPED_TRACE("DI action " + std::to_string(c.code));
    // Both outputs start off in each round, since one left on by the previous case could pass for
    // this one's result.
    io->setSmartDO(0, false);
    io->setSmartDO(1, false);
    DIConfigInfo mapping;
    mapping.mapId = c.code;
    // Output 0 marks success and output 1 failure, so exactly one may be on afterwards. For kStart
    // that is output 1, for kStopSlow output 0.
    mapping.successDoList = {{0, true}};
    mapping.failDoList = {{1, true}};
    testing::internal::CaptureStdout();
    const bool carried = handler._handleDI(mapping);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(carried, c.carried);
    EXPECT_EQ(io->getSmartDO(0), c.carried) << "success output";
    EXPECT_EQ(io->getSmartDO(1), !c.carried) << "failure output";
    // Comparing the two booleans checks both ways: the line must be there when expected and absent
    // when not.
    EXPECT_EQ(printed.find("DIConfig[" + std::to_string(c.code) + "] refused: no robot programs") != std::string::npos,
              c.noProgramsLine)
        << printed;
    // Back at -1 after a refusal as well as after a success.
    EXPECT_EQ(handler.actionInProgress.load(), -1);
  }
}

TEST_F(WithoutPrograms, VariableCommandWritesTheDirectVariables) {
  ToolManager* tools = ToolManager::getInstance();
  VariableCommand command;
  // The names map to typed slots: I005 is read back below as intVar(5), D001 as doubleVar(1).
  command.variables = {RobotProgram::Variable("I005", -4), RobotProgram::Variable("D001", 0.5)};
  EXPECT_FALSE(command.checkAlreadyOutput()) << "no program holds the values";

  testing::internal::CaptureStdout();
  // This has to run before the manager is created below, as it needs directVariableManager to be
  // empty.
  EXPECT_FALSE(command.executeToolCommand(false)) << "no direct variables bound yet";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("cannot write I005 - Cannot Refer Shared Memory"),
            std::string::npos);

  tools->directVariableManager = std::make_unique<DirectVariableManager>(*shm);
  // Puts a known 0 in the shared block, so the -4 found afterwards must come from the command.
  tools->directVariableManager->setVar("I005", 0);
  EXPECT_TRUE(command.executeToolCommand(true));
  EXPECT_EQ(tools->directVariableManager->intVar(5), -4);
  EXPECT_EQ(tools->directVariableManager->doubleVar(1), 0.5);
}
