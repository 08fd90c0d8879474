#pragma once
// The robot's tools and their commands. A tool (a gripper and the like) has
// named tool commands; a command sets smart digital outputs (commType 1),
// writes variables (4: the running program's, direct variables or Modbus
// registers) or sets one end-tool output (6). `ToolManager` holds the
// process-wide tool set, keeps the tool-list JSON as it was given, writes it to
// "ToolsInfo.json" under the home folder and runs commands by tool and command
// id or name.
//
// Tool-list JSON: an array of {"id", "name", "appType", "toolCommand": [{"id",
// "name", "commType", "prewait", "postwait" (s), "doMap": [{"idx", "value"}],
// "varList": [{"name", "value"}], "endToolDO": {"toolType", "value"}}]}.
// Other keys stay in the kept JSON and the file, unread.
//
// Threads. The pendant server replaces the tool set and runs single commands,
// program threads and the bus handlers run commands ("Init", "Reset"). The set
// is replaced as a whole under a short lock; tools are shared, so a command
// that another thread runs stays alive while the set is replaced. A variable
// command holds the program reference right around its whole run, waits
// included (a thread that already holds it proceeds on its holding).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "io_tools/ManagerSingleton.h"
#include "io_tools/ProgramVariable.h"
#include "io_tools/SmartIOManager.h"

namespace TOLMFramework {
class ShmemManager;
}
namespace TOLMZorv {
class ZorvController;
namespace SharedData {
class DirectVariableManager;
}
namespace HRI {
namespace RobotProgram {
class Program;
}
class ModbusTCPConnector;

class AbstractToolComm {
 public:
  virtual ~AbstractToolComm() = default;
  int id = 0;
  std::string name;
};

class ToolCommand : public AbstractToolComm {
 public:
  /// Values of `commType`.
  enum CommType : int { COMM_DIGITAL_OUTPUTS = 1, COMM_VARIABLES = 4, COMM_END_TOOL_OUTPUT = 6 };

  /// Carries the command out; with `wait`, sleeps `prewait` before and
  /// `postwait` after the output. True when it did what it says.
  virtual bool executeToolCommand(bool wait) = 0;
  /// True when the outputs or variables already hold the command's values
  /// (the command then runs without waits and writes nothing).
  virtual bool checkAlreadyOutput() = 0;

  int commType = 0;
  double postwait = 0.0;  ///< s
  double prewait = 0.0;   ///< s

 protected:
  /// Sleeps trunc(seconds x 1e6) us when seconds > 0.
  static void _wait(double seconds);
};

class DOCommand : public ToolCommand {
 public:
  bool executeToolCommand(bool wait) override;
  bool checkAlreadyOutput() override;
  std::vector<DIO> doList;  ///< smart digital output index (0..31) and level
};

class EndToolDOCommand : public ToolCommand {
 public:
  bool executeToolCommand(bool wait) override;
  bool checkAlreadyOutput() override;
  int index = 0;      ///< end-tool output 0..3
  uint8_t value = 0;  ///< 0 or 1
};

class VariableCommand : public ToolCommand {
 public:
  /// With no program given, the current one (ProgramPort.h).
  bool executeToolCommand(bool wait) override { return executeToolCommand(nullptr, wait); }
  bool checkAlreadyOutput() override { return checkAlreadyOutput(nullptr); }
  /// While `program` (or the current program) runs, writes its variables of
  /// these names (false when one is missing); otherwise writes "M" names to
  /// Modbus registers and other names to the direct variables. An address the
  /// direct variables refuse, or a failed Modbus write, gives false.
  bool executeToolCommand(RobotProgram::Program* program, bool wait);
  bool checkAlreadyOutput(RobotProgram::Program* program);

  std::vector<RobotProgram::Variable> variables;
};

class ToolSensing : public AbstractToolComm {};

class Tool {
 public:
  virtual ~Tool() = default;

  ToolCommand* getToolCommand(int commandId) const;
  /// The first command in ascending id order with exactly this name.
  ToolCommand* getToolCommand(const std::string& commandName) const;
  ToolSensing* getToolSensing(int sensingId) const;
  ToolSensing* getToolSensing(const std::string& sensingName) const;
  /// Takes the object; false (not taken) when its id is present already.
  bool addCommand(ToolCommand* command);
  bool addSensing(ToolSensing* sensing);

  int id = 0;
  std::string name;
  int appType = 0;  ///< application type (1: pick-and-place gripper)
  std::map<int, std::unique_ptr<ToolCommand>> commands;
  std::map<int, std::unique_ptr<ToolSensing>> sensings;
};

using ToolMap = std::map<int, std::shared_ptr<Tool>>;

/// A tool list read from its JSON, with that JSON.
struct ToolSet {
  ToolMap tools;
  Json::Value json;

