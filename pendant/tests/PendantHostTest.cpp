// The pendant link inside the control task: the real host program runs the
// control plug-in on the simulated hardware in its own process; a pendant
// written from the wire format connects to its pendant port, gets the status
// pushes, reads the drives, switches a servo and frees its brake (the
// stand-in "ethercattool" writes the drive's brake output on the host's
// simulated bus), and a short command goes through "zorvShortCmd" to the
// short-command worker.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeTools.h"
#include "PendantClient.h"
#include "control_task/records/RobotSharedData.h"
#include "framework/shmem.h"
#include "io_tools/tests/ModbusTestServer.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/simrobot/SimControlBlock.h"
#include "simulation/simrobot/SimulatedRobot.h"
#include "simulation/simrobot/tests/HostRunHome.h"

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
/// The bounds below are for a loaded machine: the host in a sanitizer tree
/// beside a whole test run takes minutes to get ready, not seconds.
bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The port the host's pendant server printed it listens on, or 0.
int listeningPort(const std::string& text) {
  const std::string mark = "Druxo HRI TCP Server started at IP of '";
  const size_t at = text.find(mark);
  if (at == std::string::npos) return 0;
  const size_t port = text.find("on Port '", at);
  return port == std::string::npos ? 0 : std::atoi(text.c_str() + port + 9);
}

/// The host with the control plug-in on the simulated hardware in a process
/// of its own, and a pendant connected to it once every servo is on.
class PendantHost : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTools::instance().clearCalls();
    std::string error;
    // The servers take ports the system chooses; the pendant's is read from
    // the host's output (a number picked here and bound later could be taken
    // by another process in between).
    ASSERT_TRUE(ZorvSimulation::prepareHostRun(robot, SIMTOOLS_DIR, modbus.port(), paths, error)) << error;
    FakeTools::instance().provide("ethercattool", paths.ethercatTool);  // what "sudo ethercattool" runs
    // The debug-bridge probe finds nobody on three ports held bound (not
    // listening) by this test, so no other process can take them meanwhile.
    const std::string bridge =
        std::to_string(closedPort()) + "," + std::to_string(closedPort()) + "," + std::to_string(closedPort());
    setenv("ZORV_PENDANT_BRIDGE_PORTS", bridge.c_str(), 1);

    out = ZorvTesting::homeDir() + "/host.out";
    host = spawn(ZORV_HOST, {std::string(CONTROL_PLUGIN) + ":Zorv7ControlTask@4000"}, out);
    ASSERT_GT(host, 0);
    if (!waitFor([&] { return contains(output(), "Robot Initialized Done! Enable Control Robot."); }, 300.0))
      FAIL() << fail("no \"Robot Initialized Done\"");

    // A pendant on the TCP path: pushes with the robot's state.
    const int pendantPort = listeningPort(output());
    ASSERT_GT(pendantPort, 0) << fail("no pendant server port");
    ASSERT_TRUE(pendant.connect(pendantPort)) << fail("no pendant server");
    ASSERT_TRUE(pendant.readPush(push, "updateCurrentData", 10.0)) << fail("no status push");
    bool allOn = false;
    for (int i = 0; i < 200 && !allOn; ++i) {
      allOn = true;
      for (int j = 0; j < 6; ++j) allOn = allOn && push["params"]["servo"][j].asInt() == 1;
      if (!allOn) {
        ASSERT_TRUE(pendant.readPush(push, "updateCurrentData", 10.0));
      }
    }
    ASSERT_TRUE(allOn) << push.toStyledString();
    // From here on the pendant reads what comes as the app does, also while
    // the test waits on the shared records for a minute or more: the server
    // closes the link of a pendant whose status pushes stop draining for its
    // send time-out (5 s), and a request sent after that got no answer.
    pendant.readInBackground();

    block = shmem_create_or_open(SD::kZorvShmBlock, SD::kZorvShmSize);
    ASSERT_NE(block, nullptr);
    data = static_cast<const unsigned char*>(shmem_ptr(block));
  }

  void TearDown() override {
    pendant.close();
    if (host > 0 && waitpid(host, nullptr, WNOHANG) == 0) {
      kill(host, SIGKILL);
      waitpid(host, nullptr, 0);
    }
    if (block) shmem_close(block);
  }

  std::string output() const { return ZorvTesting::readFile(out); }
  std::string fail(const char* what) {
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    host = -1;
    return std::string(what) + "\n" + output();
  }
  SD::RobotControlSharedData control() const {
    SD::RobotControlSharedData c;
    std::memcpy(&c, data + SD::kRobotControlOffset, sizeof c);
    return c;
  }
  SD::ControlStatusRecord controlStatus() const {
    SD::ControlStatusRecord s;
    std::memcpy(&s, data + SD::kControlStatusOffset, sizeof s);
    return s;
  }
  SD::RobotStatusRecord status() const {
    SD::RobotStatusRecord s;
    std::memcpy(&s, data + SD::kRobotStatusOffset, sizeof s);
    return s;
  }

  ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
  ZorvSimulation::SimulatedHome paths;
  ZorvTesting::ModbusTestServer modbus;
  std::string out;
  pid_t host = -1;
  Client pendant;
  Json::Value push;
  shmem* block = nullptr;
  const unsigned char* data = nullptr;
};

}  // namespace

