// The tuning program's builder, one small program JSON per rule, its bad
// input, and the tuning program's settings and per-pass velocity levels.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "programs/ProgramCommands.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"

namespace {

using TOLMZorv::Service::AutoTuning::CollisionThresholdTuningProgram;
using namespace TOLMZorv::HRI::RobotProgram;
using Builder = CollisionThresholdTuningProgram::Builder;

// Feeds small JSON programs to the tuning builder and checks the commands, moves, waypoints and
// constant-move levels that come out, then exercises the tuning program's own setters and per-pass
// velocity levels. The helper build parses the text, calls createTuningProgram and keeps the
// resulting program beside the error text and the constVel list. A refused input shows as a null
// program, so the pointer is asserted before anything is read through it. One test gives the same
// JSON to the regular program builder to pin down where the two results differ. No controller is
// set up here, so execute is only checked to return false.
constexpr double kDeg = 0.017453292519943295;

// EXPECT_TRUE is used because gtest's ASSERT macros return without a value and so cannot stand in
// a function that returns one. Text that does not parse therefore fails the test but still hands a
// value on to the caller. Input meant to be unparsable has to go to the builder's text overload
// instead.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// Owns what the builder returns: createTuningProgram gives back a raw pointer, and the unique_ptr
// frees it at the end of the test. The other two members are filled through the builder's
// reference parameters.
struct Built {
  std::unique_ptr<CollisionThresholdTuningProgram> program;
  std::string error;
  std::vector<int> constVel;
};

Built build(const std::string& json) {
  Built b;
  b.program.reset(Builder::createTuningProgram(parse(json), b.error, b.constVel));
  return b;
}

// A fragment without the outer braces: the caller writes "{" before it and continues with a comma
// and the remaining keys. Waypoint 1 leaves out the blend keys and waypoint 2 leaves out "p".
// Joint angles are in degrees.
const char* kTwoWaypoints =
    R"("wpList": [{"id": 1, "name": "a", "q": [0, 10, 20, 30, 40, 50], "p": [0.4, 0.1, 0.3, 90, 0, 180]},
                  {"id": 2, "q": [5, 5, 5, 5, 5, 5], "stopBlend": false, "blendRadius": 10}])";