  /// Reads a whole tool-list array into `out`. Duplicate tool ids and command
  /// ids keep the first; commands of another commType are skipped. A value of
  /// the wrong kind, an output index outside the image or a "varList" element
  /// without a name text or a value gives false with `error`, and `out` stays
  /// as it was.
  static bool fromJson(const Json::Value& list, ToolSet& out, std::string& error);
};

class ToolManager {
 public:
  static void createInstance() { ManagerSingleton<ToolManager>::create(); }
  static ToolManager* getInstance() { return ManagerSingleton<ToolManager>::get(); }
  /// At process exit: destroys the direct-variable manager and empties the set.
  static void killInstance() { ManagerSingleton<ToolManager>::kill(); }

  /// Keeps the binding of "zorvSHM", creates the direct-variable manager over
  /// it and takes the Modbus client.
  void setZorvShmem(TOLMFramework::ShmemManager* shmemManager);

  /// Reads the tool list aside and, when all of it was read, puts it in place
  /// of the whole set and keeps the JSON; otherwise nothing changes and the
  /// reason goes to `error` (the callers' clear before it is therefore not
  /// needed, and the old set survives a list that does not read).
  bool setToolsByJson(const Json::Value& list, std::string* error = nullptr);
  /// Empties the tool set; the kept JSON becomes null.
  void clear();
  /// Rewrites the tools file with the kept JSON (one line), atomically; false
  /// with the reason when it could not be written (the old file stays).
  bool saveToolsJson(std::string* error = nullptr);
  /// Replaces the tool set by the file's list; false (set unchanged) when the
  /// file is missing or does not parse.
  bool loadToolsJson();
  /// The pendant's and a program's replacement of the tool set:
  /// setToolsByJson, then saveToolsJson when the list was read. A list that
  /// cannot be read leaves the old set, its JSON and the file.
  bool replaceToolsByJson(const Json::Value& list, std::string* error = nullptr);
  /// Puts a tool set read before in place of the whole set and saves it.
  bool installToolSet(const std::shared_ptr<const ToolSet>& set, std::string* error = nullptr);
  /// A copy of the kept tool-list JSON.
  Json::Value getToolsJson() const;

  /// Lookups. The raw forms stay valid until the tool set is replaced; the
  /// shared forms keep the tool alive.
  Tool* getTool(int toolId) const { return getToolShared(toolId).get(); }
  Tool* getTool(const std::string& toolName) const { return getToolShared(toolName).get(); }
  std::shared_ptr<Tool> getToolShared(int toolId) const;
  /// The first tool in ascending id order with exactly this name.
  std::shared_ptr<Tool> getToolShared(const std::string& toolName) const;
  /// Takes the tool; false (not taken) when its id is present already.
  bool addTool(Tool* tool);
  bool removeTool(const std::string& toolName);
  bool removeTool(int toolId);

  /// Runs one command; false when the tool or the command is missing, else
  /// the command's own result.
  bool executeToolCommand(int toolId, int commandId, bool wait);
  bool executeToolCommand(int toolId, const std::string& commandName, bool wait);
  bool executeToolCommand(const std::string& toolName, const std::string& commandName, bool wait);
  /// Runs, without waits, every command with exactly this name, tools and
  /// commands in ascending id order ("Init", "Reset").
  void executeAllToolCommands(const std::string& commandName);
  void printToolInfo() const;

  ZorvController* controller = nullptr;                 ///< set by the start-up; not used here
  TOLMFramework::ShmemManager* shmemManager = nullptr;  ///< "zorvSHM"
  std::unique_ptr<SharedData::DirectVariableManager> directVariableManager;
  ModbusTCPConnector* modbusConnector = nullptr;
  /// "/home/user/Druxo/Zorv7/ToolsInfo.json" under the home folder in force.
  const std::string toolsFilePath;

 private:
  friend class ManagerSingleton<ToolManager>;
  ToolManager();
  ~ToolManager();
  ToolManager(const ToolManager&) = delete;
  ToolManager& operator=(const ToolManager&) = delete;

  ToolMap _snapshot() const;
  void _install(const ToolSet& set);
  void _setDefaultTools() {}

  mutable std::mutex _mutex;  ///< guards `tools` and `toolsJson`
  ToolMap tools;
  Json::Value toolsJson;
};

}  // namespace HRI
}  // namespace TOLMZorv
