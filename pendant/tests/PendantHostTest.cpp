// The pendant link inside the control task: the real host program runs the
// control plug-in on the simulated hardware in its own process; a pendant
// written from the wire format connects to its pendant port, gets the status
// pushes, reads the drives, switches a servo, and a short command goes
// through "zorvShortCmd" to the short-command worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeTools.h"
#include "PendantClient.h"
#include "control_task/RobotSharedData.h"
#include "framework/shmem.h"
#include "io_tools/tests/ModbusTestServer.h"
#include "platform/simrobot/SimulatedRobot.h"
#include "platform/testing/TestEnvironment.h"

extern char** environ;

namespace SD = TOLMZorv::SharedData;
using namespace PendantTest;

namespace {

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

/// Polls `done` every 20 ms for at most `seconds` (the host runs in real time).
bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(PendantHost, PendantDrivesTheControlTaskOnTheSimulatedHardware) {
  FakeTools::instance().clearCalls();
  ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
  ZorvSimulation::SimulatedHome paths;
  std::string error;
  ASSERT_TRUE(ZorvSimulation::prepareSimulatedHome(ZorvTesting::homeDir(), robot, SIMTOOLS_DIR, paths, error))
      << error;
  setenv("ZORV_ETHERCAT_TOOL", paths.ethercatTool.c_str(), 1);
  setenv("ZORV_DELAY_SCALE", "0.05", 1);
  ZorvTesting::ModbusTestServer modbus;
  setenv("ZORV_MODBUS_PORT", std::to_string(modbus.port()).c_str(), 1);
  setenv("ZORV_DCP_PORT", std::to_string(freePort()).c_str(), 1);
  const int pendantPort = freePort();
  setenv("ZORV_PENDANT_PORT", std::to_string(pendantPort).c_str(), 1);
  const std::string bridge =
      std::to_string(freePort()) + "," + std::to_string(freePort()) + "," + std::to_string(freePort());
  setenv("ZORV_PENDANT_BRIDGE_PORTS", bridge.c_str(), 1);

  const std::string out = ZorvTesting::homeDir() + "/host.out";
  const pid_t host = spawn(ZORV_HOST, {std::string(CONTROL_PLUGIN) + ":Zorv7ControlTask@4000"}, out);
  ASSERT_GT(host, 0);
  auto output = [&] { return ZorvTesting::readFile(out); };
  auto fail = [&](const char* what) {
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    return std::string(what) + "\n" + output();
  };
  if (!waitFor([&] { return contains(output(), "Robot Initialized Done! Enable Control Robot."); }, 300.0))
    FAIL() << fail("no \"Robot Initialized Done\"");
  EXPECT_TRUE(contains(output(), "DruxoHRIWorker : Druxo HRI TCP Server waiting...!"));
  EXPECT_TRUE(contains(output(), "ShortCmdHRIWorker : Begin!"));

  // A pendant on the TCP path: pushes with the robot's state.
  Client pendant;
  ASSERT_TRUE(pendant.connect(pendantPort)) << fail("no pendant server");
  Json::Value push;
  ASSERT_TRUE(pendant.readPush(push, "updateCurrentData", 10.0)) << fail("no status push");
  bool allOn = false;
  for (int i = 0; i < 200 && !allOn; ++i) {
    allOn = true;
    for (int j = 0; j < 6; ++j) allOn = allOn && push["params"]["servo"][j].asInt() == 1;
    if (!allOn) {
      ASSERT_TRUE(pendant.readPush(push, "updateCurrentData", 10.0));
    }
  }
  EXPECT_TRUE(allOn) << push.toStyledString();
  EXPECT_NEAR(push["params"]["q"][1].asDouble(), robot.initialPosition[1] * 57.29577951308232, 1.5);

  // The drives through the hardware interface and its SDO requests.
  Json::Value r = pendant.call("getMotorVersions");
  ASSERT_EQ(r["motorVersions"].size(), 6u);
  EXPECT_EQ(r["motorVersions"][0]["revision"].asString().substr(0, 4), "Rev.");
  EXPECT_FALSE(r["motorVersions"][0]["firmware"].asString().empty());
  r = pendant.call("getMotorStatus");
  ASSERT_EQ(r["motorStatus"].size(), 6u);
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(r["motorStatus"][j]["statusInterpreted"].asInt(), 0) << "operation enabled";
    EXPECT_EQ(r["motorStatus"][j]["errorCode"].asInt(), 0);
  }
  r = pendant.call("getBasicConfiguration");
  EXPECT_EQ(r["robotSpecsErrorCode"].asInt(), 0) << r.toStyledString();
  EXPECT_EQ(pendant.call("getSystemInfo")["robotSN"].asString(), "ZV7-SIM-0001");

  // A servo switched off and on again from the pendant, seen in the block.
  shmem* block = shmem_create_or_open(SD::kZorvShmBlock, SD::kZorvShmSize);
  ASSERT_NE(block, nullptr);
  const unsigned char* data = static_cast<const unsigned char*>(shmem_ptr(block));
  auto servo = [&](int j) {
    SD::RobotControlSharedData c;
    std::memcpy(&c, data + SD::kRobotControlOffset, sizeof c);
    return c.servo[j];
  };
  Json::Value joint;
  joint["jointIdx"] = 2;
  joint["state"] = 0;
  EXPECT_FALSE(pendant.call("setServoOnOff", joint).isMember("message"));
  EXPECT_TRUE(waitFor([&] { return servo(2) == 0; }, 10.0));
  joint["state"] = 1;
  EXPECT_FALSE(pendant.call("setServoOnOff", joint).isMember("message"));
  EXPECT_TRUE(waitFor([&] { return servo(2) == 1; }, 10.0)) << "switched on again once the drive is enabled";

  // A short command: the cycle hands the key to the worker and clears the flag.
  shmem* shortCmd = shmem_create_or_open(SD::kShortCmdBlock, SD::kShortCmdSize);
  ASSERT_NE(shortCmd, nullptr);
  volatile uint8_t* key = static_cast<volatile uint8_t*>(shmem_ptr(shortCmd));
  key[0] = 'D';
  key[1] = 1;
  EXPECT_TRUE(waitFor([&] { return key[1] == 0; }, 5.0));
  EXPECT_TRUE(waitFor([&] { return contains(output(), "ShortCmdHRIWorker : Demo mode On"); }, 5.0));

  // Ctrl-C: the workers stop with the task, the debug bridge is told to end.
  pendant.close();
  ASSERT_EQ(kill(host, SIGINT), 0);
  int wstatus = 0;
  ASSERT_TRUE(waitFor([&] { return waitpid(host, &wstatus, WNOHANG) == host; }, 60.0)) << fail("host did not end");
  ASSERT_TRUE(WIFEXITED(wstatus)) << output();
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << output();
  EXPECT_TRUE(contains(output(), "ShortCmdHRIWorker : Stopped!"));
  EXPECT_TRUE(FakeTools::instance().waitForCall("sudo[adb][kill-server]"));
  shmem_close(shortCmd);
  shmem_close(block);
}
