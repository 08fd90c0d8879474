// The program builder: program JSON ("wpList", "moveList", "program") into a
// program. Angles in the JSON are degrees and become radians here, the one
// place where the program's units change; lengths are metres throughout.
//
// Reading follows the JSON library's conversions: a missing key reads as null,
// null as 0, false, an empty list or an empty text, and a value that cannot be
// converted raises the library's type error, which fails the build with the
// library's message. Nothing escapes createProgram: every failure is a null
// result with the reason in the caller's error text, and the partly built
// program with every command not yet added goes with it.
//
// A program beyond the limits of ProgramLimits.h is refused. The build takes
// time in proportion to the program's size: waypoints, moves, parents and
// pallets are looked up in tables made as the lists are read, never by a
// search of the lists or of the tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/DirectVariable.h"
#include "io_tools/JsonText.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "platform/NumberText.h"
#include "programs/CommandTable.h"
#include "programs/MoveJson.h"
#include "programs/Program.h"
#include "programs/ProgramLimits.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

// Factor from degrees to radians, pi / 180: a joint angle of 90 in the JSON becomes about 1.5708.
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kMaxJointBlendRadius = 0.47123889803846897;  // 27 degrees, rad
constexpr double kMaxTaskBlendRadius = 0.2;                   // m
// A blend radius carries no unit in the JSON, so its size decides how it is read; readWaypointJson
// compares with this strictly, so 1.2 itself still counts as metres.
constexpr double kBlendRadiusDegreeThreshold = 1.2;           // larger values are degrees

/// How this builder reads waypoints and moves.
constexpr MoveJsonRules kMoveRules = {
    3.0,   // s per segment
    true,  // a waypoint stops unless it says otherwise
    0,     // a boundary level left out reads as null: 0
    true,  // a blend option that is no object counts only as an integral number
    true,  // type and tBase before the positions
};

// Ends the build from any depth by an exception that createProgram catches. `careIdx` is the
// monitoring slot to print with the text; -1 means that no slot is concerned.
[[noreturn]] void fail(const std::string& text, int careIdx = -1) { throw BuildFailure{text, careIdx}; }

// The waypoint and move readers serve other builders too, so they throw this type of their own;
// readWaypoints and readMoves turn it into a BuildFailure.
[[noreturn]] void refuse(const char* text) { throw MoveJsonFailure{text}; }

/// The reason a waypoint of a joint (`task` false) or task move is of a type
/// the controller does not move to (TOLMMotion::movesTo), or empty.
std::string waypointTypeFault(const TOLMMotion::Waypoint& wp, bool task) {
  using TOLMMotion::Waypoint;
  // movesTo alone decides whether the waypoint is taken; the rest only words the reason, so a
  // change of the rule there needs a look at the texts here.
  if (TOLMMotion::movesTo(wp, task)) return {};
  char text[200];
  // For a task move TASK_RELATIVE is itself an accepted type, so a refusal of such a waypoint is
  // put down to its base.
  if (task && wp.type == Waypoint::TASK_RELATIVE)
    std::snprintf(text, sizeof text, "has the base %d, which a task move does not take (0 reference frame, 1 TCP)",
                  static_cast<int>(wp.tBase));
  else
    std::snprintf(text, sizeof text, "has the type %d, which a %s move does not take (0 absolute, %d relative)",
                  static_cast<int>(wp.type), task ? "task" : "joint",
                  task ? static_cast<int>(Waypoint::TASK_RELATIVE) : static_cast<int>(Waypoint::JOINT_RELATIVE));
  return text;
}

/// Why a joint (`task` false) or task move is refused for a waypoint it does
/// not take, naming the first such waypoint and the move (`label`); empty
/// when it takes every one.
std::string waypointTypesFault(const Move& move, bool task, const std::string& label) {
  for (size_t k = 0; k < move.waypoints.size(); ++k) {
    const TOLMMotion::Waypoint& wp = move.waypoints[k].first;
    const std::string fault = waypointTypeFault(wp, task);
    if (fault.empty()) continue;
    std::string name = "id " + std::to_string(wp.id);
    // strnlen keeps the read inside the array even when the name fills it without a terminating
    // zero.
    if (wp.name[0] != '\0') name += " \"" + std::string(wp.name, strnlen(wp.name, sizeof wp.name)) + "\"";
    return label + ": its waypoint " + std::to_string(k + 1) + " (" + name + ") " + fault + "!";
  }
  return {};
}

/// "string" of the tables: the value must be a JSON string.
std::string requireString(const Json::Value& value) {
  // asString alone would turn a number such as 5 into the text "5". Raising the library's own
  // error instead lets a value of the wrong kind fail the build like every other conversion error.
  if (!value.isString()) Json::throwLogicError("Value is not a string");
  return value.asString();
}

// Booleans are excluded by name, so that true cannot pass as the number 1.
bool isNumber(const Json::Value& value) { return value.isNumeric() && !value.isBool(); }

/// A number that the JSON library takes as an integer (a whole number within
/// the integer range, also one written as a real).
bool isIntegralNumber(const Json::Value& value) { return value.isIntegral() && !value.isBool(); }

// The library's empty() holds for null, an empty list and an empty object. The number 0, false and
// an empty text count as present.
bool absentOrEmpty(const Json::Value& value) { return value.empty(); }

