// The program builder: program JSON into a command tree, or a null result with
// the exact error text.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "io_tools/ToolManager.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/Program.h"
#include "programs/tests/ProgramTestSupport.h"

using namespace TOLMZorv::HRI;
using namespace TOLMZorv::HRI::RobotProgram;
using ZorvProgramTesting::build;
using ZorvProgramTesting::buildFails;
using ZorvProgramTesting::parse;

namespace {

// Checks the program builder from both sides: which commands, waypoints and moves a program's JSON
// turns into, and which exact text comes back when it is refused. Most tests go through the shared
// helpers build and buildFails; those that look at the error string of a successful build, or pass
// a value JSON text cannot hold, call createProgram directly and take ownership of the result.
// Tests that check printed lines capture standard output around the build. The tool test works on
// the process-wide ToolManager and empties it at its end. This constant is the factor from degrees
// to radians.
constexpr double kDeg = 0.017453292519943295;

// One program with the cases that are easy to get wrong planted in it: two waypoints with id 7,
// two moves named "line", a settings item between ordinary commands, "blendOpt" as object, integer
// and text, and a break (id 21) listed long after the loop it belongs to. The checks below count
// on these ids and positions, so a changed item needs its expectations changed too.
const char* kFixture = R"({
  "info": {"name": "fixture"},
  "wpList": [
    {"id": 1, "name": "home", "q": [0, 10, 20, 30, 40, 50], "p": [0.5, 0.1, 0.3, 90, -45, 180]},
    {"id": 2, "type": 2, "tBase": 1, "q": [1, 2, 3, 4, 5, 6], "p": [0.1, 0.2, 0.3, 1, 2, 3],
     "stopBlend": false, "blendRadius": 0.1},
    {"id": 7, "q": [7, 7, 7, 7, 7, 7]},
    {"id": 7, "name": "second seven", "q": [8, 8, 8, 8, 8, 8]}
  ],
  "moveList": [
    {"name": "approach", "type": 102, "intpl": 0, "wpList": [{"id": 1, "t": 2.5}, {"id": 7}],
     "boundary": {"velLevel": 4, "accLevel": 6}},
    {"name": "line", "type": 103, "tcp": [0.01, 0.02, 0.03, 90, 0, 0],
     "refFrame": {"type": 2, "points": [[1, 2, 3], [4, 5, 6], [7, 8, 9]]},
     "offset": {"type": 1, "pos": [0.1, 0.2, 0.3]}, "wpList": [{"id": 2}], "blendOpt": {"constant": true}},
    {"name": "line", "type": 103, "refFrame": {"type": 1, "tref": [1, 2, 3, 0, 0, 90]}, "blendOpt": 3},
    {"name": "odd", "type": 104, "offset": {"type": 2, "pos": [1, 1, 1]}, "blendOpt": "3"}
  ],
  "program": [
    {"id": 1, "type": 2, "varList": [{"type": 1, "name": "count", "value": 3},
                                       {"type": 2, "name": "r", "value": 1.5},
                                       {"type": 3, "name": "flag", "value": true},
                                       {"type": 0, "name": "text", "value": "hello"},
                                       {"type": 5, "name": "I010", "value": 12}]},
    {"id": 999, "type": 999, "collisionPolicy": {"policy": 1, "time": 0.5}},
    {"id": 2, "type": 20, "count": 4},
    {"id": 3, "type": 102, "name": "approach", "pId": 2},
    {"id": 4, "type": 24, "pId": 2, "cond": {"op": 2, "left": {"type": 10, "value": "count"},
                                             "right": {"type": 1, "value": 2}}},
    {"id": 5, "type": 103, "name": "line", "pId": 4, "enable": false},
    {"id": 6, "type": 25, "pId": 2, "cond": {"op": 0, "left": {"type": 11, "value": 3},
                                             "right": {"type": 4, "value": 7}}},
    {"id": 7, "type": 26, "pId": 2},
    {"id": 8, "type": 29, "diList": [{"idx": 1, "value": 1}, {"idx": 31, "value": 0}]},
    {"id": 9, "type": 30, "diList": [{"idx": 2, "value": 5}]},
    {"id": 10, "type": 3, "pId": 9, "varList": [{"type": 1, "name": "count", "value": 0}]},
    {"id": 11, "type": 4, "doList": [{"idx": 0, "value": 1}, {"idx": 31, "value": 0}]},
    {"id": 12, "type": 5, "aoList": [{"idx": 3, "value": -1}, {"idx": 0, "value": 70000}]},
    {"id": 13, "type": 22, "time": 1.25},
    {"id": 14, "type": 23, "time": 0.1, "cond": {"op": 4, "left": {"type": 5, "value": "M010"},
                                                   "right": {"type": 2, "value": 2.5}}},
    {"id": 15, "type": 28, "time": 0.2, "diList": [{"idx": 4, "value": 1}]},
    {"id": 16, "type": 40, "toolCmd": {"toolId": 3, "cmdId": 2}},
    {"id": 17, "type": 200, "name": "group"},
    {"id": 18, "type": 100, "pId": 17},
    {"id": 19, "type": 101, "pId": 17},
    {"id": 20, "type": 102, "name": "odd"},
    {"id": 21, "type": 21, "pId": 2},
    {"id": 22, "type": 0},
    {"id": 23, "type": 1}
  ]
})";

}  // namespace

