// Pick-and-place items (201 pick, 202 place) and the pallet definitions of the
// settings item ("palletInfo"): the item's target, tool and strokes are read
// and checked, the target, approach and retract points computed, and every
// point expanded into a group of generated commands.
//
// Failures are error texts (null result); JSON type errors throw out to the
// build's catch. Either way nothing of the item remains.
//
// Every taught point (a target, a pallet's corners, a custom position), the
// TCP and the reference frame are checked against the joint range and the
// pose bounds (PointChecks.h) before any geometry uses them, and the pallet
// positions of a program against ProgramLimits.h.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "controller/ZorvController.h"
#include "io_tools/ToolManager.h"
#include "programs/PnPCommands.h"
#include "programs/PointChecks.h"
#include "programs/Program.h"
#include "programs/ProgramLimits.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramUtils.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

// Applies only when the target has no "boundary" at all; a boundary that is present but lacks a
// member gives level 0 for it instead.
constexpr int kDefaultLevel = 5;
constexpr int kToolAppTypePickPlace = 1;
constexpr double kDefaultWaypointTime = 3.0;  // s, the controller's own default

/// A failure of the item with the text the caller receives.
struct ItemFailure {
  std::string text;
};
// Unwinds to the catch in _createPickPlace, the one place that turns an ItemFailure into an error
// text. Helpers that call this must run beneath it; _readPalletInfo has no such catch and reports
// through its error argument.
[[noreturn]] void fail(const std::string& text) { throw ItemFailure{text}; }
// The fault checks return a text, and an empty one means the value passed.
void failOn(const std::string& fault) {
  if (!fault.empty()) fail(fault);
}

/// A present member that is not null.
bool has(const Json::Value& json, const char* key) { return json.isMember(key) && !json[key].isNull(); }

/// Levels of a "boundary" object; a missing member keeps its fallback.
void readLevels(const Json::Value& boundary, int& velLevel, int& accLevel) {
  // Tests presence only, so a member that is present but null overwrites the fallback with 0.
  if (boundary.isMember("velLevel")) velLevel = boundary["velLevel"].asInt();
  if (boundary.isMember("accLevel")) accLevel = boundary["accLevel"].asInt();
}

/// The wait at the end of a stroke: kind 1 a WaitFor, kind 2 a WaitForDIs,
/// any other kind none.
std::unique_ptr<Command> readWaitFor(const Json::Value& waitFor, int& kind) {
  // Set before the early return, so a null result and WAIT_NONE go together whichever way the wait
  // is absent.
  kind = ToolMoveInfo::WAIT_NONE;
  if (waitFor.isNull()) return nullptr;
  switch (waitFor["type"].asInt()) {
    case ToolMoveInfo::WAIT_FOR: {
      const Json::Value& cond = waitFor["cond"];
      const Operand left = Program::Builder::_createOperand(cond["left"]);
      const Operand right = Program::Builder::_createOperand(cond["right"]);
      Program::Builder::_checkOperand(left);
      Program::Builder::_checkOperand(right);
      kind = ToolMoveInfo::WAIT_FOR;
      return std::make_unique<WaitFor>(-1, Program::Builder::_checkWaitTime(waitFor["time"].asDouble()),
                                       cond["op"].asInt(), left, right);
    }
    case ToolMoveInfo::WAIT_FOR_DIS: {
      // Held by a smart pointer before the input list is read, so a JSON error thrown by that
      // reading frees the command.
      auto command = std::make_unique<WaitForDIs>(-1, Program::Builder::_checkWaitTime(waitFor["time"].asDouble()));
      command->diList = Program::Builder::_readDIList(waitFor["diList"]);
      kind = ToolMoveInfo::WAIT_FOR_DIS;
      return command;
    }
    default: return nullptr;
  }
}