TEST_F(PendantHost, PendantDrivesTheControlTaskOnTheSimulatedHardware) {
  EXPECT_TRUE(contains(output(), "DruxoHRIWorker : Druxo HRI TCP Server waiting...!"));
  EXPECT_TRUE(contains(output(), "ShortCmdHRIWorker : Begin!"));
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
  auto servo = [&](int j) { return control().servo[j]; };
  Json::Value joint;
  joint["jointIdx"] = 2;
  joint["state"] = 0;
  EXPECT_FALSE(pendant.call("setServoOnOff", joint).isMember("message"));
  EXPECT_TRUE(waitFor([&] { return servo(2) == 0; }, 10.0));

  // Its brake freed from the pendant: the drive's brake output changes on the
  // host's bus and the joint gives way to a push; held again, it stays put.
  namespace Sim = ZorvSimulation;
  Sim::SimControlBlock* sim = Sim::simControlBlock();
  ASSERT_NE(sim, nullptr);
  auto observe = [&] {
    Sim::SimObservation o{};
    Sim::readSimObservation(*sim, o);
    return o;
  };
  Sim::SimCommand shove{};
  shove.code = Sim::kSimExternalTorque;
  shove.d[2] = 15.0;
  ASSERT_EQ(Sim::sendSimCommand(*sim, shove, 10.0), Sim::kSimOk);
  // The drive follows the servo-off a cycle or two later; the bus publishes
  // its snapshot once per millisecond.
  EXPECT_TRUE(waitFor([&] { return observe().brake[2] == 1; }, 10.0)) << "held while the servo is off";
  const double before = observe().q[2];
  EXPECT_EQ(pendant.call("setBrakeOnOff", joint)["message"].asString(), "Success");
  EXPECT_TRUE(waitFor(
      [&] {
        const Sim::SimObservation o = observe();
        return o.brakeOutput[2] == 0xAAAA && o.brake[2] == 0 && std::fabs(o.q[2] - before) > 0.005;
      },
      10.0))
      << "output 0x" << std::hex << observe().brakeOutput[2] << ", q " << observe().q[2] - before;
  joint["state"] = 1;
  EXPECT_EQ(pendant.call("setBrakeOnOff", joint)["message"].asString(), "Success");
  EXPECT_TRUE(waitFor([&] { return observe().brakeOutput[2] == 0 && observe().brake[2] == 1; }, 10.0));
  const Sim::SimObservation held = observe();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(observe().q[2], held.q[2]);
  shove.d[2] = 0.0;
  ASSERT_EQ(Sim::sendSimCommand(*sim, shove, 10.0), Sim::kSimOk);
  EXPECT_TRUE(FakeTools::instance().waitForCall("sudo[ethercattool][download][-p3][-t][uint32][0x60fe][0x2][0xAAAA]"));
  EXPECT_TRUE(FakeTools::instance().waitForCall("sudo[ethercattool][download][-p3][-t][uint32][0x60fe][0x2][0x0]"));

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
  host = -1;
  ASSERT_TRUE(WIFEXITED(wstatus)) << output();
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << output();
  EXPECT_TRUE(contains(output(), "ShortCmdHRIWorker : Stopped!"));
  EXPECT_TRUE(FakeTools::instance().waitForCall("sudo[adb][kill-server]"));
  shmem_close(shortCmd);
}

namespace {

/// A program of one joint move "m": joint 1 turned by `turnDeg` from `start`,
/// then back to `start`; each segment `segmentTime` s when it is positive.
Json::Value outAndBack(const std::array<double, 6>& start, double turnDeg, double segmentTime = 0.0) {
  constexpr double kDeg = 0.017453292519943295;
  Json::Value program;
  for (int w = 0; w < 2; ++w) {
    Json::Value wp;
    wp["id"] = w + 1;
    for (int i = 0; i < 6; ++i) wp["q"].append(start[i] / kDeg + (i == 0 && w == 0 ? turnDeg : 0.0));
    program["wpList"].append(wp);
    Json::Value ref;
    ref["id"] = w + 1;
    if (segmentTime > 0.0) ref["t"] = segmentTime;
    program["moveList"][0]["wpList"].append(ref);
  }
  program["moveList"][0]["name"] = "m";
  program["moveList"][0]["type"] = 102;
  Json::Value command;
  command["id"] = 50;
  command["type"] = 102;
  command["name"] = "m";
  program["program"].append(command);
  return program;
}

}  // namespace

