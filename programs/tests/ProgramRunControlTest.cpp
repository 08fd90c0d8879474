// Run control, mostly without a run thread: the refusals of execute and of a
// single named move with their texts, a named move that moves the arm, the
// recovery of the configuration snapshot, the safety reactions that the
// real-time cycle and the publishers of synchronous events call, which must
// not allocate, a run that a late motion event of an earlier one does not
// end, and the run thread's catch of every exception.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ClosedLoop.h"
#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/RealtimeWindow.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramRefRight.h"
#include "programs/tests/ProgramTestSupport.h"
#include "programs/tests/support/IoRig.h"

using namespace TOLMZorv;
using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using ZorvProgramTesting::build;

namespace {

std::string capture(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// One named joint move of one waypoint (2 s), from the zero pose.
const char* kMoves = R"({
  "wpList": [{"id": 1, "q": [5, -10, 80, 5, 40, 0]}],
  "moveList": [{"name": "move-01", "type": 102, "intpl": 0, "wpList": [{"id": 1, "t": 2.0}]}],
  "program": [{"id": 1, "type": 102, "name": "move-01"}]})";

}  // namespace

TEST(ProgramRunControl, ExecuteAndNamedMoveRefusals) {
  ZorvSimulation::HoldingArm arm(ZorvSimulation::Vector6d::Zero());
  ZorvController& controller = *arm.controller;
  arm.loop.run(0.2);

  std::unique_ptr<Program> empty(Program::Builder::createProgram());
  EXPECT_FALSE(empty->execute()) << "no controller";
  empty->setController(&controller);
  EXPECT_FALSE(empty->execute()) << "no command";
  EXPECT_TRUE(empty->joinUntilFinished(100)) << "a thread that never ran";

  std::unique_ptr<Program> program = build(kMoves);
  ASSERT_TRUE(program);
  struct Case {
    const char* name;
    std::function<void()> before;
    const char* text;
  };
  const Case cases[] = {
      {"move-01", [&] { program->running = true; }, "Program : executeMoveCommand Failed! A program is running.\n"},
      {"move-01", [&] { program->setController(nullptr); },
       "Program : executeMoveCommand Failed! The robot is moving.\n"},
      {"move-1", [] {}, "Program : executeMoveCommand Failed! There is no matched Command\n"},
      {"move-01x", [] {}, "Program : executeMoveCommand Failed! There is no matched Command\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    program->setController(&controller);
    program->running = false;
    c.before();
    bool result = true;
    EXPECT_EQ(capture([&] { result = program->executeMoveCommand(c.name); }), c.text);
    EXPECT_FALSE(result);
  }
  program->setController(&controller);
  program->running = false;

  // The move runs outside a run and is not waited for; while it moves, a
  // second one is refused.
  bool accepted = false;
  std::thread issuer([&] { accepted = program->executeMoveCommand("move-01"); });
  arm.loop.runUntil([&] { return controller.moving.load(); }, 2.0);
  issuer.join();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(capture([&] { EXPECT_FALSE(program->executeMoveCommand("move-01")); }),
            "Program : executeMoveCommand Failed! The robot is moving.\n");
  ASSERT_TRUE(arm.loop.runUntil([&] { return !controller.moving.load() && controller.isTargetReached(); }, 20.0));
  EXPECT_NEAR(arm.arm.q[2], 80.0 * 0.017453292519943295, 1e-3);
}

TEST(ProgramRunControl, RecoverConfigurationAppliesTheSnapshot) {
  ZorvSimulation::HoldingArm arm(ZorvSimulation::Vector6d::Zero());
  ZorvController& controller = *arm.controller;
  arm.loop.run(0.2);
  std::unique_ptr<Program> program(Program::Builder::createProgram());
  program->setController(&controller);
  const double tcp[6] = {0.01, -0.02, 0.15, 0.0, 0.1, 0.0};
  for (int i = 0; i < 6; ++i) program->configSnapshot.defaultTCP[i] = tcp[i];
  program->configSnapshot.jointVelLevel = 2;
  program->configSnapshot.jointAccLevel = 7;
  program->configSnapshot.taskVelLevel = 8;
  program->configSnapshot.taskAccLevel = 1;
  program->configSnapshot.refFrameType = 0;

  // applyConfiguration waits for the real-time cycle, which the test ticks.
  std::atomic<bool> done{false};
  std::thread recover([&] {
    program->recoverConfiguration();
    done = true;
  });
  arm.loop.runUntil([&] { return done.load(); }, 2.0);
  recover.join();
  double applied[6] = {};
  ASSERT_TRUE(controller.getDefaultTCP(applied));
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(applied[i], tcp[i], 1e-12) << i;
  EXPECT_EQ(controller.jointVelLevel.load(), 2);
  EXPECT_EQ(controller.jointAccLevel.load(), 7);
  EXPECT_EQ(controller.taskVelLevel.load(), 8);
  EXPECT_EQ(controller.taskAccLevel.load(), 1);
}

// The collision reaction (pauseByCollision, stopSafe, stopEmergency) runs on
// the real-time cycle and a type-0 event reaches the current program on the
// publisher's thread through the manager: none of them allocates or takes a
// blocking lock.
TEST(ProgramRunControl, SafetyReactionsDoNotAllocate) {
  ZorvSimulation::HoldingArm arm(ZorvSimulation::Vector6d::Zero());
  ZorvController& controller = *arm.controller;
  arm.loop.run(0.2);
  ProgramManager* manager = ProgramManager::getInstance();
  manager->controller = &controller;
  Program* program = build(kMoves).release();
  {
    ProgramRefRight::Holding holding(manager->refRight());
    ASSERT_TRUE(manager->setCurrentProgram(PROGRAM_MODE_PENDANT, program));
  }
  Events::_Event safety;
  safety.type = Events::EVENT_TYPE_SYNC;
  safety.code = 3;
  Events::_Event slowStopped;
  slowStopped.type = Events::EVENT_TYPE_CONTROL;
  slowStopped.code = EVT_JOINT_MOVE;
  slowStopped.argInt[0] = PHASE_SLOW_STOPPED;

  struct Row {
    const char* what;
    int policy;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"pauseByCollision, policy 0", 0, [&] { program->pauseByCollision(); }},
      {"pauseByCollision, policy 1", 1, [&] { program->pauseByCollision(); }},
      {"pauseByCollision, policy 2", 2, [&] { program->pauseByCollision(); }},
      {"stopSafe", 0, [&] { program->stopSafe(); }},
      {"stopEmergency", 0, [&] { program->stopEmergency(); }},
      {"a safety event through the manager", 0, [&] { manager->_handleCtrlEvent(nullptr, safety); }},
      {"a slow stop's motion event", 0, [&] { program->handleCtrlEvent(slowStopped); }},
      {"the current program for the emergency reaction", 0,
       [&] {
         const ProgramManager::CurrentProgramView view(*manager);
         EXPECT_EQ(view.get(), program);
       }},
  };
  {
    const long before = ZorvTesting::threadAllocations();
    std::unique_ptr<int> counted(new int(1));
    ASSERT_GT(ZorvTesting::threadAllocations() - before, 0) << "the counter sees this thread's allocations";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    program->collisionPolicy = row.policy;
    program->running = true;
    program->paused = false;
    ZorvTesting::RealtimeWindow rt;
    row.call();
    rt.close();
    EXPECT_EQ(rt.allocations(), 0);
    EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  }
  program->running = false;
  program->paused = false;
  arm.loop.run(1.0);
  {
    ProgramRefRight::Holding holding(manager->refRight());
    manager->releaseCurrentProgram();
  }
  manager->controller = nullptr;
}