/// Dotted IPv4 address: four decimal octets 0..255 of one to three digits,
/// separated by literal dots.
bool isIpAddress(const std::string& text) {
  // `at` moves through the text once; each octet must start exactly where the one before it, and
  // its dot, ended.
  size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    int value = 0;
    size_t digits = 0;
    // Up to four digits are taken, one more than allowed, so that 0025 is refused for its length
    // although its value is 25. The bound also keeps `value` at 9999 or less, so it cannot
    // overflow.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + (text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
  }
  // Anything left after the fourth octet, a space or a port for example, makes the text invalid.
  return at == text.size();
}

/// Indices that become offsets into the smart IO image are refused unless
/// they lie inside it.
void checkIndex(int index, int count, const char* what) {
  // `count` is exclusive: with a count of 16, index 15 passes and 16 fails with the range given as
  // 0 to 15.
  if (index < 0 || index >= count) {
    char text[96];
    std::snprintf(text, sizeof text, "Invalid %s index %d (0 to %d)!", what, index, count - 1);
    fail(text);
  }
}

// Keeps the list's order and its duplicates. A missing list reads as null with size 0 and gives an
// empty result, not a failure.
std::vector<DIO> readDioList(const Json::Value& list, int count, const char* what) {
  std::vector<DIO> result;
  result.reserve(list.size());
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& element = list[i];
    DIO dio;
    dio.idx = element["idx"].asInt();
    // Any nonzero number means high, so 2 is stored as true; a missing value is stored as false.
    dio.value = element["value"].asInt() != 0;
    checkIndex(dio.idx, count, what);
    result.push_back(dio);
  }
  return result;
}

/// Operands of a condition that would read outside the image or name no
/// readable address are refused when the program is built.
void checkOperand(const Operand& operand) {
  // _createOperand writes DI and AI indices as decimal text, which atoi reads back here. Kinds
  // without a check in this function pass, an invalid operand of type -1 included.
  if (operand.type == OPERAND_SMART_DI) checkIndex(std::atoi(operand.value), SmartIOManager::kDICount, "DI");
  if (operand.type == OPERAND_SMART_AI) checkIndex(std::atoi(operand.value), SmartIOManager::kAICount, "AI");
  // An address may belong to a direct variable or to a Modbus register; the build fails only when
  // both checks reject it.
  if (operand.type == OPERAND_ADDRESS && SharedData::DirectVariableManager::checkStrAddrValid(operand.value) < 0 &&
      !ModbusTCPConnector::checkStrAddrValid(operand.value))
    fail(std::string("Invalid address of operand: ") + operand.value);
}

}  // namespace

// Walks the tree with a list of open values instead of recursion, so deeply nested JSON cannot
// exhaust the stack here. The root counts as one: with limit 3, [1,[2]] counts the root, 1 and the
// inner list, then reaches 4 at the 2 and answers true.
bool holdsMoreValues(const Json::Value& json, size_t limit) {
  size_t count = 1;
  std::vector<const Json::Value*> open{&json};
  while (!open.empty()) {
    const Json::Value* value = open.back();
    open.pop_back();
    if (!value->isArray() && !value->isObject()) continue;
    for (const Json::Value& child : *value) {
      // Counting before the push ends the walk at the first value over the limit, so a huge
      // document costs no more time or memory than the limit allows.
      if (++count > limit) return true;
      open.push_back(&child);
    }
  }
  return count > limit;
}

namespace {

/// The time of a wait or of a check interval, refused beyond the longest wait.
double checkWaitTime(double seconds) {
  // Returns the time unchanged when it is accepted, so a call can stand directly in a
  // constructor's argument list.
  if (!ProgramLimits::isWaitTime(seconds)) {
    char text[128];
    // The NumberText temporaries live until the end of this statement, long enough for snprintf to
    // read their text.
    std::snprintf(text, sizeof text, "Invalid wait time %s s: a wait lasts at most %s s!",
                  TOLMPlatform::NumberText(seconds).text, TOLMPlatform::NumberText(ProgramLimits::kMaxWaitTime).text);
    fail(text);
  }
  return seconds;
}

// Reader of one build. It fills the program it is given and keeps the lookup tables for moves,
// commands and pick-and-place items while doing so. Failures leave it as exceptions, and it does
// not clean up: the program's owner in createProgram does.
class JsonProgramReader {
 public:
  JsonProgramReader(Program& program, std::string& error) : program(program), error(error) {}

  // The order is fixed: moves look up waypoints by id, and program items look up moves by name, so
  // each list must be complete before the next is read.
  void read(const Json::Value& json) {
    // Checked before anything is reserved or converted, so an oversized document is refused at
    // little cost.
    if (holdsMoreValues(json, ProgramLimits::kMaxJsonValues))
      fail("The program is too large: a program holds at most " + std::to_string(ProgramLimits::kMaxJsonValues) +
           " JSON values!");
    std::printf("Program Builder : Parse Waypoint List\n");
    readWaypoints(json["wpList"]);
    std::printf("Program Builder : Parse Move List\n");
    readMoves(json["moveList"]);
    std::printf("Program Builder : Parse Program\n");
    const Json::Value& items = json["program"];
    // Items take effect in list order. A parent must come before its children, and the settings
    // before the monitoring items that depend on them.
    for (Json::ArrayIndex i = 0; i < items.size(); ++i) readItem(items[i]);
    // Done while the program is still private to the building thread, so that later filling up to
    // this size needs no new allocation.
    if (program.moveWaypoints.capacity() < Program::kMoveWaypointCapacity)
      program.moveWaypoints.reserve(Program::kMoveWaypointCapacity);
  }