// Ids 3 and 4 hang under loop 2, ids 5 and 6 under loop 4, and id 8 under group 7. With ids 11 and
// 12 dropped, the top level is 1, 2, 7, 9, 10, 13, 14, which are the seven commands indexed below
// in that order.
TEST(TuningProgramBuilder, KeepsMovesAndLoopsAndDisablesTheRest) {
  const Built b = build(std::string("{") + kTwoWaypoints + R"(,
    "moveList": [{"name": "j", "type": 102, "wpList": [{"id": 1, "t": 2.5}, {"id": 2}], "intpl": 0,
                  "boundary": {"velLevel": 7, "accLevel": 6}},
                 {"name": "t", "type": 103, "wpList": [{"id": 2}], "blendOpt": {"constant": true},
                  "boundary": {"velLevel": 4}},
                 {"name": "c", "type": 103, "wpList": [{"id": 1}], "blendOpt": 2}],
    "program": [{"id": 1, "type": 2, "varList": [{"type": 1, "name": "n", "value": 1}]},
                {"id": 2, "type": 20, "count": 5},
                {"id": 3, "type": 103, "name": "t", "pId": 2},
                {"id": 4, "type": 20, "count": -1, "pId": 2},
                {"id": 5, "type": 102, "name": "j", "pId": 4},
                {"id": 6, "type": 0, "pId": 4},
                {"id": 7, "type": 200, "name": "g"},
                {"id": 8, "type": 102, "name": "j", "pId": 7},
                {"id": 9, "type": 100},
                {"id": 10, "type": 101, "enable": false},
                {"id": 11, "type": 22, "time": 1.0},
                {"id": 12, "type": 999, "collisionPolicy": {"policy": 0}},
                {"id": 13, "type": 103, "name": "c"},
                {"id": 14, "type": 21}]})");
  ASSERT_NE(b.program, nullptr) << b.error;
  const Program& p = *b.program;
  // Top level: declaration, loop, group, home, zero, move, break.
  ASSERT_EQ(p.commands.size(), 7u);
  EXPECT_FALSE(p.commands[0]->enable);  // the declaration
  auto* loop = dynamic_cast<Loop*>(p.commands[1]);
  ASSERT_NE(loop, nullptr);
  EXPECT_TRUE(loop->enable);
  // The JSON asks for 5 rounds here and for -1 in the inner loop; both become a single round.
  EXPECT_EQ(loop->count, 1);
  ASSERT_EQ(loop->children.size(), 2u);
  EXPECT_TRUE(loop->children[0]->enable);
  auto* inner = dynamic_cast<Loop*>(loop->children[1]);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->count, 1);
  EXPECT_TRUE(inner->children[0]->enable);   // joint move
  EXPECT_FALSE(inner->children[1]->enable);  // plain command
  EXPECT_FALSE(p.commands[2]->enable);       // group with a move
  // Disabling the group does not reach into it: the move inside keeps its own flag, so a reader of
  // the tree has to look at the parent's flag as well.
  EXPECT_TRUE(dynamic_cast<Group*>(p.commands[2])->children[0]->enable);
  EXPECT_TRUE(p.commands[3]->enable);   // home
  EXPECT_FALSE(p.commands[4]->enable);  // zero, disabled in the JSON
  EXPECT_EQ(p.commands[5]->type, CMD_MOVE_TASK);
  EXPECT_FALSE(p.commands[6]->enable);    // break
  EXPECT_EQ(p.findCommand(11), nullptr);  // wait: skipped
  EXPECT_EQ(p.findCommand(12), nullptr);  // settings: skipped

  // The JSON's settings entry asks for policy 0. That entry is skipped, so the value stays 3
  // whatever the JSON says.
  EXPECT_EQ(p.collisionPolicy, 3);
  EXPECT_TRUE(p.variables.empty());
  // Capacity is checked, not size: the three moves list only four waypoints between them, yet room
  // for kMoveWaypointCapacity entries must already be set aside.
  EXPECT_GE(p.moveWaypoints.capacity(), Program::kMoveWaypointCapacity);
  // Constant moves give their velocity level as read; every move runs at level 1, interpolation 1.
  EXPECT_EQ(b.constVel, (std::vector<int>{4, -1}));
  for (const Move& m : p.moves) {
    EXPECT_EQ(m.velLevel, 1) << m.name;
    EXPECT_EQ(m.accLevel, 1) << m.name;
    EXPECT_EQ(m.interpolation, 1) << m.name;
  }
  ASSERT_EQ(p.moves[0].waypoints.size(), 2u);
  EXPECT_EQ(p.moves[0].waypoints[0].second.time, 2.5);
  // The second waypoint of "j" has no "t", so this is the default time.
  EXPECT_EQ(p.moves[0].waypoints[1].second.time, 3.0);
  // Angles turn from degrees to radians, both in q and in the rotation part of p (index 3), while
  // the position part (index 0) is kept as given.
  EXPECT_NEAR(p.moves[0].waypoints[0].first.q[1], 10 * kDeg, 1e-15);
  EXPECT_NEAR(p.waypoints[0].p[0], 0.4, 1e-15);
  EXPECT_NEAR(p.waypoints[0].p[3], 90 * kDeg, 1e-15);
  // The integer blend option 2 makes the move constant without a process loop, where "t" uses the
  // object form.
  EXPECT_TRUE(p.moves[2].constant);
  EXPECT_FALSE(p.moves[2].processLoop);
}

