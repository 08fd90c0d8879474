// Running programs on the closed-loop simulated arm: moves issued and awaited,
// pause and resume from the waypoint the arm was heading for, stops and
// pauses that meet the issuing of a motion, the collision policies with the
// automatic resume through the (stand-in) soft reset, and the run's end on
// bad input. The test's thread ticks the controller; the program runs on its
// own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "RunRig.h"
#include "framework/DirectVariable.h"
#include "io_tools/SmartIOManager.h"

using namespace TOLMZorv;
using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using ZorvProgramTesting::degrees;
using ZorvProgramTesting::RunRig;
using ZorvProgramTesting::SoftResetStandIn;
using ZorvSimulation::Vector6d;

namespace {

/// The start pose with joint `joint` turned by `delta` rad.
Vector6d turned(int joint, double delta) {
  Vector6d q = ZorvProgramTesting::startPose();
  q[joint] += delta;
  return q;
}

/// A program with one time-based joint move through `targets` (`t` s per
/// segment), then `after` (items of "program").
std::string moveProgram(const std::vector<Vector6d>& targets, double t, const std::string& before = "",
                        const std::string& after = "", const std::string& settings = "") {
  std::string wps, ids;
  for (size_t i = 0; i < targets.size(); ++i) {
    wps += (i ? ", " : "") + std::string("{\"id\": ") + std::to_string(i + 1) + ", \"q\": " + degrees(targets[i]) + "}";
    ids += (i ? ", " : "") + std::string("{\"id\": ") + std::to_string(i + 1) + ", \"t\": " + std::to_string(t) + "}";
  }
  std::string program = "[";
  if (!settings.empty()) program += settings + ", ";
  if (!before.empty()) program += before + ", ";
  program += "{\"id\": 50, \"type\": 102, \"name\": \"m\"}";
  if (!after.empty()) program += ", " + after;
  program += "]";
  return "{\"wpList\": [" + wps + "], \"moveList\": [{\"name\": \"m\", \"type\": 102, \"intpl\": 0, \"wpList\": [" +
         ids + "]}], \"program\": " + program + "}";
}

double distance(const Vector6d& a, const Vector6d& b) { return (a - b).cwiseAbs().maxCoeff(); }

/// Waits in wall time, ticking the arm 5 ms at a time meanwhile, for
/// what the run thread does on the wall clock (the automatic resume polls the
/// status every 20 ms, 100 times), however fast the arm's time runs.
bool tickWhileWaiting(RunRig& rig, const std::function<bool()>& done, double wallSeconds = 60.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wallSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    rig.tick(0.005);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// The waypoint ids of the motion last issued (read under the step lock).
std::vector<int> issuedIds(Program& program) {
  std::lock_guard<std::recursive_mutex> lock(program.stepMutex);
  std::vector<int> ids;
  for (const auto& wp : program.moveWaypoints) ids.push_back(wp.first.id);
  return ids;
}

}  // namespace

TEST(ProgramRun, MovesOutputsAndVariablesRunToTheEnd) {
  RunRig rig;
  const Vector6d a = turned(0, 0.02), b = turned(1, -0.03);
  Program* program = rig.load(moveProgram(
      {a, b}, 0.3,
      R"({"id": 1, "type": 2, "varList": [{"type": 5, "name": "I010", "value": 12}, {"type": 1, "name": "n", "value": 0},
                                           {"type": 5, "name": "M003", "value": 44}]})",
      R"({"id": 60, "type": 4, "doList": [{"idx": 3, "value": 1}]},
         {"id": 61, "type": 5, "aoList": [{"idx": 1, "value": 1234}]},
         {"id": 62, "type": 3, "varList": [{"type": 5, "name": "I011", "value": 7}]})"));
  ASSERT_NE(program, nullptr);
  rig.io.variables.setVar("I010", 0);
  rig.io.variables.setVar("I011", 0);

  ASSERT_TRUE(program->execute());
  EXPECT_FALSE(program->execute()) << "a second execute while running";
  ASSERT_TRUE(rig.runToEnd(*program, 10.0));
  EXPECT_LT(distance(rig.q(), b), 2e-3) << "the arm reached the last waypoint";
  EXPECT_EQ(rig.io.variables.intVar(10), 12) << "the declaration writes type-5 variables out";
  uint16_t reg = 0;
  ASSERT_TRUE(ModbusTCPConnector::getInstance()->readRegister("M003", reg, true));
  EXPECT_EQ(reg, 44);
  EXPECT_TRUE(rig.io.io().getSmartDO(3));
  EXPECT_EQ(rig.io.io().getSmartAO(1), 1234);
  EXPECT_EQ(rig.io.variables.intVar(11), 0) << "an assignment to an undeclared name writes nothing";
  EXPECT_EQ(program->getRunningState(), 0);
  EXPECT_EQ(program->getCurrentCommand(true), &Program::NoneCommand);
  rig.recorder.settle();
  EXPECT_EQ(rig.states(), (std::vector<int>{1, 0}));
  // A program can run again once its thread has ended.
  EXPECT_TRUE(program->execute());
  ASSERT_TRUE(rig.runToEnd(*program, 10.0));
}