 private:
  // ---- waypoints and moves -----------------------------------------------------

  void readWaypoints(const Json::Value& list) {
    program.waypoints.reserve(list.size());
    try {
      for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        program.waypoints.push_back(readWaypointJson(list[i], kMoveRules));
    } catch (const MoveJsonFailure& refusal) {
      // Only the type of the exception changes; the text reaches the caller as the reader worded
      // it.
      fail(refusal.text);
    }
  }

  void readMoves(const Json::Value& list) {
    program.moves.reserve(list.size());
    // One index serves the whole move list, so a waypoint reference costs a table lookup and not a
    // scan for every move.
    const WaypointIndex waypoints(program.waypoints);
    try {
      for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        program.moves.push_back(readMoveJson(list[i], waypoints, kMoveRules));
    } catch (const MoveJsonFailure& refusal) {
      fail(refusal.text);
    }
    // The list no longer changes: move commands point into it.
    moveByName.reserve(program.moves.size());
    for (Move& move : program.moves) moveByName.emplace(move.name, &move);  // the first of a name counts
  }

  // ---- program items -----------------------------------------------------------

  void readItem(const Json::Value& item) {
    const int id = item["id"].asInt();
    const int type = item["type"].asInt();
    // A missing key would read as false and disable the command, hence the explicit default of
    // true.
    const bool enable = item.isMember("enable") ? item["enable"].asBool() : true;
    const int parentId = item.isMember("pId") ? item["pId"].asInt() : 0;

    std::unique_ptr<Command> command = buildCommand(item, id, type);
    if (!command) return;  // settings, or a monitoring item while monitoring is off
    if (!enable) command->enable = false;
    // Null stands both for the top level and for an unknown parent; addCommandUnder tells them
    // apart by `parentId`. A child listed before its parent is therefore refused and fails the
    // build.
    Command* parent = parentId != 0 ? commands.find(parentId) : nullptr;
    // The pointer is only lent here. A refused command is not taken by the tree, and the
    // unique_ptr frees it when fail throws.
    if (!program.addCommandUnder(command.get(), parentId, parent)) fail("Fail to Add Command!");
    placeInTable(command.release());  // the tree owns it now
  }

  // ---- the table of commands by id ---------------------------------------------

  void placeInTable(Command* command) {
    // add answers the depth of the command. The command is already in the tree at this point, so a
    // failure here frees it together with the program.
    if (commands.add(command) > ProgramLimits::kMaxCommandDepth)
      fail("The program nests its commands too deep: a program has at most " +
           std::to_string(ProgramLimits::kMaxCommandDepth) + " levels of commands!");
  }