// Above 1.2 the number is read as degrees and the result is capped at about 0.4712 rad, which is
// 27 degrees: 10 gives 0.1745, while 40 would be 0.698 and is cut. At 1.2 or below it is taken as
// it stands and capped at 0.2, so 1.2 and 0.5 both give 0.2 and 0.05 is kept. Negative, null and
// absent values give 0, and so does a set stopBlend, whatever the radius.
TEST(TuningProgramBuilder, BlendRadiusIsDegreesAboveOnePointTwo) {
  struct {
    const char* json;
    double radius;
    bool stopBlend;
  } cases[] = {
      {R"("blendRadius": 10)", 10 * kDeg, false}, {R"("blendRadius": 40)", 0.47123889803846897, false},
      {R"("blendRadius": 1.2)", 0.2, false},      {R"("blendRadius": 0.5)", 0.2, false},
      {R"("blendRadius": 0.05)", 0.05, false},    {R"("blendRadius": -1)", 0.0, false},
      {R"("blendRadius": null)", 0.0, false},     {R"("stopBlend": true, "blendRadius": 10)", 0.0, true},
      {R"("stopBlend": false)", 0.0, false},
  };
  for (const auto& c : cases) {
    const Built b = build(std::string(R"({"wpList": [{"id": 1, )") + c.json + "}]}");
    ASSERT_NE(b.program, nullptr) << c.json << " " << b.error;
    EXPECT_NEAR(b.program->waypoints[0].blendRadius, c.radius, 1e-15) << c.json;
    EXPECT_EQ(b.program->waypoints[0].stopBlend, c.stopBlend) << c.json;
  }
}

