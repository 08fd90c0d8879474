// Pick-and-place items and pallet definitions of program JSON, built on the
// real model: the generated commands in their order, the keys and defaults of
// the item tables, the tool checks against the tool set the program brings,
// and every failure text.
#include <gtest/gtest.h>

#include <json/json.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "PnPTestSupport.h"
#include "io_tools/ToolManager.h"
#include "programs/PnPCommands.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramUtils.h"

namespace {

using namespace PnPTesting;
using RP::Command;
using RP::Group;
using RP::MoveCommand;
using RP::Palletizing;
using RP::PnP;
using RP::PnPPoint;
using RP::Program;
using RP::ProgramUtils;
using RP::ToolCmdCommand;
using RP::ToolMoveInfo;

// Degrees per radian: program JSON gives angles in degrees, while the built model holds radians.
constexpr double kRadToDeg = 57.29577951308232;

// Text that does not parse marks the test as failed but does not stop it; the caller then works on
// with whatever value was read.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

/// A JSON array of the given values.
Json::Value list(const Json::Value& a, const Json::Value& b = Json::Value()) {
  // A null second value is left out, so list(a) gives an array of one element.
  Json::Value out(Json::arrayValue);
  out.append(a);
  if (!b.isNull()) out.append(b);
  return out;
}

/// A point object of program JSON (degrees) for joints q.
Json::Value pointJson(const Vector6d& q) {
  // Appending to a member that does not exist yet turns it into an array. The pose is six zeros,
  // which lies within the pose bounds the builder checks.
  Json::Value point;
  for (int i = 0; i < 6; ++i) point["q"].append(q[i] * kRadToDeg);
  for (int i = 0; i < 6; ++i) point["p"].append(0.0);
  return point;
}

/// Tools: 1 a gripper (application type 1) with "Hold" and "Release", 2 a tool
/// of another application type with both, 3 a gripper without "Release".
Json::Value toolInfo() {
  return parse(R"([
    {"id": 1, "name": "gripper", "appType": 1, "toolCommand": [
      {"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 0, "value": 1}]},
      {"id": 2, "name": "Release", "commType": 1, "doMap": [{"idx": 0, "value": 0}]}]},
    {"id": 2, "name": "welder", "appType": 2, "toolCommand": [
      {"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 1, "value": 1}]},
      {"id": 2, "name": "Release", "commType": 1, "doMap": [{"idx": 1, "value": 0}]}]},
    {"id": 3, "name": "half", "appType": 1, "toolCommand": [
      {"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 2, "value": 1}]}]}])");
}

// Each test puts together program JSON from the helpers, has the real builder turn it into a
// Program and inspects the resulting tree or the error text. The helpers return valid JSON, so a
// test changes only the part it is about.
class PnPBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The builder takes settings from this controller, such as the default waypoint time that ends
    // up in each generated move.
    TOLMZorv::HRI::ProgramManager::getInstance()->controller = &c;
    // The process-wide set holds nothing: every tool comes with the program.
    TOLMZorv::HRI::ToolManager::getInstance()->clear();
  }

  /// Settings item with the tools and `pallets`, then `items`.
  Json::Value programJson(const Json::Value& items, const Json::Value& pallets = Json::Value()) const {
    // The settings item goes first because the builder reads the items in order: pallets defined
    // after the item that needs them are not found.
    Json::Value settings;
    settings["id"] = 999;
    settings["type"] = 999;
    settings["toolInfo"] = toolInfo();
    if (!pallets.isNull()) settings["palletInfo"] = pallets;
    Json::Value json;
    json["program"].append(settings);
    for (const Json::Value& item : items) json["program"].append(item);
    return json;
  }

  /// A pick (201) or place (202) item at a point target.
  Json::Value pointItem(int type, const Vector6d& q) const {
    // Distances are in metres and the last three TCP values in degrees. There is no boundary,
    // reference frame or wait, so unless a test adds them the defaults apply.
    Json::Value item = parse(R"({"id": 7, "toolId": 1,
        "target": {"type": 0, "tcp": [0.01, -0.02, 0.1, 2.0, -3.0, 10.0]},
        "approach": {"direction": 0, "distance": 0.05},
        "retract": {"direction": 1, "distance": 0.04}})");
    item["type"] = type;
    item["target"]["point"] = pointJson(q);
    return item;
  }

  /// A pallet of corners around the down posture, 0.1 m apart.
  Json::Value palletJson(int id, int size0, int size1, int order) const {
    // Takes P, the TCP position in the down posture, from the KDL arm and computes joints for
    // three corners: P, P moved 0.1 m along x and P moved 0.1 m along y. The diagonal (1, -1, -1)
    // reverses y and z, so the tool's z axis points down at each corner, and the TCP of 0.1 m
    // matches the one palletItem() uses.
    const double tcp[6] = {0, 0, 0.1, 0, 0, 0};
    const Eigen::Vector3d P = kdlTcp(ZorvTesting::KdlArm(), downPosture(), tcp).topRightCorner<3, 1>();
    const Eigen::Matrix3d down = zyx(0.3, 0, 0) * Eigen::Vector3d(1, -1, -1).asDiagonal();
    Json::Value pallet;
    pallet["id"] = id;
    pallet["name"] = "tray";
    pallet["size"].append(size0);
    pallet["size"].append(size1);
    pallet["palletizingOrder"] = order;
    const Eigen::Vector3d at[3] = {P, P + Eigen::Vector3d(0.1, 0, 0), P + Eigen::Vector3d(0, 0.1, 0)};
    for (const Eigen::Vector3d& p : at) pallet["points"].append(pointJson(postureFor(tcp, downPosture(), down, p)));
    return pallet;
  }

  /// A pallet pick item on pallet `palletId`.
  Json::Value palletItem(int type, int palletId) const {
    // The approach names only a velocity level, so its acceleration level has to come from the
    // target's 6. The retract's waitTime of 0.5 s adds a "wait" at the end of every group built
    // from this item.
    Json::Value item = parse(R"({"id": 8, "toolId": 1, "name": "stack",
        "target": {"type": 1, "tcp": [0, 0, 0.1, 0, 0, 0], "boundary": {"velLevel": 4, "accLevel": 6}},
        "approach": {"direction": 1, "distance": 0.05, "boundary": {"velLevel": 2}},
        "retract": {"direction": 0, "distance": 0.06, "waitTime": 0.5}})");
    item["type"] = type;
    item["target"]["pallet"]["palletId"] = palletId;
    return item;
  }

  // A refused program is reported with the builder's reason, but the test goes on with a null
  // pointer; callers that use the result have to check it first.
  std::unique_ptr<Program> build(const Json::Value& json) {
    std::string error;
    std::unique_ptr<Program> program(Program::Builder::createProgram(json, error));
    EXPECT_TRUE(program) << error;
    return program;
  }
  // Returns the builder's reason so that the caller can compare the text. A program that is built
  // after all marks the test as failed and is freed here.
  std::string buildFails(const Json::Value& json) {
    std::string error;
    std::unique_ptr<Program> program(Program::Builder::createProgram(json, error));
    EXPECT_FALSE(program);
    return error;
  }

  /// The generated commands of a group, one word each.
  static std::vector<std::string> layout(const Group& group) {
    // A move becomes its name and type, as in "Approach/102", a tool command its command name and
    // a wait its kind. Any other command becomes "?", so an unexpected one shows up as a
    // difference and is not passed over.
    std::vector<std::string> words;
    for (const Command* command : group.children) {
      if (const auto* move = dynamic_cast<const MoveCommand*>(command)) {
        words.push_back(std::string(move->move->name) + "/" + std::to_string(move->type));
      } else if (const auto* tool = dynamic_cast<const ToolCmdCommand*>(command)) {
        words.push_back(tool->cmdName);
      } else if (dynamic_cast<const RP::WaitFor*>(command)) {
        words.push_back("waitFor");
      } else if (dynamic_cast<const RP::WaitForDIs*>(command)) {
        words.push_back("waitForDIs");
      } else if (dynamic_cast<const RP::Wait*>(command)) {
        words.push_back("wait");
      } else {
        words.push_back("?");
      }
    }
    return words;
  }

  TOLMZorv::ZorvController& c = controller();
};

using Words = std::vector<std::string>;

// A pick at a point: the expansion's order, the points the geometry computes,
// and everything each generated command and move carries.
TEST_F(PnPBuilderTest, PickAtAPointExpandsIntoOneGroup) {
  Json::Value item = pointItem(201, basePosture());
  // 80 characters go in and the first 63 are kept.
  item["name"] = std::string(80, 'n');
  // The frame's angles are in degrees, and the built item holds them in radians: 30 degrees become
  // about 0.5236.
  item["target"]["refFrame"] = parse(R"({"type": 1, "tref": [0.1, 0.2, 0.3, 10, 20, 30]})");
  item["target"]["boundary"] = parse(R"({"velLevel": 7, "accLevel": 2})");
  item["approach"]["boundary"] = parse(R"({"velLevel": 3, "accLevel": 4})");
  std::unique_ptr<Program> program = build(programJson(list(item)));
  ASSERT_TRUE(program);
  ASSERT_EQ(program->commands.size(), 1u);
  auto* pnp = dynamic_cast<PnP*>(program->commands[0]);
  ASSERT_NE(pnp, nullptr);
  EXPECT_EQ(pnp->id, 7);
  EXPECT_EQ(pnp->type, 201);
  EXPECT_EQ(pnp->toolId, 1);
  EXPECT_FALSE(pnp->isPallet);
  EXPECT_EQ(std::string(pnp->name), std::string(63, 'n'));
  EXPECT_EQ(pnp->refFrameType, 1);
  EXPECT_DOUBLE_EQ(pnp->refFrameTref[5], 30 * RP::kDegToRad);
  EXPECT_DOUBLE_EQ(pnp->tcp[5], 10 * RP::kDegToRad);
  EXPECT_EQ(pnp->velLevel, 7);
  EXPECT_EQ(pnp->accLevel, 2);
  EXPECT_EQ(pnp->approach->velLevel, 3);
  EXPECT_EQ(pnp->approach->accLevel, 4);
  EXPECT_EQ(pnp->retract->velLevel, 7);  // the target's levels
  EXPECT_EQ(pnp->retract->accLevel, 2);
  // The joints went from radians to degrees and back, which costs the last digits, so they are
  // compared with a tolerance.
  EXPECT_LT((jointsOf(pnp->point) - basePosture()).cwiseAbs().maxCoeff(), 1e-12);

  const Group* group = pnp->body;
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->type, 200);
  EXPECT_EQ(group->id, -1);
  EXPECT_EQ(group->parent, pnp);
  // A pick opens the gripper between the approach point and the target, closes it at the target
  // and then retracts.
  EXPECT_EQ(layout(*group), (Words{"Approach/102", "Release", "Target/103", "Hold", "Retract/103"}));

  PnPPoint expected;
  // Computes the three points again from the built item. The builder has to arrive at the same
  // numbers, so the waypoints below are compared exactly and not with a tolerance.
  ASSERT_TRUE(ProgramUtils::calcPnPPoint(pnp->point, pnp, expected, nullptr));
  const RP::Point* points[3] = {&expected.approach, &expected.target, &expected.retract};
  // A move's levels belong to the stroke it travels, not to the point it ends at. The move to the
  // approach point uses the target's 7 and 2, the move from there to the target uses the
  // approach's 3 and 4, and the last uses the retract's, which are the target's again because the
  // retract has no boundary.
  const int levels[3][2] = {{7, 2}, {3, 4}, {7, 2}};
  ASSERT_EQ(group->moves.size(), 3u);
  for (int m = 0; m < 3; ++m) {
    const RP::Move& move = group->moves[m];
    EXPECT_EQ(move.velLevel, levels[m][0]) << m;
    EXPECT_EQ(move.accLevel, levels[m][1]) << m;
    EXPECT_EQ(move.interpolation, 1);
    EXPECT_EQ(move.offsetType, -1);
    EXPECT_FALSE(move.processLoop || move.constant);
    EXPECT_EQ(move.refFrameType, 1);
    EXPECT_DOUBLE_EQ(move.refFramePose[3], 10 * RP::kDegToRad);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(move.tcp[i], pnp->tcp[i]);
    ASSERT_EQ(move.waypoints.size(), 1u);
    const TOLMMotion::Waypoint& wp = move.waypoints[0].first;
    // Generated waypoints carry no id or name of their own, so they cannot be mistaken for taught
    // ones.
    EXPECT_EQ(wp.id, -1);
    EXPECT_EQ(wp.name[0], '\0');
    EXPECT_EQ(wp.type, 0);
    EXPECT_EQ(wp.tBase, 0);
    EXPECT_TRUE(wp.stopBlend);
    EXPECT_EQ(double(wp.blendRadius), 0.0);
    // The JSON gives no time for these waypoints, so the controller's default is used.
    EXPECT_EQ(double(move.waypoints[0].second.time), c.defaultJointWaypointTime.load());
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(double(wp.q[i]), points[m]->q[i]) << m;
      EXPECT_EQ(double(wp.p[i]), points[m]->p[i]) << m;
    }
  }
  // The move commands point into the group's own moves.
  EXPECT_EQ(static_cast<const MoveCommand*>(group->children[0])->move, &group->moves[0]);
  // Child 4 is the retract but uses move 2, because the tool commands among the children have no
  // move.
  EXPECT_EQ(static_cast<const MoveCommand*>(group->children[4])->move, &group->moves[2]);
  for (const Command* command : group->children) {
    EXPECT_EQ(command->id, -1);
    EXPECT_TRUE(command->enable);
    EXPECT_EQ(command->parent, group);
  }
  const auto* tool = static_cast<const ToolCmdCommand*>(group->children[1]);
  // The command carries the tool's id and, as layout() showed, the name of the tool command; cmdId
  // stays -1 and toolName stays empty.
  EXPECT_EQ(tool->toolId, 1);
  EXPECT_EQ(tool->cmdId, -1);
  EXPECT_EQ(tool->toolName[0], '\0');
  // A command in a pick's body is not found by id.
  EXPECT_EQ(program->findCommand(7), pnp);
}