  // Gives a command that is not yet in the tree, or null for settings and for monitoring items
  // while monitoring is off. Every other problem throws, so readItem can take null as nothing to
  // add.
  std::unique_ptr<Command> buildCommand(const Json::Value& item, int id, int type) {
    switch (type) {
      case CMD_NONE:
      case CMD_END:
      // These three need no data of their own, so the base class with its type is enough.
      case CMD_BREAK: return std::make_unique<Command>(id, type);
      case CMD_DECLARATION: {
        auto command = std::make_unique<Declaration>(id);
        command->variables = readVariables(item["varList"], "Invalid Variable Declaration!");
        return command;
      }
      case CMD_ASSIGNMENT: {
        auto command = std::make_unique<Assignment>(id);
        command->variables = readVariables(item["varList"], "Invalid Variable Assignment!");
        return command;
      }
      case CMD_ASSIGNMENT_DO: {
        auto command = std::make_unique<AssignmentDO>(id);
        command->doList = readDioList(item["doList"], SmartIOManager::kDOCount, "DO");
        return command;
      }
      case CMD_ASSIGNMENT_AO: {
        auto command = std::make_unique<AssignmentAO>(id);
        const Json::Value& list = item["aoList"];
        command->aoList.reserve(list.size());
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
          AIO aio;
          aio.idx = list[i]["idx"].asInt();
          // For example, 70000 becomes 4464 and -1 becomes 65535; only the index is range-checked.
          aio.value = static_cast<uint16_t>(list[i]["value"].asInt());  // modulo 65536
          checkIndex(aio.idx, SmartIOManager::kAOCount, "AO");
          command->aoList.push_back(aio);
        }
        return command;
      }
      case CMD_LOOP: return std::make_unique<Loop>(id, item["count"].asInt());
      case CMD_WAIT: return std::make_unique<Wait>(id, checkWaitTime(item["time"].asDouble()));
      case CMD_WAIT_FOR: {
        const Json::Value& cond = item["cond"];
        const int op = cond["op"].asInt();
        const Operand left = Program::Builder::_createOperand(cond["left"]);
        const Operand right = Program::Builder::_createOperand(cond["right"]);
        checkOperand(left);
        checkOperand(right);
        // WaitFor takes `op` before the two operands while Conditional below takes it after them;
        // keep this in mind when copying one case to the other.
        return std::make_unique<WaitFor>(id, checkWaitTime(item["time"].asDouble()), op, left, right);
      }
      case CMD_IF:
      case CMD_ELIF: {
        const Json::Value& cond = item["cond"];
        const int op = cond["op"].asInt();
        const Operand left = Program::Builder::_createOperand(cond["left"]);
        const Operand right = Program::Builder::_createOperand(cond["right"]);
        checkOperand(left);
        checkOperand(right);
        // IF and ELIF are built alike and differ only in the type passed on; addCommandUnder uses
        // it to open a new condition chain or to join the last one.
        return std::make_unique<Conditional>(id, type, left, right, op);
      }
      case CMD_ELSE: return std::unique_ptr<Command>(Conditional::makeElse(id));
      case CMD_WAIT_FOR_DIS: {
        // Built with a placeholder time of 0.0, because the input list is read first: a bad DI
        // index is then reported before a bad time.
        auto command = std::make_unique<WaitForDIs>(id, 0.0);
        command->diList = readDioList(item["diList"], SmartIOManager::kDICount, "DI");
        command->interval = checkWaitTime(item["time"].asDouble());
        return command;
      }
      case CMD_IF_SMARTDI:
      case CMD_ELIF_SMARTDI: {
        auto command = std::make_unique<ConditionalDIs>(id, type);
        command->diList = readDioList(item["diList"], SmartIOManager::kDICount, "DI");
        return command;
      }
      case CMD_TOOL: {
        const Json::Value& tool = item["toolCmd"];
        // Neither id is looked up during the build; missing keys read as 0.
        return std::make_unique<ToolCmdCommand>(id, tool["toolId"].asInt(), tool["cmdId"].asInt());
      }
      case CMD_MOVE_HOME:
      case CMD_MOVE_ZERO: return std::make_unique<MoveSpecific>(id, type);
      case CMD_MOVE_JOINT:
      case CMD_MOVE_TASK: {
        // The reference binds to a temporary string, whose life the language extends to the end of
        // this block.
        const std::string& name = requireString(item["name"]);
        const auto move = moveByName.find(name);
        if (move == moveByName.end()) fail("Cannot find Move Command by Name!");
        // A waypoint the controller does not move to would only be refused
        // when the move starts, and the program would end there unseen.
        const std::string fault = waypointTypesFault(*move->second, type == CMD_MOVE_TASK, "Move \"" + name + "\"");
        // Checked against the item's type, not the move's own: readMoveJson stores 0 for a move
        // whose JSON gives no joint or task type, and skips this check for it.
        if (!fault.empty()) fail(fault);
        return std::make_unique<MoveCommand>(id, move->second);
      }
      case CMD_GROUP: return std::make_unique<Group>(id, item["name"].asString().c_str());
      case CMD_PICK:
      case CMD_PLACE: {
        std::string text;
        // `pnp` is the same object for every item of the build, so the pallet table and the
        // running count of positions carry over from one item to the next.
        std::unique_ptr<Command> command(Program::Builder::_createPickPlace(item, program, pnp, text));
        if (!command) fail(text);
        return command;
      }
      case CMD_QUENVO_COUNT:
      case CMD_QUENVO_MONITORING: return readMonitoringItem(item, id, type);
      case CMD_SETTINGS: readSettings(item); return nullptr;
      // fail never returns, so this case needs no return value. An unknown type fails the whole
      // build; the item is not skipped.
      default: fail("Fail to Parse Command!");
    }
  }

  static std::vector<Variable> readVariables(const Json::Value& list, const char* invalidText) {
    std::vector<Variable> variables;
    variables.reserve(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const Variable variable = Program::Builder::_createVariable(list[i]);
      // One invalid entry fails the whole build. The text comes from the caller, because only the
      // caller knows whether a declaration or an assignment is being read.
      if (!variable.valid()) fail(invalidText);
      variables.push_back(variable);
    }
    return variables;
  }

  // ---- settings and monitoring -------------------------------------------------

