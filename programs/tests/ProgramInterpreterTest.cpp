// The interpreter's steps, taken one at a time on the test's thread: the
// order in which a tree's commands run (loops, condition chains, breaks,
// groups, the end command), assignments, waits measured in controller time,
// palletising over its positions, and the errors that end a run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClosedLoop.h"
#include "framework/DirectVariable.h"
#include "programs/PnPCommands.h"
#include "programs/Program.h"
#include "programs/tests/ProgramTestSupport.h"
#include "programs/tests/support/IoRig.h"

using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using Step = Program::Step;
using ZorvProgramTesting::build;

namespace {

// What one run left behind. end stays kNext when the program simply runs out of commands, and also
// when the step limit cuts it off, so ids is what tells the two apart. code and value are filled
// only by a step that ends the run.
struct Trace {
  std::vector<int> ids;  ///< the command of every step, in order
  Step end = Step::kNext;
  int code = 0, value = 0;
};

/// Runs the program's steps from its start (after its declaration) until the
/// run ends, as the run thread would, without sleeping.
Trace trace(Program& program, int maxSteps = 200) {
  // A declaration counts only as the first command. Its variables are put in the program and the
  // cursor starts on the second command, so the declaration's id never shows up in ids; a program
  // holding nothing else gives an empty trace.
  Trace t;
  Command* cursor = program.commands.empty() ? nullptr : program.commands.front();
  if (auto* declaration = dynamic_cast<Declaration*>(cursor)) {
    program.variables = declaration->variables;
    cursor = program.commands.size() > 1 ? program.commands[1] : nullptr;
  }
  program.running = true;
  // Three things end the walk: a null cursor, the program clearing running, or a step that is
  // neither kNext nor kStay. The limit keeps a loop without a count, or a wait that never ends,
  // from hanging the test.
  for (int i = 0; cursor != nullptr && program.running && i < maxSteps; ++i) {
    // The id is noted before the step, because _step takes the cursor by reference and moves it
    // on. A command that answers kStay is therefore noted again at each further step.
    t.ids.push_back(cursor->id);
    const Program::StepResult r = program._step(cursor);
    if (r.step != Step::kNext && r.step != Step::kStay) {
      t.end = r.step;
      t.code = r.code;
      t.value = r.value;
      break;
    }
  }
  program.running = false;
  return t;
}

/// One smart digital input, as the real-time cycle writes it.
void setDI(int index, bool on) {
  // The rig keeps its inputs from one test to the next, so a test that switches an input on also
  // switches it off again.
  const uint8_t bit = on ? 1 : 0;
  ZorvProgramTesting::ioRig().io().setSmartDIBits(&bit, index, 1);
}

// Both helpers return JSON text. constant gives a whole operand object, while cond gives only the
// "cond" member without outer braces, so that it can be spliced in after a command's type.
std::string constant(int value) { return "{\"type\": 1, \"value\": " + std::to_string(value) + "}"; }
std::string cond(int op, const std::string& left, const std::string& right) {
  return "\"cond\": {\"op\": " + std::to_string(op) + ", \"left\": " + left + ", \"right\": " + right + "}";
}

}  // namespace