// Each case adds members to both strokes and lists the expected commands. An approach wait comes
// after the first tool command and before the move to the target; a retract wait comes last. With
// both a waitFor and a waitTime, as in the third case, the condition is waited for first and the
// time after it. A time of 0 or -1 and a waitFor of type 0 or 3 add no command.
TEST_F(PnPBuilderTest, PlaceSwapsTheToolCommandsAndWaitsFollowTheirStrokes) {
  struct Case {
    int type;
    const char* approach;
    const char* retract;
    Words words;
  } cases[] = {
      {202, "{}", "{}", {"Approach/102", "Hold", "Target/103", "Release", "Retract/103"}},
      {201,
       R"({"waitTime": 0.5})",
       R"({"waitFor": {"type": 1, "time": 0.1, "cond": {"op": 0, "left": {"type": 11, "value": 3},
                                                          "right": {"type": 4, "value": 1}}}})",
       {"Approach/102", "Release", "wait", "Target/103", "Hold", "Retract/103", "waitFor"}},
      {202,
       R"({"waitFor": {"type": 2, "time": 0.2, "diList": [{"idx": 1, "value": 1}]}, "waitTime": 1.5})",
       R"({"waitTime": 0, "waitFor": {"type": 3}})",
       {"Approach/102", "Hold", "waitForDIs", "wait", "Target/103", "Release", "Retract/103"}},
      {201,
       R"({"waitTime": -1})",
       R"({"waitFor": {"type": 0}})",
       {"Approach/102", "Release", "Target/103", "Hold", "Retract/103"}},
  };
  for (const Case& k : cases) {
    Json::Value item = pointItem(k.type, basePosture());
    // Adds the case's members to those the item already has, so the direction and distance of the
    // stroke stay valid.
    for (const auto& key : parse(k.approach).getMemberNames()) item["approach"][key] = parse(k.approach)[key];
    for (const auto& key : parse(k.retract).getMemberNames()) item["retract"][key] = parse(k.retract)[key];
    std::unique_ptr<Program> program = build(programJson(list(item)));
    ASSERT_TRUE(program);
    auto* pnp = dynamic_cast<PnP*>(program->commands[0]);
    ASSERT_NE(pnp, nullptr);
    EXPECT_EQ(pnp->type, k.type);
    EXPECT_EQ(layout(*pnp->body), k.words) << k.approach << " " << k.retract;
    // The strokes keep their own commands; the group's are copies.
    if (pnp->retract->waitCommand) {
      // Only the second case has a retract waitFor that produces a command. It is then the last
      // child of the body, as an object separate from the one the stroke keeps.
      EXPECT_EQ(pnp->retract->waitType, ToolMoveInfo::WAIT_FOR);
      EXPECT_NE(pnp->body->children.back(), pnp->retract->waitCommand);
    } else {
      EXPECT_EQ(pnp->retract->waitType, ToolMoveInfo::WAIT_NONE);
    }
  }
}