// Walks the fixture from waypoints to moves to the command tree. Sizes and casts are mostly
// asserted before they are used, since the lines after them index or dereference the result.
TEST(ProgramBuilder, FixtureBuildsTheWholeTree) {
  ::testing::internal::CaptureStdout();
  // The capture encloses just the build, so the two printed lines checked below come from the
  // builder.
  std::unique_ptr<Program> program = build(kFixture);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(program);
  EXPECT_NE(printed.find("Program Builder : Create Program by JSON!\n"), std::string::npos);
  EXPECT_NE(printed.find("Program Builder : Parse Done! time used=["), std::string::npos);
  // Room for move waypoints is already reserved after the build; the check is on capacity, not
  // size.
  EXPECT_GE(program->moveWaypoints.capacity(), Program::kMoveWaypointCapacity);
  EXPECT_FALSE(program->isRunning());
  EXPECT_EQ(program->controller, nullptr);

  // Waypoints: degrees to radians with the one factor, metres unchanged.
  ASSERT_EQ(program->waypoints.size(), 4u);
  const auto& home = program->waypoints[0];
  EXPECT_STREQ(home.name, "home");
  // Exact equality holds because the expectation does the same single multiplication by the same
  // factor; a conversion in two steps could differ in the last bit.
  EXPECT_EQ(double(home.q[1]), 10 * kDeg);
  EXPECT_EQ(double(home.p[0]), 0.5);
  EXPECT_EQ(double(home.p[3]), 90 * kDeg);
  EXPECT_EQ(double(home.p[5]), 180 * kDeg);
  // Waypoint 1 has neither "stopBlend" nor "blendRadius": the defaults are to stop, with radius 0.
  EXPECT_TRUE(home.stopBlend);
  EXPECT_EQ(double(home.blendRadius), 0.0);
  const auto& second = program->waypoints[1];
  EXPECT_EQ(second.type, 2) << "stored as given";
  EXPECT_EQ(second.tBase, 1);
  EXPECT_FALSE(second.stopBlend);
  EXPECT_EQ(double(second.blendRadius), 0.1);
  EXPECT_EQ(double(program->waypoints[2].p[0]), 0.0) << "no \"p\": zeros";

  // Moves.
  ASSERT_EQ(program->moves.size(), 4u);
  const Move& approach = program->moves[0];
  EXPECT_EQ(approach.type, CMD_MOVE_JOINT);
  EXPECT_EQ(approach.interpolation, 0);
  ASSERT_EQ(approach.waypoints.size(), 2u);
  EXPECT_EQ(approach.waypoints[0].second.time, 2.5);
  // The second reference has no "t", so it gets the default of 3 seconds.
  EXPECT_EQ(approach.waypoints[1].second.time, 3.0);
  EXPECT_STREQ(approach.waypoints[1].first.name, "second seven") << "the last waypoint of an id wins";
  EXPECT_EQ(approach.velLevel, 4);
  EXPECT_EQ(approach.accLevel, 6);
  // -1 marks a move without an offset; 0 cannot serve for that, as it is a type a program may
  // give.
  EXPECT_EQ(approach.offsetType, -1);
  const Move& line = program->moves[1];
  // "line" has no "intpl", so 1 is the default; "approach" above shows that a given 0 is kept.
  EXPECT_EQ(line.interpolation, 1);
  EXPECT_EQ(line.tcp[2], 0.03);
  EXPECT_EQ(line.tcp[3], 90 * kDeg);
  EXPECT_EQ(line.refFrameType, 2);
  EXPECT_EQ(line.refFramePoints[2][1], 8.0);
  // In contrast to a waypoint's "type", which is stored as given, an offset type is checked: see
  // the move "odd" below.
  EXPECT_EQ(line.offsetType, 1);
  EXPECT_EQ(line.offset[2], 0.3);
  // As an object, "blendOpt" sets its flags by name: only "constant" is given here, so the other
  // stays false.
  EXPECT_FALSE(line.processLoop);
  EXPECT_TRUE(line.constant);
  // Without a "boundary" both levels stay at -1, which keeps "not given" apart from a real level.
  EXPECT_EQ(line.velLevel, -1);
  const Move& line2 = program->moves[2];
  EXPECT_EQ(line2.refFrameType, 1);
  // Only the three angles of a pose are converted; the position in the next check keeps its 1.0.
  EXPECT_EQ(line2.refFramePose[5], 90 * kDeg);
  EXPECT_EQ(line2.refFramePose[0], 1.0);
  EXPECT_TRUE(line2.processLoop && line2.constant) << "blendOpt as an integer";
  const Move& odd = program->moves[3];
  // 104 is not a move type the builder takes; the move is still loaded, with type 0, rather than
  // refused.
  EXPECT_EQ(odd.type, 0);
  // Offset type 2 is dropped together with its position: the type reads as if no offset were given
  // and the numbers 1, 1, 1 do not come through.
  EXPECT_EQ(odd.offsetType, -1);
  EXPECT_EQ(odd.offset[0], 0.0);
  EXPECT_FALSE(odd.processLoop || odd.constant) << "blendOpt of another kind";

  // The tree.
  auto* declaration = dynamic_cast<Declaration*>(program->findCommand(1));
  ASSERT_NE(declaration, nullptr);
  ASSERT_EQ(declaration->variables.size(), 5u);
  // Values are stored as text whatever their type; a real is written with six decimals.
  EXPECT_STREQ(declaration->variables[1].value, "1.500000");
  EXPECT_STREQ(declaration->variables[2].value, "true");
  EXPECT_EQ(declaration->variables[4].type, VAR_ADDRESS);
  EXPECT_STREQ(declaration->variables[4].value, "12");
  EXPECT_TRUE(program->variables.empty()) << "filled when a run starts";
  EXPECT_EQ(program->collisionPolicy, 1);
  // The fixture asks for 0.5 s.
  EXPECT_EQ(program->collisionPolicyTime, 2.0) << "raised to at least 2 s";

  auto* loop = dynamic_cast<Loop*>(program->findCommand(2));
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->count, 4);
  // Five items name the loop as parent but it has three children: the if, elif and else (ids 4, 6,
  // 7) share one chain object that takes a single place. The break comes last because it is listed
  // last.
  ASSERT_EQ(loop->children.size(), 3u);  // move, chain, break
  auto* move = dynamic_cast<MoveCommand*>(loop->children[0]);
  ASSERT_NE(move, nullptr);
  // The command points into the program's own vector of moves and does not copy the move, so that
  // vector must not reallocate once commands are linked to it.
  EXPECT_EQ(move->move, &program->moves[0]);
  auto* chain = dynamic_cast<ConditionalComposition*>(loop->children[1]);
  ASSERT_NE(chain, nullptr);
  // The chain has no id in the JSON. The if opens it, and the elif and else, which name the loop
  // as their parent and not the if, are put into it.
  ASSERT_EQ(chain->children.size(), 3u);
  auto* ifCommand = dynamic_cast<Conditional*>(chain->children[0]);
  ASSERT_NE(ifCommand, nullptr);
  EXPECT_EQ(ifCommand->op, OP_GREATER);
  EXPECT_EQ(ifCommand->left.type, OPERAND_VARIABLE);
  EXPECT_STREQ(ifCommand->left.value, "count");
  EXPECT_STREQ(ifCommand->right.value, "2");
  auto* lineCommand = dynamic_cast<MoveCommand*>(program->findCommand(5));
  ASSERT_NE(lineCommand, nullptr);
  // A command inside a branch has the branch itself as its parent; it is the branch that sits in
  // the chain.
  EXPECT_EQ(lineCommand->parent, ifCommand);
  EXPECT_EQ(lineCommand->move, &program->moves[1]) << "the first move of a name wins";
  // A disabled command is built and linked like the others; only its flag differs.
  EXPECT_FALSE(lineCommand->enable);
  auto* elif = dynamic_cast<Conditional*>(chain->children[1]);
  // Type 11 is a digital input and its value 3 the input's index, whereas type 4 on the right side
  // is a digital level.
  EXPECT_EQ(elif->left.type, OPERAND_SMART_DI);
  EXPECT_STREQ(elif->right.value, "1") << "a digital value of 7 is on";
  EXPECT_EQ(chain->children[2]->type, CMD_ELSE);
  EXPECT_EQ(loop->children[2]->type, CMD_BREAK);

  // A condition on inputs at the top level gets a chain as well, so its parent is that chain and
  // not null.
  auto* diChain = dynamic_cast<ConditionalComposition*>(program->findCommand(8)->parent);
  ASSERT_NE(diChain, nullptr);
  auto* di = static_cast<ConditionalDIs*>(diChain->children[0]);
  ASSERT_EQ(di->diList.size(), 2u);
  EXPECT_EQ(di->diList[1].idx, 31);
  EXPECT_FALSE(di->diList[1].value);
  // Item 9 itself lies inside a chain; finding it as a parent shows that the lookup goes down into
  // chains.
  EXPECT_EQ(program->findCommand(10)->parent, program->findCommand(9));

  auto* outputs = dynamic_cast<AssignmentDO*>(program->findCommand(11));
  ASSERT_NE(outputs, nullptr);
  EXPECT_TRUE(outputs->doList[0].value);
  auto* analog = dynamic_cast<AssignmentAO*>(program->findCommand(12));
  ASSERT_NE(analog, nullptr);
  // Analog values are kept in 16 bits and wrap instead of being refused: -1 becomes 65535.
  EXPECT_EQ(analog->aoList[0].value, 65535);
  // 70000 - 65536 = 4464.
  EXPECT_EQ(analog->aoList[1].value, 70000 % 65536);
  EXPECT_EQ(static_cast<Wait*>(program->findCommand(13))->duration, 1.25);
  auto* waitFor = dynamic_cast<WaitFor*>(program->findCommand(14));
  ASSERT_NE(waitFor, nullptr);
  // For a conditional wait "time" is the polling interval, while for the plain wait above it is
  // the duration.
  EXPECT_EQ(waitFor->interval, 0.1);
  EXPECT_EQ(waitFor->left.type, OPERAND_ADDRESS);
  EXPECT_STREQ(waitFor->right.value, "2.500000");
  auto* waitDIs = dynamic_cast<WaitForDIs*>(program->findCommand(15));
  ASSERT_NE(waitDIs, nullptr);
  EXPECT_EQ(waitDIs->interval, 0.2);
  auto* tool = dynamic_cast<ToolCmdCommand*>(program->findCommand(16));
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->toolId, 3);
  EXPECT_EQ(tool->cmdId, 2);
  // The item names its tool and command by number only, and building fills in no name.
  EXPECT_STREQ(tool->toolName, "");
  auto* group = dynamic_cast<Group*>(program->findCommand(17));
  ASSERT_NE(group, nullptr);
  EXPECT_STREQ(group->name, "group");
  ASSERT_EQ(group->children.size(), 2u);
  EXPECT_EQ(group->children[1]->type, CMD_MOVE_ZERO);
  EXPECT_EQ(program->findCommand(20)->type, 0) << "a move command takes its move's kind";
  EXPECT_EQ(program->commands.back()->type, CMD_END);
  // The item with id 999 has set the collision policy checked above, yet a search by its id finds
  // nothing.
  EXPECT_EQ(program->findCommand(999), nullptr) << "settings build no command";
}