/// One approach or retract stroke; its levels default to the target's.
ToolMoveInfo* readStroke(const Json::Value& json, int velLevel, int accLevel, const char* distanceText) {
  // A missing stroke object reads as null here: it yields no wait, no pause and distance 0, so the
  // item fails with the distance text.
  int kind = ToolMoveInfo::WAIT_NONE;
  std::unique_ptr<Command> waitFor = readWaitFor(json["waitFor"], kind);
  std::unique_ptr<Wait> wait;
  if (has(json, "waitTime")) {
    const double seconds = Program::Builder::_checkWaitTime(json["waitTime"].asDouble());
    // A time of 0 adds no Wait command at all.
    if (seconds > 0.0) wait = std::make_unique<Wait>(-1, seconds);
  }
  // The levels are by-value copies, so an override stays within this stroke. With target levels
  // 5/5, a stroke boundary holding just velLevel 3 gives 3/5.
  if (has(json, "boundary")) readLevels(json["boundary"], velLevel, accLevel);
  const int direction = json["direction"].asInt();
  const double distance = json["distance"].asDouble();
  // Written as a negation so that NaN is refused together with zero and negative distances.
  if (!(distance > 0.0)) fail(distanceText);
  // The stroke owns the commands from here on, also when it throws.
  return new ToolMoveInfo(direction, distance, velLevel, accLevel, kind, waitFor.release(), wait.release());
}

/// The tool must be a pick-and-place tool of the tool set the program brings
/// (or of the process-wide one when it brings none), with "Hold" and "Release".
void checkTool(const Program& program, int toolId) {
  const std::shared_ptr<Tool> tool = program.findTool(toolId);
  // An unknown tool id gets the same text as a tool of another type.
  if (!tool || tool->appType != kToolAppTypePickPlace) fail("Invalid Tool AppType for Pick/Place.");
  // Both commands are required for a pick and for a place alike, because _makePNPCommandSet uses
  // each of them once and only swaps their order.
  if (!tool->getToolCommand(std::string("Hold")) || !tool->getToolCommand(std::string("Release")))
    fail("There is no Commands 'Hold' and 'Release' for Pick/Place.");
}

// Failure codes carry the kind of point and its index: kind i occupies the PALLET_TARGET_FAILED
// codes starting at PALLET_TARGET_FAILED * (i + 1). So PALLET_TARGET_FAILED * 2 + 4 reads as
// approach point #5, the index being shown one-based. An index must stay below
// PALLET_TARGET_FAILED, or it would read as the next kind.
std::string palletFailureText(int code) {
  const char* kinds[] = {"target", "approach", "retract"};
  for (int i = 0; i < 3; ++i) {
    const int base = ProgramUtils::PALLET_TARGET_FAILED * (i + 1);
    if (code >= base && code < base + ProgramUtils::PALLET_TARGET_FAILED)
      return std::string("The pose of ") + kinds[i] + " point index #" + std::to_string(code - base + 1) +
             " of the pallet is Singular Position!";
  }
  if (code == ProgramUtils::PALLET_INVALID_SIZE) return "The size of the pallet is invalid (too small or too large).";
  if (code == ProgramUtils::PALLET_INVALID_ORDER) return "The order of the pallet is invalid.";
  return "One/Some of pallet points calculation error!";
}

// The caller owns the result and wraps it at once, since filling the group can throw.
Group* newGeneratedGroup() { return new Group(-1, ""); }

