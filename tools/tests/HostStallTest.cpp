// The host's output stalled: the control task runs on the simulated hardware
// in the host, whose output goes into a pipe this test stops reading (a
// terminal after Ctrl-S, a log pipe whose reader hangs). Thousands of refused
// pendant calls print their lines meanwhile; the pendant, direct control and
// a short-command key are still served within a second each, and once the
// pipe is read again the output goes on, with a line saying how many lines
// were dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "HostProcess.h"
#include "PendantClient.h"
#include "PreparedHostRun.h"
#include "control_task/records/RobotSharedData.h"
#include "control_task/records/tests/ZorvBlockView.h"
#include "framework/shmem.h"
#include "platform/testing/TestEnvironment.h"
#include "services/tests/DcpClient.h"

namespace SD = TOLMZorv::SharedData;
using HostTesting::HostProcess;
using Clock = std::chrono::steady_clock;

namespace {

using HostTesting::waitFor;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

TEST(HostConsole, AStalledOutputSilencesNeitherThePendantNorDirectControlNorTheKeys) {
  HostTesting::PreparedHostRun run;
  ASSERT_TRUE(run.prepare()) << run.error;
  const std::string bridge = std::to_string(PendantTest::closedPort()) + "," +
                             std::to_string(PendantTest::closedPort()) + "," +
                             std::to_string(PendantTest::closedPort());
  setenv("ZORV_PENDANT_BRIDGE_PORTS", bridge.c_str(), 1);

  HostProcess host;
  ASSERT_TRUE(
      host.start(ZORV_HOST, {std::string(CONTROL_PLUGIN) + ":Zorv7ControlTask@4000"}, HostProcess::Console::Pipe));
  ASSERT_TRUE(host.waitFor("Robot Initialized Done! Enable Control Robot.", 300.0)) << host.output();
  const int pendantPort = std::atoi(HostTesting::wordAfter(host.output(), "on Port '").c_str());
  const int dcpPort =
      std::atoi(HostTesting::wordAfter(host.output(), "DedicatedTCPServer : Listening on port ").c_str());
  ASSERT_GT(pendantPort, 0) << host.output();
  ASSERT_GT(dcpPort, 0) << host.output();
  shmem* shortCmdBlock = shmem_create_or_open(SD::kShortCmdBlock, SD::kShortCmdSize);
  ASSERT_NE(shortCmdBlock, nullptr);
  volatile uint8_t* key = static_cast<volatile uint8_t*>(shmem_ptr(shortCmdBlock));
  ZorvTesting::ZorvBlockView block;
  ASSERT_TRUE(block.open());
  auto control = [&] { return block.control(); };
  auto ready = [&] { return block.ready(); };
  // The emergency record (its own lines may be among those the stalled
  // output dropped).
  auto lastEmergency = [&] {
    const auto e = block.record<SD::RobotEmergencySharedData>(SD::kEmergencyOffset);
    char line[160];
    std::snprintf(line, sizeof line, "; last emergency code %d (%d, %d, %d) at %.3f s, task time %.3f s", e.code,
                  e.args[0], e.args[1], e.args[2], e.time, control().time);
    return std::string(line);
  };
  ASSERT_TRUE(waitFor([&] { return block.allServos(1) && ready(); }, 300.0)) << "the robot is not ready";
  host.pump(0.2);

  // From here on nobody reads the host's output. Each refused move prints
  // its lines (a target far beyond the joint limits: nothing moves).
  PendantTest::Client pendant;
  ASSERT_TRUE(pendant.connect(pendantPort));
  Json::Value beyond;
  for (int j = 0; j < 6; ++j) beyond["qdes"].append(1000.0);
  auto refusedMove = [&](double timeoutS) {
    if (!pendant.sendRequest(PendantTest::Client::requestText("moveJointAbs", beyond, pendant.nextId++))) return false;
    Json::Value answer;
    if (!pendant.readAnswer(answer, timeoutS)) return false;
    pendant.pushes.clear();
    return answer["result"]["message"].isString() && answer["result"]["message"].asString() != "Success";
  };
  constexpr int kCalls = 6000;
  const auto flood = Clock::now();
  // (Generous per call on a loaded machine: a call held up by the stalled
  // output is never answered.)
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(refusedMove(30.0)) << "call " << i << " not answered";
  std::printf("%d refused moves answered in %.1f s with the output stalled\n", kCalls, since(flood));

  // The pendant, direct control and a key, each within a second.
  auto start = Clock::now();
  EXPECT_TRUE(refusedMove(1.0));
  EXPECT_LT(since(start), 1.0) << "s for a pendant call";
  DcpTesting::Client dcp(dcpPort);
  start = Clock::now();
  const DcpTesting::Answer isReady = dcp.call(31, {}, 1.0);
  EXPECT_TRUE(isReady.ok);
  EXPECT_EQ(isReady.cmd(), 31);
  EXPECT_LT(since(start), 1.0) << "s for a direct-control call";
  // Enter switches to direct teaching (the arm, held by its friction, stays
  // where it is).
  start = Clock::now();
  key[0] = 0x0D;
  __atomic_store_n(&key[1], uint8_t(1), __ATOMIC_RELEASE);
  EXPECT_TRUE(waitFor([&] { return control().cmode == 3; }, 10.0))
      << "the key was not carried out; control mode " << control().cmode << ", ready " << ready() << ", emergency "
      << int(block.controlStatus().isEmergencyState) << lastEmergency();
  const double keyTook = since(start);
  EXPECT_LT(keyTook, 1.0) << "s for a key";
  std::printf("pendant call, direct-control call and key served; the key took %.3f s\n", keyTook);

  // The output flows again: the newest lines, after one saying how many went.
  ASSERT_TRUE(host.waitFor("ShortCmdHRIWorker : Short CMD = 0xd", 30.0)) << host.output().substr(0, 2000);
  if (control().cmode != 3) {
    // Why the key was not taken: the host's lines on emergencies and events.
    std::istringstream lines(host.output());
    for (std::string line; std::getline(lines, line);)
      if (line.find("mergency") != std::string::npos || line.find("Event") != std::string::npos ||
          line.find("overrun") != std::string::npos)
        std::printf("host: %s\n", line.c_str());
  }
  const size_t dropped = host.output().find("zorv_host : the output did not flow: ");
  ASSERT_NE(dropped, std::string::npos);
  const long count = std::atol(HostTesting::wordAfter(host.output(), "zorv_host : the output did not flow: ").c_str());
  std::printf("%ld lines dropped\n", count);
  EXPECT_GT(count, 1000);
  EXPECT_LT(dropped, host.output().find("ShortCmdHRIWorker : Short CMD = 0xd"));

  pendant.close();
  host.interrupt();
  int status = 0;
  ASSERT_TRUE(host.waitExit(60.0, status)) << host.output().substr(host.output().size() - 3000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  shmem_close(shortCmdBlock);
  block.close();
}