TEST(TuningProgramBuilder, RefusesWhatCannotBeBuilt) {
  const std::string longName(1000, 'n');
  struct {
    const char* what;
    std::string json;
    const char* error;  // null: any text
  } cases[] = {
      {"5-element tcp", R"({"moveList": [{"name": "m", "tcp": [0, 0, 0, 0, 0]}]})", "TCP value is not valid!"},
      {"7-element tcp", R"({"moveList": [{"name": "m", "tcp": [0, 0, 0, 0, 0, 0, 0]}]})", "TCP value is not valid!"},
      {"tcp not a list", R"({"moveList": [{"name": "m", "tcp": 5}]})", "TCP value is not valid!"},
      {"missing waypoint", R"({"moveList": [{"name": "m", "type": 102, "wpList": [{"id": 3}]}]})",
       "Cannot find waypoint!"},
      {"unknown move",
       R"({"moveList": [{"name": "m", "type": 102}], "program": [{"id": 1, "type": 102, "name": "x"}]})",
       "Cannot find Move Command by Name!"},
      {"5-element q", R"({"wpList": [{"id": 1, "q": [1, 2, 3, 4, 5]}]})", "Waypoint joint position is not valid!"},
      {"7-element q", R"({"wpList": [{"id": 1, "q": [1, 2, 3, 4, 5, 6, 7]}]})",
       "Waypoint joint position is not valid!"},
      {"6-element p with text", R"({"wpList": [{"id": 1, "p": [1, 2, 3, 4, 5, "x"]}]})", nullptr},
      {"name a number", R"({"moveList": [{"name": 5}]})", nullptr},
      {"program item not an object", R"({"program": [5]})", nullptr},
      {"loop count a text", R"({"program": [{"id": 1, "type": 20, "count": "many"}]})", nullptr},
      {"velocity level beyond int", R"({"moveList": [{"name": "m", "boundary": {"velLevel": 1e20}}]})", nullptr},
      {"blend option a text", R"({"moveList": [{"name": "m", "blendOpt": "x"}]})", nullptr},
      {"top level a list", R"([1, 2])", nullptr},
  };
  for (const auto& c : cases) {
    Built b;
    // A marker the builder has to overwrite: if it refused the input without setting the error,
    // the old text would still be there and the check below would fail.
    b.error = "before";
    b.program.reset(Builder::createTuningProgram(parse(c.json), b.error, b.constVel));
    EXPECT_EQ(b.program, nullptr) << c.what;
    EXPECT_NE(b.error, "before") << c.what;
    EXPECT_FALSE(b.error.empty()) << c.what;
    if (c.error != nullptr) {
      EXPECT_EQ(b.error, c.error) << c.what;
    }
    // A refusal must leave no levels behind, so a caller cannot pair them with a program that was
    // not built.
    EXPECT_TRUE(b.constVel.empty()) << c.what;
  }

  // Text overload: comments are allowed; text that does not parse leaves the error text alone.
  std::vector<int> constVel;
  std::string error = "unchanged";
  // The explicit std::string selects the text overload; a bare literal could also convert to a
  // Json::Value.
  std::unique_ptr<CollisionThresholdTuningProgram> program(
      Builder::createTuningProgram(std::string("/* taught */ {\"wpList\": [{\"id\": 1}] // end\n}"), error, constVel));
  EXPECT_NE(program, nullptr);
  EXPECT_EQ(error, "unchanged");
  for (const char* text : {"{", "{\"wpList\": [}", "", "nul"}) {
    program.reset(Builder::createTuningProgram(std::string(text), error, constVel));
    EXPECT_EQ(program, nullptr) << text;
    EXPECT_EQ(error, "unchanged") << text;
  }
  // Lists nested 5,000 deep go past JsonCpp's default stack limit of 1000, where its reader throws
  // instead of returning false. The builder must still answer with null; the error text is not
  // compared here.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  program.reset(Builder::createTuningProgram(deep, error, constVel));
  EXPECT_EQ(program, nullptr);

  // Long names are cut to 63 characters; 10,000 waypoints and a move at the
  // deepest of the 100 levels the program builders allow (99 loops nested
  // through parent ids) are built. One level more, or one JSON value beyond
  // the 200,000 of a program, is refused as the program builders refuse it.
  auto nested = [&](int loops, int padding) {
    std::string text = R"({"pad": [)";
    for (int i = 0; i < padding; ++i) text += i ? ",0" : "0";
    text += R"(], "wpList": [)";
    for (int i = 0; i < 10000; ++i) text += (i ? "," : "") + std::string(R"({"id": )") + std::to_string(i) + "}";
    text += R"(], "moveList": [{"name": ")" + longName + R"(", "type": 102, "wpList": [{"id": 9999}]}], "program": [)";
    for (int i = 1; i <= loops; ++i)
      text += (i > 1 ? "," : "") + std::string(R"({"id": )") + std::to_string(i) +
              R"(, "type": 20, "count": 2147483647, "pId": )" + std::to_string(i - 1) + "}";
    return text + R"(, {"id": 5000, "type": 102, "pId": )" + std::to_string(loops) + R"(, "name": ")" +
           longName.substr(0, 63) + R"("}]})";
  };
  // Values: the program, "pad", "wpList" with 10,000 waypoints of 2,
  // "moveList" with one move of 4 and its waypoint of 2, "program" with 99
  // loops of 5 and a move of 5: 20,511, and the padding.
  const Built b = build(nested(99, 0));
  ASSERT_NE(b.program, nullptr) << b.error;
  // The moveList entry carries 1,000 characters and the program's command only the first 63, so
  // the build succeeds only if the lookup compares the cut name.
  EXPECT_EQ(std::string(b.program->moves[0].name), longName.substr(0, 63));
  EXPECT_EQ(b.program->waypoints.size(), 10000u);
  const auto* deepest = dynamic_cast<const Loop*>(b.program->findCommand(99));
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(deepest->count, 1);
  EXPECT_TRUE(b.program->findCommand(5000)->enable);
  // 179,489 zeros bring the count to exactly 200,000, which is still accepted; the next line adds
  // one more and is refused.
  EXPECT_NE(build(nested(99, 200000 - 20511)).program, nullptr);
  EXPECT_EQ(build(nested(99, 200001 - 20511)).error,
            "The program is too large: a program holds at most 200000 JSON values!");
  // With 100 loops the move lands on level 101, one past the limit.
  EXPECT_EQ(build(nested(100, 0)).error,
            "The program nests its commands too deep: a program has at most 100 levels of commands!");
}

