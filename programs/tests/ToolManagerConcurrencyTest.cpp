// The tool set replaced while another thread runs one of its commands: the
// command, shared with the running thread, lives until it has finished.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "io_tools/ToolManager.h"
#include "programs/tests/ProgramTestSupport.h"
#include "programs/tests/support/IoRig.h"

using namespace TOLMZorv::HRI;
using ZorvProgramTesting::ioRig;
using ZorvProgramTesting::parse;

TEST(ToolManagerConcurrency, ReplacingTheSetNeverFreesARunningCommand) {
  ZorvProgramTesting::IoRig& rig = ioRig();
  ToolManager* tools = ToolManager::getInstance();
  for (int round = 0; round < 3; ++round) {
    rig.io().setSmartDO(6, false);
    ASSERT_TRUE(tools->replaceToolsByJson(parse(R"([{"id": 1, "name": "g", "toolCommand": [
        {"id": 1, "name": "Hold", "commType": 1, "postwait": 0.1, "doMap": [{"idx": 6, "value": 1}]}]}])")));
    std::atomic<int> result{-1};
    std::thread runner([&] { result = tools->executeToolCommand(1, 1, true) ? 1 : 0; });
    // Replace the set while the command sits in its post-wait: its output is on.
    while (!rig.io().getSmartDO(6)) std::this_thread::yield();
    if (round == 0) tools->clear();
    if (round == 1) {
      ASSERT_TRUE(tools->replaceToolsByJson(parse(R"([{"id": 1, "name": "other"}])")));
    }
    if (round == 2) {
      ASSERT_TRUE(tools->removeTool(1));
    }
    runner.join();
    EXPECT_EQ(result.load(), 1) << round;
  }
  tools->clear();
}
