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
//
// A program beyond the limits of ProgramLimits.h is refused as the program
// builder refuses it: its size before anything is read, a move's waypoints
// and times as it is read, the nesting as each command is added. Waypoints,
// moves and parents are looked up in tables made as the lists are read, so
// the build takes time in proportion to the program's size.
#include <json/reader.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "programs/CommandTable.h"
#include "programs/MoveJson.h"
#include "programs/ProgramCommands.h"
#include "programs/ProgramLimits.h"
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

[[noreturn]] void fail(const std::string& text) { throw BuildFailure{text}; }

std::string requireString(const Json::Value& value) {
  if (!value.isString()) Json::throwLogicError("Value is not a string");
  return value.asString();
}

/// The command of one "program" element, or null for a type the tuning
/// program has no use for.
/// The moves by name, the first of a name counting.
typedef std::unordered_map<std::string, Move*> MovesByName;

std::unique_ptr<Command> buildCommand(const Json::Value& item, const MovesByName& moves, int id, int type) {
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
      const auto found = moves.find(requireString(item["name"]));
      if (found == moves.end()) fail("Cannot find Move Command by Name!");
      return std::make_unique<MoveCommand>(id, found->second);
    }
    case CMD_GROUP: return std::make_unique<Group>(id, item["name"].asString().c_str());
    default: return nullptr;
  }
}

void readProgram(const Json::Value& json, CollisionThresholdTuningProgram& program) {
  if (holdsMoreValues(json, ProgramLimits::kMaxJsonValues))
    fail("The program is too large: a program holds at most " + std::to_string(ProgramLimits::kMaxJsonValues) +
         " JSON values!");
  std::printf("TuneProgram Builder : Parse Waypoint List\n");
  const Json::Value& wpList = json["wpList"];
  program.waypoints.reserve(wpList.size());
  try {
    for (Json::ArrayIndex i = 0; i < wpList.size(); ++i)
      program.waypoints.push_back(readWaypointJson(wpList[i], kMoveRules));
  } catch (const MoveJsonFailure& refusal) {
    fail(refusal.text);
  }

  std::printf("TuneProgram Builder : Parse Move List\n");
  const Json::Value& moveList = json["moveList"];
  // Move commands point into the list: it is never reallocated after this.
  program.moves.reserve(moveList.size());
  const WaypointIndex waypoints(program.waypoints);
  try {
    for (Json::ArrayIndex i = 0; i < moveList.size(); ++i)
      program.moves.push_back(readMoveJson(moveList[i], waypoints, kMoveRules));
  } catch (const MoveJsonFailure& refusal) {
    fail(refusal.text);
  }
  MovesByName movesByName;
  movesByName.reserve(program.moves.size());
  for (Move& move : program.moves) movesByName.emplace(move.name, &move);

  std::printf("TuneProgram Builder : Parse Program\n");
  const Json::Value& items = json["program"];
  CommandTable commands(program);
  for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
    const Json::Value& item = items[i];
    const int id = item["id"].asInt();
    const int type = item["type"].asInt();
    const bool enable = item.isMember("enable") ? item["enable"].asBool() : true;
    const int parentId = item.isMember("pId") ? item["pId"].asInt() : 0;
    std::unique_ptr<Command> command = buildCommand(item, movesByName, id, type);
    if (!command) {
      std::printf("TuneProgram Builder : skip this commands (%d: %d, %d)\n", type, id, parentId);
      continue;
    }
    if (!enable) command->enable = false;
    if (!program.addCommandUnder(command.get(), parentId, parentId != 0 ? commands.find(parentId) : nullptr)) {
      std::printf("TuneProgram Builder : skip this parsed commands (%d: %d, %d)\n", type, id, parentId);
      continue;  // a refused command stays ours and goes here
    }
    if (commands.add(command.release()) > ProgramLimits::kMaxCommandDepth)  // the tree owns it now
      fail("The program nests its commands too deep: a program has at most " +
           std::to_string(ProgramLimits::kMaxCommandDepth) + " levels of commands!");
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
