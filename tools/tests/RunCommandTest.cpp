// The README's run command (scripts/run-main.sh) as a user runs it: in a
// terminal of its own (a pseudo-terminal), with this build's programs, the
// whole system on the simulated hardware. It says when the robot is ready;
// the README's first moves, pasted line by line into a second terminal, do
// what it says; an emergency leaves its files in the log folder; Ctrl-C ends
// the run without a word of a hard reset, and a hard reset ends it saying so.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

/// The words of a shell line as the shell splits them (blanks, single quotes).
std::vector<std::string> shellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

/// The README's command lines that run `program` (indented four spaces),
/// split into words, in order.
std::vector<std::vector<std::string>> readmeLines(const std::string& program) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream readme(ZorvTesting::readFile(README));
  std::string line;
  const std::string prefix = "    build/release/bin/" + program + " ";
  while (std::getline(readme, line))
    if (line.rfind(prefix, 0) == 0) lines.push_back(shellWords(line.substr(prefix.size())));
  return lines;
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
    setenv("ZORV_DATASCOPE_PORT", "0", 1);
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

  /// Runs this build's zorv_client with these arguments (the run's ports from
  /// the environment, as a second terminal has them); its output.
  int client(const std::vector<std::string>& args, std::string& out) {
    const std::string file = ZorvTesting::homeDir() + "/client.out";
    const int status = ZorvTesting::runProgram(std::string(ZORV_BUILD_DIR) + "/bin/zorv_client", args, file);
    out = ZorvTesting::readFile(file);
    run.pump(0.01);
    return status;
  }
  /// Asks with zorv_client until the answer is `answer` (at most `seconds`).
  bool clientSays(const std::vector<std::string>& args, const std::string& answer, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string out;
    while (std::chrono::steady_clock::now() < end) {
      if (client(args, out) == 0 && out == answer) return true;
      run.pump(0.2);
    }
    return false;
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
  // Nothing has been terminated before the end.
  EXPECT_EQ(run.output().find("ZorvController Terminated!"), std::string::npos) << run.output();

  // The README's first moves, one line at a time, each once the arm rests:
  // every one answered as done, and the reset after the emergency stop
  // makes the robot ready again.
  const std::vector<std::vector<std::string>> firstMoves = readmeLines("zorv_client");
  ASSERT_GE(firstMoves.size(), 6u) << "the README's first moves";
  for (const std::vector<std::string>& args : firstMoves) {
    std::string out;
    const int status = client(args, out);
    std::string line;
    for (const std::string& a : args) line += " " + a;
    EXPECT_EQ(status, 0) << line << "\n" << out;
    EXPECT_EQ(out.find("refused"), std::string::npos) << line << "\n" << out;
    if (args.size() >= 2 && args[1] == "get-task-position") {
      EXPECT_NE(out.find("(m, deg)"), std::string::npos) << out;
    }
    run.pump(0.1);  // a move's start reaches the status bytes
    EXPECT_TRUE(clientSays({"dcp", "is-busy"}, "no\n", 20.0)) << line;
  }
  EXPECT_TRUE(clientSays({"dcp", "is-ready"}, "yes\n", 30.0)) << run.output();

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
  // Now the controller has terminated, and says so.
  EXPECT_NE(run.output().find("ZorvController Terminated!"), std::string::npos) << run.output();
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