// Each row is a small program with the ids it must step through. The id -1 in front of a condition
// chain is a step of its own that comes before the chain's IF, once per chain, so the expected
// lists must include it.
TEST(ProgramInterpreter, OrderOfTheTree) {
  // Operator 0 holds when both sides are equal: 1 against 2 is false, 1 against 1 is true.
  const std::string falseIf = cond(0, constant(1), constant(2)), trueIf = cond(0, constant(1), constant(1));
  struct Case {
    const char* what;
    std::string items;
    std::vector<int> ids;
    Step end;
    int code;
  };
  // A loop is stepped once and not again between its rounds: count 3 gives 1, 2, 2, 2, 3. After a
  // branch's children the rest of the chain is skipped (13, then 20), but a true IF without
  // children still steps through 12 and 14 without entering them, even though 12 is true as well.
  // A break leaves the group and the loop around it, so 4 is followed by 6. Disabled commands are
  // stepped without effect: the end command 1 does not stop the run and the group 2 does not let 3
  // in.
  const std::vector<Case> cases = {
      {"loop of three",
       R"({"id": 1, "type": 20, "count": 3}, {"id": 2, "type": 0, "pId": 1}, {"id": 3, "type": 0})",
       {1, 2, 2, 2, 3},
       Step::kNext,
       0},
      {"loop of none",
       R"({"id": 1, "type": 20, "count": 0}, {"id": 2, "type": 0, "pId": 1}, {"id": 3, "type": 0})",
       {1, 3},
       Step::kNext,
       0},
      {"IF false, ELIF true, ELSE",
       R"({"id": 10, "type": 24, )" + falseIf + R"(}, {"id": 11, "type": 0, "pId": 10},
          {"id": 12, "type": 25, )" +
           trueIf + R"(}, {"id": 13, "type": 0, "pId": 12},
          {"id": 14, "type": 26}, {"id": 15, "type": 0, "pId": 14}, {"id": 20, "type": 0})",
       {-1, 10, 12, 13, 20},
       Step::kNext,
       0},
      {"IF true without children takes the chain",
       R"({"id": 10, "type": 24, )" + trueIf + R"(}, {"id": 12, "type": 25, )" + trueIf + R"(},
          {"id": 13, "type": 0, "pId": 12}, {"id": 14, "type": 26}, {"id": 15, "type": 0, "pId": 14},
          {"id": 20, "type": 0})",
       {-1, 10, 12, 14, 20},
       Step::kNext,
       0},
      {"break in a group in a loop",
       R"({"id": 1, "type": 20, "count": -1}, {"id": 2, "type": 200, "pId": 1}, {"id": 3, "type": 0, "pId": 2},
          {"id": 4, "type": 21, "pId": 2}, {"id": 5, "type": 0, "pId": 2}, {"id": 6, "type": 0})",
       {1, 2, 3, 4, 6},
       Step::kNext,
       0},
      {"break outside a loop",
       R"({"id": 1, "type": 0}, {"id": 2, "type": 21})",
       {1, 2},
       Step::kAbort,
       PERR_BREAK_OUTSIDE_LOOP},
      {"end command", R"({"id": 1, "type": 0}, {"id": 2, "type": 1}, {"id": 3, "type": 0})", {1, 2}, Step::kStop, 0},
      {"disabled and unknown commands are passed over",
       R"({"id": 1, "type": 1, "enable": false}, {"id": 2, "type": 200, "enable": false},
          {"id": 3, "type": 1, "pId": 2}, {"id": 4, "type": 0})",
       {1, 2, 4},
       Step::kNext,
       0},
      {"condition on a variable that does not exist",
       R"({"id": 10, "type": 24, )" + cond(0, R"({"type": 10, "value": "nope"})", constant(1)) + "}",
       {-1, 10},
       Step::kAbort,
       PERR_INVALID_OPERAND},
      {"DI branches",
       R"({"id": 10, "type": 29, "diList": [{"idx": 4, "value": 0}]}, {"id": 11, "type": 0, "pId": 10},
                         {"id": 12, "type": 30, "diList": [{"idx": 4, "value": 1}]}, {"id": 13, "type": 0, "pId": 12},
                         {"id": 20, "type": 0})",
       {-1, 10, 12, 13, 20},
       Step::kNext,
       0},
  };
  // The DI row needs input 4 on before its run: its IF asks for 0 and fails, its ELIF asks for 1
  // and leads to 13. With the input off the run would go into 11 instead.
  setDI(4, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh program for each row, so no loop count or chain state is carried over from the row
    // before.
    std::unique_ptr<Program> program = build("{\"program\": [" + c.items + "]}");
    ASSERT_TRUE(program);
    const Trace t = trace(*program);
    EXPECT_EQ(t.ids, c.ids);
    EXPECT_EQ(t.end, c.end);
    EXPECT_EQ(t.code, c.code);
  }
  setDI(4, false);
}

