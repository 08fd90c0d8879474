// The program manager with running programs: the three forms of loading, the
// refusals while a program runs, the command program, programs handed over
// and registered, the mode events, event forwarding, and the release of a
// program whose run thread does not end in time. Threads meet on the right
// and on the program pointers under ASan and TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "RunRig.h"
#include "io_tools/ToolManager.h"
#include "programs/CommandProgram.h"

using namespace TOLMZorv;
using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using ZorvProgramTesting::parse;
using ZorvProgramTesting::RunRig;
using Holding = ProgramRefRight::Holding;

namespace {

// One long command keeps an executed program running until the test pauses or stops it.
const char* kWaiting = R"({"program": [{"id": 1, "type": 22, "time": 100}]})";
// The prewait holds the run thread inside the command before output 6 is set, which gives the
// release test a thread that is slow to end.
const char* kSlowTool = R"([{"id": 1, "name": "slow", "appType": 0, "toolCommand": [
    {"id": 1, "name": "grip", "commType": 1, "prewait": 2.0, "doMap": [{"idx": 6, "value": 1}]}]}])";

/// Mode events (2/100/6) as (mode, running state).
std::vector<std::pair<int, int>> modeEvents(RunRig& rig) {
  // Settling first lets events published just before the call reach the recorder, so that the list
  // is complete.
  rig.recorder.settle();
  std::vector<std::pair<int, int>> out;
  for (const auto& e : rig.recorder.events(2, 100))
    if (e.sub == 6) out.emplace_back(e.value, e.third);
  return out;
}

}  // namespace

