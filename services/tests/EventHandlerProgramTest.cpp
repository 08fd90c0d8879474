// Robot programs commanded through the shared-memory block by an outside
// process (the writer program) and the handler's reactions to a running
// program, on the closed-loop simulated arm: the test's thread plays the
// real-time cycle while the writer waits for its acknowledge, the handler's
// thread serves the block and the program runs on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EventHandlerRig.h"
#include "controller/ControllerTypes.h"
#include "io_tools/UserConfigManager.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "services/events/SharedMemoryCommand.h"

using namespace ZorvServicesTesting;
using namespace TOLMZorv;
using namespace TOLMZorv::Service::SharedMemoryCommand;
using HRI::ProgramManager;
using HRI::RobotProgram::Program;
using ZorvSimulation::Vector6d;

namespace {

constexpr int kSlot = 3;

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

/// The rest pose with joint 1 turned by `delta` rad.
Vector6d turned(double delta) {
  Vector6d q = restPose();
  q[0] += delta;
  return q;
}

std::string degrees(const Vector6d& q) {
  std::string out = "[";
  for (int i = 0; i < 6; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.6f", i ? ", " : "", q[i] / 0.017453292519943295);
    out += text;
  }
  return out + "]";
}

double distance(const Vector6d& a, const Vector6d& b) { return (a - b).cwiseAbs().maxCoeff(); }

/// Waypoint "w0" at the rest pose, "w1".."w5" turning joint 1 by 0.05 rad
/// each, "up" 1 cm up along the tool's task frame (relative); move "m1"
/// through w1..w5 in `segment` s each at levels 9; the program runs "m1".
std::string program(double segment) {
  std::string wps = "{\"id\": 1, \"name\": \"w0\", \"q\": " + degrees(restPose()) + "}";
  std::string ids;
  for (int i = 1; i <= 5; ++i) {
    wps += ", {\"id\": " + std::to_string(i + 1) + ", \"name\": \"w" + std::to_string(i) +
           "\", \"q\": " + degrees(turned(0.05 * i)) + "}";
    ids += std::string(i > 1 ? ", " : "") + "{\"id\": " + std::to_string(i + 1) +
           ", \"t\": " + std::to_string(segment) + "}";
  }
  wps += ", {\"id\": 9, \"name\": \"up\", \"type\": 2, \"p\": [0, 0, 0.01, 0, 0, 0]}";
  return "{\"wpList\": [" + wps + "], \"moveList\": [{\"name\": \"m1\", \"type\": 102, \"intpl\": 0, " +
         "\"boundary\": {\"velLevel\": 9, \"accLevel\": 9}, \"wpList\": [" + ids +
         "]}], \"program\": [{\"id\": 50, \"type\": 102, \"name\": \"m1\"}]}";
}

class ProgramCommands : public ::testing::Test {
 protected:
  ProgramCommands() : pm(*ProgramManager::getInstance()), slots(*HRI::DefaultProgramManager::getInstance()) {
    pm.controller = &rig.controller;
    pm.shmemManager = &rig.shm;
    HRI::UserConfigManager::getInstance()->setOnStartConfigProgIdx(-1);
    for (int i = 0; i < HRI::DefaultProgramManager::kSlotCount; ++i) std::remove(slots.slotPath(i).c_str());
    levels = rig.controller.jointVelLevel.load();
    accLevels = rig.controller.jointAccLevel.load();
    rig.handler->startHandler();
  }
  ~ProgramCommands() override {
    {
      HRI::ProgramRefRight::Holding holding(pm.refRight());
      pm.releaseCurrentProgram();
      pm.releaseDefaultProgram();
    }
    atRest();
    pm.controller = nullptr;
    pm.shmemManager = nullptr;
  }