  void readSettings(const Json::Value& item) {
    // Each part is optional, and a missing collision policy leaves the program's present values
    // alone. The values are written straight into the program, so they hold for the items that
    // follow.
    if (item.isMember("collisionPolicy")) {
      const Json::Value& policy = item["collisionPolicy"];
      program.collisionPolicy = policy["policy"].asInt();
      // A time of 0.5 s is raised to 2.0 s and 5 s stays; without the key the time already in the
      // program remains.
      if (policy.isMember("time")) program.collisionPolicyTime = std::max(policy["time"].asDouble(), 2.0);
    }
    if (item.isMember("toolInfo") && !absentOrEmpty(item["toolInfo"])) {
      // Read now, so that a tool list that does not parse fails the build;
      // applied only when the program becomes current (Program::applyToolInfo).
      auto tools = std::make_shared<ToolSet>();
      std::string text;
      // Parsed into a fresh set, which the program receives only after success.
      if (!ToolSet::fromJson(item["toolInfo"], *tools, text)) fail(text);
      program.toolSet = std::move(tools);
    }
    if (item.isMember("palletInfo") && !absentOrEmpty(item["palletInfo"])) {
      std::string text;
      if (!Program::Builder::_readPalletInfo(item["palletInfo"], program, pnp, text)) fail(text);
    }
    // Cleared first, so that a settings item without monitoring data switches monitoring off. It
    // is also off before any settings item is read, so a monitoring item placed earlier in the
    // list is dropped.
    program.quenvoEnabled = false;
    if (!item.isMember("quenvoInfo") || absentOrEmpty(item["quenvoInfo"])) return;
    const Json::Value& quenvo = item["quenvoInfo"];
    program.quenvoEnabled = quenvo["useQuenvo"].asBool();
    if (!program.quenvoEnabled) return;
    const Json::Value& ipAddr = quenvo["ipAddr"];
    // Without an address monitoring stays enabled but no slot is configured here. A slot keeps its
    // initial type 0, and a later monitoring item that names it fails the build.
    if (ipAddr.isNull()) return;
    const std::string address = ipAddr.asString();
    if (address.empty()) return;
    if (!isIpAddress(address)) fail("Invalid IP Address " + address);
    program.quenvoAddress = address;
    std::printf("Program : Init Quenvo config with ipAddr=%s\n", address.c_str());
    const Json::Value& dataConfig = quenvo["dataConfig"];
    // The position in dataConfig is the slot number that an item's careIdx names. Entries past the
    // last slot are ignored, and a missing, empty or unused entry leaves its slot unconfigured
    // without moving the others up.
    for (int i = 0; i < Program::kQuenvoSlots; ++i) {
      const Json::Value& data = dataConfig[static_cast<Json::ArrayIndex>(i)];
      if (absentOrEmpty(data) || data["type"].asInt() <= 0) continue;
      const std::string name = data["name"].asString();
      if (name.empty()) fail("Invalid name of data for Quenvo Configuration");
      QuenvoSlot& slot = program.quenvoSlots[i];
      copyText(slot.name, name);
      slot.type = data["type"].asInt();
      slot.target = data["target"].asInt();
      slot.parameter = slot.target == 1 || slot.target == 2 ? 1 : (slot.target == 100 ? 6 : 0);
      std::printf(" - dataConfig[%d] = {%s, %d, %d}\n", i, slot.name, slot.type, slot.target);
    }
  }

  std::unique_ptr<Command> readMonitoringItem(const Json::Value& item, int id, int type) {
    // With monitoring off the item is dropped without looking at its contents, so a program with
    // faulty monitoring items still builds.
    if (!program.quenvoEnabled) return nullptr;
    // Null must be caught here, since asInt would read it as 0 and quietly pick the first slot.
    if (!item.isMember("careIdx") || item["careIdx"].isNull()) fail("There is no Quenvo data index!");
    const int careIdx = item["careIdx"].asInt();
    // The range is tested first, so the slot array is never read outside its bounds.
    if (careIdx < 0 || careIdx >= Program::kQuenvoSlots || program.quenvoSlots[careIdx].type <= 0)
      fail("Please use configured Quenvo Data!", careIdx);
    const int slotType = program.quenvoSlots[careIdx].type;
    if (type == CMD_QUENVO_COUNT && slotType != 1) fail("QuenvoCount is not selected!\n", careIdx);
    if (type == CMD_QUENVO_MONITORING && slotType != 2) fail("QuenvoMonitoring is not selected!\n", careIdx);
    std::printf("Program Builder : Create QuenvoCommand careIdx=%d\n", careIdx);
    error.clear();
    return std::make_unique<QuenvoCommand>(id, type, careIdx);
  }

  Program& program;
  std::string& error;
  // Filled once, after the move list is complete; the pointers stay valid because program.moves is
  // not changed by the items.
  std::unordered_map<std::string, Move*> moveByName;
  // Initialised from `program`, which must therefore stay declared above it: members are
  // initialised in the order of their declaration.
  CommandTable commands{program};
  Program::Builder::PnPBuild pnp;
};

/// "Move \"name\"" for a refusal's text, or "A move" when the name is no text.
std::string moveLabel(const Json::Value& json) {
  // The label is made while another refusal is being worded. Calling asString on a name that is a
  // list or an object would throw and hide the real reason.
  const Json::Value& name = json["name"];
  return name.isString() ? "Move \"" + name.asString() + "\"" : std::string("A move");
}

}  // namespace

// ---- waypoints and moves, for every builder (MoveJson.h) ------------------------