// The name "a" is declared twice on purpose, and I005 is assigned first by an entry of type 1 and
// then by one of type 5. The second assignment sits under an IF that compares "a" with "hello", so
// it runs only if the first one has already changed the value.
TEST(ProgramInterpreter, AssignmentsAndConditionsOnVariables) {
  ZorvProgramTesting::IoRig& rig = ZorvProgramTesting::ioRig();
  std::unique_ptr<Program> program = build(R"({"program": [
      {"id": 1, "type": 2, "varList": [{"type": 1, "name": "a", "value": 0}, {"type": 1, "name": "a", "value": 4},
                                        {"type": 5, "name": "I005", "value": 1}]},
      {"id": 2, "type": 3, "varList": [{"type": 0, "name": "a", "value": "hello"}, {"type": 1, "name": "I005", "value": 9}]},
      {"id": 3, "type": 24, "cond": {"op": 0, "left": {"type": 10, "value": "a"}, "right": {"type": 0, "value": "hello"}}},
      {"id": 4, "type": 3, "pId": 3, "varList": [{"type": 5, "name": "I005", "value": 11}]}]})");
  ASSERT_TRUE(program);
  // Must be set before the run, because the entry of type 5 writes beyond the program's own
  // variables.
  program->setShmemManager(&rig.shm);
  // A known start value in the shared rig, so that the 11 read at the end comes from this run.
  rig.variables.setVar("I005", 0);
  const Trace t = trace(*program);
  // The declaration, id 1, is taken by trace and not stepped; 4 at the end shows that the text
  // comparison held.
  EXPECT_EQ(t.ids, (std::vector<int>{2, -1, 3, 4}));
  ASSERT_EQ(program->variables.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(program->variables[i].type, VAR_TEXT) << "every variable of the name takes value and type";
    EXPECT_STREQ(program->variables[i].value, "hello");
  }
  EXPECT_EQ(program->variables[2].type, VAR_ADDRESS) << "an address keeps its type";
  EXPECT_STREQ(program->variables[2].value, "11");
  EXPECT_EQ(rig.variables.intVar(5), 11) << "written only by the entry of type 5";
}

// Waits count controller time; a condition wait looks again only every
// interval.
TEST(ProgramInterpreter, WaitsMeasureControllerTime) {
  ZorvSimulation::HoldingArm arm(ZorvSimulation::Vector6d::Zero());
  setDI(2, false);
  std::unique_ptr<Program> program = build(R"({"program": [
      {"id": 1, "type": 22, "time": 0.2},
      {"id": 2, "type": 23, "time": 0.5, "cond": {"op": 0, "left": {"type": 11, "value": 2}, "right": {"type": 4, "value": 1}}},
      {"id": 3, "type": 0}]})");
  ASSERT_TRUE(program);
  program->setController(arm.controller.get());
  // Moves the clock away from zero before the first step. A wait of 0.2 measured from zero instead
  // of from its own first step would be over at once.
  arm.loop.run(1.0);
  program->running = true;
  Command* cursor = program->commands[0];
  // The first step starts the wait; 0.1 later it still holds, and after 0.21 in total it is over.
  // The extra 0.01 keeps the check off the exact limit.
  EXPECT_EQ(program->_step(cursor).step, Step::kStay);
  arm.loop.run(0.1);
  EXPECT_EQ(program->_step(cursor).step, Step::kStay);
  arm.loop.run(0.11);
  EXPECT_EQ(program->_step(cursor).step, Step::kNext);
  // kNext has already moved the cursor, so the next step is the condition wait's first look at
  // input 2.
  ASSERT_EQ(cursor->id, 2);
  EXPECT_EQ(program->_step(cursor).step, Step::kStay) << "false at its first look";
  // The input turns on right after the failed look. At 0.4 the condition is true but the interval
  // of 0.5 has not passed, so the command stays; at 0.51 it looks again and goes on.
  setDI(2, true);
  arm.loop.run(0.4);
  EXPECT_EQ(program->_step(cursor).step, Step::kStay) << "not looked at again within the interval";
  arm.loop.run(0.11);
  EXPECT_EQ(program->_step(cursor).step, Step::kNext);
  EXPECT_EQ(cursor->id, 3);
  setDI(2, false);
}

namespace {

/// A program with one palletising command over a 2 x 3 pallet whose
/// positions' groups each hold one output command (DO index = position).
struct PalletFixture {
  // The counter operand names the variable "pos" and a start operand may name "from"; both are put
  // into the program at the end, without a declaration.
  explicit PalletFixture(const Operand& start, bool withCounter = true, std::vector<int> disabled = {2, 3}) {
    program.reset(Program::Builder::createProgram());
    auto pallet = std::make_shared<Pallet>();
    pallet->size[0] = 2;
    pallet->size[1] = 3;
    program->pallets.push_back(pallet);
    palletizing = new Palletizing(1, CMD_PALLET_PICK);
    palletizing->pallet = pallet;
    palletizing->startOperand = start;
    if (withCounter) palletizing->counterOperand = Operand(OPERAND_VARIABLE, "pos");
    for (int i = 0; i < 6; ++i) {
      auto* group = new Group(-1, "position");
      auto* output = new AssignmentDO(-1);
      output->doList.push_back(DIO{i, true});
      group->addChild(output);
      for (int d : disabled)
        if (d == i) group->enable = false;
      palletizing->addChild(group);
    }
    program->appendCommand(palletizing);
    program->variables = {Variable("pos", 0), Variable("from", 3)};
  }
  /// One execution: the position whose group it enters, or the abort.
  Program::StepResult once(int& position) {
    Command* cursor = palletizing;
    const Program::StepResult r = program->_step(cursor);
    position = -1;
    for (size_t i = 0; i < palletizing->groups.size(); ++i)
      if (palletizing->groups[i] == cursor) position = static_cast<int>(i);
    return r;
  }
  std::unique_ptr<Program> program;
  Palletizing* palletizing;
};

}  // namespace