TEST(ProgramRun, ResumeContinuesFromTheWaypointTheArmWasHeadingFor) {
  RunRig rig;
  std::vector<Vector6d> targets;
  for (int i = 1; i <= 5; ++i) targets.push_back(turned(0, 0.01 * i));
  Program* program = rig.load(moveProgram(targets, 0.25));
  ASSERT_TRUE(program->execute());

  auto pauseHeadingFor = [&](int target) {
    ASSERT_TRUE(rig.tickUntil([&] {
      return program->moveIssued.load() && rig.controller.cmode.load() == CMODE_JOINT_TIMED &&
             rig.controller.getCurrentTargetWaypoint() == target;
    }));
    rig.recorder.clear();
    program->pause();
    EXPECT_EQ(program->getRunningState(), 2);
    EXPECT_EQ(program->resumeWaypointIndex.load(), target - 1);
    // The slow stop of a pause reports itself; the run stays alive.
    ASSERT_TRUE(rig.waitEvent(4, EVT_JOINT_MOVE, PHASE_SLOW_STOPPED, INT32_MIN, true));
    rig.tick(0.1);
    EXPECT_TRUE(program->isRunning());
    program->resume();
    ASSERT_TRUE(rig.tickUntil([&] { return program->moveIssued.load(); }));
  };
  pauseHeadingFor(3);
  EXPECT_EQ(issuedIds(*program), (std::vector<int>{3, 4, 5})) << "again from the third waypoint";
  pauseHeadingFor(2);
  EXPECT_EQ(issuedIds(*program), (std::vector<int>{4, 5})) << "the second of the re-issued list is the fourth";
  ASSERT_TRUE(rig.runToEnd(*program, 10.0));
  EXPECT_LT(distance(rig.q(), targets.back()), 2e-3);
  rig.recorder.settle();
  EXPECT_EQ(rig.states(), (std::vector<int>{2, 1, 0}));
}

// A stop or a pause that comes while the run thread issues a motion (the
// cycle is not ticking, so the move waits for its configuration and has not
// been taken up yet) must not leave that motion running.
TEST(ProgramRun, StopOrPauseWhileAMoveIsIssuedLeavesNoMotion) {
  for (const bool stopIt : {true, false}) {
    SCOPED_TRACE(stopIt ? "stop" : "pause");
    RunRig rig;
    const Vector6d start = rig.q();
    const Vector6d target = turned(2, 0.3);
    Program* program = rig.load(moveProgram({target}, 1.0));
    ASSERT_TRUE(program->execute());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (stopIt)
      EXPECT_TRUE(program->stop());
    else
      program->pause();
    rig.tick(1.5);
    EXPECT_LT(distance(rig.q(), start), 0.02) << "the issued move was stopped";
    EXPECT_EQ(rig.controller.cmode.load(), CMODE_HOLD);
    if (stopIt) {
      ASSERT_TRUE(rig.runToEnd(*program, 2.0));
      EXPECT_EQ(program->getRunningState(), 0);
      continue;
    }
    EXPECT_EQ(program->getRunningState(), 2);
    rig.recorder.settle();
    program->resume();
    ASSERT_TRUE(rig.runToEnd(*program, 10.0));
    EXPECT_LT(distance(rig.q(), target), 2e-3) << "resumed, the move runs from its start";
  }
}

// The collision reaction runs on the real-time thread and does not wait for
// the run thread: a collision pause that comes while a motion is issued stops
// that motion afterwards, and the run stays paused instead of ending.
TEST(ProgramRun, CollisionPauseWhileAMoveIsIssuedKeepsTheRunPaused) {
  RunRig rig;
  const Vector6d start = rig.q();
  const Vector6d target = turned(2, 0.3);
  Program* program = rig.load(moveProgram({target}, 1.0));
  ASSERT_TRUE(program->execute());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  program->pauseByCollision();
  EXPECT_EQ(program->getRunningState(), 2);
  ASSERT_TRUE(rig.tickUntil([&] { return !program->moveIssued.load() && rig.controller.cmode == CMODE_HOLD; }, 3.0));
  rig.tick(0.5);
  // The safe stop's gravity-compensation phase lets the arm settle a little;
  // the move itself (joint 3 by 0.3 rad) must not have run.
  EXPECT_LT(std::abs(rig.q()[2] - start[2]), 0.06);
  EXPECT_EQ(program->getRunningState(), 2) << "paused, not ended";
  program->resume();
  ASSERT_TRUE(rig.runToEnd(*program, 10.0));
  EXPECT_LT(distance(rig.q(), target), 2e-3);
}

