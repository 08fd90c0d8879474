// The short-command worker's key maps: keys handed over with setCommand as
// the control cycle does, acted on by the worker's thread against the
// controller the test ticks and the real program manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "EventRecorder.h"
#include "PendantRig.h"
#include "controller/ZorvController.h"
#include "pendant/ShortCmdHRIWorker.h"
#include "programs/CommandProgram.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

using namespace PendantTest;
using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::ProgramRefRight;
using TOLMZorv::HRI::ShortCmdHRIWorker;
using TOLMZorv::HRI::RobotProgram::CommandProgram;
using TOLMZorv::HRI::RobotProgram::Program;

namespace {

constexpr double kDeg = 0.017453292519943295;

struct ShortCommandTest : ::testing::Test {
  void SetUp() override {
    manager.controller = &c();
    manager.shmemManager = rig.shm.get();
    ASSERT_TRUE(worker.start());
  }
  void TearDown() override {
    worker.stop();
    {
      ProgramRefRight::Holding holding(manager.refRight());
      manager.releaseCurrentProgram();
      manager.releaseDefaultProgram();
    }
    rig.arm->loop.runUntil([&] { return !c().moving.load(); }, 5.0);
    manager.controller = nullptr;
    manager.shmemManager = nullptr;
  }
  TOLMZorv::ZorvController& c() { return rig.controller(); }
  /// Hands `key` over and waits, the arm standing still, until the worker
  /// has carried it out (so the key meets the arm where the test left it);
  /// then ticks the arm until `done` holds.
  bool press(uint8_t key, const std::function<bool()>& done, double wallSeconds = 30.0) {
    const uint64_t handled = worker.keysHandled();
    worker.setCommand(key);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wallSeconds);
    while (worker.keyPending() || worker.keysHandled() == handled) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      rig.arm->loop.run(0.002);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  /// Hands `key` over and waits until the worker has carried it out (for the
  /// empty key 0: a poll and more).
  void pressAndWait(uint8_t key) {
    if (key == 0) {
      worker.setCommand(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return;
    }
    ASSERT_TRUE(press(key, [] { return true; }));
  }
  bool settle() {
    return rig.arm->loop.runUntil([&] { return !c().moving.load() && c().cmode.load() == 0; }, 10.0);
  }
  CommandProgram* commandProgram() {
    ProgramRefRight::Holding holding(manager.refRight());
    return manager.getCurrentCommandProgram();
  }
  int waypoints() {
    ProgramRefRight::Holding holding(manager.refRight());
    CommandProgram* p = manager.getCurrentCommandProgram();
    if (!p) return -1;
    int n = 0;
    for (const auto& m : p->moves) n += static_cast<int>(m.waypoints.size());
    return n;
  }
  /// The command program's two modes, read under the right the worker
  /// changes them under.
  int addMode(CommandProgram* p) {
    ProgramRefRight::Holding holding(manager.refRight());
    return p->waypointAddMode;
  }
  int interpolator(CommandProgram* p) {
    ProgramRefRight::Holding holding(manager.refRight());
    return p->interpolatorType;
  }
  std::vector<int> requests(int code) {
    std::vector<int> out;
    for (const auto& e : recorder.events(0, code)) out.push_back(e.code);
    return out;
  }

  Rig rig;
  ProgramManager& manager = *ProgramManager::getInstance();
  ShortCmdHRIWorker worker{&rig.controller()};
  ZorvSimulation::EventRecorder recorder;
};

}  // namespace

TEST_F(ShortCommandTest, ControllerKeys) {
  // Selections and the jog frame.
  EXPECT_TRUE(press('X', [&] { return c().selectedAxes.load() == 1; }));
  EXPECT_TRUE(press('Z', [&] { return c().selectedAxes.load() == 5; }));
  EXPECT_TRUE(press('T', [&] { return c().jogFrame.load() == 1; }));
  EXPECT_TRUE(press('T', [&] { return c().jogFrame.load() == 0; }));
  EXPECT_TRUE(press('3', [&] { return c().selectedJoints.load() == 1 << 2; }));
  // 'k' steps the selected joint by +15 degrees, 0xDB by -15.
  const double q2 = rig.arm->arm.q[2];
  EXPECT_TRUE(press('k', [&] { return c().moving.load(); }));
  ASSERT_TRUE(settle());
  EXPECT_NEAR(rig.arm->arm.q[2], q2 + 15 * kDeg, 2e-3);
  // The selection ends with the move.
  EXPECT_TRUE(press('3', [&] { return c().selectedJoints.load() == 1 << 2; }));
  EXPECT_TRUE(press(0xDB, [&] { return c().moving.load(); }));
  ASSERT_TRUE(settle());
  EXPECT_NEAR(rig.arm->arm.q[2], q2, 2e-3);
  // '0' clears the selection; 'k' then moves nothing.
  EXPECT_TRUE(press('0', [&] { return c().selectedJoints.load() == 0; }));
  pressAndWait('k');
  rig.arm->loop.run(0.1);
  EXPECT_FALSE(c().moving.load());

  // Enter: direct teaching on and off.
  EXPECT_TRUE(press(0x0D, [&] { return c().cmode.load() == 3; }));
  EXPECT_TRUE(press(0x0D, [&] { return c().cmode.load() == 0; }));
  // 'I' moves to zero; 'Q' slows it.
  EXPECT_TRUE(press('I', [&] { return c().moving.load(); }));
  rig.arm->loop.run(0.3);
  ASSERT_TRUE(c().moving.load()) << "the move to zero is under way";
  EXPECT_TRUE(press('Q', [&] { return c().cmode.load() == 5; }));
  ASSERT_TRUE(settle());
  // 'R' requests a soft reset; keys 0 and 1 and unknown keys do nothing.
  EXPECT_TRUE(press('R', [&] { return requests(90).size() == 1; }));
  pressAndWait(0);
  pressAndWait(1);
  pressAndWait('~');
  EXPECT_EQ(requests(90).size(), 1u);
  EXPECT_FALSE(c().moving.load());
}

TEST_F(ShortCommandTest, KeySPutsTheShippedGainsBackAndATwoDegreeMoveGoesTwoDegrees) {
  // Zero joint gains let the idle arm drift and the next move fling it (45°
  // for a 2° move): the key brings back the set the controller ships with.
  ASSERT_TRUE(c().updateJointGains(0, 150, 25, 0.5));
  EXPECT_TRUE(press('s', [&] { return c().jointGainKp[0] == TOLMZorv::kShippedJointKp; }));
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(c().jointGainKp[j], TOLMZorv::kShippedJointKp) << j;
    EXPECT_EQ(c().jointGainKv[j], TOLMZorv::kShippedJointKv) << j;
    EXPECT_EQ(c().jointGainInvL2sqr[j], TOLMZorv::kShippedJointInvL2sqr) << j;
  }
  const ZorvSimulation::Vector6d q0 = rig.arm->arm.q;
  rig.arm->loop.run(0.5);
  EXPECT_LT((rig.arm->arm.q - q0).cwiseAbs().maxCoeff(), 0.1 * kDeg) << "the idle arm holds";
  const double step[6] = {2 * kDeg, 0, 0, 0, 0, 0};
  ASSERT_EQ(c().jointMoveBy(step, 1.0, 0), TOLMZorv::CMD_ACCEPTED);
  ASSERT_TRUE(rig.arm->loop.runUntil([&] { return c().moving.load(); }, 0.1));
  ASSERT_TRUE(settle());
  rig.arm->loop.run(0.2);
  const ZorvSimulation::Vector6d moved = rig.arm->arm.q - q0;
  EXPECT_NEAR(moved[0], 2 * kDeg, 0.1 * kDeg);
  for (int j = 1; j < 6; ++j) EXPECT_LT(std::fabs(moved[j]), 0.1 * kDeg) << j;
}

