// The tuning program's builder: pendant program JSON ("wpList", "moveList",
// "program") into a tuning program that keeps the moves and loops only.
// Angles in the JSON are degrees and become radians here; lengths are metres.
//
// Reading follows the JSON library's conversions (a missing key reads as
// null, null as 0), and a value of the wrong kind raises the library's type
// error, which fails the build with its text. A joint position or pose of
// another length than six is refused instead of read as the zero pose, which
// the passes would otherwise drive to at every level.
#include <json/reader.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "programs/ProgramCommands.h"
#include "programs/ProgramTypes.h"
#include "services/CollisionThresholdTuningProgram.h"

namespace TOLMZorv {
namespace Service {
namespace AutoTuning {

using namespace HRI::RobotProgram;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kMaxJointBlendRadius = 0.47123889803846897;  // 27 degrees, rad
constexpr double kMaxTaskBlendRadius = 0.2;                   // m
constexpr double kBlendRadiusDegreeThreshold = 1.2;           // larger values are degrees
constexpr double kDefaultSegmentTime = 3.0;                   // s

struct BuildFailure {
  std::string text;
};

[[noreturn]] void fail(const char* text) { throw BuildFailure{text}; }

std::string requireString(const Json::Value& value) {
  if (!value.isString()) Json::throwLogicError("Value is not a string");
  return value.asString();
}

/// Six numbers from a list that must have exactly six; the last three are
/// degrees when `anglesLast`. (Waypoints are packed records: their members
/// are written one by one, never through a pointer.)
std::array<double, 6> readSix(const Json::Value& list, bool anglesLast, const char* refusal) {
  if (!list.isArray() || list.size() != 6) fail(refusal);
  std::array<double, 6> out;
  for (int k = 0; k < 6; ++k) out[k] = list[k].asDouble() * (anglesLast && k >= 3 ? kDegToRad : 1.0);
  return out;
}

TOLMMotion::Waypoint readWaypoint(const Json::Value& json) {
  TOLMMotion::Waypoint wp;
  wp.id = json["id"].asInt();
  if (json.isMember("name")) copyText(wp.name, requireString(json["name"]).c_str());
  const Json::Value& q = json["q"];
  if (!q.isNull()) {
    const std::array<double, 6> v = readSix(q, false, "Waypoint joint position is not valid!");
    for (int k = 0; k < 6; ++k) wp.q[k] = v[k] * kDegToRad;
  }
  const Json::Value& p = json["p"];
  if (!p.isNull()) {
    const std::array<double, 6> v = readSix(p, true, "Waypoint task pose is not valid!");
    for (int k = 0; k < 6; ++k) wp.p[k] = v[k];
  }
  wp.type = json.isMember("type") ? json["type"].asInt() : 0;
  wp.tBase = json.isMember("tBase") ? json["tBase"].asInt() : 0;
  wp.stopBlend = json.isMember("stopBlend") && json["stopBlend"].asBool();
  wp.blendRadius = 0.0;
  if (!wp.stopBlend && !json["blendRadius"].isNull()) {
    const double v = json["blendRadius"].asDouble();
    if (v > kBlendRadiusDegreeThreshold)
      wp.blendRadius = std::min(v * kDegToRad, kMaxJointBlendRadius);
    else
      wp.blendRadius = std::min(std::max(v, 0.0), kMaxTaskBlendRadius);
  }
  return wp;
}

Move readMove(const Json::Value& json, const std::vector<TOLMMotion::Waypoint>& waypoints) {
  Move move;
  if (json.isMember("tcp")) {
    const std::array<double, 6> v = readSix(json["tcp"], true, "TCP value is not valid!");
    for (int k = 0; k < 6; ++k) move.tcp[k] = v[k];
  }
  if (json.isMember("refFrame")) {
    const Json::Value& frame = json["refFrame"];
    move.refFrameType = frame["type"].asInt();
    if (move.refFrameType == 1) {
      const Json::Value& pose = frame["tref"];
      for (int k = 0; k < 6; ++k) move.refFramePose[k] = pose[k].asDouble() * (k >= 3 ? kDegToRad : 1.0);
    } else if (move.refFrameType == 2 || move.refFrameType == 3) {
      const Json::Value& points = frame["points"];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) move.refFramePoints[r][c] = points[r][c].asDouble();
    }
  }
  if (json.isMember("offset")) {
    const Json::Value& offset = json["offset"];
    const int kind = offset.isMember("type") ? offset["type"].asInt() : 0;
    if (kind == 0 || kind == 1) {
      move.offsetType = kind;
      const Json::Value& pos = offset["pos"];
      for (int k = 0; k < 3; ++k) move.offset[k] = pos[k].asDouble();
    }
  }
  const Json::Value& references = json["wpList"];
  move.waypoints.reserve(references.size());
  for (Json::ArrayIndex i = 0; i < references.size(); ++i) {
    const Json::Value& reference = references[i];
    const int id = reference["id"].asInt();
    TOLMMotion::WaypointMoveInfo info;
    info.time = reference.isMember("t") ? reference["t"].asDouble() : kDefaultSegmentTime;
    const TOLMMotion::Waypoint* found = nullptr;
    for (const TOLMMotion::Waypoint& wp : waypoints)
      if (wp.id == id) found = &wp;  // the last one with that id
    if (found == nullptr) fail("Cannot find waypoint!");
    move.waypoints.emplace_back(*found, info);
  }
  if (json.isMember("name")) copyText(move.name, requireString(json["name"]).c_str());
  move.interpolation = json.isMember("intpl") ? json["intpl"].asInt() : 1;
  const int type = json["type"].asInt();
  move.type = type == CMD_MOVE_JOINT || type == CMD_MOVE_TASK ? type : 0;
  if (json.isMember("boundary")) {
    const Json::Value& boundary = json["boundary"];
    move.velLevel = boundary.isMember("velLevel") ? boundary["velLevel"].asInt() : -1;
    move.accLevel = boundary.isMember("accLevel") ? boundary["accLevel"].asInt() : -1;
  }
  if (json.isMember("blendOpt")) {
    const Json::Value& blend = json["blendOpt"];
    if (blend.isObject()) {
      move.processLoop = blend.isMember("processLoop") && blend["processLoop"].asBool();
      move.constant = blend.isMember("constant") && blend["constant"].asBool();
    } else {
      const Json::Int bits = blend.asInt();
      move.processLoop = (bits & 1) != 0;
      move.constant = (bits & 2) != 0;
    }
  }
  return move;
}

/// The command of one "program" element, or null for a type the tuning
/// program has no use for.
std::unique_ptr<Command> buildCommand(const Json::Value& item, Program& program, int id, int type) {
  switch (type) {
    case CMD_NONE:
    case CMD_END:
    case CMD_BREAK: return std::make_unique<Command>(id, type);
    case CMD_DECLARATION: return std::make_unique<Declaration>(id);
    case CMD_LOOP: return std::make_unique<Loop>(id, item["count"].asInt());
    case CMD_MOVE_HOME:
    case CMD_MOVE_ZERO: return std::make_unique<MoveSpecific>(id, type);
    case CMD_MOVE_JOINT:
    case CMD_MOVE_TASK: {
      const std::string name = requireString(item["name"]);
      for (Move& move : program.moves)
        if (name == move.name) return std::make_unique<MoveCommand>(id, &move);  // the first one wins
      fail("Cannot find Move Command by Name!");
    }
    case CMD_GROUP: return std::make_unique<Group>(id, item["name"].asString().c_str());
    default: return nullptr;
  }
}

void readProgram(const Json::Value& json, CollisionThresholdTuningProgram& program) {
  std::printf("TuneProgram Builder : Parse Waypoint List\n");
  const Json::Value& wpList = json["wpList"];
  program.waypoints.reserve(wpList.size());
  for (Json::ArrayIndex i = 0; i < wpList.size(); ++i) program.waypoints.push_back(readWaypoint(wpList[i]));

  std::printf("TuneProgram Builder : Parse Move List\n");
  const Json::Value& moveList = json["moveList"];
  // Move commands point into the list: it is never reallocated after this.
  program.moves.reserve(moveList.size());
  for (Json::ArrayIndex i = 0; i < moveList.size(); ++i)
    program.moves.push_back(readMove(moveList[i], program.waypoints));

  std::printf("TuneProgram Builder : Parse Program\n");
  const Json::Value& items = json["program"];
  for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
    const Json::Value& item = items[i];
    const int id = item["id"].asInt();
    const int type = item["type"].asInt();
    const bool enable = item.isMember("enable") ? item["enable"].asBool() : true;
    const int parentId = item.isMember("pId") ? item["pId"].asInt() : 0;
    std::unique_ptr<Command> command = buildCommand(item, program, id, type);
    if (!command) {
      std::printf("TuneProgram Builder : skip this commands (%d: %d, %d)\n", type, id, parentId);
      continue;
    }
    if (!enable) command->enable = false;
    if (!program.addCommand(command.get(), parentId)) {
      std::printf("TuneProgram Builder : skip this parsed commands (%d: %d, %d)\n", type, id, parentId);
      continue;  // a refused command stays ours and goes here
    }
    command.release();  // the tree owns it
  }
  if (program.moveWaypoints.capacity() < Program::kMoveWaypointCapacity)
    program.moveWaypoints.reserve(Program::kMoveWaypointCapacity);
  std::printf("TuneProgram Builder : Parse Done!\n");
}

}  // namespace