// A program without content is valid, whether its parts are absent, null or empty. The test also
// covers the overload that takes text and the one without arguments.
TEST(ProgramBuilder, EmptyProgramsAndTheTextForm) {
  // An empty object, a null document, and a null list beside an empty one: each must give a
  // program with nothing in it.
  for (const char* text : {"{}", "null", "{\"wpList\": null, \"program\": []}"}) {
    SCOPED_TRACE(text);
    std::unique_ptr<Program> program = build(text);
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->waypoints.empty() && program->moves.empty() && program->commands.empty());
  }
  // Starts with a text of its own to show that a successful build does not touch the string. A
  // caller therefore has to tell success by the returned pointer, not by an empty error.
  std::string error = "caller's text";
  // The text form accepts comments in the JSON.
  std::unique_ptr<Program> program(Program::Builder::createProgram(std::string("{ /* comment */ }"), error));
  ASSERT_TRUE(program);
  EXPECT_EQ(error, "caller's text");

  error.clear();
  // The text breaks off inside the list. The result is null, so there is nothing to delete here.
  EXPECT_EQ(Program::Builder::createProgram(std::string("{\"wpList\": [1,"), error), nullptr);
  EXPECT_NE(error, "") << "the parse error reaches the caller";

  std::unique_ptr<Program> empty(Program::Builder::createProgram());
  ASSERT_TRUE(empty);
  // A program that has not run points at the shared NoneCommand and not at null, so its current
  // command can be read at once.
  EXPECT_EQ(empty->current.load(), &Program::NoneCommand);
}

// The meaning of "blendRadius" depends on its size. Up to and including 1.2 the number is taken as
// it is and capped at 0.2; above 1.2 it is read as degrees and turned into radians, with a cap of
// 27 degrees.
TEST(ProgramBuilder, BlendRadiusRule) {
  struct Case {
    const char* waypoint;
    bool stopBlend;
    double radius;
  };
  // The rows sit on the edges of the rule. 1.2 is still the first kind and is capped to 0.2, while
  // 1.21 is degrees and gives about 0.021. 30 degrees would be about 0.524 and is capped at about
  // 0.471. Negative, null and missing values give 0, and so does a given radius when the waypoint
  // stops, which it does by default.
  const Case cases[] = {
      {R"("stopBlend": false, "blendRadius": 1.2)", false, 0.2},
      {R"("stopBlend": false, "blendRadius": 0.1)", false, 0.1},
      {R"("stopBlend": false, "blendRadius": 0.5)", false, 0.2},
      {R"("stopBlend": false, "blendRadius": -3)", false, 0.0},
      {R"("stopBlend": false, "blendRadius": 1.21)", false, 1.21 * kDeg},
      {R"("stopBlend": false, "blendRadius": 30)", false, 0.47123889803846897},
      {R"("stopBlend": false, "blendRadius": null)", false, 0.0},
      {R"("stopBlend": false)", false, 0.0},
      {R"("stopBlend": true, "blendRadius": 0.1)", true, 0.0},
      {R"("blendRadius": 0.1)", true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waypoint);
    // Puts the fragment into the only waypoint of a program that has no moves or commands.
    std::unique_ptr<Program> program = build(std::string(R"({"wpList": [{"id": 1, )") + c.waypoint + "}]}");
    ASSERT_TRUE(program);
    EXPECT_EQ(program->waypoints[0].stopBlend, c.stopBlend);
    EXPECT_EQ(double(program->waypoints[0].blendRadius), c.radius);
  }
}