TEST(ProgramRun, CollisionPolicies) {
  const std::string waiting = R"({"program": [{"id": 999, "type": 999, "collisionPolicy": {"policy": POLICY}},
                                              {"id": 1, "type": 22, "time": 100}]})";
  struct Case {
    int policy;
    int state;  // after the collision pause
  };
  for (const Case& c : {Case{3, 1}, Case{2, 0}, Case{0, 2}, Case{7, 2}}) {
    SCOPED_TRACE(c.policy);
    RunRig rig;
    std::string json = waiting;
    json.replace(json.find("POLICY"), 6, std::to_string(c.policy));
    Program* program = rig.load(json);
    ASSERT_TRUE(program->execute());
    ASSERT_TRUE(rig.tickUntil(
        [&] { return program->getCurrentCommand() != nullptr && program->getCurrentCommand()->id == 1; }));
    program->pauseByCollision();
    EXPECT_EQ(program->getRunningState(), c.state);
    EXPECT_EQ(program->pausedByCollision.load(), c.state == 2 ? 1.0 : 0.0);
    if (c.state == 0) {
      ASSERT_TRUE(rig.runToEnd(*program, 2.0));
    }
    if (c.state == 1) {
      EXPECT_TRUE(program->isRunning());
    }
    program->stop();
  }
  // Not running, policy 0: the arm still gets the safe stop, the flags clear.
  RunRig rig;
  Program* program = rig.load(R"({"program": [{"id": 1, "type": 22, "time": 1}]})");
  const int jog = rig.controller.jointMoveTo(turned(0, 0.2).data(), 1.0, 1);
  ASSERT_EQ(jog, CMD_ACCEPTED);
  rig.tick(0.2);
  program->pauseByCollision();
  EXPECT_EQ(rig.controller.cmode.load(), CMODE_SAFE_STOP);
  EXPECT_EQ(program->getRunningState(), 0);
  EXPECT_EQ(program->resumeWaypointIndex.load(), -1);
}

// Policy 1: paused by a collision, the run requests a soft reset once the
// policy time has passed, waits for the control status to show ready and
// resumes the interrupted move.
TEST(ProgramRun, AutomaticResumeThroughTheSoftReset) {
  RunRig rig;
  SoftResetStandIn reset(rig.io.shm);
  const Vector6d target = turned(0, 0.1);
  Program* program =
      rig.load(moveProgram({turned(0, 0.05), target}, 0.5, "", "",
                           R"({"id": 999, "type": 999, "collisionPolicy": {"policy": 1, "time": 2.0}})"));
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(rig.tickUntil([&] { return rig.controller.getCurrentTargetWaypoint() == 2; }));
  rig.setControlStatus(2, 1);  // isCollided, as the event handler would show it
  program->pauseByCollision();
  const double pausedAt = rig.controller.time.load();
  EXPECT_EQ(program->getRunningState(), 2);
  ASSERT_TRUE(tickWhileWaiting(rig, [&] { return program->getRunningState() == 1; }));
  EXPECT_GE(rig.controller.time.load(), pausedAt + 2.0) << "not before the policy time";
  ASSERT_TRUE(rig.hasEvent(0, 90, 0));
  ASSERT_TRUE(rig.runToEnd(*program, 10.0));
  EXPECT_LT(distance(rig.q(), target), 2e-3) << "the interrupted move was finished";
  rig.recorder.settle();
  EXPECT_EQ(rig.states(), (std::vector<int>{1, 2, 1, 0}));
}

TEST(ProgramRun, AutomaticResumeRefusals) {
  struct Case {
    const char* what;
    int collided, error;
    bool answer;
    int code;
  };
  for (const Case& c : {Case{"not collided", 0, 0, true, PERR_AUTO_RESUME_STATUS},
                        Case{"error state", 1, 1, true, PERR_AUTO_RESUME_ERROR},
                        Case{"reset never done", 1, 0, false, PERR_AUTO_RESUME_TIMEOUT}}) {
    SCOPED_TRACE(c.what);
    RunRig rig;
    SoftResetStandIn reset(rig.io.shm);
    reset.answer = c.answer;
    Program* program = rig.load(R"({"program": [{"id": 999, "type": 999, "collisionPolicy": {"policy": 1}},
                                                 {"id": 1, "type": 22, "time": 100}]})");
    program->collisionPolicyTime = 0.2;  // below the settings' least, to keep the test short
    ASSERT_TRUE(program->execute());
    ASSERT_TRUE(rig.tickUntil(
        [&] { return program->getCurrentCommand() != nullptr && program->getCurrentCommand()->id == 1; }));
    rig.setControlStatus(2, static_cast<uint8_t>(c.collided));
    rig.setControlStatus(3, static_cast<uint8_t>(c.error));
    program->pauseByCollision();
    ASSERT_TRUE(tickWhileWaiting(rig, [&] { return !program->isThreadAlive(); }));
    EXPECT_TRUE(rig.waitEvent(5, kAutoResumeEventCode, c.code));
    EXPECT_EQ(program->getRunningState(), 0);
    rig.clearStatus();
  }
}