// Runs each loading form from the same empty state and compares the returned program, the error
// text, the mode and the stored JSON.
TEST(ProgramManagerRun, LoadForms) {
  RunRig rig;
  Holding holding(rig.manager.refRight());
  const std::string text = R"({"program": [{"id": 1, "type": 0}]} // a comment)";
  const std::string exact = R"({"program": [{"id": 1, "type": 0}]})";
  struct Case {
    const char* what;
    std::function<Program*(std::string&)> load;
    bool loads;
    // The text "keep" is put in before the load. It survives both success and a parse failure; of
    // these cases, just the builder's refusal overwrites it.
    std::string error;  // afterwards
  };
  // The exact text is 35 bytes long, so the buffer cases pass 35, 36 and 34. The 200000 open
  // brackets must come back as an ordinary failure instead of exhausting the stack.
  const std::vector<Case> cases = {
      {"JSON", [&](std::string& e) { return rig.manager.loadDruxoProgram(parse(exact), e); }, true, "keep"},
      {"text with a comment", [&](std::string& e) { return rig.manager.loadDruxoProgram(text, e); }, true, "keep"},
      {"text that does not parse", [&](std::string& e) { return rig.manager.loadDruxoProgram(std::string("{"), e); },
       false, "keep"},
      {"text nested beyond the reader's limit",
       [&](std::string& e) { return rig.manager.loadDruxoProgram(std::string(200000, '['), e); }, false, "keep"},
      {"refused by the builder",
       [&](std::string& e) { return rig.manager.loadDruxoProgram(std::string(R"({"moveList": [{"tcp": [1]}]})"), e); },
       false, "TCP value is not valid!"},
      {"buffer of exact length",
       [&](std::string& e) { return rig.manager.loadDruxoProgram(exact.data(), static_cast<int>(exact.size()), e); },
       true, "keep"},
      {"buffer with its zero",
       [&](std::string& e) {
         // The length counts the terminating zero as well, and the parser must accept that extra
         // byte.
         return rig.manager.loadDruxoProgram(exact.c_str(), static_cast<int>(exact.size()) + 1, e);
       },
       true, "keep"},
      {"buffer cut short",
       [&](std::string& e) {
         // The final brace is cut off by the length but still lies in memory right behind it, so a
         // loader that ignored the length would wrongly succeed.
         return rig.manager.loadDruxoProgram(exact.data(), static_cast<int>(exact.size()) - 1, e);
       },
       false, "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this release, a failed load could leave the previous case's program current, and the
    // checks for null and PROGRAM_MODE_NONE would say nothing about this case.
    rig.manager.releaseCurrentProgram();
    std::string error = "keep";
    Program* program = c.load(error);
    EXPECT_EQ(program != nullptr, c.loads);
    EXPECT_EQ(error, c.error);
    // Covers both outcomes: the new program after a load, null after a failure.
    EXPECT_EQ(rig.manager.getCurrentProgram(), program);
    EXPECT_EQ(rig.manager.getProgramMode(), c.loads ? PROGRAM_MODE_PENDANT : PROGRAM_MODE_NONE);
    if (c.loads) {
      EXPECT_EQ(rig.manager.getCurrentProgramJson(), parse(exact));
      EXPECT_EQ(program->controller, &rig.controller);
      EXPECT_EQ(program->shmemManager, &rig.io.shm);
    }
  }
}

TEST(ProgramManagerRun, LoadingOverIdleAndPausedPrograms) {
  RunRig rig;
  ToolManager* tools = ToolManager::getInstance();
  Program* first = rig.load(kWaiting);
  ASSERT_NE(first, nullptr);
  rig.recorder.settle();
  // Drops the events of the first load, so the list checked below starts with the release that the
  // second load causes.
  rig.recorder.clear();

  // Over an idle pendant program: released (mode 0) and replaced (mode 2).
  const std::string withTools = R"({"program": [{"id": 999, "type": 999, "toolInfo": [{"id": 4, "name": "gripper",
      "appType": 1, "toolCommand": []}]}, {"id": 1, "type": 22, "time": 100}]})";
  Program* second = rig.load(withTools);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(modeEvents(rig), (std::vector<std::pair<int, int>>{{0, 0}, {2, 0}}));
  EXPECT_NE(tools->getTool(4), nullptr) << "the tools a program brings are the robot's once it is current";

  // Over a paused program: refused, nothing changes (tools included).
  ASSERT_TRUE(second->execute());
  // Pausing waits until the run state is 1, because the refusal below depends on a program that
  // was really running and is now paused.
  ASSERT_TRUE(rig.tickUntil([&] { return second->getRunningState() == 1; }));
  second->pause();
  rig.recorder.settle();
  rig.recorder.clear();
  {
    // The right is held for direct calls to the manager and given back at the end of this block.
    Holding holding(rig.manager.refRight());
    std::string error;
    EXPECT_EQ(rig.manager.loadDruxoProgram(parse(R"({"program": [{"id": 999, "type": 999, "toolInfo": [
        {"id": 5, "name": "other", "appType": 0, "toolCommand": []}]}]})"),
                                           error),
              nullptr);
    EXPECT_EQ(rig.manager.getCurrentProgram(), second);
    EXPECT_EQ(rig.manager.getCurrentProgramJson(), parse(withTools));
    EXPECT_EQ(rig.manager.getProgramMode(), PROGRAM_MODE_PENDANT);
    EXPECT_EQ(rig.manager.createCommandProgram(), nullptr);
    // Ownership follows the answer: a refused program stays with the caller and has to be deleted
    // here, while an accepted one belongs to the manager.
    Program* spare = Program::Builder::createProgram();
    EXPECT_FALSE(rig.manager.setCurrentProgram(PROGRAM_MODE_COLLISION_TUNING, spare)) << "refused: still the caller's";
    delete spare;
  }
  // Tool 5 came with the refused program and tool 4 with the current one, so a program's tools are
  // taken over only after its load is accepted.
  EXPECT_EQ(tools->getTool(5), nullptr);
  EXPECT_NE(tools->getTool(4), nullptr);
  EXPECT_TRUE(modeEvents(rig).empty());
  EXPECT_EQ(second->getRunningState(), 2);
}

