// The plug-in loaded and driven by the host program, beside a "zorvSHM" block
// that stands in for the running control task.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "control_task/records/RobotSharedData.h"
#include "framework/ShmemManager.h"
#include "logging_task/LogFiles.h"
#include "logging_task/tests/LoggingTestSupport.h"
#include "platform/testing/ElfExports.h"
#include "platform/testing/TestEnvironment.h"

using namespace TOLMZorv::SharedData;
using LoggingTest::countOf;

namespace {
class LoggingHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ZorvLogger::logDirectory());
    setenv("ZORV_DATASCOPE_PORT", "0", 1);  // beside other runs on this machine
    shm = std::make_unique<TOLMFramework::ShmemManager>(kZorvShmBlock, kZorvShmSize);
  }
  void TearDown() override {
    shm.reset();
    ZorvTesting::removePrefixedObjects();
  }
  std::string runHost(const std::vector<std::string>& args, int status = 0) {
    const std::string out = ZorvTesting::homeDir() + "/host.out";
    EXPECT_EQ(ZorvTesting::runProgram(ZORV_HOST, args, out), status);
    return ZorvTesting::readFile(out);
  }
  std::unique_ptr<TOLMFramework::ShmemManager> shm;
};
}  // namespace

TEST_F(LoggingHostTest, RunsBesideTheControlTaskAndClearsItsEmergency) {
  shm->getRefObjByAddr<RobotStatusRecord>(kRobotStatusOffset).controlTaskRunning = 1;
  auto& e = shm->getRefObjByAddr<RobotEmergencySharedData>(kEmergencyOffset);
  e.code = 6;
  e.time = 2.0;
  const std::string out = runHost({"--periods", "20", std::string(LOGGING_PLUGIN) + ":Zorv6DOFLoggingTask@200"});
  EXPECT_NE(out.find("Zorv6DOFLoggingTask task: Binding \"zorvSHM\" success!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ZorvLoggingTask is cleaned up!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Zorv6DOFLoggingTask: Deallocation success!\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Control Task was stopped"), std::string::npos) << out;
  EXPECT_EQ(e.code, -1);
  EXPECT_EQ(e.time, 0.0);
  const std::string events =
      ZorvTesting::readFile(ZorvLogger::logDirectory() + "/EventLog_" + ZorvLogger::localTimeText("%m_%d.txt"));
  EXPECT_GE(countOf(events, "Start Logging Date/Time"), 1u);
}

TEST_F(LoggingHostTest, EndsAtOnceWhenTheControlTaskIsNotRunning) {
  // Without the periods limit the host would run until stopped: the task ends
  // itself, and the host says so (exit status 3).
  const std::string out = runHost({std::string(LOGGING_PLUGIN) + ":Zorv6DOFLoggingTask@200"}, 3);
  EXPECT_EQ(countOf(out, "ZorvLoggingTask : Control Task was stopped. Stop also this Task.\n"), 1u) << out;
  EXPECT_NE(out.find("ZorvLoggingTask is cleaned up!\n"), std::string::npos) << out;
}

// The plug-in exports its manifest function and nothing else.
TEST(LoggingPlugin, ExportsOnlyItsManifest) {
  EXPECT_EQ(ZorvTesting::exportedSymbols(LOGGING_PLUGIN), std::vector<std::string>{"pocoBuildManifest"});
}