// Both builders read waypoints and moves with one reader; where their
// defaults differ, the same JSON gives each builder its own result.
TEST(TuningProgramBuilder, ReadsMovesWithItsOwnDefaultsBesideTheProgramBuilder) {
  const std::string wp = R"("wpList": [{"id": 1, "blendRadius": 0.1}], )";
  // Left open on purpose: each case adds its own keys and then closes the move, the list and the
  // program with "}]}".
  const std::string constantMove = R"("moveList": [{"name": "m", "type": 103, "wpList": [{"id": 1}], )";
  // Expected results are written in the form describe prints. In the case beyond int, 4294967298
  // is 2^32 + 2, so its low 32 bits are 2: the program builder reads a constant move, while the
  // tuning builder reports the range error. For 2.5 the roles turn: only the tuning builder treats
  // the move as constant and lists its level 4.
  struct {
    const char* what;
    std::string json;
    const char* program;  // what the program builder reads
    const char* tuning;   // what the tuning builder reads
  } cases[] = {
      {"stopBlend left out", "{" + wp + R"("moveList": []})", "stop 1 radius 0 vel -1 acc -1 const 0",
       "stop 0 radius 0.1 constVel"},
      {"a level left out", "{" + wp + constantMove + R"("blendOpt": 2, "boundary": {"accLevel": 3}}]})",
       "stop 1 radius 0 vel 0 acc 3 const 1", "stop 0 radius 0.1 constVel -1"},
      {"blend option a real", "{" + wp + constantMove + R"("blendOpt": 2.5, "boundary": {"velLevel": 4}}]})",
       "stop 1 radius 0 vel 4 acc 0 const 0", "stop 0 radius 0.1 constVel 4"},
      {"blend option a text", "{" + wp + constantMove + R"("blendOpt": "2"}]})",
       "stop 1 radius 0 vel -1 acc -1 const 0", "error Value is not convertible to Int."},
      {"blend option beyond int", "{" + wp + constantMove + R"("blendOpt": 4294967298}]})",
       "stop 1 radius 0 vel -1 acc -1 const 1", "error LargestInt out of Int range"},
      {"type a text and q short", R"({"wpList": [{"id": 1, "type": "x", "q": [1]}]})",
       "error Value is not convertible to Int.", "error Waypoint joint position is not valid!"},
  };
  // A null constVel marks a result of the program builder, whose first move is printed in full;
  // otherwise the list of levels is printed. A program without moves prints the same -1, -1 and 0
  // as a move whose boundary and blend option are absent, so such cases read alike.
  auto describe = [](const Program* program, const std::string& error, const std::vector<int>* constVel) {
    if (program == nullptr) return "error " + error;
    char text[128] = "no waypoint";
    if (!program->waypoints.empty())
      std::snprintf(text, sizeof text, "stop %d radius %g", program->waypoints[0].stopBlend ? 1 : 0,
                    double(program->waypoints[0].blendRadius));
    std::string out = text;
    if (constVel != nullptr) {
      out += " constVel";
      for (int level : *constVel) out += " " + std::to_string(level);
    } else if (!program->moves.empty()) {
      const Move& m = program->moves[0];
      std::snprintf(text, sizeof text, " vel %d acc %d const %d", m.velLevel, m.accLevel, m.constant ? 1 : 0);
      out += text;
    } else {
      out += " vel -1 acc -1 const 0";
    }
    return out;
  };
  for (const auto& c : cases) {
    std::string error;
    // Both builders run inside one capture and their output is thrown away. gtest allows one
    // stdout capture at a time, so it has to be ended before the next round starts another.
    testing::internal::CaptureStdout();
    std::unique_ptr<Program> program(Program::Builder::createProgram(parse(c.json), error));
    const Built tuning = build(c.json);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(describe(program.get(), error, nullptr), c.program) << c.what;
    EXPECT_EQ(describe(tuning.program.get(), tuning.error, &tuning.constVel), c.tuning) << c.what;
  }
}

