// The README's run command (scripts/run-main.sh) as a user runs it: in a
// terminal of its own (a pseudo-terminal), with this build's programs, the
// whole system on the simulated hardware. It says when the robot is ready;
// an emergency leaves its files in the log folder; Ctrl-C ends the run
// without a word of a hard reset, and a hard reset ends it saying so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "FakeTools.h"
#include "HostProcess.h"
#include "PendantClient.h"
#include "control_task/records/RobotSharedData.h"
#include "platform/testing/TestEnvironment.h"
#include "services/events/SharedMemoryCommand.h"

namespace SD = TOLMZorv::SharedData;
namespace SHM = TOLMZorv::Service::SharedMemoryCommand;
using HostTesting::HostProcess;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

/// A loopback port free just now (taken again by the run a moment later).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    PendantTest::FakeTools::instance();  // "adb" and "sudo" of the pendant's debug bridge
    setenv("ZORV_RUN_BUILD_DIR", ZORV_BUILD_DIR, 1);
    setenv("ZORV_DELAY_SCALE", "0.05", 1);
    pendantPort = freePort();
    dcpPort = freePort();
    setenv("ZORV_PENDANT_PORT", std::to_string(pendantPort).c_str(), 1);
    setenv("ZORV_DCP_PORT", std::to_string(dcpPort).c_str(), 1);
    setenv("ZORV_VISKEL_SIM_PORT", "0", 1);
    setenv("ZORV_VISKEL_GRAPHICS_PORT", "0", 1);
    const std::string bridge = std::to_string(PendantTest::closedPort()) + "," +
                               std::to_string(PendantTest::closedPort()) + "," +
                               std::to_string(PendantTest::closedPort());
    setenv("ZORV_PENDANT_BRIDGE_PORTS", bridge.c_str(), 1);
    ASSERT_TRUE(run.start("/bin/bash", {RUN_MAIN}, HostProcess::Console::Terminal));
    ASSERT_TRUE(run.waitFor("run-main: home ", 60.0)) << run.output();
    ASSERT_TRUE(run.waitFor("shared-object prefix ", 60.0)) << run.output();
    home = HostTesting::wordAfter(run.output(), "run-main: home ");
    prefix = HostTesting::wordAfter(run.output(), "shared-object prefix ");
    ASSERT_FALSE(home.empty());
    ASSERT_FALSE(prefix.empty());
  }

  /// Runs zorv_simctl of this build on the run's objects.
  int simctl(const std::vector<std::string>& args) {
    const std::string own = std::getenv("ZORV_SHM_PREFIX") ? std::getenv("ZORV_SHM_PREFIX") : "";
    setenv("ZORV_SHM_PREFIX", prefix.c_str(), 1);
    const int status = ZorvTesting::runProgram(std::string(ZORV_BUILD_DIR) + "/bin/zorv_simctl", args,
                                               ZorvTesting::homeDir() + "/simctl.out");
    setenv("ZORV_SHM_PREFIX", own.c_str(), 1);
    return status;
  }

  /// The run's "zorvSHM" (its data, after the block's header), or null.
  unsigned char* controlBlock() {
    const int fd = shm_open(("/" + prefix + SD::kZorvShmBlock).c_str(), O_RDWR, 0);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, 64 + SD::kZorvShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    mapped = p;
    return static_cast<unsigned char*>(p) + 64;
  }

  void TearDown() override {
    if (mapped) munmap(mapped, 64 + SD::kZorvShmSize);
  }

  HostProcess run;
  int pendantPort = 0, dcpPort = 0;
  std::string home, prefix;
  void* mapped = nullptr;
};

}  // namespace

TEST_F(RunCommand, SaysWhenReadyLogsAnEmergencyAndEndsOnCtrlCWithoutAHardReset) {
  const std::string ready =
      "ready: pendant on port " + std::to_string(pendantPort) + ", direct control on port " + std::to_string(dcpPort);
  ASSERT_TRUE(run.waitFor(ready, 300.0)) << run.output();

  // An emergency: its sample dump and the day's event log in the log folder.
  ASSERT_EQ(simctl({"estop", "press"}), 0) << ZorvTesting::readFile(ZorvTesting::homeDir() + "/simctl.out");
  const std::string logs = home + "/release/LogData";
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(day, sizeof day, "%m_%d", std::localtime(&now));
  auto dumped = [&] {
    run.pump(0.1);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec))
      if (e.path().filename().string().rfind("EventBuffLog_", 0) == 0 && e.file_size() > 0) return true;
    return false;
  };
  bool found = false;
  for (int i = 0; i < 600 && !found; ++i) found = dumped();
  EXPECT_TRUE(found) << "no event dump in " << logs;
  EXPECT_TRUE(std::filesystem::exists(logs + "/EventLog_" + day + ".txt")) << "no event log of the day in " << logs;
  ASSERT_EQ(simctl({"estop", "release"}), 0);

  run.interrupt();
  int status = 0;
  ASSERT_TRUE(run.waitExit(120.0, status)) << run.output();
  ASSERT_TRUE(WIFEXITED(status)) << run.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << run.output();
  const std::string printed = lower(run.output());
  EXPECT_EQ(printed.find("hard reset"), std::string::npos) << run.output();
  EXPECT_EQ(printed.find("reset hard"), std::string::npos) << run.output();
  EXPECT_EQ(printed.find("ended itself"), std::string::npos) << run.output();
  EXPECT_FALSE(std::filesystem::exists(home)) << "the run's home is left behind";
}

TEST_F(RunCommand, AHardResetEndsTheRunSayingSo) {
  ASSERT_TRUE(run.waitFor("Robot Initialized Done! Enable Control Robot.", 300.0)) << run.output();
  unsigned char* block = controlBlock();
  ASSERT_NE(block, nullptr);
  block[SHM::kAcknowledgeOffset + SHM::CMD_HARD_RESET] = 0;
  __atomic_store_n(&block[SHM::kRequestOffset + SHM::CMD_HARD_RESET], 1, __ATOMIC_RELEASE);

  int status = 0;
  ASSERT_TRUE(run.waitExit(120.0, status)) << run.output();
  ASSERT_TRUE(WIFEXITED(status)) << run.output();
  EXPECT_EQ(WEXITSTATUS(status), 3) << run.output();
  EXPECT_NE(run.output().find("SharedMemoryCommand : Reset Hard Done!"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("run-main: the controller ended itself: a hard reset ends the control task"),
            std::string::npos)
      << run.output();
}