// Motion events reach a program through a queue, after their publication. The
// slow stop of an earlier run (or of a pause) that arrives once the next run
// has begun does not end that run; one of the run's own moves does.
TEST(ProgramRunControl, AStaleMotionEventDoesNotEndTheNextRun) {
  ZorvSimulation::HoldingArm arm(ZorvSimulation::Vector6d::Zero());
  ZorvController& controller = *arm.controller;
  arm.loop.run(0.2);
  std::unique_ptr<Program> program = build(kMoves);
  ASSERT_TRUE(program);
  program->setController(&controller);
  const double before = controller.time.load();
  arm.loop.run(0.01);
  ASSERT_TRUE(program->execute());
  Events::_Event slowStopped;
  slowStopped.type = Events::EVENT_TYPE_CONTROL;
  slowStopped.code = EVT_JOINT_MOVE;
  slowStopped.argInt[0] = PHASE_SLOW_STOPPED;
  slowStopped.time = before;
  program->handleCtrlEvent(slowStopped);
  EXPECT_TRUE(program->isRunning()) << "stamped before the launch";
  arm.loop.run(0.01);
  slowStopped.time = controller.time.load();
  program->handleCtrlEvent(slowStopped);
  EXPECT_FALSE(program->isRunning()) << "stamped during the run";
  program->stop();
  // The run's thread winds up on its own: waited for by the wall clock.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((program->isThreadAlive() || controller.moving.load()) && std::chrono::steady_clock::now() < end)
    arm.loop.run(0.001);
  EXPECT_FALSE(program->isThreadAlive());
  EXPECT_FALSE(controller.moving.load());
}

// The run thread's boundary: whatever gets past the interpreter ends the run
// as an interpreter error would, with a line that says what was caught.
TEST(ProgramRunControl, TheRunThreadCatchesEveryException) {
  struct Throwing : Program {
    std::function<void()> thrower;
    void _runProgram() override { thrower(); }
  };
  struct {
    const char* what;
    std::function<void()> thrower;
    const char* line;
  } cases[] = {
      {"a std::exception", [] { throw std::runtime_error("no room"); },
       "Program : the run ended on an unexpected error: no room\n"},
      {"an int", [] { throw 42; },
       "Program : the run ended on an unexpected error: an exception that is not a std::exception.\n"},
  };
  for (const auto& c : cases) {
    Throwing program;
    program.thrower = c.thrower;
    program.running = true;
    program.paused = true;
    const std::string printed = capture([&] { ProgramRunTask(&program).run(); });
    EXPECT_NE(printed.find(c.line), std::string::npos) << c.what << ": " << printed;
    EXPECT_FALSE(program.isRunning()) << c.what;
    EXPECT_FALSE(program.isPaused()) << c.what;
    EXPECT_EQ(program.current.load(), &Program::NoneCommand) << c.what;
  }
}