  /// Runs the writer with these steps while the test's thread ticks the arm;
  /// what it printed.
  std::string writer(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {TOLMPlatform::Settings::objectName("/" + rig.shm.name)};
    args.insert(args.end(), steps.begin(), steps.end());
    const std::string out = ZorvTesting::homeDir() + "/program-writer.out";
    std::atomic<bool> done{false};
    int status = -1;
    std::thread outside([&] {
      status = ZorvTesting::runProgram(SHM_COMMAND_WRITER, args, out);
      done = true;
    });
    while (!done.load()) {
      rig.arm.loop.run(0.002);
      // Paced, the arm runs at most about as fast as the wall clock: how far
      // a program gets while the outside process starts must not depend on
      // how slowly it starts.
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    outside.join();
    EXPECT_EQ(status, 0);
    return ZorvTesting::readFile(out);
  }
  /// One command with its argument steps; its acknowledge (-1 timed out).
  int command(uint16_t code, std::vector<std::string> args = {}) {
    args.push_back("cmd:" + hex(code));
    const std::string out = writer(args);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "ack 0x%03x ", code);
    const size_t at = out.find(prefix);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + std::strlen(prefix)));
  }
  static std::string text(uint32_t offset, const std::string& value) { return "txt:" + hex(offset) + "=" + value; }

  /// Ticks until `done` holds; gives up once both `seconds` of the arm's
  /// time and `seconds` of wall time have passed (a motion needs the first,
  /// the handler's reactions on the bus's threads the second, and a slow
  /// machine shortens neither).
  bool tickUntil(const std::function<bool()>& done, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    double armTime = 0.0;
    while (!done()) {
      if (armTime > seconds && std::chrono::steady_clock::now() > end) return false;
      rig.arm.loop.run(0.002);
      armTime += 0.002;
    }
    return true;
  }
  /// Ticks until a motion the controller accepted has ended.
  bool atRest() {
    return tickUntil([&] { return !rig.controller.moving.load() && rig.controller.cmode.load() == CMODE_HOLD; });
  }
  Vector6d q() const { return rig.arm.arm.q; }

  Program* load(const std::string& json) {
    HRI::ProgramRefRight::Holding holding(pm.refRight());
    std::string error;
    Program* loaded = pm.loadDruxoProgram(json, error);
    EXPECT_NE(loaded, nullptr) << error;
    return loaded;
  }
  Program* current() {
    HRI::ProgramRefRight::Holding holding(pm.refRight());
    return pm.getCurrentProgram();
  }
  Program* registered() {
    HRI::ProgramRefRight::Holding holding(pm.refRight());
    return pm.getRegisteredDefaultProgram();
  }

  Rig rig;
  ProgramManager& pm;
  HRI::DefaultProgramManager& slots;
  bool paced = false;  ///< the arm ticks at wall-clock pace while a command is written
  int levels = 0;      ///< joint velocity level before any program ran
  int accLevels = 0;   ///< joint acceleration level before any program ran
};

}  // namespace

TEST_F(ProgramCommands, OutsideProcessStartsPausesResumesAndStopsAProgram) {
  ASSERT_NE(levels, 9) << "the move's levels must differ from the arm's";
  paced = true;
  Program* running = load(program(3.0));
  ASSERT_NE(running, nullptr);

  EXPECT_EQ(command(CMD_PAUSE_PROGRAM), 0) << "not running";
  EXPECT_EQ(command(CMD_START_PROGRAM), 1);
  ASSERT_TRUE(tickUntil([&] { return rig.controller.moving.load(); }));
  EXPECT_EQ(rig.controller.jointVelLevel.load(), 9) << "the move's levels";
  EXPECT_TRUE(eventually([&] { return rig.handler->robotStatus().programState == 1; }));
  EXPECT_EQ(command(CMD_START_PROGRAM), 0) << "already running";
  EXPECT_EQ(command(CMD_RESUME_PROGRAM), 0) << "not paused";

  // Pause: the arm comes to rest part-way and stays there.
  ASSERT_TRUE(tickUntil([&] { return q()[0] - restPose()[0] > 0.002; })) << "under way";
  EXPECT_EQ(command(CMD_PAUSE_PROGRAM), 1);
  EXPECT_EQ(running->getRunningState(), 2);
  ASSERT_TRUE(atRest());
  EXPECT_TRUE(eventually([&] { return rig.handler->robotStatus().programState == 2; }));
  const Vector6d paused = q();
  EXPECT_GT(paused[0] - restPose()[0], 0.001) << "it had moved";
  EXPECT_GT(distance(paused, turned(0.25)), 0.01) << "not yet at the end";
  rig.arm.loop.run(0.3);
  EXPECT_LT(distance(q(), paused), 1e-3) << "a paused program does not move the arm";

  // Resume: the program goes on towards its end.
  EXPECT_EQ(command(CMD_RESUME_PROGRAM), 1);
  EXPECT_EQ(running->getRunningState(), 1);
  ASSERT_TRUE(tickUntil([&] { return q()[0] > paused[0] + 0.01; })) << "moving on";

  // Stop: the run ends short of the end, and the stopped program's
  // configuration (the levels before its move) is restored by the handler.
  EXPECT_EQ(command(CMD_STOP_PROGRAM), 1);
  ASSERT_TRUE(tickUntil([&] { return !running->isThreadAlive(); }));
  ASSERT_TRUE(atRest());
  EXPECT_GT(distance(q(), turned(0.25)), 0.005) << "stopped before the end";
  EXPECT_TRUE(eventually([&] { return rig.handler->robotStatus().programState == 0; }));
  EXPECT_TRUE(tickUntil([&] { return rig.controller.jointVelLevel.load() == levels; })) << "configuration recovered";
  EXPECT_EQ(rig.controller.jointAccLevel.load(), accLevels);

  // Started again, it runs to its end.
  EXPECT_EQ(command(CMD_START_PROGRAM), 1);
  ASSERT_TRUE(tickUntil([&] { return !running->isThreadAlive(); }, 60.0));
  ASSERT_TRUE(atRest());
  EXPECT_LT(distance(q(), turned(0.25)), 2e-3) << "at the last waypoint";
}

