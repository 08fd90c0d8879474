/*
 * Turns a JSON tool list into tools with runnable commands, and runs those commands against the
 * smart IO image, a running program's variables, the direct variables or Modbus registers. A list
 * is parsed into a separate ToolSet and swapped in under _mutex only when it was read to the end,
 * so a refused list leaves the live set as it was. Lookups hand out shared references under that
 * lock, and commands then run without it, because their waits may be long. setZorvShmem has to
 * come before commands that write direct variables, which fail without the manager it creates.
 */
#include "io_tools/ToolManager.h"

#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "framework/DirectVariable.h"
#include "io_tools/JsonText.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/ProgramPort.h"
#include "io_tools/SmartIOManager.h"
#include "platform/AtomicFile.h"
#include "platform/Settings.h"

namespace TOLMZorv {
namespace HRI {

using RobotProgram::Program;
using RobotProgram::Variable;

// ---- commands -------------------------------------------------------------------

void ToolCommand::_wait(double seconds) {
  // For example, 0.25 s gives 250000 us, while 0.0000005 s truncates to a sleep of 0 us.
  if (seconds > 0.0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

// Stops at the first entry whose level differs. An empty doList has no mismatch and counts as
// already output, so executeToolCommand then succeeds at once and skips its waits.
bool DOCommand::checkAlreadyOutput() {
  SmartIOManager* io = SmartIOManager::getInstance();
  for (const DIO& dio : doList)
    if (io->getSmartDO(dio.idx) != dio.value) return false;
  return true;
}

bool DOCommand::executeToolCommand(bool wait) {
  if (checkAlreadyOutput()) return true;
  if (wait) _wait(prewait);
  SmartIOManager* io = SmartIOManager::getInstance();
  // Entries are written in list order, so the last one wins when an index appears twice: with DO 3
  // on and then DO 3 off, it ends off. A steady DO 3 cannot match both entries, so the check above
  // does not shortcut such a command.
  for (const DIO& dio : doList) io->setSmartDO(dio.idx, dio.value);
  if (wait) _wait(postwait);
  return true;
}

bool EndToolDOCommand::checkAlreadyOutput() {
  return SmartIOManager::getInstance()->getEndToolDO(index) == (value != 0);
}

bool EndToolDOCommand::executeToolCommand(bool wait) {
  if (checkAlreadyOutput()) return true;
  if (wait) _wait(prewait);
  // Uses the single-output setter because it applies the exclusion rule between outputs 0 and 1;
  // setEndToolDOBits would write the bits without it.
  SmartIOManager::getInstance()->setEndToolDO(index, value != 0);
  if (wait) _wait(postwait);
  return true;
}

// False here means "not known to hold the values": without an installed port or a program there is
// nothing to compare with, and the caller goes on to write.
bool VariableCommand::checkAlreadyOutput(Program* program) {
  ProgramPort* port = ProgramPort::installed();
  if (port == nullptr) return false;
  ProgramPort::Holding holding(port);
  // Owns the current program until the return, since `program` is then only a raw pointer into it.
  std::shared_ptr<Program> current;
  if (program == nullptr) {
    current = port->currentProgram();
    program = current.get();
  }
  if (program == nullptr) return false;
  return port->holdsValues(*program, variables);
}

bool VariableCommand::executeToolCommand(Program* program, bool wait) {
  if (checkAlreadyOutput(nullptr)) return true;
  ProgramPort* port = ProgramPort::installed();
  // Declared at function level so that the holding spans both waits and the writes; a narrower
  // scope would let it go before postwait is over.
  ProgramPort::Holding holding(port);
  std::shared_ptr<Program> current;
  if (port != nullptr && program == nullptr) {
    current = port->currentProgram();
    program = current.get();
  }
  if (wait) _wait(prewait);

  bool result = true;
  // Tested after prewait, so the state at the moment of writing decides the destination: a program
  // that stopped during the wait gets no values, and the names go to registers or direct variables
  // instead.
  if (port != nullptr && program != nullptr && port->isRunning(*program)) {
    result = port->setValues(*program, variables);
  } else {
    ToolManager* tools = ToolManager::getInstance();
    // Only names starting with "M" depend on the result so far. If the first of M10, M11 and a
    // direct variable fails, M11 is skipped, the direct variable is still tried, and the command
    // returns false.
    for (const Variable& variable : variables) {
      if (variable.name[0] == 'M') {
        // After a failed Modbus write the remaining registers are skipped.
        if (!result) continue;
        // Falls back to the singleton so that register writes also work while setZorvShmem has not
        // filled in the pointer.
        ModbusTCPConnector* modbus =
            tools->modbusConnector != nullptr ? tools->modbusConnector : ModbusTCPConnector::getInstance();
        result = modbus->writeRegister(std::string(variable.name), std::string(variable.value), true);
        continue;
      }
      try {
        // Thrown inside the try so that a missing manager is reported and counted like a refused
        // address, and the loop goes on with the next variable.
        if (!tools->directVariableManager) throw std::runtime_error("Cannot Refer Shared Memory");
        tools->directVariableManager->setVar(std::string(variable.name), std::string(variable.value));
      } catch (const std::exception& e) {
        std::printf("ToolManager : Variable command cannot write %s - %s\n", variable.name, e.what());
        result = false;
      }
    }
  }
  if (wait) _wait(postwait);
  return result;
}

// ---- tools -------------------------------------------------------------------------

ToolCommand* Tool::getToolCommand(int commandId) const {
  auto it = commands.find(commandId);
  return it != commands.end() ? it->second.get() : nullptr;
}

// Walks all commands because the map is keyed by id, not name. The pointer returned stays owned by
// the tool, so the caller must keep the tool alive while using it.
ToolCommand* Tool::getToolCommand(const std::string& commandName) const {
  for (const auto& entry : commands)
    if (entry.second->name == commandName) return entry.second.get();
  return nullptr;
}

ToolSensing* Tool::getToolSensing(int sensingId) const {
  auto it = sensings.find(sensingId);
  return it != sensings.end() ? it->second.get() : nullptr;
}

ToolSensing* Tool::getToolSensing(const std::string& sensingName) const {
  for (const auto& entry : sensings)
    if (entry.second->name == sensingName) return entry.second.get();
  return nullptr;
}

// Ownership passes only on true; after false the caller still has to delete the object. The id is
// copied as the map key, so changing it later would not move the command.
bool Tool::addCommand(ToolCommand* command) {
  if (command == nullptr || commands.count(command->id) != 0) return false;
  commands.emplace(command->id, std::unique_ptr<ToolCommand>(command));
  return true;
}

bool Tool::addSensing(ToolSensing* sensing) {
  if (sensing == nullptr || sensings.count(sensing->id) != 0) return false;
  sensings.emplace(sensing->id, std::unique_ptr<ToolSensing>(sensing));
  return true;
}

// ---- reading a tool list ----------------------------------------------------------

namespace {

// Leaves the parse by exception, which ToolSet::fromJson turns into its error text. The pattern
// must take exactly three ints; text beyond 159 characters is cut.
[[noreturn]] void refuse(const char* pattern, int a, int b, int c) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  throw std::runtime_error(text);
}

Variable readToolVariable(const Json::Value& element) {
  const Json::Value& name = element["name"];
  const Json::Value& value = element["value"];
  if (!name.isString()) Json::throwLogicError("Tool variable without a name text");
  char text[64] = {};
  int32_t type;
  // The order of the tests picks the type. isInt has to come before isNumeric, which also accepts
  // integers and would turn them all into reals.
  if (value.isBool()) {
    type = RobotProgram::VAR_BOOL;
    RobotProgram::copyText(text, value.asBool() ? "true" : "false");
  } else if (value.isInt()) {  // also a whole number written as a real
    // Both 2 and 2.0 end up here and give the text "2".
    type = RobotProgram::VAR_INT;
    std::snprintf(text, sizeof text, "%d", value.asInt());
  } else if (value.isNumeric()) {
    // Takes fractions and numbers outside the int range. Six decimals are kept: 0.5 becomes
    // "0.500000", 0.1234567 becomes "0.123457", and 3000000000 becomes the real
    // "3000000000.000000".
    type = RobotProgram::VAR_REAL;
    std::snprintf(text, sizeof text, "%f", value.asDouble());
  } else if (value.isString()) {
    type = RobotProgram::VAR_TEXT;
    RobotProgram::copyText(text, value.asString());
  } else {
    Json::throwLogicError("Tool variable without a value");
  }
  return Variable(name.asCString(), type, text);
}

// Missing id, name or commType read as 0 or empty text, while a value that does not convert throws
// and refuses the whole list. These three are read before the type is examined, so a bad one
// refuses the list even for a command type that would be skipped.
std::unique_ptr<ToolCommand> readToolCommand(const Json::Value& json, int toolId) {
  const int id = json["id"].asInt();
  const std::string name = json["name"].asString();
  const int commType = json["commType"].asInt();
  std::unique_ptr<ToolCommand> command;
  if (commType == ToolCommand::COMM_DIGITAL_OUTPUTS) {
    auto outputs = std::make_unique<DOCommand>();
    const Json::Value& map = json["doMap"];
    // A missing "doMap" has size 0 and gives a command with no outputs.
    for (Json::ArrayIndex i = 0; i < map.size(); ++i) {
      DIO dio;
      dio.idx = map[i]["idx"].asInt();
      dio.value = map[i]["value"].asInt() != 0;
      // Indices become offsets into the smart IO image: refused unless inside.
      if (dio.idx < 0 || dio.idx >= SmartIOManager::kDOCount)
        refuse("Tool %d command %d: digital output index %d outside the image", toolId, id, dio.idx);
      outputs->doList.push_back(dio);
    }
    command = std::move(outputs);
  } else if (commType == ToolCommand::COMM_VARIABLES) {
    auto writes = std::make_unique<VariableCommand>();
    const Json::Value& list = json["varList"];
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) writes->variables.push_back(readToolVariable(list[i]));
    command = std::move(writes);
  } else if (commType == ToolCommand::COMM_END_TOOL_OUTPUT) {
    auto output = std::make_unique<EndToolDOCommand>();
    const Json::Value& endTool = json["endToolDO"];
    // Only the low byte counts: 258 is taken as 2, and -1 becomes 255, which the check below
    // refuses. The mask also rules out negative values, so that check needs no lower bound.
    output->index = endTool["toolType"].asInt() & 0xFF;
    output->value = endTool["value"].asInt() != 0 ? 1 : 0;
    if (output->index >= SmartIOManager::kEndToolDOCount)
      refuse("Tool %d command %d: end-tool output index %d outside the board", toolId, id, output->index);
    command = std::move(output);
  } else {
    // Null tells fromJson to skip the command without refusing the list.
    return nullptr;
  }
  command->id = id;
  command->name = name;
  command->commType = commType;
  command->prewait = json.isMember("prewait") ? json["prewait"].asDouble() : 0.0;
  command->postwait = json.isMember("postwait") ? json["postwait"].asDouble() : 0.0;
  return command;
}

}  // namespace

// Everything is built in the local `set` and moved to `out` as the last step, so an exception at
// any element cannot leave `out` half filled. A null or empty list is valid and gives an empty
// set; other non-arrays are refused.
bool ToolSet::fromJson(const Json::Value& list, ToolSet& out, std::string& error) {
  ToolSet set;
  try {
    set.json = list;
    if (!list.empty()) {
      if (!list.isArray()) Json::throwLogicError("Tool list is not an array");
      for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& json = list[i];
        auto tool = std::make_shared<Tool>();
        tool->id = json["id"].asInt();
        tool->name = json["name"].asString();
        tool->appType = json["appType"].asInt();
        const Json::Value& commands = json["toolCommand"];
        for (Json::ArrayIndex k = 0; k < commands.size(); ++k) {
          std::unique_ptr<ToolCommand> command = readToolCommand(commands[k], tool->id);
          // The unique_ptr lets go only after the tool has taken the command. A duplicate id
          // leaves it in charge, and it deletes the later command at the end of the iteration.
          if (command && tool->addCommand(command.get())) command.release();  // else the first one stays
        }
        set.tools.emplace(tool->id, std::move(tool));  // the first tool of an id stays
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  out = std::move(set);
  return true;
}

// ---- the manager --------------------------------------------------------------------

ToolManager::ToolManager() : toolsFilePath(TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/ToolsInfo.json")) {}

ToolManager::~ToolManager() {
  directVariableManager.reset();
  clear();
}

// Drops the old direct-variable manager before building one on the new block. With null none is
// created, and direct-variable writes then fail. _mutex does not cover these members, so call this
// while no command is running.
void ToolManager::setZorvShmem(TOLMFramework::ShmemManager* shmemManager_) {
  shmemManager = shmemManager_;
  directVariableManager.reset();
  if (shmemManager != nullptr)
    directVariableManager = std::make_unique<SharedData::DirectVariableManager>(*shmemManager);
  modbusConnector = ModbusTCPConnector::getInstance();
}

bool ToolManager::setToolsByJson(const Json::Value& list, std::string* error) {
  auto set = std::make_shared<ToolSet>();
  std::string text;
  if (!ToolSet::fromJson(list, *set, text)) {
    std::printf("ToolManager : Tool list refused - %s\n", text.c_str());
    if (error != nullptr) *error = text;
    return false;
  }
  // Parsing happened without the lock, so lookups are held up only for the swap itself.
  _install(*set);
  return true;
}

void ToolManager::clear() {
  ToolMap old;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    old.swap(tools);
    toolsJson = Json::Value();
  }
  // `old` goes here, outside the lock; a tool another thread still runs lives
  // on in that thread's reference.
}

bool ToolManager::saveToolsJson(std::string* error) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["dropNullPlaceholders"] = false;
  // Reals are written with six significant digits, so 0.1234567 reaches the file as 0.123457 while
  // the kept JSON retains its full value.
  builder["precision"] = 6;
  // Works on a copy of the JSON, which keeps formatting and file access outside the lock.
  const std::string text = Json::writeString(builder, getToolsJson());
  const TOLMPlatform::AtomicWriteResult written =
      TOLMPlatform::writeFileAtomically(toolsFilePath, text, TOLMPlatform::MissingFolder::kCreate);
  if (!written) {
    std::printf("ToolManager : %s\n", written.error.c_str());
    if (error != nullptr) *error = written.error;
    return false;
  }
  return true;
}

bool ToolManager::loadToolsJson() {
  Json::Value json;
  const JsonFileRead read = readJsonFile(toolsFilePath, json);
  if (read.state == JsonFileState::kUnreadable) {
    std::printf("ToolManager : %s cannot be read (%s); the tool set is kept.\n", toolsFilePath.c_str(),
                read.why.c_str());
    return false;
  }
  // The remaining states without a parsed list return false silently; only an unreadable file is
  // reported.
  if (read.state != JsonFileState::kRead) return false;
  return setToolsByJson(json);
}

bool ToolManager::replaceToolsByJson(const Json::Value& list, std::string* error) {
  // The save runs only after the new set is in force. False can therefore also mean that the set
  // was replaced but the file still has the old list.
  return setToolsByJson(list, error) && saveToolsJson(error);
}

bool ToolManager::installToolSet(const std::shared_ptr<const ToolSet>& set, std::string* error) {
  if (!set) return false;
  _install(*set);
  return saveToolsJson(error);
}

void ToolManager::_install(const ToolSet& set) {
  ToolMap old;
  std::lock_guard<std::mutex> lock(_mutex);
  old.swap(tools);
  // Copies the map of shared pointers, not the tools, so the caller's set and the manager refer to
  // the same Tool objects. `tools` and `toolsJson` change under one lock to stay a matching pair.
  tools = set.tools;
  toolsJson = set.json;
  // `old` goes after the lock is released (declared first, destroyed last); a
  // tool another thread still runs lives on in that thread's reference.
}

Json::Value ToolManager::getToolsJson() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return toolsJson;
}

ToolMap ToolManager::_snapshot() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return tools;
}

std::shared_ptr<Tool> ToolManager::getToolShared(int toolId) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = tools.find(toolId);
  return it != tools.end() ? it->second : nullptr;
}