TEST_F(PnPBuilderTest, LevelsDefaultToFiveAndStrokesKeepTheTargetsOther) {
  // No boundary on the target gives levels 5 and 5. A stroke replaces only the level it names: the
  // approach becomes 8 and 5, the retract 5 and 1.
  Json::Value item = pointItem(201, basePosture());
  item["approach"]["boundary"] = parse(R"({"velLevel": 8})");
  item["retract"]["boundary"] = parse(R"({"accLevel": 1})");
  std::unique_ptr<Program> program = build(programJson(list(item)));
  ASSERT_TRUE(program);
  const auto* pnp = dynamic_cast<PnP*>(program->commands[0]);
  ASSERT_NE(pnp, nullptr);
  EXPECT_EQ(pnp->velLevel, 5);
  EXPECT_EQ(pnp->accLevel, 5);
  EXPECT_EQ(pnp->approach->velLevel, 8);
  EXPECT_EQ(pnp->approach->accLevel, 5);
  EXPECT_EQ(pnp->retract->velLevel, 5);
  EXPECT_EQ(pnp->retract->accLevel, 1);
  EXPECT_EQ(pnp->refFrameType, 0);
  EXPECT_EQ(pnp->body->moves[0].refFrameType, 0);

  // A target boundary with one member: the other reads 0.
  item["target"]["boundary"] = parse(R"({"velLevel": 6})");
  // The default of 5 applies only when the whole boundary is absent. With {"velLevel": 6} the
  // target has 6 and 0, and the approach, which names only its velocity level, takes over that 0.
  program = build(programJson(list(item)));
  ASSERT_TRUE(program);
  pnp = dynamic_cast<PnP*>(program->commands[0]);
  EXPECT_EQ(pnp->velLevel, 6);
  EXPECT_EQ(pnp->accLevel, 0);
  EXPECT_EQ(pnp->approach->accLevel, 0);
}