TEST_F(ShortCommandTest, ServoModeFollowsTheServoSwitch) {
  auto& servo = c().robot.servo;
  auto& brake = c().robot.brake;
  pressAndWait('O');
  EXPECT_TRUE(press('4', [&] { return servo[3] == 0; }));
  EXPECT_EQ(brake[3], 1);
  brake[3] = 0;
  EXPECT_TRUE(press('4', [&] { return servo[3] == 2; })) << "switch-on requested";
  EXPECT_EQ(brake[3], 1);
  servo[3] = 1;
  // '0' does nothing in servo mode; nothing changes while the arm moves.
  ASSERT_EQ(c().selectJoint(1), 0);
  pressAndWait('0');
  EXPECT_EQ(c().selectedJoints.load(), 1 << 1);
  ASSERT_EQ(c().jointMoveHome(3.0, 1), 0);
  rig.arm->loop.run(0.05);
  ASSERT_TRUE(c().moving.load());
  pressAndWait('2');
  EXPECT_EQ(servo[1], 1);
  ASSERT_TRUE(settle());
  // Back to joint selection.
  pressAndWait('O');
  EXPECT_TRUE(press('5', [&] { return c().selectedJoints.load() == 1 << 4; }));
  EXPECT_EQ(servo[4], 1);
}