std::shared_ptr<Tool> ToolManager::getToolShared(const std::string& toolName) const {
  std::lock_guard<std::mutex> lock(_mutex);
  for (const auto& entry : tools)
    if (entry.second->name == toolName) return entry.second;
  return nullptr;
}

// Changes only the live map. The kept JSON stays as it was, so saveToolsJson does not write a tool
// added here.
bool ToolManager::addTool(Tool* tool) {
  if (tool == nullptr) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  if (tools.count(tool->id) != 0) return false;
  tools.emplace(tool->id, std::shared_ptr<Tool>(tool));
  return true;
}

bool ToolManager::removeTool(const std::string& toolName) {
  // Declared before the lock so that, if this is the last reference, the tool is destroyed after
  // the lock is released.
  std::shared_ptr<Tool> removed;
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto it = tools.begin(); it != tools.end(); ++it) {
    if (it->second->name == toolName) {
      removed = it->second;
      tools.erase(it);
      return true;
    }
  }
  return false;
}

bool ToolManager::removeTool(int toolId) {
  std::lock_guard<std::mutex> lock(_mutex);
  return tools.erase(toolId) != 0;
}

bool ToolManager::executeToolCommand(int toolId, int commandId, bool wait) {
  // This local reference keeps the tool, and with it the raw command pointer, alive through the
  // waits even if another thread replaces the set meanwhile.
  const std::shared_ptr<Tool> tool = getToolShared(toolId);
  ToolCommand* command = tool ? tool->getToolCommand(commandId) : nullptr;
  return command != nullptr && command->executeToolCommand(wait);
}