// One refusal per row with its whole text. These texts reach the caller as they are, so a changed
// word, or the line break that ends two of them, counts as a failure.
TEST(ProgramBuilder, FailuresGiveTheirTextAndNoProgram) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // One valid waypoint with id 1, for the case where the list is there but the id asked for is
  // not.
  const std::string wp = R"("wpList": [{"id": 1, "q": [0,0,0,0,0,0]}])";
  // Valid monitoring settings that fill two slots: slot 0 holds a count (type 1) and slot 1 a
  // value (type 2). The cases below ask for a missing index, for slots 5 and 3, which are not
  // configured, and for each of the two slots with the wrong kind of command.
  const std::string quenvo =
      R"({"id": 900, "type": 999, "quenvoInfo": {"useQuenvo": true, "ipAddr": "10.0.0.2",
          "dataConfig": [{"type": 1, "name": "parts", "target": 1}, {"type": 2, "name": "t", "target": 100}]}})";
  // Rows are built so that only the named fault can answer. A parent has to be listed before its
  // child and must be able to hold children. Waypoint types depend on the kind of move: a move
  // with its own "type" is checked without a program, one without a type once a command gives it
  // its kind. Index ranges are checked in operands as well as in lists.
  const Case cases[] = {
      {"tcp of 5", R"({"moveList": [{"tcp": [1,2,3,4,5]}]})", "TCP value is not valid!"},
      {"missing waypoint", R"({"moveList": [{"wpList": [{"id": 3}]}]})", "Cannot find waypoint!"},
      {"waypoint id elsewhere", "{" + wp + R"(, "moveList": [{"wpList": [{"id": 2}]}]})", "Cannot find waypoint!"},
      {"type 27", R"({"program": [{"id": 1, "type": 27}]})", "Fail to Parse Command!"},
      {"type 6", R"({"program": [{"id": 1, "type": 6}]})", "Fail to Parse Command!"},
      {"negative type", R"({"program": [{"id": 1, "type": -1}]})", "Fail to Parse Command!"},
      {"parent later", R"({"program": [{"id": 1, "type": 0, "pId": 2}, {"id": 2, "type": 20}]})",
       "Fail to Add Command!"},
      {"parent without children", R"({"program": [{"id": 1, "type": 0}, {"id": 2, "type": 0, "pId": 1}]})",
       "Fail to Add Command!"},
      {"elif without if",
       R"({"program": [{"id": 1, "type": 25, "cond": {"op": 0, "left": {"type": 1, "value": 1}, "right": {"type": 1, "value": 1}}}]})",
       "Fail to Add Command!"},
      {"else without if", R"({"program": [{"id": 1, "type": 0}, {"id": 2, "type": 26}]})", "Fail to Add Command!"},
      {"move name", R"({"program": [{"id": 1, "type": 102, "name": "nowhere"}]})", "Cannot find Move Command by Name!"},
      // Waypoints a move of that kind does not take: refused at load, the
      // waypoint named (a task waypoint of type 1 used to load and start,
      // then end the program at once without a line).
      {"task waypoint of type 1",
       R"({"wpList": [{"id": 7, "name": "p7", "type": 1, "p": [0.3,0,0.4,0,0,0]}],
           "moveList": [{"name": "m", "wpList": [{"id": 7}]}], "program": [{"id": 1, "type": 103, "name": "m"}]})",
       "Move \"m\": its waypoint 1 (id 7 \"p7\") has the type 1, which a task move does not take (0 absolute, 2 "
       "relative)!"},
      {"relative task waypoint of base 2",
       R"({"wpList": [{"id": 2, "type": 2, "tBase": 2, "p": [0,0,0.01,0,0,0]}],
           "moveList": [{"name": "m", "wpList": [{"id": 2}]}], "program": [{"id": 1, "type": 103, "name": "m"}]})",
       "Move \"m\": its waypoint 1 (id 2) has the base 2, which a task move does not take (0 reference frame, 1 "
       "TCP)!"},
      {"joint waypoint of type 2",
       R"({"wpList": [{"id": 1, "type": 0, "q": [0,0,0,0,0,0]}, {"id": 2, "type": 2, "q": [0,0,0,0,0,0]}],
           "moveList": [{"name": "m", "wpList": [{"id": 1}, {"id": 2}]}], "program": [{"id": 1, "type": 102, "name": "m"}]})",
       "Move \"m\": its waypoint 2 (id 2) has the type 2, which a joint move does not take (0 absolute, 1 relative)!"},
      {"typed move, its own waypoint",
       R"({"wpList": [{"id": 7, "type": 1, "p": [0.3,0,0.4,0,0,0]}],
           "moveList": [{"name": "m", "type": 103, "wpList": [{"id": 7}]}]})",
       "Move \"m\": its waypoint 1 (id 7) has the type 1, which a task move does not take (0 absolute, 2 relative)!"},
      {"declaration", R"({"program": [{"id": 1, "type": 2, "varList": [{"type": 9, "name": "x", "value": 1}]}]})",
       "Invalid Variable Declaration!"},
      {"assignment", R"({"program": [{"id": 1, "type": 3, "varList": [{"type": 1, "name": "x"}]}]})",
       "Invalid Variable Assignment!"},
      {"address variable", R"({"program": [{"id": 1, "type": 2, "varList": [{"type": 5, "name": "X001"}]}]})",
       "Invalid Variable Declaration!"},
      {"no careIdx", R"({"program": [)" + quenvo + R"(, {"id": 1, "type": 300}]})", "There is no Quenvo data index!"},
      {"careIdx 5", R"({"program": [)" + quenvo + R"(, {"id": 1, "type": 300, "careIdx": 5}]})",
       "Please use configured Quenvo Data!"},
      {"unconfigured slot", R"({"program": [)" + quenvo + R"(, {"id": 1, "type": 301, "careIdx": 3}]})",
       "Please use configured Quenvo Data!"},
      {"count on a value slot", R"({"program": [)" + quenvo + R"(, {"id": 1, "type": 300, "careIdx": 1}]})",
       "QuenvoCount is not selected!\n"},
      {"value on a count slot", R"({"program": [)" + quenvo + R"(, {"id": 1, "type": 301, "careIdx": 0}]})",
       "QuenvoMonitoring is not selected!\n"},
      {"slot without name",
       R"({"program": [{"id": 9, "type": 999, "quenvoInfo": {"useQuenvo": true, "ipAddr": "1.2.3.4",
          "dataConfig": [null, {"type": 1, "name": ""}]}}]})",
       "Invalid name of data for Quenvo Configuration"},
      {"address dots",
       R"({"program": [{"id": 9, "type": 999, "quenvoInfo": {"useQuenvo": true, "ipAddr": "1a2b3c4"}}]})",
       "Invalid IP Address 1a2b3c4"},
      {"three octets",
       R"({"program": [{"id": 9, "type": 999, "quenvoInfo": {"useQuenvo": true, "ipAddr": "10.0.0"}}]})",
       "Invalid IP Address 10.0.0"},
      {"five octets",
       R"({"program": [{"id": 9, "type": 999, "quenvoInfo": {"useQuenvo": true, "ipAddr": "1.2.3.4.5"}}]})",
       "Invalid IP Address 1.2.3.4.5"},
      {"address octet",
       R"({"program": [{"id": 9, "type": 999, "quenvoInfo": {"useQuenvo": true, "ipAddr": "10.0.0.256"}}]})",
       "Invalid IP Address 10.0.0.256"},
      // Refusals of this system: outside the IO image, unreadable addresses,
      // waypoints whose position would become the zero pose.
      {"q of 5", R"({"wpList": [{"id": 1, "q": [1,2,3,4,5]}]})", "Waypoint joint position is not valid!"},
      {"p of 7", R"({"wpList": [{"id": 1, "p": [1,2,3,4,5,6,7]}]})", "Waypoint task pose is not valid!"},
      {"DO 32", R"({"program": [{"id": 1, "type": 4, "doList": [{"idx": 32, "value": 1}]}]})",
       "Invalid DO index 32 (0 to 31)!"},
      {"AO 4", R"({"program": [{"id": 1, "type": 5, "aoList": [{"idx": 4, "value": 1}]}]})",
       "Invalid AO index 4 (0 to 3)!"},
      {"DI -1", R"({"program": [{"id": 1, "type": 28, "diList": [{"idx": -1, "value": 1}]}]})",
       "Invalid DI index -1 (0 to 31)!"},
      {"DI operand",
       R"({"program": [{"id": 1, "type": 24, "cond": {"op": 0, "left": {"type": 11, "value": 40}, "right": {"type": 4, "value": 1}}}]})",
       "Invalid DI index 40 (0 to 31)!"},
      {"AI operand",
       R"({"program": [{"id": 1, "type": 23, "cond": {"op": 0, "left": {"type": 1, "value": 1}, "right": {"type": 12, "value": 4}}}]})",
       "Invalid AI index 4 (0 to 3)!"},
      {"address operand",
       R"({"program": [{"id": 1, "type": 24, "cond": {"op": 0, "left": {"type": 5, "value": "Q123"}, "right": {"type": 1, "value": 1}}}]})",
       "Invalid address of operand: Q123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the full text and not a part of it, so an error from a different check cannot pass
    // for the expected one.
    EXPECT_EQ(buildFails(c.json), c.error);
  }
}

