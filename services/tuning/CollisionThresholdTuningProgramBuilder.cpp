// The tuning program's builder: pendant program JSON ("wpList", "moveList",
// "program") into a tuning program that keeps the moves and loops only.
// Waypoints and moves are read as every builder of programs reads them
// (programs/MoveJson.h), with this builder's defaults; angles in the JSON are
// degrees and become radians, lengths are metres.
//
// Reading follows the JSON library's conversions (a missing key reads as
// null, null as 0), and a value of the wrong kind raises the library's type
// error, which fails the build with its text. A joint position or pose of
// another length than six is refused instead of read as the zero pose, which
// the passes would otherwise drive to at every level.
#include <json/reader.h>

#include <cstdio>
#include <memory>
#include <string>

#include "programs/MoveJson.h"
#include "programs/ProgramCommands.h"
#include "programs/ProgramTypes.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"

namespace TOLMZorv {
namespace Service {
namespace AutoTuning {

using namespace HRI::RobotProgram;

namespace {

/// How the tuning builder reads waypoints and moves.
constexpr MoveJsonRules kMoveRules = {
    3.0,    // s per segment
    false,  // a waypoint blends unless it says otherwise
    -1,     // a boundary level left out: the controller's current one
    false,  // a blend option that is no object is read as an int
    false,  // the positions before type and tBase
};

[[noreturn]] void fail(const char* text) { throw BuildFailure{text}; }

std::string requireString(const Json::Value& value) {
  if (!value.isString()) Json::throwLogicError("Value is not a string");
  return value.asString();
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
  try {
    for (Json::ArrayIndex i = 0; i < wpList.size(); ++i)
      program.waypoints.push_back(readWaypointJson(wpList[i], kMoveRules));
  } catch (const MoveJsonFailure& refusal) {
    fail(refusal.text.c_str());
  }

  std::printf("TuneProgram Builder : Parse Move List\n");
  const Json::Value& moveList = json["moveList"];
  // Move commands point into the list: it is never reallocated after this.
  program.moves.reserve(moveList.size());
  try {
    for (Json::ArrayIndex i = 0; i < moveList.size(); ++i)
      program.moves.push_back(readMoveJson(moveList[i], program.waypoints, kMoveRules));
  } catch (const MoveJsonFailure& refusal) {
    fail(refusal.text.c_str());
  }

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
  } catch (...) {
    reportBuildFailure(error);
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