// Both setters limit the value to 0 to 2 and return what they kept, so 3 and INT_MAX give 2 while
// INT_MIN gives 0.
TEST(TuningProgram, SettingsAreClamped) {
  CollisionThresholdTuningProgram program;
  struct {
    int given, kept;
  } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {INT_MAX, 2}, {INT_MIN, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(program.setPrecisionLevel(c.given), c.kept) << c.given;
    EXPECT_EQ(program.precisionLevel, c.kept);
    EXPECT_EQ(program.setSpaceOption(c.given), c.kept) << c.given;
    EXPECT_EQ(program.spaceOption, c.kept);
  }
  program.setConstVel({4, 2});
  // An empty list is ignored, so the levels set just before stay in place.
  program.setConstVel({});
  EXPECT_EQ(program.constVelLevels, (std::vector<int>{4, 2}));
  EXPECT_EQ(program.getThresholdResults(), nullptr);
  EXPECT_FALSE(program.isRunning());
  EXPECT_FALSE(program.execute());  // no controller
}

// A constant move runs at the smaller of the pass level and its entry in the list: with entry 4,
// c1 runs at 3 in pass 3 and at 4 in pass 5. Entries count constant moves only, so the first
// belongs to moves[1], not to the joint move before it. The level 6 in c3's JSON limits nothing,
// as pass 7 runs it at 7.
TEST(TuningProgram, ConstantMovesAreLimitedPerPass) {
  const Built b = build(std::string("{") + kTwoWaypoints + R"(,
    "moveList": [{"name": "j", "type": 102, "wpList": [{"id": 1}]},
                 {"name": "c1", "type": 103, "wpList": [{"id": 2}], "blendOpt": 2, "boundary": {"velLevel": 4}},
                 {"name": "c2", "type": 103, "wpList": [{"id": 1}], "blendOpt": 2, "boundary": {"velLevel": 0}},
                 {"name": "c3", "type": 103, "wpList": [{"id": 2}], "blendOpt": 2, "boundary": {"velLevel": 6}}]})");
  ASSERT_NE(b.program, nullptr) << b.error;
  // Built is const, but a const unique_ptr still gives access to a modifiable program, which the
  // calls below change.
  CollisionThresholdTuningProgram& p = *b.program;
  // The list covers two of the three constant moves: the third runs unlimited.
  p.setConstVel({4, 0});
  struct {
    int v;
    int j, c1, c2, c3;
  } passes[] = {{1, 1, 1, 0, 1}, {3, 3, 3, 0, 3}, {5, 5, 4, 0, 5}, {7, 7, 4, 0, 7}, {9, 9, 4, 0, 9}};
  for (const auto& pass : passes) {
    testing::internal::CaptureStdout();
    p._setVelocityLevel(pass.v);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.moves[0].velLevel, pass.j);
    EXPECT_EQ(p.moves[1].velLevel, pass.c1);
    EXPECT_EQ(p.moves[1].accLevel, pass.c1);
    EXPECT_EQ(p.moves[2].velLevel, pass.c2);
    EXPECT_EQ(p.moves[3].velLevel, pass.c3);
    // Pass 5 is the one whose output is compared in full, as it shows all three branches: case 1
    // for the joint move, case 3 for a constant move with an entry, and case 2 for the constant
    // move past the end of the list.
    if (pass.v == 5) {
      EXPECT_EQ(printed,
                "case 1\nmove.moveCmdType: 102, bldConst: 0, input vel: 5, name: j, limit: 5\n"
                "case 3\nmove.moveCmdType: 103, bldConst: 1, input vel: 5, name: c1, limit: 4\n"
                "case 3\nmove.moveCmdType: 103, bldConst: 1, input vel: 5, name: c2, limit: 0\n"
                "case 2\nmove.moveCmdType: 103, bldConst: 1, input vel: 5, name: c3, limit: 5\n");
    }
  }
}

}  // namespace