// Follows one manager through its kinds of program: a command program, one handed over ready
// built, and a registered default. The current and the registered program are separate objects
// with separate releases.
TEST(ProgramManagerRun, CommandProgramHandedOverAndDefaultPrograms) {
  RunRig rig;
  Holding holding(rig.manager.refRight());
  Program* command = rig.manager.createCommandProgram();
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(rig.manager.getCurrentCommandProgram(), command);
  EXPECT_EQ(rig.manager.getProgramMode(), PROGRAM_MODE_COMMAND);
  // A command program is not made from a document, so there is no JSON to report.
  EXPECT_TRUE(rig.manager.getCurrentProgramJson().isNull());

  // A program built elsewhere: taken (true), mode 100.
  EXPECT_FALSE(rig.manager.setCurrentProgram(PROGRAM_MODE_COLLISION_TUNING, nullptr));
  Program* tuning = Program::Builder::createProgram();
  ASSERT_TRUE(rig.manager.setCurrentProgram(PROGRAM_MODE_COLLISION_TUNING, tuning));
  EXPECT_EQ(rig.manager.getCurrentProgram(), tuning);
  EXPECT_EQ(rig.manager.getProgramMode(), PROGRAM_MODE_COLLISION_TUNING);
  EXPECT_EQ(rig.manager.getCurrentCommandProgram(), nullptr);
  EXPECT_EQ(tuning->controller, &rig.controller);
  // Handing over the current program again answers true. Releasing the old program before
  // comparing the pointers would destroy the very one being handed over.
  EXPECT_TRUE(rig.manager.setCurrentProgram(PROGRAM_MODE_COLLISION_TUNING, tuning)) << "already the manager's";

  // The registered default program: a null one keeps the last; made current,
  // a new program is built from its JSON.
  EXPECT_FALSE(rig.manager.setDefaultProgramAsCurrentProgram());
  // The call above fails because nothing is registered yet.
  const Json::Value json = parse(kWaiting);
  std::string error;
  Program* registered = Program::Builder::createProgram(json, error);
  ASSERT_TRUE(rig.manager.registerDefaultProgram(registered, json, false));
  EXPECT_FALSE(rig.manager.registerDefaultProgram(nullptr, Json::Value(), true));
  EXPECT_EQ(rig.manager.getRegisteredDefaultProgram(), registered);
  EXPECT_EQ(rig.manager.getRegisteredDefaultProgramJson(), json);
  ASSERT_TRUE(rig.manager.setDefaultProgramAsCurrentProgram());
  // The current program must be a separate object, so that releasing or replacing it leaves the
  // registered one usable for another start.
  EXPECT_NE(rig.manager.getCurrentProgram(), registered);
  EXPECT_EQ(rig.manager.getCurrentProgramJson(), json);
  EXPECT_EQ(rig.manager.getProgramMode(), PROGRAM_MODE_PENDANT);
  // Registering a second program replaces the first, so the pointer in registered is not used from
  // here on.
  Program* other = Program::Builder::createProgram(json, error);
  ASSERT_TRUE(rig.manager.registerDefaultProgram(other, json, true));
  EXPECT_EQ(rig.manager.getRegisteredDefaultProgram(), other);
  rig.manager.releaseDefaultProgram();
  EXPECT_EQ(rig.manager.getRegisteredDefaultProgram(), nullptr);
  EXPECT_TRUE(rig.manager.getRegisteredDefaultProgramJson().isNull());

  // The first release does the real work; its events are cleared so that the second, which finds
  // nothing to release, can be shown to publish no mode event.
  rig.manager.releaseCurrentProgram();
  rig.recorder.settle();
  rig.recorder.clear();
  testing::internal::CaptureStdout();
  rig.manager.releaseCurrentProgram();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Program Manager : Not need to release current program."),
            std::string::npos);
  EXPECT_TRUE(modeEvents(rig).empty()) << "the mode was 0 already";
}