bool ToolManager::executeToolCommand(int toolId, const std::string& commandName, bool wait) {
  const std::shared_ptr<Tool> tool = getToolShared(toolId);
  ToolCommand* command = tool ? tool->getToolCommand(commandName) : nullptr;
  return command != nullptr && command->executeToolCommand(wait);
}

bool ToolManager::executeToolCommand(const std::string& toolName, const std::string& commandName, bool wait) {
  const std::shared_ptr<Tool> tool = getToolShared(toolName);
  ToolCommand* command = tool ? tool->getToolCommand(commandName) : nullptr;
  return command != nullptr && command->executeToolCommand(wait);
}

void ToolManager::executeAllToolCommands(const std::string& commandName) {
  // Iterates over a copy, so the lock is free while commands run and a replacement meanwhile does
  // not disturb the loop. Results are ignored: one failing command does not stop the rest.
  const ToolMap snapshot = _snapshot();
  for (const auto& tool : snapshot)
    for (const auto& command : tool.second->commands)
      if (command.second->name == commandName) command.second->executeToolCommand(false);
}

void ToolManager::printToolInfo() const {
  // The snapshot shares the tools and lets the printing happen without holding the lock.
  const ToolMap snapshot = _snapshot();
  std::printf("\nToolManager : printToolInfo()\n");
  for (const auto& entry : snapshot) {
    const Tool& tool = *entry.second;
    std::printf(" - [%d] %s (%d, %d)\n", tool.id, tool.name.c_str(), tool.id, tool.appType);
    for (const auto& c : tool.commands) {
      const ToolCommand& command = *c.second;
      std::printf("\t- [%d] Cmd:%s (%d, %d, %.2f, %.2f)\n", command.id, command.name.c_str(), command.id,
                  command.commType, command.prewait, command.postwait);
    }
  }
  std::printf("\n");
}

}  // namespace HRI
}  // namespace TOLMZorv