// Every failure of the item tables is an error text and no program.
TEST_F(PnPBuilderTest, FailureTable) {
  // Every case gets this 3 by 2 pallet with id 4; the cases with a point target do not use it.
  const Json::Value pallet = palletJson(4, 3, 2, 0);
  struct Case {
    const char* what;
    // Applied to a fresh, valid pick at a point, so the expected text belongs to the defect the
    // case introduces.
    std::function<void(Json::Value& item)> change;
    const char* error;
  } cases[] = {
      {"target type 2", [](Json::Value& i) { i["target"]["type"] = 2; }, "Cannot Parse Target of Pick/Place!"},
      {"target type -1", [](Json::Value& i) { i["target"]["type"] = -1; }, "Cannot Parse Target of Pick/Place!"},
      {"tcp of 5", [](Json::Value& i) { i["target"]["tcp"].resize(5); }, "TCP value of Pick/Place is not valid!"},
      {"tcp not an array", [](Json::Value& i) { i["target"]["tcp"] = 3; }, "TCP value of Pick/Place is not valid!"},
      {"no toolId", [](Json::Value& i) { i.removeMember("toolId"); }, "There is no selected tool for Pick/Place."},
      {"toolId -1", [](Json::Value& i) { i["toolId"] = -1; }, "There is no selected tool for Pick/Place."},
      {"unknown tool", [](Json::Value& i) { i["toolId"] = 9; }, "Invalid Tool AppType for Pick/Place."},
      {"other app type", [](Json::Value& i) { i["toolId"] = 2; }, "Invalid Tool AppType for Pick/Place."},
      {"no Release", [](Json::Value& i) { i["toolId"] = 3; },
       "There is no Commands 'Hold' and 'Release' for Pick/Place."},
      {"no approach", [](Json::Value& i) { i.removeMember("approach"); },
       "Pick/Place Approach Distance have to be more than 0."},
      {"approach 0", [](Json::Value& i) { i["approach"]["distance"] = 0; },
       "Pick/Place Approach Distance have to be more than 0."},
      {"retract -0.1", [](Json::Value& i) { i["retract"]["distance"] = -0.1; },
       "Pick/Place Retract Distance have to be more than 0."},
      {"unreachable", [](Json::Value& i) { i["approach"]["distance"] = 3.0; },
       "Target point calculation error! Singular pose or other error."},
      {"unknown pallet", [](Json::Value& i) { i["target"] = parse(R"({"type": 1, "pallet": {"palletId": 5}})"); },
       "Cannot Find Pallet!"},
      {"pallet directions",
       [](Json::Value& i) {
         // The tool turned half a turn: its x axis points against the pallet's first axis.
         i["target"] = parse(R"({"type": 1, "tcp": [0, 0, 0.1, 0, 0, 180], "pallet": {"palletId": 4}})");
         // Approach direction 2 is the part of this case that depends on how the tool is turned;
         // the retract keeps direction 0.
         i["approach"]["direction"] = 2;
       },
       "The Pallet has Invalid Approach and/or Retract Directions!"},
      {"third position unreachable",
       [](Json::Value& i) {
         // 2.5 m lies within the pose bound of 5 m, so the value passes the range check and fails
         // only when joints are computed for it. The position has index 2 and the message counts
         // from 1, hence "#3".
         i["target"] = parse(R"({"type": 1, "tcp": [0, 0, 0.1, 0, 0, 0], "pallet": {"palletId": 4,
             "customPoints": [{"idx": 2, "point": {"p": [2.5, 0, 0, 0, 0, 0]}}]}})");
         i["approach"]["direction"] = 1;
       },
       "The pose of target point index #3 of the pallet is Singular Position!"},
      {"approach unreachable",
       [](Json::Value& i) {
         i["target"] = parse(R"({"type": 1, "tcp": [0, 0, 0.1, 0, 0, 0], "pallet": {"palletId": 4}})");
         i["approach"]["direction"] = 1;
         // The target itself can be reached; a stroke of 3 m puts the approach point out of reach
         // at the very first position. The retract case below does the same with its own distance.
         i["approach"]["distance"] = 3.0;
       },
       "The pose of approach point index #1 of the pallet is Singular Position!"},
      {"retract unreachable",
       [](Json::Value& i) {
         i["target"] = parse(R"({"type": 1, "tcp": [0, 0, 0.1, 0, 0, 0], "pallet": {"palletId": 4}})");
         i["approach"]["direction"] = 1;
         i["retract"]["distance"] = 3.0;
       },
       "The pose of retract point index #1 of the pallet is Singular Position!"},
  };
  for (const Case& k : cases) {
    Json::Value item = pointItem(201, basePosture());
    k.change(item);
    EXPECT_EQ(buildFails(programJson(list(item), list(pallet))), k.error) << k.what;
    // The point calculation works with the item's TCP on kinematics that are shared with the
    // controller. A failure in the middle of it must put the zero TCP back, or later calculations
    // would start from the wrong tool.
    EXPECT_TRUE(sharedKinematicsAtZeroTcp(c)) << k.what;
  }
}

