// The time stamps of the controller's motion events against the mark a
// program takes when it is launched or resumed. Motion events reach a program
// through a queue, after their publication, so a program ignores those
// stamped before its mark (the controller time when it was launched or
// resumed): they belong to the run before or to its own pause. The tick that
// ends a stop publishes its event while the controller time still reads that
// tick's start; a launch or a resume on another thread in the same tick takes
// the same time as its mark. Such an event must still count as earlier.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "ClosedLoop.h"
#include "EventRecorder.h"
#include "controller/ZorvController.h"
#include "framework/Event.h"
#include "programs/Program.h"
#include "programs/tests/ProgramTestSupport.h"

namespace {

using namespace TOLMZorv;
using HRI::RobotProgram::Program;

// One joint move of one waypoint (2 s).
const char* kMoves = R"({
  "wpList": [{"id": 1, "q": [5, -10, 80, 5, 40, 0]}],
  "moveList": [{"name": "move-01", "type": 102, "intpl": 0, "wpList": [{"id": 1, "t": 2.0}]}],
  "program": [{"id": 1, "type": 102, "name": "move-01"}]})";

/// The slow stop's end of a joint move, as the tick that ends it publishes
/// it (at the controller time of that tick), delivered to `program` the way
/// the program manager hands it over: after it was recorded.
void deliverSlowStopEnd(ZorvController& controller, ZorvSimulation::EventRecorder& recorder, Program& program,
                        const std::function<void()>& inTheSameTick) {
  recorder.settle();
  recorder.clear();
  controller.publishMotionEvent(PHASE_SLOW_STOPPED, CMODE_SLOW_STOP, CMODE_JOINT_PATH);
  inTheSameTick();
  recorder.settle();
  ZorvSimulation::RecordedEvent recorded{};
  for (const auto& e : recorder.events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE))
    if (e.sub == PHASE_SLOW_STOPPED) recorded = e;
  ASSERT_EQ(recorded.sub, PHASE_SLOW_STOPPED);
  EXPECT_LT(recorded.time, controller.time.load()) << "stamped below the time a mark of its tick reads";
  Events::_Event event;
  event.type = recorded.type;
  event.code = recorded.code;
  event.argInt[0] = recorded.sub;
  event.argInt[1] = recorded.value;
  event.time = recorded.time;
  program.handleCtrlEvent(event);
}

TEST(ProgramEventStamps, AStopPublishedInTheTickOfALaunchOrAResumeDoesNotEndTheRun) {
  ZorvSimulation::HoldingArm arm(ZorvSimulation::Vector6d::Zero());
  ZorvController& controller = *arm.controller;
  arm.loop.run(0.2);
  ZorvSimulation::EventRecorder recorder;
  std::unique_ptr<Program> program = ZorvProgramTesting::build(kMoves);
  ASSERT_TRUE(program);
  program->setController(&controller);

  // Launched in the tick that ends the earlier run's slow stop.
  deliverSlowStopEnd(controller, recorder, *program, [&] { ASSERT_TRUE(program->execute()); });
  EXPECT_TRUE(program->isRunning()) << "ended by the stop of the run before";
  ASSERT_TRUE(arm.loop.runUntil([&] { return controller.moving.load(); }, 1.0));

  // Paused; resumed in the tick that ends the pause's slow stop.
  program->pause();
  ASSERT_TRUE(program->isPaused());
  ASSERT_TRUE(arm.loop.runUntil([&] { return !controller.moving.load(); }, 2.0));
  deliverSlowStopEnd(controller, recorder, *program, [&] { program->resume(); });
  EXPECT_FALSE(program->isPaused());
  EXPECT_TRUE(program->isRunning()) << "ended by the slow stop of its own pause";

  // One of the run's own, a tick later, still ends it.
  arm.loop.tick();
  Events::_Event own;
  own.type = EVT_TYPE_CONTROL;
  own.code = EVT_JOINT_MOVE;
  own.argInt[0] = PHASE_SLOW_STOPPED;
  own.time = controller.time.load();
  program->handleCtrlEvent(own);
  EXPECT_FALSE(program->isRunning());

  program->stop();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((program->isThreadAlive() || controller.moving.load()) && std::chrono::steady_clock::now() < end)
    arm.loop.run(0.001);
  EXPECT_FALSE(program->isThreadAlive());
}

}  // namespace