/// Item keys shared by point and pallet targets, read in the item's order.
struct ItemSettings {
  // Rotations, the last three values here and in framePose, are held in radians, while the item
  // gives them in degrees.
  double tcp[6] = {0, 0, 0, 0, 0, 0};
  int frameType = 0;
  double framePoints[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  double framePose[6] = {0, 0, 0, 0, 0, 0};
  int velLevel = kDefaultLevel;
  int accLevel = kDefaultLevel;
  std::string name;
  int toolId = -1;

  void applyTo(PnPBase& base) const {
    base.setConfig(tcp, frameType, framePoints, framePose, velLevel, accLevel);
    copyText(base.name, name);
    base.toolId = toolId;
  }
};

// Type 1 takes a pose whose last three values are converted from degrees (90 becomes about 1.571);
// types 2 and 3 take three points of three coordinates. For another type nothing but the type is
// stored, and the arrays stay zero for frameFault to judge.
void readFrame(const Json::Value& frame, ItemSettings& s) {
  s.frameType = frame["type"].asInt();
  if (s.frameType == 1) {
    const Json::Value& pose = frame["tref"];
    for (Json::ArrayIndex k = 0; k < 3; ++k) s.framePose[k] = pose[k].asDouble();
    for (Json::ArrayIndex k = 3; k < 6; ++k) s.framePose[k] = pose[k].asDouble() * kDegToRad;
  } else if (s.frameType == 2 || s.frameType == 3) {
    const Json::Value& points = frame["points"];
    for (Json::ArrayIndex r = 0; r < 3; ++r)
      for (Json::ArrayIndex c = 0; c < 3; ++c) s.framePoints[r][c] = points[r][c].asDouble();
  }
}

/// "... of Pick/Place item 7", naming a point or a setting of the item.
std::string ofItem(const std::string& what, int id) { return what + " of Pick/Place item " + std::to_string(id); }

// Works in a fixed order: shared settings, then the point or pallet object, then both strokes,
// then geometry and command groups. Until the final release the new object belongs to a local
// smart pointer, so a failure at any step can simply throw.
Command* buildPickPlace(const Json::Value& item, Program& program, Program::Builder::PnPBuild& build) {
  const int id = item["id"].asInt();
  const int type = item["type"].asInt();
  const bool pick = type == CMD_PICK;
  const Json::Value& target = item["target"];

  // A target without a type reads 0 and is taken as a single point.
  const int targetType = target["type"].asInt();
  if (targetType != 0 && targetType != 1) fail("Cannot Parse Target of Pick/Place!");
  const bool onPallet = targetType == 1;

  ItemSettings s;
  // A missing TCP leaves all zeros, but a null one is present, is no array and therefore fails.
  if (target.isMember("tcp")) {
    const Json::Value& tcp = target["tcp"];
    if (!tcp.isArray() || tcp.size() != 6) fail("TCP value of Pick/Place is not valid!");
    for (Json::ArrayIndex k = 0; k < 3; ++k) s.tcp[k] = tcp[k].asDouble();
    for (Json::ArrayIndex k = 3; k < 6; ++k) s.tcp[k] = tcp[k].asDouble() * kDegToRad;
    // Must follow the conversion, as the check receives the values in the units the item will
    // keep.
    failOn(tcpFault(s.tcp, ofItem("The TCP", id)));
  }
  // A pallet's positions are always in the base frame.
  if (!onPallet && has(target, "refFrame")) {
    readFrame(target["refFrame"], s);
    failOn(frameFault(s.frameType, s.framePoints, s.framePose, ofItem("The reference frame", id)));
  }
  if (has(target, "boundary")) {
    // These become the defaults of both strokes too. A boundary holding just velLevel 7 gives 7/0,
    // not 7/5.
    s.velLevel = s.accLevel = 0;  // a missing member reads 0
    readLevels(target["boundary"], s.velLevel, s.accLevel);
  }
  if (has(item, "name")) {
    // asString would turn a number or a boolean into text, so other types are refused explicitly.
    // This raises a JSON error, which passes the ItemFailure catch.
    if (!item["name"].isString()) Json::throwLogicError("Value is not a string");
    s.name = item["name"].asString();
  }
  if (!has(item, "toolId") || item["toolId"].asInt() < 0) fail("There is no selected tool for Pick/Place.");
  s.toolId = item["toolId"].asInt();
  checkTool(program, s.toolId);

  // Exactly one of these two is filled; base points at that one for the steps common to both, and
  // the choice is tested again through single further down.
  std::unique_ptr<PnP> single;
  std::unique_ptr<Palletizing> palletizing;
  PnPBase* base = nullptr;
  if (onPallet) {
    const Json::Value& palletJson = target["pallet"];
    // Finds just the pallets that _readPalletInfo has registered, so the settings must be read
    // before the items.
    const auto found = build.palletById.find(palletJson["palletId"].asInt());
    if (found == build.palletById.end()) fail("Cannot Find Pallet!");
    const std::shared_ptr<Pallet> pallet = found->second;
    palletizing = std::make_unique<Palletizing>(id, pick ? CMD_PALLET_PICK : CMD_PALLET_PLACE);
    // The variable wins when both keys are present, and with neither the start is the constant 0.
    if (palletJson.isMember("startingIdxVar")) {
      palletizing->startOperand = Program::Builder::_createOperand(palletJson["startingIdxVar"]);
      Program::Builder::_checkOperand(palletizing->startOperand);
    } else if (palletJson.isMember("startingIdx")) {
      palletizing->startOperand = Operand::createConstant(palletJson["startingIdx"].asInt());
    } else {
      palletizing->startOperand = Operand::createConstant(0);
    }
    if (palletJson.isMember("currentIdxVar")) {
      const Operand counter = Program::Builder::_createOperand(palletJson["currentIdxVar"]);
      // Just a variable is accepted as the counter; an operand of another type is dropped without
      // an error and leaves counterOperand as constructed.
      if (counter.type == OPERAND_VARIABLE) palletizing->counterOperand = counter;
    }
    palletizing->pallet = pallet;
    s.frameType = 0;
    s.applyTo(*palletizing);
    const Json::Value& customs = palletJson["customPoints"];
    for (Json::ArrayIndex i = 0; i < customs.size(); ++i) {
      const Json::Value& custom = customs[i];
      const int idx = custom["idx"].asInt();
      // A disabled position is merely noted by index, and a point given with it is neither read
      // nor checked.
      if (custom.isMember("enable") && !custom["enable"].asBool()) {
        palletizing->skipped.push_back(idx);
      } else if (custom.isMember("point")) {
        const Point point(custom["point"], false);
        failOn(pointFault(point, ofItem("The custom point of position index " + std::to_string(idx), id)));
        // A repeated index is still checked above, but its point is not stored. With two entries
        // for index 4, a bad second point fails the item, while a good one has no effect.
        palletizing->customPoints.emplace(idx, point);  // the first one counts
      }
    }
    base = palletizing.get();
  } else {
    single = std::make_unique<PnP>(id, type);
    s.applyTo(*single);
    single->point = Point(target["point"], false);
    failOn(pointFault(single->point, ofItem("The target point", id)));
    base = single.get();
  }

  // Both strokes have to be in place before the geometry and the command set below, which take
  // them from the item.
  base->approach =
      readStroke(item["approach"], s.velLevel, s.accLevel, "Pick/Place Approach Distance have to be more than 0.");
  base->retract =
      readStroke(item["retract"], s.velLevel, s.accLevel, "Pick/Place Retract Distance have to be more than 0.");

  if (single) {
    PnPPoint point;
    // Fills the approach, target and retract points together, and one failure among them fails the
    // item.
    if (!ProgramUtils::calcPnPPoint(single->point, single.get(), point, nullptr))
      fail("Target point calculation error! Singular pose or other error.");
    std::unique_ptr<Group> group(newGeneratedGroup());
    Program::Builder::_makePNPCommandSet(&program, group.get(), single.get(), point, pick);
    // The group is stored as the body and not added through addChild, so its parent is set here by
    // hand.
    group->parent = single.get();
    single->body = group.release();
  } else {
    const Pallet& pallet = *palletizing->pallet;
    if (!ProgramUtils::checkPalletPoints(pallet, palletizing.get()))
      fail("The Pallet has Invalid Approach and/or Retract Directions!");
    // A pallet of a valid size counts toward the program's positions before
    // its points are computed (an invalid size fails just after, with its
    // own text).
    const double positions = static_cast<double>(pallet.size[0]) * static_cast<double>(pallet.size[1]);
    // A total that exactly reaches the limit is accepted. The count is per item and not per
    // pallet: two items using the same 10 by 10 pallet count 200 positions.
    if (pallet.size[0] > 1 && pallet.size[1] > 1 && positions <= ProgramLimits::kMaxPalletPositions &&
        static_cast<double>(build.palletPositions) + positions > ProgramLimits::kMaxProgramPalletPositions)
      fail("The pallets of the program have too many positions: at most " +
           std::to_string(ProgramLimits::kMaxProgramPalletPositions) + " together!");
    std::vector<PnPPoint> points;
    const int code =
        ProgramUtils::calcPalletPoints(pallet, palletizing.get(), palletizing->customPoints, points, nullptr);
    if (code != ProgramUtils::PALLET_OK) fail(palletFailureText(code));
    const int count = static_cast<int>(points.size());
    // The loops below index by position, so there must be exactly one computed point for each cell
    // of the pallet.
    if (count != pallet.size[0] * pallet.size[1]) fail("One/Some of pallet points calculation error!");
    // Raised only after the points were computed, so a pallet that fails its checks uses up none
    // of the program's allowance.
    build.palletPositions += count;
    palletizing->groups.reserve(points.size());
    std::vector<bool> disabled(points.size(), false);
    // Indexes outside the pallet are ignored. With 12 positions, 11 disables the last one and 12
    // does nothing.
    for (int idx : palletizing->skipped)
      if (idx >= 0 && idx < count) disabled[idx] = true;
    for (int u = 0; u < count; ++u) {
      std::unique_ptr<Group> group(newGeneratedGroup());
      Program::Builder::_makePNPCommandSet(&program, group.get(), palletizing.get(), points[u], pick);
      if (disabled[u]) {
        std::printf("Program Builder : Disable Point[%d/%d] of Pallet!\n", u + 1, count);
        // A disabled position keeps its group instead of being left out, so group number u
        // continues to match pallet position u.
        group->enable = false;
      }
      // The smart pointer lets go only after addChild has returned; releasing first would leak the
      // group if adding it threw. The helpers below hand over their commands the same way.
      palletizing->addChild(group.get());
      group.release();
    }
  }
  std::printf("Program Builder : Pick/Place Command Parsed Successfully!\n");
  if (single) return single.release();
  return palletizing.release();
}

// Appends a move with a single waypoint and returns a pointer into group->moves. That pointer goes
// stale when the vector reallocates, so the caller has to reserve room before the first call.
Move* addMove(Group* group, const PnPBase* base, int type, const char* name, const Point& point, int velLevel,
              int accLevel, double waypointTime) {
  group->moves.emplace_back(type, 1, base->tcp, base->refFrameType, base->refFramePoints, base->refFrameTref, -1,
                            nullptr, name);
  Move& move = group->moves.back();
  move.velLevel = velLevel;
  move.accLevel = accLevel;
  TOLMMotion::Waypoint wp;
  wp.id = -1;
  for (int i = 0; i < 6; ++i) {
    wp.q[i] = point.q[i];
    wp.p[i] = point.p[i];
  }
  wp.type = TOLMMotion::Waypoint::ABSOLUTE;
  // Ties the pose to the reference frame passed to the Move above; for pallet items that frame
  // type is 0.
  wp.tBase = TOLMMotion::Waypoint::REFERENCE_FRAME;
  wp.stopBlend = true;
  wp.blendRadius = 0.0;
  TOLMMotion::WaypointMoveInfo info;
  info.time = waypointTime;
  move.waypoints.emplace_back(wp, info);
  return &move;
}

// The command keeps the pointer it is given, so the move has to stay at its address in
// group->moves.
void addMoveCommand(Group* group, Move* move) {
  std::unique_ptr<MoveCommand> command(new MoveCommand(-1, move));
  group->addChild(command.get());
  command.release();
}

// The tool command is addressed by name, with -1 as its command id; checkTool has already
// confirmed that the tool has both names in use.
void addToolCommand(Group* group, int toolId, const char* name) {
  std::unique_ptr<ToolCmdCommand> command(new ToolCmdCommand(-1, toolId, -1));
  copyText(command->cmdName, name);
  group->addChild(command.get());
  command.release();
}

/// Copies of a stroke's waits, owned by the group.
void addWaits(Group* group, const ToolMoveInfo& stroke) {
  // One stroke serves many groups, so each needs commands of its own: a 3 by 4 pallet copies the
  // stroke's waits 12 times. The enable flags are carried over as well.
  std::unique_ptr<Command> copy;
  if (stroke.waitType == ToolMoveInfo::WAIT_FOR) {
    // The cast guards against a type tag that disagrees with the stored command; in that case no
    // conditional wait is added.
    if (const auto* w = dynamic_cast<const WaitFor*>(stroke.waitCommand)) {
      auto c = std::make_unique<WaitFor>(w->id, w->interval, w->op, w->left, w->right);
      c->enable = w->enable;
      copy = std::move(c);
    }
  } else if (stroke.waitType == ToolMoveInfo::WAIT_FOR_DIS) {
    if (const auto* w = dynamic_cast<const WaitForDIs*>(stroke.waitCommand)) {
      auto c = std::make_unique<WaitForDIs>(w->id, w->interval, w->enable);
      c->diList = w->diList;
      copy = std::move(c);
    }
  }
  if (copy) {
    group->addChild(copy.get());
    copy.release();
  }
  // The timed pause comes after the conditional wait, so its time starts once the condition step
  // is over.
  if (stroke.wait) {
    std::unique_ptr<Wait> wait(new Wait(stroke.wait->id, stroke.wait->duration, stroke.wait->enable));
    group->addChild(wait.get());
    wait.release();
  }
}

}  // namespace