CollisionThresholdTuningProgram* CollisionThresholdTuningProgram::Builder::createTuningProgram(
    const Json::Value& json, std::string& error, std::vector<int>& constVelLevels) {
  std::printf("Program Builder : Create Tune Program by JSON!\n");
  try {
    std::unique_ptr<CollisionThresholdTuningProgram> program(new CollisionThresholdTuningProgram());
    readProgram(json, *program);
    program->collisionPolicy = 3;  // a collision does not pause the tuning
    for (Move& move : program->moves) {
      if (move.constant) constVelLevels.push_back(move.velLevel);
      move.velLevel = move.accLevel = 1;
      move.interpolation = 1;
    }
    program->variables.clear();
    _disableCommandsForTuning(program->commands);
    return program.release();
  } catch (const BuildFailure& failure) {
    std::printf("Program Builder : %s\n", failure.text.c_str());
    error = failure.text;
  } catch (const Json::Exception& e) {
    std::printf("Parse Failed by JsonException: %s\n", e.what());
    error = e.what();
  } catch (const std::exception& e) {
    std::printf("Parse Failed by Exception: %s\n", e.what());
    error = e.what();
  } catch (...) {
    std::printf("Parse Failed by Exception: %s\n", "unknown exception");
    error = "unknown exception";
  }
  return nullptr;
}

CollisionThresholdTuningProgram* CollisionThresholdTuningProgram::Builder::createTuningProgram(
    const std::string& text, std::string& error, std::vector<int>& constVelLevels) {
  Json::Value json;
  try {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string parseErrors;
    if (!reader->parse(text.data(), text.data() + text.size(), &json, &parseErrors)) return nullptr;
  } catch (const std::exception&) {  // the reader's own limits (nesting depth)
    return nullptr;
  }
  return createTuningProgram(json, error, constVelLevels);
}

}  // namespace AutoTuning
}  // namespace Service
}  // namespace TOLMZorv