TEST(ProgramManagerRun, EventsReachTheCurrentProgram) {
  RunRig rig;
  struct Case {
    int type, code, sub;
    bool ends;
  };
  // In these cases 0/25, a refused joint move and a slow-stopped task move end the program. A
  // finished move and a cancelled jog leave it running, so the phase matters as well as the event
  // type.
  for (const Case& c :
       {Case{0, 1, 0, false}, Case{0, 25, 0, true}, Case{4, EVT_JOINT_MOVE, PHASE_REFUSED, true},
        Case{4, EVT_TASK_MOVE, PHASE_SLOW_STOPPED, true}, Case{4, EVT_JOINT_MOVE, PHASE_FINISHED, false},
        Case{4, EVT_JOG, PHASE_CANCELLED, false}, Case{6, 120, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.code) + "/" + std::to_string(c.sub));
    Program* program = rig.load(kWaiting);
    ASSERT_TRUE(program->execute());
    ASSERT_TRUE(rig.tickUntil([&] { return program->getRunningState() == 1; }));
    Events::_Event event;
    event.type = c.type;
    event.code = c.code;
    // For type 4 events the first integer argument carries the phase.
    event.argInt[0] = c.sub;
    Events::EventGenerator::getInstance()->publishEvent(event);
    // The state is judged only after the event has been delivered; otherwise a program about to
    // end could still look running.
    rig.recorder.settle();
    EXPECT_EQ(program->isRunning(), !c.ends);
    // Also called for programs the event has already ended. The run must be over before the next
    // case loads, since loading over a running program is refused.
    program->stop();
    ASSERT_TRUE(rig.runToEnd(*program, 2.0));
  }
}

// A run thread busy in a tool command's wait does not end within the
// release's waits: the program is kept until it has, then destroyed.
TEST(ProgramManagerRun, ReleaseWaitsForTheRunThread) {
  RunRig rig;
  ASSERT_TRUE(ToolManager::getInstance()->setToolsByJson(parse(kSlowTool)));
  Program* program = rig.load(R"({"program": [{"id": 1, "type": 40, "toolCmd": {"toolId": 1, "cmdId": 1}}]})");
  ASSERT_TRUE(program->execute());
  // Waits until the tool command is current; before that, the thread might end quickly and restart
  // could succeed.
  ASSERT_TRUE(
      rig.tickUntil([&] { return program->getCurrentCommand() != nullptr && program->getCurrentCommand()->id == 1; }));

  // restart answers false instead of throwing when the thread does not end.
  EXPECT_FALSE(program->restart());

  testing::internal::CaptureStdout();
  {
    // The release returns only after the run thread has ended, so the output and the pointer can
    // be checked straight afterwards without ticking.
    Holding holding(rig.manager.refRight());
    rig.manager.releaseCurrentProgram();
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Program Manager : Releasing not finished. Waiting more time..."), std::string::npos);
  EXPECT_NE(printed.find("has not ended yet"), std::string::npos);
  EXPECT_NE(printed.find("Program Manager : Release Current Program Done."), std::string::npos);
  EXPECT_EQ(rig.manager.getCurrentProgram(), nullptr);
  // Output 6 is written after the prewait, so finding it set shows that the command ran through
  // and was not cut off.
  EXPECT_TRUE(rig.io.io().getSmartDO(6)) << "the tool command finished before the program went";
}

// Users that cannot take the right (the event delegate on every publisher's
// thread, the emergency reactions) meet programs being replaced.
TEST(ProgramManagerRun, EventForwardingWhileProgramsAreReplaced) {
  // Two threads work without the right while this one replaces the program 40 times. The test has
  // few assertions of its own: a program used after its destruction, or a data race, is for the
  // sanitizers to report.
  RunRig rig;
  std::atomic<bool> go{true};
  std::thread publisher([&] {
    Events::_Event event;
    event.type = 0;
    event.code = 92;
    while (go.load()) {
      Events::EventGenerator::getInstance()->publishEvent(event);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::thread reaction([&] {
    while (go.load()) {
      // The shared pointer keeps the program alive through the call, even if the main thread
      // replaces it in the meantime.
      if (std::shared_ptr<Program> p = rig.manager.getCurrentProgramShared()) p->pauseByCollision();
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Taken anew in each round, so the right is free between two loads. The programs are not
    // executed, which keeps them idle and therefore replaceable.
    Holding holding(rig.manager.refRight());
    std::string error;
    ASSERT_NE(rig.manager.loadDruxoProgram(parse(R"({"program": [{"id": 1, "type": 0}]})"), error), nullptr);
  }
  // Both loops end only on this flag, so it must be cleared before the joins.
  go = false;
  publisher.join();
  reaction.join();
}