Command* Program::Builder::_createPickPlace(const Json::Value& item, Program& program, PnPBuild& build,
                                            std::string& error) {
  try {
    return buildPickPlace(item, program, build);
  } catch (const ItemFailure& failure) {
    error = failure.text;
    return nullptr;
  }
}

// Reads every pallet into a local list and commits it only when all corners pass. On a failure the
// program's pallets and the lookup map stay as they were.
bool Program::Builder::_readPalletInfo(const Json::Value& palletInfo, Program& program, PnPBuild& build,
                                       std::string& error) {
  std::vector<std::shared_ptr<Pallet>> pallets;
  pallets.reserve(palletInfo.size());
  for (Json::ArrayIndex i = 0; i < palletInfo.size(); ++i) {
    const Json::Value& json = palletInfo[i];
    auto pallet = std::make_shared<Pallet>();
    pallet->id = json["id"].asInt();
    pallet->name = json["name"].asString();
    const Json::Value& size = json["size"];
    // The sizes are not checked here; an unusable one surfaces when a pick or place item uses the
    // pallet.
    pallet->size[0] = size[0].asInt();  // a real is truncated toward zero
    pallet->size[1] = size[1].asInt();
    pallet->palletizingOrder = json["palletizingOrder"].asInt();
    const Json::Value& points = json["points"];
    for (Json::ArrayIndex k = 0; k < 3; ++k) {
      pallet->points[k] = Point(points[k], false);
      // Overwritten for each corner, so it is empty again after a good one and holds the fault
      // text when the function returns false.
      error = pointFault(pallet->points[k],
                         "Corner point " + std::to_string(k) + " of pallet " + std::to_string(pallet->id));
      if (!error.empty()) return false;
    }
    pallets.push_back(std::move(pallet));
  }
  program.pallets = std::move(pallets);
  build.palletById.clear();
  // emplace keeps the first entry, so of two pallets with the same id items find the earlier one,
  // although both remain in program.pallets. The map shares ownership with that list.
  for (const std::shared_ptr<Pallet>& pallet : program.pallets) build.palletById.emplace(pallet->id, pallet);
  return true;
}

