// The control task plug-in run by the real host program in its own process on
// the simulated hardware, watched from this process through "zorvSHM", the
// status command and the simulator's shared control block: start-up lines,
// the staged servo-on, the Modbus connection, the emergency stop pressed from
// outside, a reset and a move through the shared-memory command block, and
// Ctrl-C during the move bringing the arm to rest, then ending everything with
// exit status 0.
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control_task/records/RobotSharedData.h"
#include "control_task/records/tests/ZorvBlockView.h"
#include "framework/shmem.h"
#include "io_tools/tests/ModbusTestServer.h"
#include "platform/testing/TestEnvironment.h"
#include "services/events/SharedMemoryCommand.h"
#include "simulation/simrobot/SimControlBlock.h"
#include "simulation/simrobot/SimulatedRobot.h"
#include "simulation/simrobot/tests/HostRunHome.h"

extern char** environ;

namespace SD = TOLMZorv::SharedData;
namespace SHM = TOLMZorv::Service::SharedMemoryCommand;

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

/// Polls `done` every 20 ms for at most `seconds` of wall time (the host runs
/// in real time in its own process).
bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// Every thread's stack of process `pid`, taken with gdb when the machine has
/// it: where a hung command thread, the controller's command paths and the
/// locks they wait for are, printed with the failure.
std::string threadDump(pid_t pid) {
  std::string gdb;
  const char* path = std::getenv("PATH");
  for (std::string rest = path ? path : "/usr/bin"; gdb.empty() && !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string candidate = rest.substr(0, colon) + "/gdb";
    if (access(candidate.c_str(), X_OK) == 0) gdb = candidate;
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  if (gdb.empty()) return "(no thread dump: gdb not found)";
  // Spawned, not forked: a fork of this many-threaded (and sanitized)
  // process can hang before it runs gdb.
  const std::string dump = ZorvTesting::homeDir() + "/threads.out";
  const pid_t debugger = spawn(
      gdb, {"-p", std::to_string(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex", "thread apply all bt"},
      dump);
  if (debugger <= 0) return "(no thread dump: gdb did not start)";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (waitpid(debugger, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(debugger, SIGKILL);
      waitpid(debugger, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "---- threads of the host ----\n" + ZorvTesting::readFile(dump);
}

/// Every part in `text`, in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    const size_t found = text.find(p, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: \"" << p << "\"";
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(ControlTaskHost, RunsOnTheSimulatedHardwareUntilInterrupted) {
  // The home: the simulated robot's files and tools; no user configuration.
  ZorvSimulation::SimulatedRobot robot = ZorvSimulation::SimulatedRobot::standard();
  robot.initialPosition = {0.0, -0.5, 1.0, 0.0, 0.8, 0.0};
  ZorvSimulation::SimulatedHome paths;
  std::string error;
  ZorvTesting::ModbusTestServer modbus;
  ASSERT_TRUE(ZorvSimulation::prepareHostRun(robot, SIMTOOLS_DIR, modbus.port(), paths, error)) << error;

  const std::string out = ZorvTesting::homeDir() + "/host.out";
  const pid_t host = spawn(ZORV_HOST, {std::string(CONTROL_PLUGIN) + ":Zorv7ControlTask@4000"}, out);
  ASSERT_GT(host, 0);
  auto output = [&] { return ZorvTesting::readFile(out); };
  auto fail = [&](const std::string& what) {
    const std::string threads = threadDump(host);
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    return what + "\n" + output() + "\n" + threads;
  };

  // Start-up and the staged servo-on (task time 5 s to 11 s).
  if (!waitFor([&] { return contains(output(), "Robot Initialized Done! Enable Control Robot."); }, 300.0))
    FAIL() << fail("no \"Robot Initialized Done\"");
  EXPECT_TRUE(inOrder(
      output(),
      {"ZorvControlTask is created!", "ZorvControlTask : Initializing Task with Rate=4000Hz (dT=0.000250)",
       "ZorvControlTask : Waiting Power On ...", "SysInterface - Command: ethercattool -p0 upload -t string 0x100a 0",
       "SysInterface: Slave 7's version checked. Firmware=2.04 (major=2, minor=4), Rev=B",
       "SysInterface: Set SerialNumber = ZV7-SIM-0001 by EndTool Data", "SysInterface: Rev. of Axis 5 is 'C'",
       "and numSlaves=8", "ZorvControlTask : EtherCAT Master initialized!!!", "DedicatedTCPServer : Start Server!",
       "ZorvControlTask is configured!", "ZorvControlTask : Start Initializing Motor",
       "ZorvControlTask : Initialize motor 5 on", "ZorvControlTask : Initialize motor 0 on",
       "ZorvControlTask : Robot Actuator Initialized!", "ZorvControlTask : Initializing Modbus TCP Client",
       "ZorvControlTask : Robot Initialized Done! Enable Control Robot."}))
      << output();

  // The block as another process sees it.
  ZorvTesting::ZorvBlockView block;
  ASSERT_TRUE(block.open());
  const unsigned char* data = block.data();
  auto control = [&] { return block.control(); };
  auto allServos = [&](int state) { return block.allServos(state); };
  ASSERT_TRUE(waitFor([&] { return allServos(1); }, 30.0)) << fail("servos not on");
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(control().q[j], robot.initialPosition[j], 0.02) << j;
  EXPECT_EQ(modbus.clients(), 1);

  // The status command.
  const std::string statusOut = ZorvTesting::homeDir() + "/status.out";
  EXPECT_EQ(ZorvTesting::runProgram(ZORV_STATUS, {"--count", "1"}, statusOut), 0);
  const std::string status = ZorvTesting::readFile(statusOut);
  EXPECT_TRUE(contains(status, "master OP")) << status;
  EXPECT_TRUE(contains(status, "slaves 8")) << status;
  EXPECT_TRUE(contains(status, "servo 111111")) << status;
  EXPECT_TRUE(contains(status, "-28.65")) << status;  // joint 2 at -0.5 rad

  // The emergency stop, pressed from outside through the simulator's block:
  // every servo off, control word 0 to every drive.
  ZorvSimulation::SimControlBlock* sim = ZorvSimulation::simControlBlock();
  ASSERT_NE(sim, nullptr);
  sim->emergencyPressed = 1;
  EXPECT_TRUE(waitFor([&] { return allServos(0); }, 10.0)) << output();
  ZorvSimulation::SimObservation o;
  EXPECT_TRUE(waitFor(
      [&] {
        if (!ZorvSimulation::readSimObservation(*sim, o)) return false;
        for (int j = 0; j < 6; ++j)
          if (o.controlWord[j] != 0) return false;
        return true;
      },
      5.0));
  sim->emergencyPressed = 0;

  // What the records show, for a failure's text: the control mode, the servo
  // states, the status bytes and the last emergency.
  auto stateLine = [&] {
    const SD::RobotControlSharedData c = control();
    SD::ControlStatusRecord s;
    std::memcpy(&s, data + SD::kControlStatusOffset, sizeof s);
    SD::RobotEmergencySharedData e;
    std::memcpy(&e, data + SD::kEmergencyOffset, sizeof e);
    char line[512];
    std::snprintf(line, sizeof line,
                  "state: time %.3f s, cmode %d, servo %d%d%d%d%d%d; ready %d, emergency %d, collided %d, error %d, "
                  "busy %d, in reset %d; last emergency code %d (%d, %d, %d) at %.3f s",
                  c.time, c.cmode, c.servo[0], c.servo[1], c.servo[2], c.servo[3], c.servo[4], c.servo[5], s.isReady,
                  s.isEmergencyState, s.isCollided, s.isErrorState, s.isBusy, s.isInResetting, e.code, e.args[0],
                  e.args[1], e.args[2], e.time);
    return std::string(line);
  };
  // A soft reset and a move through the shared-memory command block, as a
  // program on the box gives them (request byte, then its acknowledge).
  unsigned char* commands = static_cast<unsigned char*>(shmem_ptr(block.handle()));
  // Whether the last command was taken up at all (its request byte cleared)
  // or left pending, for the failure's text.
  std::string lastCommand = "none";
  auto command = [&](uint16_t code) {
    commands[SHM::kAcknowledgeOffset + code] = 0;
    __atomic_store_n(&commands[SHM::kRequestOffset + code], 1, __ATOMIC_RELEASE);
    if (!waitFor([&] { return __atomic_load_n(&commands[SHM::kRequestOffset + code], __ATOMIC_ACQUIRE) == 0; }, 10.0)) {
      lastCommand = "never served: its request byte stayed set for 10 s";
      return false;
    }
    const bool done = commands[SHM::kAcknowledgeOffset + code] == SHM::ACK_DONE;
    lastCommand = done ? "done" : "refused";
    return done;
  };
  // The emergency-line thread takes the released button up within 10 ms; a
  // reset while it still reads pressed would be a hard one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(command(SHM::CMD_SOFT_RESET)) << fail("soft reset " + lastCommand + "; " + stateLine());
  ASSERT_TRUE(waitFor([&] { return allServos(1); }, 60.0)) << fail("servos not on after the reset; " + stateLine());
  // Moves are taken from 15 s of task time on (on a loaded machine, or under
  // the sanitizers, the task's periods may run late: wall time only bounds).
  auto taskTime = [&] {
    SD::RobotRTSharedData rt;
    std::memcpy(&rt, data + SD::kRobotRTOffset, sizeof rt);
    return rt.time;
  };
  ASSERT_TRUE(waitFor([&] { return taskTime() > 15.1; }, 300.0)) << fail("task time below 15 s");
  const double offset[6] = {1.2, 0, 0, 0, 0, 0};  // joint 1 by 69 degrees in 3 s
  std::memcpy(commands + SHM::kArgJointOffset, offset, sizeof offset);
  ASSERT_TRUE(waitFor([&] { return command(SHM::CMD_JOINT_MOVE_BY); }, 60.0))
      << fail("the move, last " + lastCommand + "; " + stateLine());
  ASSERT_TRUE(waitFor([&] { return std::fabs(control().qdot[0]) > 0.5; }, 10.0))
      << fail("the arm does not move; " + stateLine());

  // Ctrl-C during the move: the task slows the arm to rest while its periods
  // go on, then switches the drives off; the brakes close on an arm at rest,
  // and the drives are disabled within 2.1 s of the interrupt (the bounds of
  // the task's wind-down), as the simulated bus shows. Then it shuts down,
  // exit status 0.
  ZorvSimulation::SimObservation atInterrupt;
  ASSERT_TRUE(ZorvSimulation::readSimObservation(*sim, atInterrupt));
  ASSERT_EQ(kill(host, SIGINT), 0);
  // The simulated brakes are ideal (a closing brake stops its joint at
  // once): the speed a joint had when its brake closed is its speed in the
  // last snapshot (a millisecond apart) with the brake still released.
  double releasedSpeed[6], speedWhenBraked = 0.0, disabledAt = -1.0;
  for (int j = 0; j < 6; ++j) releasedSpeed[j] = std::fabs(atInterrupt.qdot[j]);
  const auto start = std::chrono::steady_clock::now();
  while (disabledAt < 0.0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    if (ZorvSimulation::readSimObservation(*sim, o)) {
      bool disabled = true;
      for (int j = 0; j < 6; ++j) {
        if (!o.brake[j]) {
          releasedSpeed[j] = std::fabs(o.qdot[j]);
        } else if (releasedSpeed[j] >= 0.0) {
          speedWhenBraked = std::max(speedWhenBraked, releasedSpeed[j]);
          releasedSpeed[j] = -1.0;  // closed
        }
        disabled = disabled && o.controlWord[j] == 0 && o.brake[j];
      }
      if (disabled) disabledAt = o.time;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_GE(disabledAt, 0.0) << fail("drives not disabled after the interrupt");
  std::printf("From the interrupt (moving at %.2f rad/s) to the drives disabled: %.3f s\n", atInterrupt.qdot[0],
              disabledAt - atInterrupt.time);
  EXPECT_LE(disabledAt - atInterrupt.time, 2.1 + 0.1) << "s of simulated time";
  EXPECT_LT(speedWhenBraked, 0.02) << "rad/s of a joint when its brake closed";
  int wstatus = 0;
  pid_t done = 0;
  ASSERT_TRUE(waitFor([&] { return (done = waitpid(host, &wstatus, WNOHANG)) == host; }, 60.0))
      << fail("host did not end");
  // As the bus last saw them: disabled, brakes holding, the arm at rest.
  ASSERT_TRUE(ZorvSimulation::readSimObservation(*sim, o));
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(o.controlWord[j], 0) << j;
    EXPECT_TRUE(o.brake[j]) << j;
    EXPECT_LT(std::fabs(o.qdot[j]), 0.01) << j;
  }
  ASSERT_TRUE(WIFEXITED(wstatus)) << output();
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << output();
  EXPECT_TRUE(inOrder(output(), {"ZorvControlTask is now cleaning up!", "ZorvControlTask : Disconnect Modbus client.",
                                 "DedicatedTCPServer : Finish Server!", "Release Master!",
                                 "ZorvControlTask is cleaned up!", "ZorvControlTask is internally destroyed!"}))
      << output();
  // The system thread ends when the stop clears the running flag, at any
  // point before or while the services stop, and the master is released only after that (on
  // a starved machine the shutdown goes on without it after 2.5 s, and says
  // so).
  const std::string late = "ZorvControlTask : System thread still running after 2.5 s; shutdown goes on without it.";
  const std::string systemThreadEnd = contains(output(), late) ? late : "ZorvControlTask: System CheckThread Finished!";
  EXPECT_TRUE(inOrder(output(), {systemThreadEnd, "Release Master!"})) << output();
  EXPECT_EQ(modbus.clients(), 0);
  for (uint32_t off : {SD::kRobotRTOffset, SD::kRobotStatusOffset, SD::kRobotControlOffset, SD::kSystemInfoOffset})
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(data[off + i], 0) << off + i;
  block.close();
}