// Bad input never leaves the run thread as an exception: a direct variable
// the block cannot hold ends the run with the program error event.
TEST(ProgramRun, InvalidAddressEndsTheRunWithTheErrorEvent) {
  RunRig rig;
  // A "zorvSHM" that ends inside the direct-variable area: I900 lies beyond.
  TOLMFramework::ShmemManager small("smallSHM", SharedData::kDirectVariableOffset + 0x100);
  const char* programs[] = {
      R"({"program": [{"id": 1, "type": 2, "varList": [{"type": 5, "name": "I900", "value": 3}]},
                      {"id": 2, "type": 22, "time": 100}]})",
      R"({"program": [{"id": 1, "type": 2, "varList": [{"type": 5, "name": "I900"}]},
                      {"id": 2, "type": 3, "varList": [{"type": 5, "name": "I900", "value": 4}]}]})",
      R"({"program": [{"id": 1, "type": 24, "cond": {"op": 0, "left": {"type": 5, "value": "I900"},
                                                     "right": {"type": 1, "value": 1}}}]})",
  };
  for (const char* json : programs) {
    SCOPED_TRACE(json);
    rig.recorder.clear();
    Program* program = rig.load(json);
    program->setShmemManager(&small);
    ASSERT_TRUE(program->execute());
    ASSERT_TRUE(rig.runToEnd(*program, 5.0));
    EXPECT_TRUE(rig.waitEvent(5, kProgramErrorEventCode, PERR_INVALID_OPERAND));
    EXPECT_EQ(program->getRunningState(), 0);
  }
}

// A type-0 safety event ends the run; a motion event of a move refused by
// the controller ends it as well.
TEST(ProgramRun, SafetyEventsAndRefusedMovesEndTheRun) {
  RunRig rig;
  Program* program = rig.load(R"({"program": [{"id": 1, "type": 22, "time": 100}]})");
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(rig.tickUntil([&] { return program->getRunningState() == 1; }));
  Events::_Event limit;
  limit.type = 0;
  limit.code = 12;
  Events::EventGenerator::getInstance()->publishEvent(limit);
  ASSERT_TRUE(rig.runToEnd(*program, 2.0));

  // The emergency latch refuses the move: the run stops without moving.
  rig.controller.stopEmergency();
  Program* moving = rig.load(moveProgram({turned(0, 0.1)}, 0.5));
  const Vector6d start = rig.q();
  rig.controller.moving = false;
  ASSERT_TRUE(moving->execute());
  ASSERT_TRUE(rig.runToEnd(*moving, 5.0));
  EXPECT_LT(distance(rig.q(), start), 0.02);
  rig.controller.emergencyLatch = false;
  rig.controller.stopException();
}

// The task's exception stop of a move it must not run (the cycle had not
// taken it up yet) leaves the arm held with `targetReached` set before the
// stop's event arrives: the run ends there; the move after it is never issued.
TEST(ProgramRun, AMoveEndedByAnExceptionStopEndsTheRun) {
  RunRig rig;
  const Vector6d start = rig.q();
  Program* program = rig.load(moveProgram({turned(0, 0.3)}, 0.5, "", R"({"id": 51, "type": 102, "name": "m"})"));
  ASSERT_TRUE(program->execute());
  // Accepted, not taken up: no tick until the stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((rig.controller.cmode.load() != CMODE_JOINT_TIMED || !program->moveIssued.load()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(rig.controller.cmode.load(), CMODE_JOINT_TIMED);
  ASSERT_FALSE(rig.controller.moving.load());
  rig.controller.stopException();
  ASSERT_TRUE(rig.runToEnd(*program, 5.0));
  rig.tick(0.6);
  EXPECT_LT(distance(rig.q(), start), 0.02) << "no move ran";
  EXPECT_EQ(program->getRunningState(), 0);
  EXPECT_EQ(rig.controller.cmode.load(), CMODE_HOLD);
}