// Five executions over four enabled positions show both the skipping of 2 and 3 and the return to
// 0 after 5. The counter variable holds the position counted from 1, so position 4 gives 5.
TEST(ProgramInterpreter, PalletisingVisitsTheEnabledPositions) {
  PalletFixture f(Operand::createConstant(0));
  std::vector<int> positions, counter;
  for (int i = 0; i < 5; ++i) {
    int position = -1;
    ASSERT_EQ(f.once(position).step, Step::kNext);
    positions.push_back(position);
    // A variable's value is kept as text, so it is converted before it is compared.
    Variable pos;
    ASSERT_TRUE(f.program->readVariable("pos", pos));
    counter.push_back(std::atoi(pos.value));
  }
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 4, 5, 0}));
  EXPECT_EQ(counter, (std::vector<int>{1, 2, 5, 6, 1}));

  // A start from a program variable counts from 1.
  PalletFixture fromVariable(Operand(OPERAND_VARIABLE, "from"));
  int position = -1;
  ASSERT_EQ(fromVariable.once(position).step, Step::kNext);
  EXPECT_EQ(position, 4) << "3 counted from 1 is position 2, disabled; the next enabled is 4";
}

// A constant start counts from 0, so 6 is one past the last position, 5. The value reported with
// the error counts from 1: 6 gives 7 and -1 gives 0.
TEST(ProgramInterpreter, PalletisingRefusals) {
  struct Case {
    const char* what;
    Operand start;
    std::vector<int> disabled;
    int code, value;
  };
  for (const Case& c :
       {Case{"start beyond", Operand::createConstant(6), {}, PERR_PALLET_START, 7},
        Case{"negative start", Operand::createConstant(-1), {}, PERR_PALLET_START, 0},
        Case{"every position disabled", Operand::createConstant(1), {0, 1, 2, 3, 4, 5}, PERR_PALLET_ALL_DISABLED, 0},
        Case{"start variable missing", Operand(OPERAND_VARIABLE, "none"), {}, PERR_INVALID_OPERAND, 0},
        Case{"true is 1", Operand(OPERAND_BOOL, "true"), {1}, -1, 2}}) {
    SCOPED_TRACE(c.what);
    PalletFixture f(c.start, true, c.disabled);
    int position = -1;
    const Program::StepResult r = f.once(position);
    // A negative code marks the row that must succeed, and its value is then the expected
    // position: true starts at 1, which is disabled, so the command enters 2.
    if (c.code < 0) {
      EXPECT_EQ(r.step, Step::kNext);
      EXPECT_EQ(position, c.value);
      continue;
    }
    EXPECT_EQ(r.step, Step::kAbort);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.value, c.value);
  }
  // A counter variable that the program does not have.
  PalletFixture f(Operand::createConstant(0));
  // The constant start needs no variable, so the abort can come only from the counter "pos".
  f.program->variables.clear();
  int position = -1;
  const Program::StepResult r = f.once(position);
  EXPECT_EQ(r.step, Step::kAbort);
  EXPECT_EQ(r.code, PERR_INVALID_OPERAND);

  // A pick without generated commands.
  std::unique_ptr<Program> program(Program::Builder::createProgram());
  auto* pick = new PnP(1, CMD_PICK);
  // The body is set as a member and not through addChild, so its parent is linked by hand. It
  // stays empty, and the step must abort instead of passing over the pick.
  pick->body = new Group(-1, "body");
  pick->body->parent = pick;
  program->appendCommand(pick);
  Command* cursor = pick;
  const Program::StepResult empty = program->_step(cursor);
  EXPECT_EQ(empty.step, Step::kAbort);
  EXPECT_EQ(empty.code, PERR_PNP_EMPTY);
}