TOLMMotion::Waypoint readWaypointJson(const Json::Value& json, const MoveJsonRules& rules) {
  TOLMMotion::Waypoint wp;
  wp.id = json["id"].asInt();
  wp.name[0] = '\0';
  if (json.isMember("name")) copyText(wp.name, requireString(json["name"]));
  // The order decides only which error is reported when both the type and a position are bad; the
  // waypoint read from valid JSON is the same either way.
  auto readType = [&]() {
    wp.type = json.isMember("type") ? json["type"].asInt() : 0;
    wp.tBase = json.isMember("tBase") ? json["tBase"].asInt() : 0;
  };
  if (rules.typeBeforePoses) readType();
  // A position of another length than six would silently become the zero
  // pose, which a joint move then drives to: refused instead.
  const Json::Value& q = json["q"];
  if (!q.isNull()) {
    // The size alone is not enough, because an object with six members also has size 6.
    if (q.size() != 6 || !q.isArray()) refuse("Waypoint joint position is not valid!");
    for (int k = 0; k < 6; ++k) wp.q[k] = q[k].asDouble() * kDegToRad;
  }
  const Json::Value& p = json["p"];
  if (!p.isNull()) {
    if (p.size() != 6 || !p.isArray()) refuse("Waypoint task pose is not valid!");
    // The first three values are a position in metres and stay as they are; the last three are
    // angles and are converted below.
    for (int k = 0; k < 3; ++k) wp.p[k] = p[k].asDouble();
    for (int k = 3; k < 6; ++k) wp.p[k] = p[k].asDouble() * kDegToRad;
  }
  if (!rules.typeBeforePoses) readType();
  // Under this builder's rules the default is true, so a blend radius has an effect only when the
  // JSON sets stopBlend to false.
  wp.stopBlend = json.isMember("stopBlend") ? json["stopBlend"].asBool() : rules.stopBlendByDefault;
  wp.blendRadius = 0.0;
  if (!wp.stopBlend && json.isMember("blendRadius") && !json["blendRadius"].isNull()) {
    const double v = json["blendRadius"].asDouble();
    // Examples: 15 is taken as degrees and gives 0.2618 rad, 30 would give 0.5236 and is capped at
    // 0.4712. 0.05 stays 0.05 m, 0.5 is capped at 0.2 m, and a negative value becomes 0.
    if (v > kBlendRadiusDegreeThreshold)
      wp.blendRadius = std::min(v * kDegToRad, kMaxJointBlendRadius);
    else
      wp.blendRadius = std::min(std::max(v, 0.0), kMaxTaskBlendRadius);
  }
  return wp;
}

WaypointIndex::WaypointIndex(const std::vector<TOLMMotion::Waypoint>& waypoints) : _waypoints(waypoints) {
  // The table holds positions in the list, not pointers. With the same id at positions 0 and 3,
  // position 3 is the one find returns.
  _lastWithId.reserve(waypoints.size());
  for (size_t i = 0; i < waypoints.size(); ++i) _lastWithId[waypoints[i].id] = i;  // the last one stays
}

const TOLMMotion::Waypoint* WaypointIndex::find(int id) const {
  const auto found = _lastWithId.find(id);
  return found == _lastWithId.end() ? nullptr : &_waypoints[found->second];
}

Move readMoveJson(const Json::Value& json, const std::vector<TOLMMotion::Waypoint>& waypoints,
                  const MoveJsonRules& rules) {
  // Builds an index for this single call. A caller with many moves should make one WaypointIndex
  // and use the other overload, or the whole waypoint list is indexed again for each move.
  return readMoveJson(json, WaypointIndex(waypoints), rules);
}