TEST_F(ShortCommandTest, CommandProgramTaughtRunAndReleased) {
  // '.', ' ', '#', '$' without a command program do nothing.
  pressAndWait(' ');
  pressAndWait('.');
  EXPECT_EQ(commandProgram(), nullptr);
  // '-' makes the command program and adds the present pose.
  EXPECT_TRUE(press('-', [&] { return waypoints() == 1; }));
  EXPECT_EQ(manager.getProgramMode(), 1);
  ASSERT_EQ(c().jointMoveBy(std::array<double, 6>{10 * kDeg, 0, 0, 0, 0, 0}.data(), 1.0, 1), 0);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(press('-', [&] { return waypoints() == 2; }));
  // 'M' and 'N' toggle the modes of new waypoints.
  CommandProgram* program = commandProgram();
  ASSERT_NE(program, nullptr);
  const int type = interpolator(program);
  EXPECT_TRUE(press('M', [&] { return addMode(program) == 1; }));
  EXPECT_TRUE(press('N', [&] { return interpolator(program) != type; }));
  EXPECT_TRUE(press('N', [&] { return interpolator(program) == type; }));
  EXPECT_TRUE(press('M', [&] { return addMode(program) == 0; }));
  EXPECT_TRUE(press('-', [&] { return waypoints() == 3; }));
  EXPECT_TRUE(press('.', [&] { return waypoints() == 2; }));

  // Space runs, pauses and resumes it; '#' stops it, '$' releases it.
  EXPECT_TRUE(press(' ', [&] { return program->getRunningState() == 1; }));
  pressAndWait('-');
  EXPECT_EQ(waypoints(), 2) << "no waypoint while it runs";
  EXPECT_TRUE(press(' ', [&] { return program->getRunningState() == 2; }));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(press(' ', [&] { return program->getRunningState() == 1; }));
  EXPECT_TRUE(press('$', [] { return true; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(commandProgram(), program) << "not released while it runs";
  EXPECT_TRUE(press(
      '#', [&] { return program->getRunningState() == 0 && !program->isThreadAlive(); }, 10.0));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(press('$', [&] { return manager.getProgramMode() == 0; }));
  EXPECT_EQ(commandProgram(), nullptr);
}

TEST_F(ShortCommandTest, TeachingKeysLeaveARunningPendantProgram) {
  // A pendant program of one joint move out and back, running.
  const double q0[6] = {0.1, -0.3, 0.9, 0.2, 0.5, -0.4};
  Json::Value json;
  for (int w = 0; w < 2; ++w) {
    Json::Value wp, ref;
    wp["id"] = ref["id"] = w + 1;
    for (int i = 0; i < 6; ++i) wp["q"].append(q0[i] / kDeg + (i == 0 && w == 0 ? 15.0 : 0.0));
    ref["t"] = 1.5;
    json["wpList"].append(wp);
    json["moveList"][0]["wpList"].append(ref);
  }
  json["moveList"][0]["name"] = "m";
  json["moveList"][0]["type"] = 102;
  json["moveList"][0]["intpl"] = 0;
  json["program"][0]["id"] = 50;
  json["program"][0]["type"] = 102;
  json["program"][0]["name"] = "m";
  Program* program = nullptr;
  {
    ProgramRefRight::Holding holding(manager.refRight());
    std::string error;
    program = manager.loadDruxoProgram(json, error);
    ASSERT_NE(program, nullptr) << error;
    ASSERT_TRUE(program->execute());
  }
  pressAndWait('-');
  pressAndWait('M');
  pressAndWait(' ');
  EXPECT_EQ(manager.getProgramMode(), 2);
  EXPECT_EQ(commandProgram(), nullptr);
  EXPECT_EQ(program->getRunningState(), 1) << "not paused by the command program's key";
  {
    ProgramRefRight::Holding holding(manager.refRight());
    program->stop();
  }
  ASSERT_TRUE(rig.arm->loop.runUntil([&] { return !program->isThreadAlive() && !c().moving.load(); }, 10.0));
  // Idle: the pendant program gives way to a command program (the arm rests
  // while the worker reads its pose).
  pressAndWait('-');
  EXPECT_EQ(waypoints(), 1);
  EXPECT_EQ(manager.getProgramMode(), 1);
}

TEST_F(ShortCommandTest, DemoModeAndEscape) {
  pressAndWait('D');
  ASSERT_TRUE(worker.isDemoMode());
  EXPECT_EQ(worker.getDemoCode(), -1);
  // 'T' does nothing in demo mode; 'H' moves home.
  pressAndWait('T');
  EXPECT_EQ(c().jogFrame.load(), 0);
  EXPECT_TRUE(press('H', [&] { return c().moving.load(); }));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(c().atHome.load());
  // '0': fastest joint levels.
  EXPECT_TRUE(press('0', [&] { return c().jointVelLevel.load() == 9 && c().jointAccLevel.load() == 9; }));
  // 'R' requests a soft reset, 'E' latches the emergency stop.
  EXPECT_TRUE(press('R', [&] { return requests(90).size() == 1; }));
  EXPECT_TRUE(press('E', [&] { return c().emergencyLatch.load(); }));
  EXPECT_EQ(requests(0).size(), 1u);
  // 'D' again: the normal map; 'T' toggles the jog frame there.
  pressAndWait('D');
  EXPECT_FALSE(worker.isDemoMode());
  EXPECT_TRUE(press('T', [&] { return c().jogFrame.load() == 1; }));
  // Escape: one hard-reset request, and the thread ends by itself.
  EXPECT_TRUE(press(0x1B, [&] { return !worker.isRunning(); }));
  EXPECT_EQ(requests(91).size(), 1u);
  worker.setCommand('T');
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c().jogFrame.load(), 1) << "no key after Escape";
  EXPECT_TRUE(worker.start()) << "a new start ends at once";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c().jogFrame.load(), 1);
}