// Reading a JSON value as the wrong kind makes the library throw. The builder has to catch that,
// return no program and hand the library's message on, instead of letting the exception reach its
// caller.
TEST(ProgramBuilder, JsonTypeErrorsFailTheBuildWithTheLibraryMessage) {
  for (const char* json : {
           "[]",                                        // not an object
           R"({"wpList": [{"id": "one"}]})",            // a text read as an integer
           R"({"wpList": [{"id": 1, "name": 5}]})",     // "name" must be a string
           R"({"program": [{"id": 1, "type": 102}]})",  // a missing string
           R"({"wpList": {"id": 1}})",                  // an object indexed as a list
           R"({"program": [{"id": 1, "type": 20, "count": [1]}]})",
       }) {
    SCOPED_TRACE(json);
    ::testing::internal::CaptureStdout();
    const std::string error = buildFails(json);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Only checked to be present, since its wording belongs to the JSON library; the next check
    // ties the printed line to this same text.
    EXPECT_FALSE(error.empty());
    EXPECT_NE(printed.find("Parse Failed by JsonException: " + error), std::string::npos) << printed;
  }
}

// Items are read in order, so a monitoring command counts only after the settings that switch
// monitoring on. The first item has index 9, which no slot has, and still does no harm because it
// stands before them.
TEST(ProgramBuilder, MonitoringItemsNeedTheSettingsFirst) {
  const char* json = R"({"program": [
      {"id": 1, "type": 300, "careIdx": 9},
      {"id": 900, "type": 999, "quenvoInfo": {"useQuenvo": true, "ipAddr": "192.168.1.20",
        "dataConfig": [{"type": 1, "name": "parts", "target": 1}, {"type": 0, "name": "skip"},
                       {"type": 2, "name": "cycle time", "target": 100}, {"type": 2, "name": "raw", "target": 7}]}},
      {"id": 2, "type": 300, "careIdx": 0},
      {"id": 3, "type": 301, "careIdx": 2}]})";
  // A text that is not empty, so that the clearing checked below can be seen.
  std::string error = "before";
  ::testing::internal::CaptureStdout();
  // Calls createProgram directly because the error string after a successful build is what matters
  // here.
  std::unique_ptr<Program> program(Program::Builder::createProgram(parse(json), error));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(program) << error;
  EXPECT_EQ(error, "") << "cleared once a monitoring item is built";
  EXPECT_TRUE(program->quenvoEnabled);
  EXPECT_EQ(program->quenvoAddress, "192.168.1.20");
  EXPECT_NE(printed.find("Program : Init Quenvo config with ipAddr=192.168.1.20\n"), std::string::npos);
  EXPECT_NE(printed.find(" - dataConfig[2] = {cycle time, 2, 100}\n"), std::string::npos);
  EXPECT_NE(printed.find("Program Builder : Create QuenvoCommand careIdx=2\n"), std::string::npos);
  // The parameter is derived from "target": 1 gives 1 for the count in slot 0, and 100 gives 6 for
  // the value in slot 2.
  EXPECT_EQ(program->quenvoSlots[0].parameter, 1);
  EXPECT_EQ(program->quenvoSlots[1].type, 0) << "type 0 leaves the slot";
  EXPECT_EQ(program->quenvoSlots[2].parameter, 6);
  // A target of 7 is not refused but gives parameter 0.
  EXPECT_EQ(program->quenvoSlots[3].parameter, 0);
  ASSERT_EQ(program->commands.size(), 2u) << "the item before the settings builds nothing";
  // The command stores "careIdx" as its slot, so slots keep their place in "dataConfig" even
  // though slot 1 was left empty.
  EXPECT_EQ(static_cast<QuenvoCommand*>(program->commands[1])->slot, 2);

  // Monitoring switched off: items are skipped, and no address is read.
  std::unique_ptr<Program> off = build(R"({"program": [
      {"id": 900, "type": 999, "quenvoInfo": {"useQuenvo": false, "ipAddr": "not an address"}},
      {"id": 2, "type": 300}]})");
  // Neither the unreadable address nor the missing "careIdx" is an error here, though each one
  // fails the build while monitoring is on.
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->quenvoEnabled);
  EXPECT_TRUE(off->commands.empty());

  // The slot failures print the index.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(buildFails(R"({"program": [{"id": 900, "type": 999, "quenvoInfo": {"useQuenvo": true,
      "ipAddr": "1.1.1.1", "dataConfig": [{"type": 2, "name": "v"}]}}, {"id": 1, "type": 300, "careIdx": 0}]})"),
            "QuenvoCount is not selected!\n");
  // The error text ends in a line break of its own, which is why the index is printed on the line
  // after it.
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Program Builder : QuenvoCount is not selected!\n [0]\n"),
            std::string::npos);
}