// A taught program run by the real cycle's thread: every move is carried out
// before the next command, and the program ends only after its motion.
TEST_F(PendantHost, AProgramRunInsideTheHostMovesTheArmThroughItsWaypoints) {
  constexpr double kDeg = 0.017453292519943295;
  constexpr double kTurn = 20.0;  // deg, joint 1 out and back
  const std::array<double, 6> start = robot.initialPosition;
  Json::Value program = outAndBack(start, kTurn, 1.0);
  program["moveList"][0]["intpl"] = 0;

  // The task lets the arm move once the robot is ready (a while after start-up).
  ASSERT_TRUE(waitFor([&] { return controlStatus().isReady == 1; }, 300.0)) << output();
  Json::Value r = pendant.call("loadProgram", program);
  ASSERT_EQ(r["message"].asString(), "Success") << r.toStyledString();
  r = pendant.call("startProgram");
  ASSERT_EQ(r["message"].asString(), "Success") << r.toStyledString();

  // Watched from the control record and the status bytes until the program
  // has run (seen running, or, should the status bytes never say so, the arm
  // seen out at its first waypoint) and ended, however long a loaded machine
  // takes to start it; the joint's furthest excursion and where the arm was
  // when the program ended.
  double furthest = 0.0;
  bool sawRunning = false;
  bool ended = waitFor(
      [&] {
        const SD::RobotStatusRecord s = status();
        const double q0 = control().q[0];
        furthest = std::max(furthest, q0 - start[0]);
        if (s.programState == 1) sawRunning = true;
        return s.programState == 0 && (sawRunning || furthest > 0.5 * kTurn * kDeg);
      },
      300.0);
  ASSERT_TRUE(ended) << "program state " << int(status().programState) << "\n" << output();
  EXPECT_TRUE(sawRunning) << output();
  EXPECT_NEAR(furthest, kTurn * kDeg, 0.5 * kDeg) << "the first waypoint was reached";
  // Ended means the arm is back at the start (the second waypoint), at rest.
  const SD::RobotControlSharedData c = control();
  EXPECT_NEAR(c.q[0], start[0], 0.3 * kDeg);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(c.qdot[j], 0.0, 0.05) << "joint " << j;
}

// A collision-threshold tuning run started from the pendant inside the host:
// every pass moves the arm, so the thresholds of the joint that moved are
// learned, not left at their defaults.
TEST_F(PendantHost, ATuningRunInsideTheHostLearnsFromTheArmsMotion) {
  constexpr double kDeg = 0.017453292519943295;
  const std::array<double, 6> start = robot.initialPosition;
  const Json::Value program = outAndBack(start, 8.0);

  ASSERT_TRUE(waitFor([&] { return controlStatus().isReady == 1; }, 300.0)) << output();
  Json::Value r = pendant.call("startCollisionThresholdAutoTuning", program);
  ASSERT_EQ(r["message"].asString(), "Success") << r.toStyledString();
  double furthest = 0.0;
  Json::Value tuned;
  bool done = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (!done && std::chrono::steady_clock::now() < end) {
    Frame frame;
    if (!pendant.readFrame(frame, 5.0)) continue;
    furthest = std::max(furthest, control().q[0] - start[0]);
    Json::Value message;
    if (frame.start != 0x02 || !Json::Reader().parse(frame.text, message)) continue;
    if (message["method"].asString() != "handleAutoTuningEvent") continue;
    tuned = message["params"];
    done = true;
  }
  ASSERT_TRUE(done) << output();
  EXPECT_EQ(tuned["mode"].asInt(), 100);
  ASSERT_EQ(tuned["event"]["code"].asInt(), 201) << tuned.toStyledString() << output();
  EXPECT_NEAR(furthest, 8.0 * kDeg, 1.0 * kDeg) << "the arm moved";
  ASSERT_EQ(tuned["tunedResult"].size(), 6u);
  ASSERT_EQ(tuned["tunedResult"][0].size(), 8u);
  // Joint 1 moved: its joint-torque pair was learned, not kept.
  EXPECT_NE(tuned["tunedResult"][0][0].asDouble(), 500.0) << tuned.toStyledString();
}