// Builds the sequence for one position: joint move to the approach point, first tool command,
// approach waits, task move to the target, second tool command, task move to the retract point,
// retract waits. The joint move uses the item's levels, the other two those of their own stroke.
// Both strokes must be set, as they are dereferenced without a test.
bool Program::Builder::_makePNPCommandSet(Program* /*program*/, Group* group, const PnPBase* base,
                                          const PnPPoint& point, bool isPick) {
  ZorvController* controller = ProgramManager::getInstance()->controller;
  // Read once, so the three moves share one time even if the controller's default changes
  // meanwhile. Without a controller the built-in default applies.
  const double time = controller ? controller->defaultJointWaypointTime.load() : kDefaultWaypointTime;
  // A pick releases at the approach point and holds at the target; a place arrives holding and
  // releases there.
  const char* first = isPick ? "Release" : "Hold";
  const char* second = isPick ? "Hold" : "Release";
  const ToolMoveInfo& approach = *base->approach;
  const ToolMoveInfo& retract = *base->retract;

  // Room for the three moves first: the move commands point into the list.
  group->moves.reserve(group->moves.size() + 3);
  addMoveCommand(
      group, addMove(group, base, CMD_MOVE_JOINT, "Approach", point.approach, base->velLevel, base->accLevel, time));
  addToolCommand(group, base->toolId, first);
  // These waits run at the approach point, after the tool command and before the move to the
  // target begins.
  addWaits(group, approach);
  addMoveCommand(
      group, addMove(group, base, CMD_MOVE_TASK, "Target", point.target, approach.velLevel, approach.accLevel, time));
  addToolCommand(group, base->toolId, second);
  addMoveCommand(
      group, addMove(group, base, CMD_MOVE_TASK, "Retract", point.retract, retract.velLevel, retract.accLevel, time));
  // The retract waits come last, once the retract point has been reached.
  addWaits(group, retract);
  return true;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