// A side of 1 is too small. The upper limit applies to the product of the sides: 400 × 250 =
// 100000, 400 × 249 = 99600 and 100 × 101 = 10100 are all refused, while the 100 × 100 = 10000
// pallet of a later test is accepted. Orders 4 and -1 are refused; 0, 1 and 2 are used by other
// tests.
TEST_F(PnPBuilderTest, PalletSizeAndOrderFailures) {
  struct Case {
    int size0, size1, order;
    const char* error;
  } cases[] = {
      {1, 5, 0, "The size of the pallet is invalid (too small or too large)."},
      {400, 250, 0, "The size of the pallet is invalid (too small or too large)."},
      {400, 249, 0, "The size of the pallet is invalid (too small or too large)."},
      {100, 101, 0, "The size of the pallet is invalid (too small or too large)."},
      {3, 2, 4, "The order of the pallet is invalid."},
      {3, 2, -1, "The order of the pallet is invalid."},
  };
  for (const Case& k : cases) {
    Json::Value pallets(Json::arrayValue);
    pallets.append(palletJson(4, k.size0, k.size1, k.order));
    EXPECT_EQ(buildFails(programJson(list(palletItem(201, 4)), pallets)), k.error);
  }
}

// Taught points, TCPs and frames outside the joint range or the pose bounds
// are refused before any geometry uses them (a pallet corner of 1e308 degrees
// once gave a pallet, and the arm moved to positions made from its sine and
// cosine); so are stroke waits beyond the longest wait.
TEST_F(PnPBuilderTest, PointsAndSettingsOutsideTheirRangesAreRefused) {
  struct Case {
    const char* what;
    // Receives item and pallet because the bad value may sit in either. A pallet's corners are
    // checked even though the item here aims at a point and does not use the pallet. In the
    // messages corners count from 0 but joints from 1, so q[5] of corner 2 reads "Corner point 2
    // ... joint 6".
    std::function<void(Json::Value& item, Json::Value& pallet)> change;
    const char* error;
  } cases[] = {
      {"corner 1e308", [](Json::Value&, Json::Value& p) { p["points"][1]["q"][0] = 1e308; },
       "Corner point 1 of pallet 4 is invalid: joint 1 = 1e+308 degrees lies outside the software range of +-174.5 "
       "degrees"},
      {"corner 400 degrees", [](Json::Value&, Json::Value& p) { p["points"][0]["q"][0] = 400; },
       "Corner point 0 of pallet 4 is invalid: joint 1 = 400 degrees lies outside the software range of +-174.5 "
       "degrees"},
      {"corner beyond the range", [](Json::Value&, Json::Value& p) { p["points"][2]["q"][5] = -215; },
       "Corner point 2 of pallet 4 is invalid: joint 6 = -215 degrees lies outside the software range of +-214.5 "
       "degrees"},
      {"corner of infinite degrees",
       [](Json::Value&, Json::Value& p) { p["points"][2]["q"][2] = std::numeric_limits<double>::infinity(); },
       "Corner point 2 of pallet 4 is invalid: joint 3 = inf is not a finite number"},
      {"corner far away", [](Json::Value&, Json::Value& p) { p["points"][2]["p"][0] = 1e308; },
       "Corner point 2 of pallet 4 is invalid: task pose x = 1e+308 m lies outside the workspace bound of +-5 m"},
      {"target point", [](Json::Value& i, Json::Value&) { i["target"]["point"]["q"][5] = 220; },
       "The target point of Pick/Place item 7 is invalid: joint 6 = 220 degrees lies outside the software range of "
       "+-214.5 degrees"},
      {"target pose", [](Json::Value& i, Json::Value&) { i["target"]["point"]["p"][4] = 1e61; },
       "The target point of Pick/Place item 7 is invalid: task pose v = 1.7453292519943295e+59 rad lies outside the "
       "angle bound (one turn) of +-6.283185307179586 rad"},
      {"custom point",
       [](Json::Value& i, Json::Value&) {
         // Joint values are reported in degrees, pose angles in radians: the "target pose" case
         // above turns 1e61 degrees into about 1.745e59 rad. This case changes the item's id to 8
         // and finds it in the message, together with the position index as the JSON gives it,
         // counted from 0.
         i["id"] = 8;
         i["target"] = parse(R"({"type": 1, "tcp": [0, 0, 0.1, 0, 0, 0], "pallet": {"palletId": 4,
             "customPoints": [{"idx": 2, "point": {"q": [1e308, 0, 0, 0, 0, 0]}}]}})");
         i["approach"]["direction"] = 1;
       },
       "The custom point of position index 2 of Pick/Place item 8 is invalid: joint 1 = 1e+308 degrees lies outside "
       "the software range of +-174.5 degrees"},
      {"TCP", [](Json::Value& i, Json::Value&) { i["target"]["tcp"][2] = 1e308; },
       "The TCP of Pick/Place item 7 is invalid: z = 1e+308 m lies outside the tool bound of +-2 m"},
      {"frame pose",
       [](Json::Value& i, Json::Value&) {
         // The frame's x of 9 m exceeds the workspace bound of 5 m, which also limits task poses;
         // a TCP has the narrower bound of 2 m.
         i["target"]["refFrame"] = parse(R"({"type": 1, "tref": [9, 0, 0, 0, 0, 0]})");
       },
       "The reference frame of Pick/Place item 7 is invalid: x = 9 m lies outside the workspace bound of +-5 m"},
      {"frame points",
       [](Json::Value& i, Json::Value&) {
         // The bad coordinate is in the second of the three points, and the message counts from 1:
         // "point 2".
         i["target"]["refFrame"] = parse(R"({"type": 2, "points": [[0, 0, 0], [0, 1e308, 0], [0, 0, 1]]})");
       },
       "The reference frame of Pick/Place item 7 is invalid: point 2: y = 1e+308 m lies outside the workspace bound "
       "of +-5 m"},
      {"wait time", [](Json::Value& i, Json::Value&) { i["retract"]["waitTime"] = 1e308; },
       "Invalid wait time 1e+308 s: a wait lasts at most 86400 s!"},
      {"check interval",
       [](Json::Value& i, Json::Value&) {
         // The interval at which a waitFor checks its inputs has the same upper limit as a plain
         // wait time.
         i["approach"]["waitFor"] = parse(R"({"type": 2, "time": 1e61, "diList": [{"idx": 3, "value": 1}]})");
       },
       "Invalid wait time 1e+61 s: a wait lasts at most 86400 s!"},
  };
  for (const Case& k : cases) {
    // Both are made anew for each case, since change() edits them in place.
    Json::Value item = pointItem(201, basePosture());
    Json::Value pallet = palletJson(4, 3, 2, 0);
    k.change(item, pallet);
    EXPECT_EQ(buildFails(programJson(list(item), list(pallet))), k.error) << k.what;
  }
  // At the edges: the longest wait, a joint just inside its range.
  Json::Value item = pointItem(201, basePosture());
  // The limit itself is allowed: 86400 s is one full day.
  item["retract"]["waitTime"] = 86400;
  Json::Value pallet = palletJson(4, 3, 2, 0);
  // The range of joint 6 ends at 214.5 degrees, so 214.4 is just inside and the build has to
  // succeed.
  pallet["points"][2]["q"][5] = 214.4;  // a corner no item uses
  EXPECT_TRUE(build(programJson(list(item), list(pallet))));
}

