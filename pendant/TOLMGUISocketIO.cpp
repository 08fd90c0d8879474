// IO, tool, direct-variable and default-program procedures, the on-start and
// DI/DO configuration, and the procedures with a fixed answer.
//
// Threads: the receive thread of the socket that got the request. The smart IO
// image is read and written without a lock, one entry per store, as the
// real-time cycle reads it. The tool set, the user configuration and the
// default-program store guard themselves; the Modbus client serialises its
// callers.
//
// A list whose entries do not all have the needed JSON types is refused as a
// whole ("Invalid parameter: <key>") before anything is written; entries with
// an index outside the image are skipped.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "framework/DirectVariable.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigDocument.h"
#include "io_tools/UserConfigManager.h"
#include "pendant/PendantParams.h"
#include "pendant/TOLMGUISocket.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramRefRight.h"

namespace TOLMZorv {
namespace HRI {

using namespace PendantParams;

namespace {

// These four constants bound both the get loops and the range checks of the single and list
// setters, so changing one moves all of its handlers together.
constexpr int kDOs = 32;
constexpr int kDIs = 32;
constexpr int kAnalogs = 2;  // analog inputs and outputs the pendant sees
// Bounds the end-tool outputs, which setEndToolDOList addresses through the key "type" instead of
// "idx".
constexpr int kEndToolDOs = 4;

// The handlers below reach the smart IO image through this accessor, which looks up the singleton
// on each call, so no reference is kept between requests.
SmartIOManager& io() { return *SmartIOManager::getInstance(); }

/// A digital value: a number (on when non-zero) or a boolean.
bool isLevel(const Json::Value& v) { return v.isBool() || isNumber(v); }
// The number is compared as a double, so a fraction such as 0.5 counts as on; a conversion to int
// would have turned it into 0.
bool levelOf(const Json::Value& v) { return v.isBool() ? v.asBool() : v.asDouble() != 0.0; }

/// An analog value: an integral number, of which the low 16 bits count.
uint16_t analogOf(const Json::Value& v) {
  int64_t i = 0;
  readInteger(v, i);
  // Going through uint64_t gives negative numbers a defined bit pattern before the mask. The value
  // wraps and does not saturate: 70000 becomes 4464, 65536 becomes 0 and -1 becomes 65535.
  return static_cast<uint16_t>(static_cast<uint64_t>(i) & 0xFFFFu);
}

/// Every entry of `list` is an object whose `indexKey` is an integral number
/// and whose "value" passes `valueOk`.
template <class ValueOk>
bool entriesValid(const Json::Value& list, const char* indexKey, ValueOk valueOk) {
  // A missing key reads as null and is refused here, whereas an empty array passes, and the caller
  // then reports success without writing anything.
  if (!list.isArray()) return false;
  for (const Json::Value& e : list) {
    int64_t i = 0;
    // The object test has to come first, because indexing a non-object JSON value by key is an
    // error in jsoncpp. Only types are checked at this point; the range of the index is left to
    // the write loop, which skips entries instead of refusing the list.
    if (!e.isObject() || !readInteger(e[indexKey], i) || !valueOk(e["value"])) return false;
  }
  return true;
}

// Gives readInteger the one-argument shape that entriesValid expects for `valueOk`; setAOValues
// uses it directly on its plain array.
bool isIntegral(const Json::Value& v) {
  int64_t i = 0;
  return readInteger(v, i);
}

// Fills in the two reply fields that the other handlers set by hand. The callers ignore their
// parameters, so malformed parameters cannot change the answer.
void fixedAnswer(const char* method, const char* message, Json::Value& result) {
  result["method"] = method;
  result["message"] = message;
}

}  // namespace

// --- fixed answers --------------------------------------------------------------------

void TOLMGUISocket::getTaskGainAxis(const Json::Value&, Json::Value& result) {
  fixedAnswer("getTaskGainAxis", "6DOF robot's TaskGain must be got by Joint Index", result);
}
void TOLMGUISocket::getManagingGPIOMapState(const Json::Value&, Json::Value& result) {
  fixedAnswer("getManagingGPIOMapState", "Deprecated", result);
}
void TOLMGUISocket::startManagingGPIOMap(const Json::Value&, Json::Value& result) {
  fixedAnswer("startManagingGPIOMap", "Deprecated", result);
}
void TOLMGUISocket::stopManagingGPIOMap(const Json::Value&, Json::Value& result) {
  fixedAnswer("stopManagingGPIOMap", "Deprecated", result);
}
void TOLMGUISocket::getGPIOMap(const Json::Value&, Json::Value& result) {
  fixedAnswer("getGPIOMap", "Deprecated", result);
}
// Acknowledges the request without touching a tool; sendToolCommand is the handler that executes
// one.
void TOLMGUISocket::setToolCommand(const Json::Value&, Json::Value& result) {
  fixedAnswer("setToolCommand", kSuccess, result);
}
// The reply holds only the method and the message; no state field is added.
void TOLMGUISocket::getToolState(const Json::Value&, Json::Value& result) {
  fixedAnswer("getToolState", kSuccess, result);
}
void TOLMGUISocket::setEvantMode(const Json::Value&, Json::Value& result) {
  fixedAnswer("setEvantMode", "eVant or impedance control is not set.", result);
}
void TOLMGUISocket::getEvantMode(const Json::Value&, Json::Value& result) {
  fixedAnswer("getEvantMode", "eVant is not set.", result);
}
void TOLMGUISocket::startVisionArrayMotion(const Json::Value&, Json::Value& result) {
  fixedAnswer("startVisionArrayMotion", kSuccess, result);
}
void TOLMGUISocket::stopVisionArrayMotion(const Json::Value&, Json::Value& result) {
  fixedAnswer("stopVisionArrayMotion", kSuccess, result);
}

// --- smart IO ---------------------------------------------------------------------------

void TOLMGUISocket::getDIValues(const Json::Value&, Json::Value& result) {
  result["method"] = "getDIValues";
  Json::Value values(Json::arrayValue);
  // Levels are sent as the numbers 1 and 0, not as JSON booleans. Each input is read separately
  // and without a lock, so one reply may mix levels from different real-time cycles.
  for (int i = 0; i < kDIs; ++i) values.append(io().getSmartDI(i) ? 1 : 0);
  result["values"] = values;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getDOValues(const Json::Value&, Json::Value& result) {
  result["method"] = "getDOValues";
  Json::Value values(Json::arrayValue);
  for (int i = 0; i < kDOs; ++i) values.append(io().getSmartDO(i) ? 1 : 0);
  result["values"] = values;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getAIValues(const Json::Value&, Json::Value& result) {
  result["method"] = "getAIValues";
  Json::Value values(Json::arrayValue);
  // The values go out as the IO manager returns them; no scaling to a physical unit is done here.
  for (int i = 0; i < kAnalogs; ++i) values.append(io().getSmartAI(i));
  result["values"] = values;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getAOValues(const Json::Value&, Json::Value& result) {
  result["method"] = "getAOValues";
  Json::Value values(Json::arrayValue);
  for (int i = 0; i < kAnalogs; ++i) values.append(io().getSmartAO(i));
  result["values"] = values;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getEndToolDOValues(const Json::Value&, Json::Value& result) {
  result["method"] = "getEndToolDOValues";
  Json::Value values(Json::arrayValue);
  for (int i = 0; i < kEndToolDOs; ++i) values.append(io().getEndToolDO(i) ? 1 : 0);
  result["values"] = values;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getDIValue(const Json::Value& params, Json::Value& result) {
  result["method"] = "getDIValue";
  // The index stays 64 bits wide until the range check has passed. Narrowed first, 4294967296
  // would become 0 and address input 0; this way it is answered as out of bounds. The other
  // single-value handlers follow the same order.
  const int64_t i = indexOf(params["idx"]);
  if (!inRange(i, kDIs)) {
    result["message"] = kOutOfBounds;
    return;
  }
  result["value"] = io().getSmartDI(static_cast<int>(i)) ? 1 : 0;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getAIValue(const Json::Value& params, Json::Value& result) {
  result["method"] = "getAIValue";
  const int64_t i = indexOf(params["idx"]);
  if (!inRange(i, kAnalogs)) {
    result["message"] = kOutOfBounds;
    return;
  }
  result["value"] = io().getSmartAI(static_cast<int>(i));
  result["message"] = kSuccess;
}

void TOLMGUISocket::setDOValue(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDOValue";
  const int64_t i = indexOf(params["idx"]);
  if (!inRange(i, kDOs)) {
    result["message"] = kOutOfBounds;
    return;
  }
  // Only this one output is written, unlike setDOValues, which rewrites the whole range.
  io().setSmartDO(static_cast<int>(i), levelOf(params["value"]));
  result["message"] = kSuccess;
}

void TOLMGUISocket::setAOValue(const Json::Value& params, Json::Value& result) {
  result["method"] = "setAOValue";
  const int64_t i = indexOf(params["idx"]);
  if (!inRange(i, kAnalogs)) {
    result["message"] = kOutOfBounds;
    return;
  }
  io().setSmartAO(static_cast<int>(i), analogOf(params["value"]));
  result["message"] = kSuccess;
}

void TOLMGUISocket::setDOValues(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDOValues";
  // The position in the array is the output number. All elements are checked before the first
  // write, so a bad element late in the array cannot leave the outputs half changed.
  const Json::Value& values = params["values"];
  for (const Json::Value& v : values)
    if (!isLevel(v)) return invalid(result, "values");
  // Every output is written: those the array leaves out are switched off.
  for (int i = 0; i < kDOs; ++i) {
    // The size test must stand before the element access. With [1, 0, true], outputs 0 and 2 go
    // on, output 1 goes off, and 3 to 31 go off because the array has ended. Elements beyond the
    // 32nd are type-checked but not written.
    const bool on = i < static_cast<int>(values.size()) && levelOf(values[i]);
    io().setSmartDO(i, on);
  }
  result["message"] = kSuccess;
}

void TOLMGUISocket::setAOValues(const Json::Value& params, Json::Value& result) {
  result["method"] = "setAOValues";
  const Json::Value& values = params["values"];
  for (const Json::Value& v : values)
    if (!isIntegral(v)) return invalid(result, "values");
  // Outputs without an element are set to 0, and values wrap as in analogOf: [70000] puts 4464 on
  // output 0 and 0 on output 1.
  for (int i = 0; i < kAnalogs; ++i) io().setSmartAO(i, i < static_cast<int>(values.size()) ? analogOf(values[i]) : 0);
  result["message"] = kSuccess;
}

void TOLMGUISocket::setDOList(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDOList";
  const Json::Value& list = params["doList"];
  // Unlike setDOValues, this changes only the outputs that are named; the others keep their level.
  if (!entriesValid(list, "idx", isLevel)) return invalid(result, "doList");
  for (const Json::Value& e : list) {
    // Entries are applied in list order, so if an index occurs twice the later entry decides the
    // final level.
    const int64_t i = indexOf(e["idx"]);
    if (inRange(i, kDOs)) io().setSmartDO(static_cast<int>(i), levelOf(e["value"]));
  }
  result["message"] = kSuccess;
}

void TOLMGUISocket::setAOList(const Json::Value& params, Json::Value& result) {
  result["method"] = "setAOList";
  const Json::Value& list = params["aoList"];
  // The value must be integral here, so a fraction is refused instead of being rounded; an integer
  // wider than 16 bits passes and is cut down by analogOf.
  if (!entriesValid(list, "idx", isIntegral)) return invalid(result, "aoList");
  for (const Json::Value& e : list) {
    const int64_t i = indexOf(e["idx"]);
    if (inRange(i, kAnalogs)) io().setSmartAO(static_cast<int>(i), analogOf(e["value"]));
  }
  result["message"] = kSuccess;
}

void TOLMGUISocket::setEndToolDOList(const Json::Value& params, Json::Value& result) {
  result["method"] = "setEndToolDOList";
  const Json::Value& list = params["endtoolDoList"];
  if (!entriesValid(list, "type", isLevel)) return invalid(result, "endtoolDoList");
  for (const Json::Value& e : list) {
    const int64_t type = indexOf(e["type"]);
    // "type" serves as the output index and is range-checked like "idx" in the other lists, so an
    // entry outside the end-tool outputs is skipped while the rest still apply.
    if (inRange(type, kEndToolDOs)) io().setEndToolDO(static_cast<int>(type), levelOf(e["value"]));
  }
  result["message"] = kSuccess;
}

// --- tools ---------------------------------------------------------------------------------

void TOLMGUISocket::getToolInfo(const Json::Value&, Json::Value& result) {
  result["method"] = "getToolInfo";
  result["toolInfo"] = ToolManager::getInstance()->getToolsJson();
  result["message"] = kSuccess;
}

void TOLMGUISocket::setToolInfo(const Json::Value& params, Json::Value& result) {
  result["method"] = "setToolInfo";
  ToolManager* tools = ToolManager::getInstance();
  // The new set is read whole before the old one goes; a list that does not
  // read, or a file that cannot be written, leaves the old tools in place.
  auto set = std::make_shared<ToolSet>();
  // The detailed reason goes to the console only; the client gets the same general message whether
  // parsing or saving failed.
  std::string error;
  if (!ToolSet::fromJson(params["toolInfo"], *set, error)) {
    std::printf("TOLMGUISocket : setToolInfo() refused: %s\n", error.c_str());
    std::fflush(stdout);
    result["message"] = "setToolInfo failed.";
    return;
  }
  // The snapshot has to be taken before installToolSet, since after a failed installation it is
  // the only source for putting the old tools back.
  const Json::Value old = tools->getToolsJson();
  if (!tools->installToolSet(set, &error)) {
    std::printf("TOLMGUISocket : setToolInfo() cannot save the tools: %s\n", error.c_str());
    std::fflush(stdout);
    // A null snapshot holds no tools to restore, so the set is emptied instead of being rebuilt
    // from JSON.
    if (old.isNull())
      tools->clear();
    else
      tools->setToolsByJson(old);
    result["message"] = "setToolInfo failed.";
    return;
  }
  result["message"] = kSuccess;
}

void TOLMGUISocket::sendToolCommand(const Json::Value& params, Json::Value& result) {
  result["method"] = "sendToolCommand";
  ToolManager* tools = ToolManager::getInstance();
  // The shared pointer must stay in scope until the command has run: `command` below is a raw
  // pointer obtained from this tool, and a concurrent setToolInfo may replace the tool set in the
  // meantime.
  std::shared_ptr<Tool> tool;
  // "toolId" takes precedence: when both keys are present the name is not looked at, even if the
  // id finds no tool. With neither key `tool` stays null and the request ends in the same message
  // as an unknown tool.
  if (params.isMember("toolId")) {
    const int id = params["toolId"].asInt();
    std::printf("TOLMGUISocket: sendToolCommand, ToolId=%d\n", id);
    tool = tools->getToolShared(id);
  } else if (params.isMember("toolName")) {
    const std::string name = params["toolName"].asString();
    std::printf("TOLMGUISocket: sendToolCommand, ToolName=%s\n", name.c_str());
    tool = tools->getToolShared(name);
  }
  if (!tool) {
    result["message"] = "There is no selected Tool.";
    return;
  }
  ToolCommand* command = nullptr;
  // Same precedence as for the tool: "cmdId" wins over "cmdName", and with neither key the pointer
  // stays null and is reported below.
  if (params.isMember("cmdId")) {
    const int id = params["cmdId"].asInt();
    std::printf("TOLMGUISocket: sendToolCommand, CommandId=%d\n", id);
    command = tool->getToolCommand(id);
  } else if (params.isMember("cmdName")) {
    const std::string name = params["cmdName"].asString();
    std::printf("TOLMGUISocket: sendToolCommand, CommandName=%s\n", name.c_str());
    command = tool->getToolCommand(name);
  }
  std::fflush(stdout);
  if (!command) {
    result["message"] = "There is no selected Tool Command.";
    return;
  }
  // At once, without the command's pre- and post-waits.
  result["message"] = command->executeToolCommand(false) ? kSuccess : "Executing Tool Command (Partially) Failed.";
}

void TOLMGUISocket::recieveToolSensing(const Json::Value&, Json::Value& result) {
  result["method"] = "recieveToolSensing";
  // A constant; no sensor or tool is consulted.
  result["value"] = 0;
  result["message"] = kSuccess;
}

// --- direct variables and Modbus registers ---------------------------------------------

void TOLMGUISocket::getDirectVariableValue(const Json::Value& params, Json::Value& result) {
  result["method"] = "getDirectVariableValue";
  const std::string name = params["varName"].asString();
  std::string text;
  // The first character selects the source: an upper-case 'M' means a Modbus register, anything
  // else a direct variable. The empty test protects name[0] and sends an empty name down the
  // direct-variable path.
  if (!name.empty() && name[0] == 'M') {
    // A missing connector and a failed read give the same message; the null test must come first
    // for the call to be possible.
    if (!_modbus || !_modbus->readRegister(name, text, true)) {
      result["message"] = "Cannot Read Modbus Register";
      return;
    }
  } else if (_directVariables) {
    try {
      text = _directVariables->getVarAsStringValue(name);
    } catch (const std::runtime_error&) {
      // "Invalid Address", "Invalid Address Type", "Cannot Refer Shared Memory".
      text.clear();
    }
  }
  // Empty text is the common failure mark: it covers an absent variable store, a caught exception
  // and a lookup that returned nothing.
  if (text.empty()) {
    result["message"] = "Cannot Read Direct Variable";
    return;
  }
  // The value is sent as text, whatever the type of the variable.
  result["value"] = text;
  result["message"] = kSuccess;
}

void TOLMGUISocket::setDirectVariableList(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDirectVariableList";
  const Json::Value& list = params["varList"];
  // The whole list is checked before the first write, so a malformed entry at the end prevents the
  // earlier ones from being written too.
  for (const Json::Value& e : list)
    if (!e.isObject() || !e["name"].isString() || !(e["value"].isString() || isNumber(e["value"])))
      return invalid(result, "varList");
  // In list order: a rejected direct variable or a failed register write
  // stops later register writes; later direct variables are still written.
  bool ok = true;
  for (const Json::Value& e : list) {
    const std::string name = e["name"].asString();
    // Numbers are turned into text here, so both the register and the variable writer receive a
    // string; 5 and "5" arrive alike.
    const std::string value = e["value"].asString();
    if (!name.empty() && name[0] == 'M') {
      // `ok` can only fall from true to false. For a register, a rejected variable, a second
      // register and a valid variable, in that order, the first register is written, the second is
      // skipped and the last variable is still written; the reply reports the failure.
      if (ok) ok = _modbus && _modbus->writeRegister(name, value, true);
      continue;
    }
    try {
      // An absent store is raised as the same exception type a rejected address produces, so both
      // cases end in the one handler below.
      if (!_directVariables) throw std::runtime_error("Cannot Refer Shared Memory");
      _directVariables->setVar(name, value);
    } catch (const std::runtime_error&) {
      ok = false;
    }
  }
  result["message"] = ok ? kSuccess : "Some variable have Invalid Address or aren't Direct Variable";
}

// --- DI/DO configuration map -----------------------------------------------------------

void TOLMGUISocket::setDIOConfigMap(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDIOConfigMap";
  UserConfigManager* config = UserConfigManager::getInstance();
  // Each section is optional. A key that is absent leaves its section alone, both when setting and
  // when putting the old values back.
  const bool hasDI = params.isMember("diConfig");
  const bool hasDO = params.isMember("doConfig");
  // These stay null when the document is no object or lacks the section.
  Json::Value keptDI, keptDO;
  {
    // A copy taken before the setters run; reading it later would give the new values and make the
    // way back impossible. It is const so that looking up an absent key yields null instead of
    // inserting a member.
    const Json::Value document = config->getUserConfig();
    if (document.isObject()) {
      keptDI = document["diConfig"];
      keptDO = document["doConfig"];
    }
  }
  if (hasDI) config->setDIConfig(params["diConfig"]);
  if (hasDO) config->setDOConfig(params["doConfig"]);
  // One save covers both sections. If it fails, each section that was replaced gets its previous
  // value back, so the configuration in memory does not keep settings the client was told had
  // failed.
  if (!config->saveConfig()) {
    if (hasDI) config->setDIConfig(keptDI);
    if (hasDO) config->setDOConfig(keptDO);
    result["message"] = "Saving Configuration Failed.";
    return;
  }
  result["message"] = kSuccess;
}

// --- default programs ---------------------------------------------------------------------

namespace {

/// Loads slot `idx` and registers the built program as the default program
/// (not current); false when either fails.
bool loadAndRegister(int idx) {
  // Must start as null, because the failure path deletes it whether or not the loader set it.
  RobotProgram::Program* program = nullptr;
  Json::Value json;
  if (!DefaultProgramManager::getInstance()->loadDefaultProgram(idx, program, json) || !program) {
    // A failed load may still have handed over a program, which belongs to this function until
    // registration; deleting null does nothing.
    delete program;
    return false;
  }
  // The manager takes the program.
  return ProgramManager::getInstance()->registerDefaultProgram(program, json, false);
}

/// The on-start slot of the user configuration; -2 when it holds none.
int onStartProgramIdx(const Json::Value& onStart) {
  // Both levels are tested before they are indexed, so an absent or malformed section ends at
  // jsoncpp's static null value, which a reference can refer to without dangling.
  const Json::Value& idx = onStart.isObject() && onStart["defProgConfig"].isObject()
                               ? onStart["defProgConfig"]["onStartProgramIdx"]
                               : Json::Value::nullSingleton();
  // -2 stays distinct from -1, which setOnStartConfig treats as "no default program". A number
  // that does not fit an int also yields -2, because isInt() is false for it.
  return idx.isInt() ? idx.asInt() : -2;
}

}  // namespace

void TOLMGUISocket::getDefaultProgram(const Json::Value&, Json::Value& result) {
  result["method"] = "getDefaultProgram";
  std::printf("TOLMGUISocket : Get Default Program!!!\n");
  std::fflush(stdout);
  ProgramManager* manager = ProgramManager::getInstance();
  // Shared ownership keeps the JSON alive after the right is given back, even if another program
  // is registered while the copy is being made.
  std::shared_ptr<const Json::Value> json;
  {
    // The check and the fetch happen under one holding, so no other holder of the right can
    // exchange the program between them. The inner scope releases the right before the costly
    // copy, on the early return as well.
    ProgramRefRight::Holding holding(manager->refRight());
    if (!manager->getRegisteredDefaultProgram()) {
      result["message"] = "There is no registered Default Program.";
      return;
    }
    json = manager->getRegisteredDefaultProgramJsonShared();
  }
  // Copied (and then written) without the right, which the status push takes
  // for every push: a program at the limits takes some hundred milliseconds.
  result["params"] = *json;
  result["message"] = kSuccess;
}

void TOLMGUISocket::getDefaultProgramIdx(const Json::Value& params, Json::Value& result) {
  result["method"] = "getDefaultProgramIdx";
  // An index outside the int range is limited instead of wrapping onto another slot.
  const int idx = clampedInt(params["idx"]);
  std::printf("TOLMGUISocket : Load Default Program [%d]!!!\n", idx);
  std::fflush(stdout);
  // The slot is built to prove it; the built program is not kept.
  RobotProgram::Program* program = nullptr;
  Json::Value json;
  const bool loaded = DefaultProgramManager::getInstance()->loadDefaultProgram(idx, program, json);
  // Ownership is taken before the result is examined, so the program is freed on every way out,
  // including a load that failed after building it.
  const std::unique_ptr<RobotProgram::Program> built(program);
  if (!loaded || !built) {
    result["message"] = "There is no saved Default Program.";
    return;
  }
  // The reply carries the slot's JSON as loaded; the currently registered default program is not
  // affected.
  result["params"] = json;
  result["message"] = kSuccess;
}

void TOLMGUISocket::setDefaultProgram(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDefaultProgram";
  // The complete parameter object is what gets saved, in slot 0.
  if (!DefaultProgramManager::getInstance()->saveDefaultProgram(0, params)) {
    result["message"] = "Saving default program failed.";
    return;
  }
  // Slot 0 is registered without looking at the on-start configuration, unlike in
  // setDefaultProgramIdx. Loading it back from the store means that what gets registered is what
  // was saved; if this step fails, the save is not undone.
  result["message"] = loadAndRegister(0) ? kSuccess : "Register default program failed.";
}

void TOLMGUISocket::setDefaultProgramIdx(const Json::Value& params, Json::Value& result) {
  result["method"] = "setDefaultProgramIdx";
  // A request without "idx" addresses slot 0, the slot that setDefaultProgram uses; an index that
  // is present but not integral is refused.
  int idx = 0;
  if (params.isMember("idx")) {
    int64_t given = 0;
    if (!readInteger(params["idx"], given)) return invalid(result, "idx");
    // Limits instead of casting: 3000000000 becomes 2147483647, where a plain cast would typically
    // give -1294967296.
    idx = given > INT32_MAX ? INT32_MAX : (given < INT32_MIN ? INT32_MIN : static_cast<int>(given));
  }
  if (!DefaultProgramManager::getInstance()->saveDefaultProgram(idx, params)) {
    result["message"] = "Saving default program failed.";
    return;
  }
  // The slot the robot starts with is registered again at once.
  if (idx != onStartProgramIdx(UserConfigManager::getInstance()->getUserConfig()["onStart"])) {
    // Any other slot is only stored; the registered program stays as it is.
    result["message"] = kSuccess;
    return;
  }
  result["message"] = loadAndRegister(idx) ? kSuccess : "Save & Register the default program failed.";
}

void TOLMGUISocket::setOnStartConfig(const Json::Value& params, Json::Value& result) {
  result["method"] = "setOnStartConfig";
  const Json::Value& onStart = params["onStart"];
  std::string why;
  // This must precede everything else: the code below indexes into the object and calls asInt()
  // relying on the shape checked here.
  if (!UserConfigDocument::checkOnStart(onStart, &why)) {
    std::printf("TOLMGUISocket::setOnStartConfig() refused: %s\n", why.c_str());
    std::fflush(stdout);
    return invalid(result, "onStart");
  }
  UserConfigManager* config = UserConfigManager::getInstance();
  const Json::Value document = config->getUserConfig();
  // The previous section is needed twice: to see whether the slot changes, and to put it back if
  // saving fails. Null means there was none.
  const Json::Value kept = document.isObject() ? document["onStart"] : Json::Value();
  // Without this member the request leaves the registered default program alone and only replaces
  // the configuration.
  if (onStart.isMember("defProgConfig")) {
    const Json::Value& given = onStart["defProgConfig"]["onStartProgramIdx"];
    // A missing index is slot 0, as the configuration completes it.
    const int idx = given.isNull() ? 0 : given.asInt();
    // The comparison is with the stored configuration, not with the registered program. If nothing
    // was stored, the kept index is -2, so a request that omits the index counts as slot 0 and
    // still loads it.
    if (idx == onStartProgramIdx(kept)) {
      std::printf("TOLMGUISocket::setOnStartConfig() - Same Program!\n");
      std::fflush(stdout);
    } else if (idx == -1) {
      // -1 selects no slot, so the registered program is released and nothing is loaded.
      ProgramManager::getInstance()->releaseDefaultProgram();
    } else {
      // Loading and registering come before the configuration is touched, so an index whose slot
      // cannot be loaded or registered returns early and is not stored as the on-start choice.
      RobotProgram::Program* program = nullptr;
      Json::Value json;
      if (!DefaultProgramManager::getInstance()->loadDefaultProgram(idx, program, json) || !program) {
        // Registration has not happened yet, so the program still belongs to this function and has
        // to be freed here.
        delete program;
        result["message"] = "Load Default Program Failed. Please check Default Program Index.";
        return;
      }
      if (!ProgramManager::getInstance()->registerDefaultProgram(program, json, false)) {
        result["message"] = "Default Program cannot be registered.";
        return;
      }
    }
  }
  config->setOnStartConfig(onStart);
  if (!config->saveConfig()) {
    if (kept.isObject()) {
      config->setOnStartConfig(kept);
    } else {
      // This branch reaches into the document directly instead of using a setter, so it has to
      // take the configuration mutex itself. The object test is needed because jsoncpp does not
      // allow removeMember on other value types such as arrays or strings.
      std::lock_guard<std::recursive_mutex> lock(config->configMutex);
      if (config->userConfig.isObject()) config->userConfig.removeMember("onStart");
    }
    result["message"] = "Saving Configuration Failed.";
    return;
  }
  result["message"] = kSuccess;
}

}  // namespace HRI
}  // namespace TOLMZorv