// Calls the builder's variable reader directly, without a program around it, to fix how each type
// turns its value into the stored text.
TEST(ProgramBuilder, VariableObjects) {
  struct Case {
    const char* json;
    int type;
    const char* value;
  };
  // A text is kept as given even for a number or a boolean ("12abc", "yes"). For an address the
  // first letter of the name decides the width: B keeps 8 bits, so 300 becomes 300 - 256 = 44; W
  // and M keep 16, so -1 becomes 65535 and 70000 becomes 4464; L holds 9000000000 whole. A missing
  // value makes an ordinary variable invalid but gives an address "nil".
  const Case cases[] = {
      {R"({"type": 0, "name": "t", "value": "abc"})", VAR_TEXT, "abc"},
      {R"({"type": 1, "name": "i", "value": 42})", VAR_INT, "42"},
      {R"({"type": 1, "name": "i", "value": 3.0})", VAR_INT, "3"},
      {R"({"type": 1, "name": "i", "value": "12abc"})", VAR_INT, "12abc"},
      {R"({"type": 2, "name": "r", "value": 2})", VAR_REAL, "2.000000"},
      {R"({"type": 3, "name": "b", "value": false})", VAR_BOOL, "false"},
      {R"({"type": 3, "name": "b", "value": "yes"})", VAR_BOOL, "yes"},
      {R"({"type": 1, "name": "i"})", VAR_INVALID, ""},
      {R"({"type": 0, "name": "t", "value": null})", VAR_INVALID, ""},
      {R"({"type": 2, "name": "r", "value": []})", VAR_INVALID, ""},
      {R"({"type": 4, "name": "x", "value": 1})", VAR_INVALID, ""},
      {R"({"type": 5, "name": "B012", "value": 300})", VAR_ADDRESS, "44"},
      {R"({"type": 5, "name": "W001", "value": -1})", VAR_ADDRESS, "65535"},
      {R"({"type": 5, "name": "I001", "value": -7})", VAR_ADDRESS, "-7"},
      {R"({"type": 5, "name": "L001", "value": 9000000000})", VAR_ADDRESS, "9000000000"},
      {R"({"type": 5, "name": "D001", "value": 0.25})", VAR_ADDRESS, "0.250000"},
      {R"({"type": 5, "name": "M010", "value": 70000})", VAR_ADDRESS, "4464"},
      {R"({"type": 5, "name": "M010"})", VAR_ADDRESS, "nil"},
      {R"({"type": 5, "name": "F002", "value": "text kept"})", VAR_ADDRESS, "text kept"},
      {R"({"type": 5, "name": "X001", "value": 1})", VAR_INVALID, ""},
      {R"({"type": 5, "name": "M1000", "value": 1})", VAR_INVALID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Variable v = Program::Builder::_createVariable(parse(c.json));
    EXPECT_EQ(v.type, c.type);
    EXPECT_STREQ(v.value, c.value);
    // An invalid variable also loses its name, so nothing of the refused object is left in it.
    if (c.type == VAR_INVALID) {
      EXPECT_STREQ(v.name, "");
    }
  }
  const std::string longValue(100, 'x');
  const Variable cut =
      Program::Builder::_createVariable(parse(R"({"type": 0, "name": "t", "value": ")" + longValue + "\"}"));
  // A value too long for its place is cut to 63 characters without an error.
  EXPECT_EQ(std::string(cut.value), std::string(63, 'x'));
}