// The pallets of one program have at most 20,000 positions together; the
// pallet that would pass them is refused before its points are computed
// (4 + 10,000 computed, the next 10,000 refused).
TEST_F(PnPBuilderTest, PalletPositionsOfAProgramAreLimited) {
  Json::Value pallets(Json::arrayValue);
  // 100 × 100 gives 10000 positions, the largest pallet these tests build, and the second pallet
  // adds 2 × 2 = 4.
  pallets.append(palletJson(4, 100, 100, 0));
  pallets.append(palletJson(5, 2, 2, 0));
  // Makes one pick item per pallet id, with item ids counting up from 8. Naming a pallet twice
  // computes its positions twice, and both count towards the limit.
  auto items = [&](std::initializer_list<int> palletIds) {
    Json::Value list(Json::arrayValue);
    for (int id : palletIds) {
      Json::Value item = palletItem(201, id);
      item["id"] = 8 + static_cast<int>(list.size());
      list.append(item);
    }
    return list;
  };
  testing::internal::CaptureStdout();
  // The running total is 4, then 10004; the third item would bring it to 20004, above 20000.
  EXPECT_EQ(buildFails(programJson(items({5, 4, 4}), pallets)),
            "The pallets of the program have too many positions: at most 20000 together!");
  const std::string printed = testing::internal::GetCapturedStdout();
  size_t parsed = 0;
  // Counts the builder's success lines by moving one character past each match before searching
  // again. Two of them show that the failure came at the third item and not earlier.
  for (size_t at = 0; (at = printed.find("Pick/Place Command Parsed Successfully!", at)) != std::string::npos; ++at)
    ++parsed;
  EXPECT_EQ(parsed, 2u) << "the first two items were built";
}

// JSON of the wrong kind inside an item fails through the build's catch with
// the library's message.
TEST_F(PnPBuilderTest, JsonTypeErrorsFailTheBuild) {
  // Each change puts a value of the wrong kind where the builder reads another, for instance a
  // number in place of the point object. JsonCpp reports such a mismatch by throwing, and the
  // builder has to turn that into an ordinary failure.
  const std::function<void(Json::Value&)> changes[] = {
      [](Json::Value& i) { i["target"]["point"] = 5; },
      [](Json::Value& i) { i["target"]["point"]["q"] = parse(R"(["a", 0, 0, 0, 0, 0])"); },
      [](Json::Value& i) { i["toolId"] = "one"; },
      [](Json::Value& i) { i["approach"]["waitFor"] = parse(R"({"type": 1, "cond": 4})"); },
      [](Json::Value& i) { i["target"] = parse("[1, 2]"); },
      [](Json::Value& i) { i["name"] = 12; },
  };
  for (const auto& change : changes) {
    Json::Value item = pointItem(201, basePosture());
    change(item);
    // Only the presence of a text is checked, because its wording comes from the library.
    EXPECT_FALSE(buildFails(programJson(list(item))).empty());
  }
  // A pallet definition whose size is not an array of numbers.
  Json::Value pallet = palletJson(4, 3, 2, 0);
  pallet["size"] = "3x2";
  EXPECT_FALSE(buildFails(programJson(list(palletItem(201, 4)), list(pallet))).empty());
}

// Out-of-range inputs of a stroke's wait are refused when the program is built.
TEST_F(PnPBuilderTest, WaitInputsAreCheckedAtBuild) {
  // Input 32 is one past the last input, 31, and the condition's left operand asks for input 40.
  // Without this check at build time the mistake would surface only when the program reaches the
  // wait.
  const char* waits[] = {
      R"({"type": 2, "time": 0.1, "diList": [{"idx": 32, "value": 1}]})",
      R"({"type": 1, "time": 0.1, "cond": {"op": 0, "left": {"type": 11, "value": 40},
                                           "right": {"type": 4, "value": 1}}})",
  };
  for (const char* wait : waits) {
    Json::Value item = pointItem(201, basePosture());
    item["retract"]["waitFor"] = parse(wait);
    EXPECT_FALSE(buildFails(programJson(list(item))).empty()) << wait;
  }
}