Move readMoveJson(const Json::Value& json, const WaypointIndex& waypoints, const MoveJsonRules& rules) {
  // A key that is missing mostly leaves the Move's initial value in place. The waypoints and the
  // type are read before the type check near the end, which needs both.
  Move move;
  if (json.isMember("tcp")) {
    const Json::Value& tcp = json["tcp"];
    if (tcp.size() != 6 || !tcp.isArray()) refuse("TCP value is not valid!");
    for (int k = 0; k < 3; ++k) move.tcp[k] = tcp[k].asDouble();
    for (int k = 3; k < 6; ++k) move.tcp[k] = tcp[k].asDouble() * kDegToRad;
  }
  if (json.isMember("refFrame")) {
    const Json::Value& frame = json["refFrame"];
    // Type 1 brings a pose and types 2 and 3 bring three points; with any other value only the
    // type itself is stored.
    move.refFrameType = frame["type"].asInt();
    if (move.refFrameType == 1) {
      const Json::Value& pose = frame["tref"];
      for (int k = 0; k < 3; ++k) move.refFramePose[k] = pose[k].asDouble();
      for (int k = 3; k < 6; ++k) move.refFramePose[k] = pose[k].asDouble() * kDegToRad;
    } else if (move.refFrameType == 2 || move.refFrameType == 3) {
      const Json::Value& points = frame["points"];
      // Three points of three coordinates each, in metres, so nothing is converted.
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) move.refFramePoints[r][c] = points[r][c].asDouble();
    }
  }
  if (json.isMember("offset")) {
    const Json::Value& offset = json["offset"];
    const int kind = offset.isMember("type") ? offset["type"].asInt() : 0;
    // An offset of any other kind is ignored as a whole: neither its kind nor its position reaches
    // the move.
    if (kind == 0 || kind == 1) {
      move.offsetType = kind;
      const Json::Value& pos = offset["pos"];
      for (int k = 0; k < 3; ++k) move.offset[k] = pos[k].asDouble();
    }
  }
  const Json::Value& references = json["wpList"];
  // More would only be refused when the move starts.
  if (references.size() > ProgramLimits::kMaxMoveWaypoints)
    throw MoveJsonFailure{moveLabel(json) + " has " + std::to_string(references.size()) +
                          " waypoints: a move has at most " + std::to_string(ProgramLimits::kMaxMoveWaypoints) + "!"};
  move.waypoints.reserve(references.size());
  for (Json::ArrayIndex i = 0; i < references.size(); ++i) {
    const Json::Value& reference = references[i];
    const int id = reference["id"].asInt();
    TOLMMotion::WaypointMoveInfo info;
    // The default replaces only a missing key; a "t" that is null reads as 0 and has to pass the
    // range check below like any other time.
    info.time = reference.isMember("t") ? reference["t"].asDouble() : rules.defaultSegmentTime;
    if (!ProgramLimits::isSegmentTime(info.time)) {
      char text[160];
      std::snprintf(text, sizeof text, ": the time %s s of its waypoint %u lies outside %s to %s s!",
                    TOLMPlatform::NumberText(info.time).text, i + 1,
                    TOLMPlatform::NumberText(ProgramLimits::kMinSegmentTime).text,
                    TOLMPlatform::NumberText(ProgramLimits::kMaxSegmentTime).text);
      throw MoveJsonFailure{moveLabel(json) + text};
    }
    const TOLMMotion::Waypoint* found = waypoints.find(id);
    if (found == nullptr) refuse("Cannot find waypoint!");
    // Each reference gets its own entry and time, so one waypoint may occur several times in a
    // move.
    move.waypoints.emplace_back(*found, info);
  }
  if (json.isMember("name")) copyText(move.name, requireString(json["name"]));
  move.interpolation = json.isMember("intpl") ? json["intpl"].asInt() : 1;
  const int type = json["type"].asInt();
  // Any other type is stored as 0, and the waypoint check below is skipped, since it needs to know
  // whether the move is a joint or a task move.
  move.type = type == CMD_MOVE_JOINT || type == CMD_MOVE_TASK ? type : 0;
  if (move.type != 0) {
    const std::string fault = waypointTypesFault(move, move.type == CMD_MOVE_TASK, moveLabel(json));
    if (!fault.empty()) throw MoveJsonFailure{fault};
  }
  if (json.isMember("boundary")) {
    const Json::Value& boundary = json["boundary"];
    // The rule's level fills a gap only inside a boundary object: with velLevel 3 alone, this
    // builder sets accLevel to 0. Without any boundary object both levels keep the Move's initial
    // values.
    move.velLevel = boundary.isMember("velLevel") ? boundary["velLevel"].asInt() : rules.missingLevel;
    move.accLevel = boundary.isMember("accLevel") ? boundary["accLevel"].asInt() : rules.missingLevel;
  }
  if (json.isMember("blendOpt")) {
    const Json::Value& blend = json["blendOpt"];
    // Two forms are accepted: an object with named flags, or a number whose bit 0 is processLoop
    // and bit 1 is constant, so 2 sets only constant and 3 sets both. Under this builder's rules
    // 1.5, true or a text is ignored.
    if (blend.isObject()) {
      move.processLoop = blend.isMember("processLoop") && blend["processLoop"].asBool();
      move.constant = blend.isMember("constant") && blend["constant"].asBool();
    } else if (!rules.integralBlendOnly || isIntegralNumber(blend)) {
      // The wide read accepts whole numbers beyond the int range, where asInt would raise an error
      // although only the two lowest bits matter.
      const Json::LargestInt bits = rules.integralBlendOnly ? blend.asLargestInt() : blend.asInt();
      move.processLoop = (bits & 1) != 0;
      move.constant = (bits & 2) != 0;
    }
  }
  return move;
}

// ---- the builder's operations ----------------------------------------------------

void reportBuildFailure(std::string& error) {
  try {
    // Rethrows the exception now being handled so that the clauses below can sort it by type. This
    // function may therefore be called only from inside a catch block; elsewhere this statement
    // ends the process.
    throw;
  } catch (const BuildFailure& failure) {
    if (failure.careIdx >= 0)
      std::printf("Program Builder : %s [%d]\n", failure.text.c_str(), failure.careIdx);
    else
      std::printf("Program Builder : %s\n", failure.text.c_str());
    error = failure.text;
  } catch (const Json::Exception& e) {
    // The library's exception is itself a std::exception, so its clause has to stand before the
    // general one to be reached.
    std::printf("Parse Failed by JsonException: %s\n", e.what());
    error = e.what();
  } catch (const std::exception& e) {
    std::printf("Parse Failed by Exception: %s\n", e.what());
    error = e.what();
  } catch (...) {
    std::printf("Parse Failed by Exception: %s\n", "unknown exception (an exception that is not a std::exception)");
    error = "unknown exception";
  }
}

Program* Program::Builder::createProgram(const Json::Value& json, std::string& error) {
  std::printf("Program Builder : Create Program by JSON!\n");
  const auto start = std::chrono::steady_clock::now();
  try {
    // Constructed inside the try, because the constructor can throw when the monitoring block does
    // not bind. From here on the unique_ptr destroys the partly built program on any failure.
    std::unique_ptr<Program> program(new Program());
    // The reader is a temporary: its tables, with their pointers into the program, are gone when
    // this statement ends.
    JsonProgramReader(*program, error).read(json);
    const auto used = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::printf("Program Builder : Parse Done! time used=[%.5f]\n", static_cast<double>(used.count()) * 1e-6);
    // Ownership passes to the caller only now, after everything has been read.
    return program.release();
  } catch (...) {
    reportBuildFailure(error);
  }
  return nullptr;
}

Program* Program::Builder::createProgram(const std::string& text, std::string& error) {
  Json::Value json;
  if (!parseJsonText(text, json, &error)) return nullptr;
  return createProgram(json, error);
}