// Operands follow rules close to those of variables, but an address or variable operand holds the
// name to look up and not a value.
TEST(ProgramBuilder, OperandObjects) {
  struct Case {
    const char* json;
    int type;
    const char* value;
  };
  // A digital operand is reduced to "1" or "0", so 7 gives "1". An empty name is invalid for both
  // kinds that refer to something by name, and so is a type without a meaning, such as 7.
  const Case cases[] = {
      {R"({"type": 0, "value": "abc"})", OPERAND_TEXT, "abc"},
      {R"({"type": 1, "value": -5})", OPERAND_INT, "-5"},
      {R"({"type": 2, "value": 1})", OPERAND_REAL, "1.000000"},
      {R"({"type": 3, "value": true})", OPERAND_BOOL, "true"},
      {R"({"type": 4, "value": 7})", OPERAND_DIGITAL, "1"},
      {R"({"type": 4, "value": 0})", OPERAND_DIGITAL, "0"},
      {R"({"type": 5, "value": "W010"})", OPERAND_ADDRESS, "W010"},
      {R"({"type": 10, "value": "count"})", OPERAND_VARIABLE, "count"},
      {R"({"type": 10, "value": ""})", OPERAND_INVALID, ""},
      {R"({"type": 5, "value": ""})", OPERAND_INVALID, ""},
      {R"({"type": 11, "value": 3})", OPERAND_SMART_DI, "3"},
      {R"({"type": 12, "value": 2})", OPERAND_SMART_AI, "2"},
      {R"({"type": 7, "value": 2})", OPERAND_INVALID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Operand o = Program::Builder::_createOperand(parse(c.json));
    EXPECT_EQ(o.type, c.type);
    EXPECT_STREQ(o.value, c.value);
  }
}

// Tools in a program stay with the program until applyToolInfo is called. Loading a program must
// not change the tools in use, not even when the build fails halfway through.
TEST(ProgramBuilder, ToolInfoIsCollectedAndAppliedOnlyWhenTheProgramBecomesCurrent) {
  ToolManager* tools = ToolManager::getInstance();
  // Puts a known tool 1 into the process-wide set; the program brings only tool 4, so a lookup of
  // either id tells which set is in force.
  ASSERT_TRUE(tools->replaceToolsByJson(parse(R"([{"id": 1, "name": "old", "appType": 0}])")));
  const std::string file = TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/ToolsInfo.json");
  // Keeps the file's content so that a write during the build would show.
  const std::string before = ZorvTesting::readFile(file);

  const char* json = R"({"program": [
      {"id": 900, "type": 999, "toolInfo": [{"id": 4, "name": "gripper", "appType": 1,
        "toolCommand": [{"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 2, "value": 1}]}]}]},
      {"id": 1, "type": 0}]})";
  std::unique_ptr<Program> program = build(json);
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->toolSet);
  EXPECT_EQ(tools->getTool(4), nullptr) << "building changes nothing outside the program";
  EXPECT_NE(tools->getTool(1), nullptr);
  EXPECT_EQ(ZorvTesting::readFile(file), before);
  ASSERT_TRUE(program->findTool(4));
  EXPECT_EQ(program->findTool(4)->appType, 1) << "the program's own tools answer its lookups";
  // The program's tools replace the process-wide ones for its lookups and are not merged with
  // them: tool 1 exists, but this program does not see it.
  EXPECT_FALSE(program->findTool(1));

  // A failing build after the settings item leaves the process-wide set alone.
  EXPECT_EQ(buildFails(std::string(json).replace(std::string(json).rfind("\"type\": 0"), 9, "\"type\": 27")),
            "Fail to Parse Command!");
  EXPECT_NE(tools->getTool(1), nullptr);

  ASSERT_TRUE(program->applyToolInfo());
  // Applying replaces the whole set, so the earlier tool goes.
  EXPECT_EQ(tools->getTool(1), nullptr);
  ASSERT_NE(tools->getTool(4), nullptr);
  // The set gives back the same JSON it was given, and the next check finds that JSON in the file,
  // so applying also saves.
  EXPECT_EQ(tools->getToolsJson(), parse(json)["program"][0]["toolInfo"]);
  EXPECT_EQ(parse(ZorvTesting::readFile(file)), tools->getToolsJson());

  // A program without "toolInfo" uses the process-wide set.
  std::unique_ptr<Program> plain = build("{}");
  ASSERT_TRUE(plain->findTool(4));
  // With no tools of its own there is nothing to apply: the call still succeeds and leaves the set
  // alone.
  EXPECT_TRUE(plain->applyToolInfo());
  EXPECT_NE(tools->getTool(4), nullptr);

  // A tool list that does not read fails the build with the reason.
  EXPECT_EQ(buildFails(R"({"program": [{"id": 900, "type": 999, "toolInfo": {"id": 1}}]})"),
            "Tool list is not an array");
  // The manager is one instance for the whole process, so tool 4 would otherwise still be there
  // for later tests.
  tools->clear();
}

namespace {

/// One waypoint and a joint move "m" through it `count` times, `t` s apart
/// (a JSON number's text, so that the reader's own values come through).
std::string moveOf(int count, const std::string& t) {
  std::string references;
  // Each reference names the same waypoint, so the number of references can grow without more
  // waypoints. The time is pasted in as text, unrounded.
  for (int i = 0; i < count; ++i) references += std::string(i ? "," : "") + R"({"id": 1, "t": )" + t + "}";
  return R"({"wpList": [{"id": 1, "q": [0, 10, 20, 0, 30, 0]}], "moveList": [{"name": "m", "type": 102, "intpl": 0,
             "wpList": [)" +
         references + R"(]}], "program": [{"id": 1, "type": 102, "name": "m"}]})";
}

/// `count` commands of `type`, each the child of the one before.
std::string chainOf(int count, int type) {
  std::string items;
  // For example, a count of 3 gives command 1 at the top, 2 under 1 and 3 under 2. Type 20, the
  // loop, also needs its "count".
  for (int i = 1; i <= count; ++i)
    items += std::string(i > 1 ? "," : "") + R"({"id": )" + std::to_string(i) + R"(, "type": )" + std::to_string(type) +
             (type == 20 ? R"(, "count": 1)" : "") + (i > 1 ? R"(, "pId": )" + std::to_string(i - 1) : "") + "}";
  return R"({"program": [)" + items + "]}";
}

}  // namespace

// More waypoints in a move than the controller takes, and segment times that
// once turned into references that were not numbers (1e308 s) or into a move
// that never ended (1e61 s), are refused at load.
TEST(ProgramBuilder, MovesBeyondTheLimitsAreRefused) {
  // 500 is the first number refused; the build of 499 below shows that the limit itself is
  // allowed.
  EXPECT_EQ(buildFails(moveOf(500, "1")), "Move \"m\" has 500 waypoints: a move has at most 499!");
  EXPECT_EQ(buildFails(moveOf(600, "1")), "Move \"m\" has 600 waypoints: a move has at most 499!");
  // The 100,000 waypoints once sent in one move: beyond the size of a program.
  EXPECT_EQ(buildFails(moveOf(100000, "1")), "The program is too large: a program holds at most 200000 JSON values!");
  std::unique_ptr<Program> longest = build(moveOf(499, "1"));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->moves[0].waypoints.size(), 499u);

  // The text put into the JSON and the way the message shows it. 60.0000001 must appear with all
  // its digits: rounded to 60, the message would contradict the range it states.
  const struct {
    const char* t;
    const char* shown;
  } times[] = {
      {"1e308", "1e+308"}, {"1e61", "1e+61"}, {"60.001", "60.001"}, {"60.0000001", "60.0000001"}, {"-0.5", "-0.5"}};
  for (const auto& k : times)
    EXPECT_EQ(buildFails(moveOf(2, k.t)),
              std::string("Move \"m\": the time ") + k.shown + " s of its waypoint 1 lies outside 0 to 60 s!")
        << k.t;
  // The JSON reader takes no number beyond the doubles, but a value made in
  // the process may be one.
  Json::Value endless = parse(moveOf(2, "1"));
  // Only the second reference is changed. The message counts waypoints from 1, so index 1 is
  // reported as waypoint 2.
  endless["moveList"][0]["wpList"][1]["t"] = std::numeric_limits<double>::infinity();
  std::string error;
  // Wrapped in a unique_ptr so that a program returned against expectation is freed and not
  // leaked.
  EXPECT_EQ(std::unique_ptr<Program>(Program::Builder::createProgram(endless, error)), nullptr);
  EXPECT_EQ(error, "Move \"m\": the time inf s of its waypoint 2 lies outside 0 to 60 s!");
  // Both ends of the range are allowed.
  for (const char* t : {"0", "60"}) EXPECT_TRUE(build(moveOf(2, t))) << t;
  // The same rule holds for every builder of programs that reads moves.
  EXPECT_EQ(buildFails(R"({"moveList": [{"wpList": [{"id": 1, "t": 1e61}]}]})"),
            "A move: the time 1e+61 s of its waypoint 1 lies outside 0 to 60 s!");
}

// One upper limit of 86400 s, a day, holds for the plain wait (type 22) and for the interval of
// both conditional waits (types 23 and 28).
TEST(ProgramBuilder, WaitsBeyondTheLongestAreRefused) {
  // A valid condition, so that a wait of type 23 can fail only because of its time.
  const char* cond = R"("cond": {"op": 0, "left": {"type": 1, "value": 1}, "right": {"type": 1, "value": 1}})";
  const struct {
    std::string item;
    const char* error;
  } cases[] = {
      {R"({"id": 1, "type": 22, "time": 1e308})", "Invalid wait time 1e+308 s: a wait lasts at most 86400 s!"},
      {R"({"id": 1, "type": 22, "time": 86400.5})", "Invalid wait time 86400.5 s: a wait lasts at most 86400 s!"},
      {R"({"id": 1, "type": 22, "time": 86400.0000001})",
       "Invalid wait time 86400.0000001 s: a wait lasts at most 86400 s!"},
      {R"({"id": 1, "type": 23, "time": 1e61, )" + std::string(cond) + "}",
       "Invalid wait time 1e+61 s: a wait lasts at most 86400 s!"},
      {R"({"id": 1, "type": 28, "time": 1e61, "diList": [{"idx": 0, "value": 1}]})",
       "Invalid wait time 1e+61 s: a wait lasts at most 86400 s!"},
  };
  for (const auto& k : cases) EXPECT_EQ(buildFails(R"({"program": [)" + k.item + "]}"), k.error) << k.item;
  Json::Value endless = parse(R"({"program": [{"id": 1, "type": 22}]})");
  // Minus infinity is below the upper limit and is refused all the same, while the finite -3
  // further down loads: a time has to be finite as well as not too long.
  endless["program"][0]["time"] = -std::numeric_limits<double>::infinity();
  std::string error;
  EXPECT_EQ(std::unique_ptr<Program>(Program::Builder::createProgram(endless, error)), nullptr);
  EXPECT_EQ(error, "Invalid wait time -inf s: a wait lasts at most 86400 s!");
  // The accepted side: the limit itself, a negative time, and an ordinary interval.
  std::unique_ptr<Program> waits = build(R"({"program": [{"id": 1, "type": 22, "time": 86400},
      {"id": 2, "type": 22, "time": -3}, {"id": 3, "type": 23, "time": 0.1, )" +
                                         std::string(cond) + "}]}");
  ASSERT_TRUE(waits);
  // A cast to a reference throws if the command is of another class, so no check for null is
  // needed.
  EXPECT_EQ(dynamic_cast<Wait&>(*waits->commands[0]).duration, 86400.0);
}

TEST(ProgramBuilder, ProgramSizeAndNestingAreLimited) {
  // Every value counts: the object, the array and its numbers.
  auto padded = [](int numbers) {
    // Three values exist before the numbers: the object, the "program" array and the "pad" array.
    // The builder has no use for "pad", but its content counts towards the size.
    Json::Value json = parse(R"({"program": []})");
    Json::Value& pad = json["pad"];
    pad.resize(static_cast<Json::ArrayIndex>(numbers));
    for (Json::ArrayIndex i = 0; i < pad.size(); ++i) pad[i] = 1;
    return json;
  };
  std::string error;
  // 199997 numbers and the 3 values around them make exactly 200000, the largest size allowed.
  std::unique_ptr<Program> program(Program::Builder::createProgram(padded(200000 - 3), error));
  EXPECT_TRUE(program) << error;
  // One number more makes 200001. The program built before is released by the reset.
  program.reset(Program::Builder::createProgram(padded(200000 - 2), error));
  EXPECT_FALSE(program);
  EXPECT_EQ(error, "The program is too large: a program holds at most 200000 JSON values!");

  // A hundred levels of commands; a group or a condition's chain one more.
  EXPECT_TRUE(build(chainOf(100, 200)));
  const std::string tooDeep = "The program nests its commands too deep: a program has at most 100 levels of commands!";
  EXPECT_EQ(buildFails(chainOf(101, 200)), tooDeep);
  // 20000 nested loops come to about 100000 JSON values, below the size limit, so it is the
  // nesting limit that answers, even at a depth far beyond it.
  EXPECT_EQ(buildFails(chainOf(20000, 20)), tooDeep);
  std::string withIf = chainOf(99, 200);
  // Inserts the condition before the closing "]}" of the text, as a child of the 99th group. Its
  // chain is level 100 and the condition itself level 101, so it is refused where a plain command
  // would still fit.
  withIf.insert(withIf.size() - 2, R"(, {"id": 100, "type": 24, "pId": 99,
      "cond": {"op": 0, "left": {"type": 1, "value": 1}, "right": {"type": 1, "value": 1}}})");
  EXPECT_EQ(buildFails(withIf), tooDeep);
}