// A 3 × 4 pallet: one group per position in visiting order, each the
// expansion of its computed point; custom points, disabled positions and the
// index operands as the item gives them.
TEST_F(PnPBuilderTest, PalletItemBuildsOneGroupPerPosition) {
  Json::Value pallets(Json::arrayValue);
  pallets.append(palletJson(4, 2, 2, 0));  // a first pallet that a duplicate id must not shadow
  pallets[0]["id"] = 6;
  pallets.append(palletJson(4, 3, 4, 2));
  // Repeats id 4 with 2 × 2 positions. If the lookup took this definition instead of the one
  // before it, the item would have 4 groups and not 12.
  pallets.append(palletJson(4, 2, 2, 0));
  Json::Value item = palletItem(201, 4);
  item["target"]["refFrame"] = parse(R"({"type": 1, "tref": [0.1, 0.2, 0.3, 10, 20, 30]})");  // ignored
  item["target"]["pallet"]["startingIdx"] = 3;
  item["target"]["pallet"]["currentIdxVar"] = parse(R"({"type": 10, "value": "cnt"})");
  // Index 4 is disabled and gets no point. Index 1 is given twice, and only the first entry
  // counts. Index 7 is enabled but has no point, so it keeps its grid position; that leaves one
  // custom point and one skipped index.
  item["target"]["pallet"]["customPoints"] = parse(R"([
      {"enable": false, "idx": 4},
      {"idx": 1, "point": {"p": [0.0, 0.0, 0.0, 0, 0, 0]}},
      {"idx": 1, "point": {"p": [0.9, 0.9, 0.9, 0, 0, 0]}},
      {"enable": true, "idx": 7}])");
  // The custom position 1: the pose the grid gives it, moved 1 cm.
  {
    // Builds the same pallet without custom points first, to learn which pose the grid gives
    // position 1. A pose taken from there and moved only slightly stays within reach of the arm.
    Json::Value json = programJson(list(palletItem(201, 4)), pallets);
    std::unique_ptr<Program> plain = build(json);
    ASSERT_TRUE(plain);
    const auto* grid = dynamic_cast<Palletizing*>(plain->commands[0]);
    ASSERT_NE(grid, nullptr);
    // Group 1 is position 1, and move 1 of a group is the one to the target, after the approach at
    // 0.
    const TOLMMotion::Waypoint& wp = grid->groups[1]->moves[1].waypoints[0].first;
    Json::Value p(Json::arrayValue);
    p.append(wp.p[0] + 0.01);
    p.append(wp.p[1]);
    p.append(wp.p[2]);
    // The waypoint's angles are in radians, but the JSON for a custom point expects degrees.
    for (int i = 3; i < 6; ++i) p.append(wp.p[i] * kRadToDeg);
    item["target"]["pallet"]["customPoints"][1]["point"]["p"] = p;
  }
  testing::internal::CaptureStdout();
  std::unique_ptr<Program> program = build(programJson(list(item), pallets));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(program);
  // The printed position counts from 1, so index 4 appears as 5 of 12.
  EXPECT_NE(printed.find("Program Builder : Disable Point[5/12] of Pallet!\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Program Builder : Pick/Place Command Parsed Successfully!"), std::string::npos);

  auto* palletizing = dynamic_cast<Palletizing*>(program->commands[0]);
  ASSERT_NE(palletizing, nullptr);
  EXPECT_EQ(palletizing->type, 203);
  EXPECT_TRUE(palletizing->isPallet);
  // The item refers to the very object in the program's list, not to a copy; index 1 is the first
  // definition with id 4.
  EXPECT_EQ(palletizing->pallet.get(), program->pallets[1].get());
  // The item asked for frame type 1, which a pallet target does not take over.
  EXPECT_EQ(palletizing->refFrameType, 0);
  EXPECT_EQ(palletizing->velLevel, 4);
  EXPECT_EQ(palletizing->accLevel, 6);
  EXPECT_EQ(palletizing->approach->velLevel, 2);
  EXPECT_EQ(palletizing->approach->accLevel, 6);
  // A plain waiting time is kept apart from a waitFor: the wait type stays 0 while the wait
  // command exists.
  EXPECT_EQ(palletizing->retract->waitType, 0);
  EXPECT_NE(palletizing->retract->wait, nullptr);
  // The fixed starting index 3 is stored as an operand of type 1 with the text "3", so a number
  // and a variable can be held in the same way.
  EXPECT_EQ(palletizing->startOperand.type, 1);
  EXPECT_STREQ(palletizing->startOperand.value, "3");
  EXPECT_EQ(palletizing->counterOperand.type, 10);
  EXPECT_STREQ(palletizing->counterOperand.value, "cnt");
  EXPECT_EQ(palletizing->skipped, std::vector<int>{4});
  ASSERT_EQ(palletizing->customPoints.size(), 1u);
  EXPECT_LT(palletizing->customPoints.at(1).p[0], 5.0);  // the first element for index 1 counts

  std::vector<PnPPoint> points;
  // Computes every position again from the pallet and custom points the item kept. The groups must
  // hold exactly these joints, in the same order.
  ASSERT_EQ(
      ProgramUtils::calcPalletPoints(*palletizing->pallet, palletizing, palletizing->customPoints, points, nullptr), 0);
  ASSERT_EQ(palletizing->groups.size(), 12u);
  for (size_t u = 0; u < 12; ++u) {
    const Group* group = palletizing->groups[u];
    EXPECT_EQ(group->parent, palletizing);
    // The groups are not linked to each other: each is one position's work, and running off its
    // end must not lead into the next position.
    EXPECT_EQ(group->next, nullptr);
    EXPECT_EQ(group->type, 200);
    // A disabled position still has its group, only with enable off, so a group's index stays
    // equal to its position index.
    EXPECT_EQ(group->enable, u != 4) << u;
    EXPECT_EQ(layout(*group), (Words{"Approach/102", "Release", "Target/103", "Hold", "Retract/103", "wait"}));
    const RP::Point* want[3] = {&points[u].approach, &points[u].target, &points[u].retract};
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(group->moves[m].refFrameType, 0);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(double(group->moves[m].waypoints[0].first.q[i]), want[m]->q[i]) << u;
    }
    // The targets reach the poses the pallet gives them (KDL).
    const double tcp[6] = {0, 0, 0.1, 0, 0, 0};
    // Checks the joints with KDL's forward kinematics, which does not depend on the calculation
    // that produced them. The position may be off by 0.2 mm.
    const Eigen::Matrix4d T = kdlTcp(ZorvTesting::KdlArm(), jointsOf(points[u].target), tcp);
    EXPECT_LT((T.topRightCorner<3, 1>() - positionOf(points[u].target)).norm(), 2e-4) << u;
  }
}