TEST_F(ProgramCommands, DefaultProgramSlotIsRegisteredUsedStartedAndReleased) {
  ASSERT_TRUE(slots.saveDefaultProgram(kSlot, ZorvServicesTesting::json(program(0.2))));
  EXPECT_EQ(command(CMD_EXECUTE_MOVE_COMMAND, {text(kArgMoveCommandName, "m1")}), 0) << "nothing registered";
  EXPECT_EQ(command(CMD_REGISTER_DEFAULT_PROGRAM, {"i32:" + hex(kArgDefaultProgramSlot) + "=7"}), 0) << "an empty slot";
  EXPECT_EQ(registered(), nullptr);

  EXPECT_EQ(command(CMD_REGISTER_DEFAULT_PROGRAM, {"i32:" + hex(kArgDefaultProgramSlot) + "=" + std::to_string(kSlot)}),
            1);
  EXPECT_NE(registered(), nullptr);
  EXPECT_TRUE(eventually([&] { return rig.handler->onStartProgramIndex() == kSlot; })) << "kept as the on-start slot";

  // The default program's named move and waypoints move the arm.
  EXPECT_EQ(command(CMD_EXECUTE_MOVE_COMMAND, {text(kArgMoveCommandName, "m1")}), 1);
  ASSERT_TRUE(atRest());
  EXPECT_LT(distance(q(), turned(0.25)), 2e-3) << "the move ran through to w5";
  EXPECT_EQ(command(CMD_EXECUTE_MOVE_COMMAND, {text(kArgMoveCommandName, "m9")}), 0) << "no such move";
  EXPECT_EQ(command(CMD_JOINT_MOVE_TO_WAYPOINT, {text(kArgJointWaypointName, "w9")}), 0) << "no such waypoint";
  EXPECT_EQ(command(CMD_JOINT_MOVE_TO_WAYPOINT, {text(kArgJointWaypointName, "up")}), 0)
      << "a task-relative waypoint is no joint target";
  EXPECT_EQ(command(CMD_JOINT_MOVE_TO_WAYPOINT, {text(kArgJointWaypointName, "w2")}), 1);
  ASSERT_TRUE(atRest());
  EXPECT_LT(distance(q(), turned(0.10)), 2e-3) << "at w2";
  const Vector6d before = q();
  EXPECT_EQ(command(CMD_TASK_MOVE_TO_WAYPOINT, {text(kArgTaskWaypointName, "up")}), 1);
  ASSERT_TRUE(atRest());
  EXPECT_GT(distance(q(), before), 1e-3) << "the relative task move moved the arm";

  // Started: a program built from the slot becomes current and runs.
  EXPECT_EQ(command(CMD_JOINT_MOVE_TO_WAYPOINT, {text(kArgJointWaypointName, "w0")}), 1);
  ASSERT_TRUE(atRest());
  EXPECT_LT(distance(q(), restPose()), 2e-3) << "back at w0";
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(command(CMD_START_DEFAULT_PROGRAM), 1);
  Program* started = current();
  ASSERT_NE(started, nullptr);
  EXPECT_NE(started, registered()) << "a program of its own";
  ASSERT_TRUE(tickUntil([&] { return !started->isThreadAlive(); }, 30.0));
  ASSERT_TRUE(atRest());
  EXPECT_LT(distance(q(), turned(0.25)), 2e-3) << "the started program ran to its end";

  // Released: the default program's commands are refused again; the
  // on-start slot stays as it was saved.
  EXPECT_EQ(command(CMD_REGISTER_DEFAULT_PROGRAM, {"i32:" + hex(kArgDefaultProgramSlot) + "=-1"}), 1);
  EXPECT_EQ(registered(), nullptr);
  EXPECT_EQ(command(CMD_JOINT_MOVE_TO_WAYPOINT, {text(kArgJointWaypointName, "w0")}), 0);
  EXPECT_EQ(rig.handler->onStartProgramIndex(), kSlot);
}

TEST_F(ProgramCommands, RefusedConfigurationStopsTheRunningProgram) {
  Program* running = load(program(1.0));
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(command(CMD_START_PROGRAM), 1);
  ASSERT_TRUE(tickUntil([&] { return rig.controller.moving.load(); }));
  rig.arm.loop.run(0.1);
  // A reservation refused while the arm moves publishes the refusal; the
  // handler stops the program.
  EXPECT_FALSE(rig.controller.reserveResetReferenceFrame());
  ASSERT_TRUE(tickUntil([&] { return !running->isThreadAlive(); }));
  ASSERT_TRUE(atRest());
  EXPECT_GT(distance(q(), turned(0.25)), 0.005) << "stopped before the end";
  EXPECT_TRUE(tickUntil([&] { return rig.controller.jointVelLevel.load() == levels; })) << "configuration recovered";
}
