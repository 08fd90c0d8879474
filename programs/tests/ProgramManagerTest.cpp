// The program manager's part that other subsystems reach now: the singleton,
// the getters, the guarded exchange of the current program and the mode event.
#include <gtest/gtest.h>

#include <memory>

#include "EventRecorder.h"
#include "framework/EventGenerator.h"
#include "programs/CommandProgram.h"
#include "programs/ProgramManager.h"
#include "programs/tests/ProgramTestSupport.h"

using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;

namespace {

// The manager is one object for the whole process, so what a test leaves in it would reach the
// next one. The destructor empties both program slots and then sets the mode back to none, which
// is the state the tests start from.
class ProgramManagerTest : public ::testing::Test {
 protected:
  ProgramManagerTest() : manager(ProgramManager::getInstance()) {}
  ~ProgramManagerTest() override {
    manager->_exchangeCurrentProgram(nullptr, Json::Value());
    manager->_exchangeRegisteredDefaultProgram(nullptr, Json::Value());
    manager->_setProgramMode(PROGRAM_MODE_NONE);
  }
  ProgramManager* manager;
};

}  // namespace

// An exchange hands back the program it replaces, so the caller decides when that reference goes;
// the JSON is exchanged together with the program.
TEST_F(ProgramManagerTest, ExchangeKeepsTheReplacedProgramAliveForItsUsers) {
  EXPECT_EQ(manager->getCurrentProgram(), nullptr);
  EXPECT_TRUE(manager->getCurrentProgramJson().isNull());

  const Json::Value json = ZorvProgramTesting::parse(R"({"program": [{"id": 1, "type": 0}]})");
  std::string error;
  std::shared_ptr<Program> first(Program::Builder::createProgram(json, error));
  ASSERT_TRUE(first);
  // Kept for comparing only, since the shared pointer is moved into the manager on the next line.
  Program* raw = first.get();
  EXPECT_EQ(manager->_exchangeCurrentProgram(std::move(first), json), nullptr);
  EXPECT_EQ(manager->getCurrentProgram(), raw);
  EXPECT_EQ(manager->getCurrentProgramJson(), json);

  // A user that cannot take the right holds the program while it is replaced.
  std::shared_ptr<Program> held = manager->getCurrentProgramShared();
  std::shared_ptr<Program> replaced = manager->_exchangeCurrentProgram(nullptr, Json::Value());
  EXPECT_EQ(replaced.get(), raw);
  // Drops the reference that the exchange returned, which leaves held as the one that keeps the
  // program alive for the lookup below.
  replaced.reset();
  EXPECT_EQ(held->findCommand(1)->type, CMD_NONE) << "still whole";
  EXPECT_EQ(manager->getCurrentProgram(), nullptr);
  EXPECT_TRUE(manager->getCurrentProgramJson().isNull());

  // The registered default program has a slot and a JSON of its own, apart from the current
  // program.
  std::shared_ptr<Program> spare(Program::Builder::createProgram());
  manager->_exchangeRegisteredDefaultProgram(spare, json);
  EXPECT_EQ(manager->getRegisteredDefaultProgram(), spare.get());
  EXPECT_EQ(manager->getRegisteredDefaultProgramJson(), json);
}

// Two conditions must hold together: the mode is PROGRAM_MODE_COMMAND and the current program is a
// command program. First the mode is varied with the right program in place, then the program with
// the right mode.
TEST_F(ProgramManagerTest, CommandProgramOnlyInModeOne) {
  std::shared_ptr<Program> program(CommandProgram::Builder::createCommandProgram());
  manager->_exchangeCurrentProgram(program, Json::Value());
  for (int mode : {PROGRAM_MODE_NONE, PROGRAM_MODE_PENDANT, PROGRAM_MODE_COLLISION_TUNING}) {
    manager->_setProgramMode(mode);
    EXPECT_EQ(manager->getCurrentCommandProgram(), nullptr) << mode;
  }
  manager->_setProgramMode(PROGRAM_MODE_COMMAND);
  EXPECT_EQ(manager->getCurrentCommandProgram(), program.get());

  manager->_exchangeCurrentProgram(std::shared_ptr<Program>(Program::Builder::createProgram()), Json::Value());
  EXPECT_EQ(manager->getCurrentCommandProgram(), nullptr) << "mode 1 with another kind of program";
  // With no program at all the getter gives null as well, even in the matching mode.
  manager->_exchangeCurrentProgram(nullptr, Json::Value());
  EXPECT_EQ(manager->getCurrentCommandProgram(), nullptr);
}

TEST_F(ProgramManagerTest, ModeEventOnlyWhenTheModeChanges) {
  EventRecorder recorder;
  recorder.settle();  // events of earlier tests may still be on their way
  recorder.clear();
  std::shared_ptr<Program> program(Program::Builder::createProgram());
  // Running and paused together are reported as state 2, neither of them as 0. The program has to
  // be current before the mode changes, because the event carries its state.
  program->running = true;
  program->paused = true;
  manager->_exchangeCurrentProgram(program, Json::Value());
  manager->_setProgramMode(PROGRAM_MODE_PENDANT);
  // The same mode a second time must send nothing, so three calls give two events.
  manager->_setProgramMode(PROGRAM_MODE_PENDANT);
  program->running = false;
  program->paused = false;
  manager->_setProgramMode(PROGRAM_MODE_NONE);
  ASSERT_TRUE(recorder.waitFor(2));
  // Waiting for two events alone would miss a surplus one that arrives late; settling first makes
  // the count below meaningful.
  recorder.settle();
  const std::vector<RecordedEvent> events = recorder.events(2, 100);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sub, 6);
  EXPECT_EQ(events[0].value, PROGRAM_MODE_PENDANT);
  EXPECT_EQ(events[0].third, 2) << "the current program's running state";
  EXPECT_EQ(events[1].value, PROGRAM_MODE_NONE);
  EXPECT_EQ(events[1].third, 0);
  EXPECT_EQ(manager->getProgramMode(), PROGRAM_MODE_NONE);
}

// After killInstance the first pointer is used only as an address to compare. The new instance
// must start from its initial mode and lease value and be able to grant the program right.
TEST(ProgramManagerLife, RebuiltAfterItsDestruction) {
  ProgramManager* first = ProgramManager::getInstance();
  ProgramManager::killInstance();
  ProgramManager* again = ProgramManager::getInstance();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, first) << "rebuilt in place";
  EXPECT_EQ(again->getProgramMode(), PROGRAM_MODE_NONE);
  EXPECT_EQ(again->getRefProgLease(), -1.1);
  EXPECT_TRUE(again->acquireProgramRefRight(true));
  // Given back so that the right does not stay taken in the instance that later tests share.
  again->releaseProgramRefRight();
}