// The helper of this name is local to this source file; this member and the two below make the
// same checks reachable from the pick-and-place builder.
void Program::Builder::_checkOperand(const Operand& operand) { checkOperand(operand); }

double Program::Builder::_checkWaitTime(double seconds) { return checkWaitTime(seconds); }

std::vector<DIO> Program::Builder::_readDIList(const Json::Value& list) {
  return readDioList(list, SmartIOManager::kDICount, "DI");
}

Program* Program::Builder::createProgram() {
  std::printf("Program Builder : create Program!\n");
  Program* program = new Program();
  program->initProgram();
  return program;
}

Variable Program::Builder::_createVariable(const Json::Value& json) {
  // Bad input is reported in two ways: an unknown type, an invalid address or a missing value
  // returns this invalid variable, while a value of the wrong JSON kind throws the library's
  // error.
  Variable variable;  // invalid: type -1, empty name and value
  const int type = json["type"].asInt();
  if (type != VAR_TEXT && type != VAR_INT && type != VAR_REAL && type != VAR_BOOL && type != VAR_ADDRESS)
    return variable;
  const std::string name = requireString(json["name"]);
  const Json::Value& value = json["value"];
  char text[64] = {};

  if (type == VAR_ADDRESS) {
    const int kind = SharedData::DirectVariableManager::checkStrAddrValid(name);
    // Modbus is tried only when the name is no direct variable address, so a name that both would
    // accept counts as a direct variable.
    const bool modbus = kind < 0 && ModbusTCPConnector::checkStrAddrValid(name);
    if (kind < 0 && !modbus) return variable;
    // Unlike the other types, an address variable may come without a value and then holds the text
    // "nil".
    if (absentOrEmpty(value)) {
      copyText(text, "nil");
    } else if (value.isString()) {
      // A text is taken over as it stands; the conversions to the address's width below apply only
      // to other values.
      copyText(text, value.asString());
    } else if (modbus || kind == SharedData::DV_TYPE_WORD) {
      // Reduced to 16 bits without sign: -1 is stored as "65535".
      std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<uint16_t>(value.asInt())));
    } else if (kind == SharedData::DV_TYPE_BYTE) {
      // Reduced to 8 bits without sign: 300 is stored as "44".
      std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<uint8_t>(value.asInt())));
    } else if (kind == SharedData::DV_TYPE_INT) {
      std::snprintf(text, sizeof text, "%d", value.asInt());
    } else if (kind == SharedData::DV_TYPE_LONG) {
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.asInt64()));
    } else {
      std::snprintf(text, sizeof text, "%f", value.asDouble());
    }
    return Variable(name.c_str(), VAR_ADDRESS, text);
  }

  if (absentOrEmpty(value)) return variable;
  switch (type) {
    case VAR_TEXT: copyText(text, requireString(value)); break;
    case VAR_INT:
      // A whole number written as a real passes too, so 5.0 gives "5". A number like 5.5 goes on
      // to requireString and fails the build there, while a text is kept unchecked.
      if (isIntegralNumber(value))
        std::snprintf(text, sizeof text, "%d", value.asInt());
      else
        copyText(text, requireString(value));
      break;
    case VAR_REAL:
      if (isNumber(value))
        std::snprintf(text, sizeof text, "%f", value.asDouble());
      else
        copyText(text, requireString(value));
      break;
    default:  // VAR_BOOL
      // A boolean is stored as a word. Any text is accepted as it stands, but a number such as 1
      // raises the type error.
      if (value.isBool())
        copyText(text, value.asBool() ? "true" : "false");
      else
        copyText(text, requireString(value));
      break;
  }
  return Variable(name.c_str(), type, text);
}

Operand Program::Builder::_createOperand(const Json::Value& json) {
  // Returned for an unknown type and for an empty address or variable name. A value that cannot be
  // converted throws instead, and the address itself is checked later by checkOperand.
  Operand operand;  // invalid: type -1, empty text
  const int type = json["type"].asInt();
  const Json::Value& value = json["value"];
  switch (type) {
    case OPERAND_TEXT: return Operand(OPERAND_TEXT, requireString(value).c_str());
    case OPERAND_INT:
    case OPERAND_SMART_DI:
    // A missing value reads as 0 and gives "0", which for an input kind means index 0.
    case OPERAND_SMART_AI: return Operand(type, std::to_string(value.asInt()).c_str());
    case OPERAND_REAL: {
      char text[64];
      // Six decimals are kept, so 0.1234567 is compared later as 0.123457.
      std::snprintf(text, sizeof text, "%f", value.asDouble());
      return Operand(OPERAND_REAL, text);
    }
    case OPERAND_BOOL: return Operand(OPERAND_BOOL, value.asBool() ? "true" : "false");
    // Digital levels are stored as "1" and "0", not as the words used for booleans; any nonzero
    // number gives "1".
    case OPERAND_DIGITAL: return Operand(OPERAND_DIGITAL, value.asInt() != 0 ? "1" : "0");
    case OPERAND_ADDRESS:
    case OPERAND_VARIABLE: {
      const std::string text = requireString(value);
      if (text.empty()) return operand;
      return Operand(type, text.c_str());
    }
    default: return operand;
  }
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