// The builder finds a parent by its id in a table; the tree search of
// findCommand (first in pre-order) decides which of two commands with one id
// it is, also when the later one lies earlier in the tree.
TEST(ProgramBuilder, ParentsAreTheCommandsTheTreeSearchFinds) {
  // Id 5 is used by three groups and id 3 by two commands. The first group 5 stands at the top
  // level, the second is added later but inside group 1 and so comes earlier in the tree, and the
  // third lies under the condition in group 1, after the second. Items 9 and 11 show which group 5
  // is taken before and after the third exists.
  const Json::Value json = parse(R"({"program": [
      {"id": 1, "type": 200}, {"id": 5, "type": 200}, {"id": 5, "type": 200, "pId": 1},
      {"id": 9, "type": 22, "pId": 5},
      {"id": 3, "type": 20, "count": 1}, {"id": 3, "type": 200, "pId": 3}, {"id": 10, "type": 0, "pId": 3},
      {"id": 4, "type": 24, "pId": 1, "cond": {"op": 0, "left": {"type": 1, "value": 1}, "right": {"type": 1, "value": 1}}},
      {"id": 5, "type": 200, "pId": 4}, {"id": 11, "type": 0, "pId": 5}]})");
  std::string error;
  std::unique_ptr<Program> program(Program::Builder::createProgram(json, error));
  ASSERT_TRUE(program) << error;
  const auto& group1 = dynamic_cast<CommandWithChildren&>(*program->commands[0]);
  const auto& nested = dynamic_cast<CommandWithChildren&>(*group1.children[0]);
  // First ties the expectation to findCommand itself; the counts of children below then show that
  // the builder's table chose the same command.
  ASSERT_EQ(program->findCommand(5), &nested);
  ASSERT_EQ(nested.children.size(), 2u) << "the nested group comes first in the tree, though added later";
  EXPECT_EQ(nested.children[0]->id, 9);
  EXPECT_EQ(nested.children[1]->id, 11) << "and stays first after a third command with its id";
  // The group 5 listed first gets neither child, although it was the first one the builder saw.
  EXPECT_TRUE(dynamic_cast<CommandWithChildren&>(*program->commands[1]).children.empty());
  const auto& loop3 = dynamic_cast<CommandWithChildren&>(*program->commands[2]);
  ASSERT_EQ(program->findCommand(3), &loop3);
  // The group with id 3 is a child of the loop with id 3. Item 10 goes to the loop, the outer one,
  // and not to the command added last.
  ASSERT_EQ(loop3.children.size(), 2u) << "an ancestor with the id comes before its descendant";
  EXPECT_EQ(loop3.children[1]->id, 10);
}