TEST_F(PnPBuilderTest, PlaceOnAPalletAndTheIndexOperands) {
  Json::Value pallets(Json::arrayValue);
  pallets.append(palletJson(4, 2, 2, 1));
  // Without any member the start is the number 0 and there is no counter, shown as type -1. A
  // counter of type 5 is not taken and leaves -1 as well. When both startingIdxVar and startingIdx
  // are given, the variable wins, so the 3 is ignored.
  struct Case {
    const char* pallet;  // members added to the item's "pallet"
    int startType;
    const char* start;
    int counterType;
  } cases[] = {
      {"{}", 1, "0", -1},
      {R"({"currentIdxVar": {"type": 5, "value": "B001"}})", 1, "0", -1},
      {R"({"startingIdxVar": {"type": 10, "value": "s"}, "startingIdx": 3})", 10, "s", -1},
      {R"({"startingIdx": 2, "currentIdxVar": {"type": 10, "value": "c"}})", 1, "2", 10},
  };
  for (const Case& k : cases) {
    Json::Value item = palletItem(202, 4);
    const Json::Value extra = parse(k.pallet);
    // Adds the case's members beside the palletId, which has to stay for the pallet to be found.
    for (const auto& key : extra.getMemberNames()) item["target"]["pallet"][key] = extra[key];
    std::unique_ptr<Program> program = build(programJson(list(item), pallets));
    ASSERT_TRUE(program) << k.pallet;
    const auto* palletizing = dynamic_cast<Palletizing*>(program->commands[0]);
    ASSERT_NE(palletizing, nullptr);
    // A place on a pallet is type 204, where the pick in the test before has 203; the JSON types
    // are 202 and 201.
    EXPECT_EQ(palletizing->type, 204);
    EXPECT_EQ(palletizing->startOperand.type, k.startType) << k.pallet;
    EXPECT_STREQ(palletizing->startOperand.value, k.start) << k.pallet;
    EXPECT_EQ(palletizing->counterOperand.type, k.counterType) << k.pallet;
    if (k.counterType < 0) {
      // An absent counter has an empty name besides type -1.
      EXPECT_STREQ(palletizing->counterOperand.value, "");
    }
    // 2 × 2 positions give four groups, each with the place order of the tool commands and the
    // wait from the item's retract.
    ASSERT_EQ(palletizing->groups.size(), 4u);
    for (const Group* group : palletizing->groups)
      EXPECT_EQ(layout(*group), (Words{"Approach/102", "Hold", "Target/103", "Release", "Retract/103", "wait"}));
  }
}

// Pallets are looked up among the definitions read so far: a settings item
// after the pallet item is too late, a later one replaces the list.
TEST_F(PnPBuilderTest, PalletDefinitionsAndTheirOrder) {
  Json::Value pallets(Json::arrayValue);
  pallets.append(palletJson(4, 2, 2, 0));
  pallets[0]["size"][0] = 2.9;  // truncated toward zero
  // The name tells later whether the item still holds this definition.
  pallets[0]["name"] = "first";

  Json::Value late = programJson(Json::Value(Json::arrayValue));
  late["program"].append(palletItem(201, 4));
  late["program"].append(late["program"][0]);
  late["program"][1]["palletInfo"] = pallets;
  EXPECT_EQ(buildFails(late), "Cannot Find Pallet!");

  Json::Value json = programJson(list(palletItem(201, 4)), pallets);
  Json::Value again = json["program"][0];
  // The second settings item differs only in the pallet's id. It comes after the pallet item, so
  // that item was built with id 4 before the list was replaced.
  again["palletInfo"][0]["id"] = 9;
  json["program"].append(again);
  std::unique_ptr<Program> program = build(json);
  ASSERT_TRUE(program);
  ASSERT_EQ(program->pallets.size(), 1u);
  EXPECT_EQ(program->pallets[0]->id, 9);  // replaced
  const auto* palletizing = dynamic_cast<Palletizing*>(program->commands[0]);
  ASSERT_NE(palletizing, nullptr);
  // The item keeps the pallet it was built with.
  EXPECT_EQ(palletizing->pallet->id, 4);
  // The item holds the pallet on its own account, so the definition outlives its removal from the
  // program's list. The side of 2.9 became 2, which gives 2 × 2 = 4 groups.
  EXPECT_EQ(palletizing->pallet->name, "first");
  EXPECT_EQ(palletizing->pallet->size[0], 2);
  EXPECT_EQ(palletizing->groups.size(), 4u);
}

// The tool checks use the tool set the program brings, not the process-wide
// one, and building does not install it.
TEST_F(PnPBuilderTest, ToolChecksUseTheProgramsToolSet) {
  TOLMZorv::HRI::ToolManager* tools = TOLMZorv::HRI::ToolManager::getInstance();
  // Tool 2 here is a gripper with both commands, so a builder that looked in the process-wide set
  // would accept the item below.
  ASSERT_TRUE(tools->setToolsByJson(parse(R"([{"id": 2, "name": "grip", "appType": 1, "toolCommand": [
      {"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 0, "value": 1}]},
      {"id": 2, "name": "Release", "commType": 1, "doMap": [{"idx": 0, "value": 0}]}]}])")));
  Json::Value item = pointItem(201, basePosture());
  item["toolId"] = 2;  // a gripper process-wide, a welder in the program's set
  EXPECT_EQ(buildFails(programJson(list(item))), "Invalid Tool AppType for Pick/Place.");

  // Without a tool list of its own, the program uses the process-wide set.
  Json::Value json;
  // This program has no settings item and so brings no tools; the same item that was refused a
  // moment ago now builds.
  json["program"].append(item);
  EXPECT_TRUE(build(json));

  // Tool 1 exists only in the program's own set. The item builds with it, and the process-wide set
  // has tool 2 but no tool 1 before and after.
  item["toolId"] = 1;
  EXPECT_TRUE(build(programJson(list(item))));
  EXPECT_EQ(tools->getTool(1), nullptr);
  EXPECT_NE(tools->getTool(2), nullptr);
  // The tool manager outlives this test, so the tools installed here are removed for those that
  // follow.
  tools->clear();
}

}  // namespace
