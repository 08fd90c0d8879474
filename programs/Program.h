#pragma once
// One robot program: its command tree, moves, waypoints, pallets and
// variables, the run state every other part of the system reads, and the
// operations on variables and conditions its interpreter uses.
//
// This header holds the program's data model, its construction and
// destruction, the tree operations, the variable and condition operations and
// the builder from program JSON. The run control (execute, pause, resume, the
// stops, the event reaction and the interpreter) completes the class.
//
// Threads. A program is built on the builder's thread and is private to it
// until it is handed over. Afterwards the run thread alone walks and changes
// the tree; other threads change only the run flags and the collision fields
// (whole values, atomics) and read `current`. Callers of the program manager
// hold its reference right while they use a program (ProgramManager.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Thread.h>
#include <json/value.h>

#include "control_task/RobotSharedData.h"
#include "controller/Waypoint.h"
#include "programs/ProgramCommands.h"
#include "programs/Move.h"
#include "programs/ProgramTypes.h"

namespace TOLMFramework {
class ShmemManager;
}
namespace TOLMZorv {
class ZorvController;
namespace SharedData {
class DirectVariableManager;
struct DirectVariable;
}  // namespace SharedData
namespace HRI {
class ModbusTCPConnector;
class Tool;
struct ToolSet;

namespace RobotProgram {

struct Pallet;
class PnPBase;
struct PnPPoint;

/// One monitoring data slot of the program settings.
struct QuenvoSlot {
  char name[128] = {};
  int32_t type = 0;       ///< 0 unused, 1 count, 2 monitoring value
  int32_t target = 0;     ///< source of the value
  int32_t parameter = 0;  ///< 1 for targets 1 and 2, 6 for target 100, else 0
};

class Program {
 public:
  class Builder;

  /// The current command of a program that is not executing: id -1, type 0,
  /// enabled, no parent, no next.
  static Command NoneCommand;
  /// Monitoring data slots of a program.
  static constexpr int kQuenvoSlots = 5;
  /// Room the builder leaves in `moveWaypoints` (the controller's path store).
  static constexpr size_t kMoveWaypointCapacity = 500;

  /// An idle program: empty lists, collision policy 0 with 2.0 s, monitoring
  /// off. Binds the monitoring block "quenVOShm" (4096 bytes) on first use in
  /// the process; its binding errors throw out of the constructor.
  Program();
  /// Destroys the top-level commands from the last to the first, closes the
  /// monitoring link and releases the monitoring block. The run thread must
  /// have ended.
  virtual ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // --- wiring and run state ------------------------------------------------------
  virtual void setController(ZorvController* controller);
  /// Keeps the binding of "zorvSHM", gives the program a direct-variable
  /// manager of its own over it and copies the configuration snapshot when the
  /// block holds it.
  virtual void setShmemManager(TOLMFramework::ShmemManager* shmemManager);
  virtual bool isRunning() const { return running.load(); }
  virtual bool isPaused() const { return paused.load(); }
  /// 0 idle, 1 running, 2 paused.
  virtual int getRunningState() const { return !running.load() ? 0 : (paused.load() ? 2 : 1); }

  // --- the command tree ----------------------------------------------------------
  /// Appends a top-level command (taking it); the parent is not touched.
  void appendCommand(Command* command);
  /// Inserts a top-level command at 0 .. number of commands; other positions
  /// throw std::runtime_error "Command position error.".
  void appendCommand(Command* command, int position);
  /// Adds `command` under the command with id `parentId` (0: the top level),
  /// wrapping every IF in a new condition chain and joining ELIF and ELSE to
  /// the chain that ends the parent's list. False (with its message) when the
  /// parent is missing or cannot hold children, or the chain refuses the
  /// command; a refused command stays the caller's.
  bool addCommand(Command* command, int parentId);
  /// Pre-order search of the top-level commands and their child lists; the
  /// bodies of pick-and-place commands and pallet groups are not searched. None
  /// for id <= 0.
  Command* findCommand(int id) const;
  static Command* findChildCommand(Command* command, int id);
  /// The command being executed; unless `raw`, a generated command (negative
  /// id) is replaced by its nearest ancestor with a non-negative id.
  Command* getCurrentCommand(bool raw = false) const;
  static void _initCmdList(const std::vector<Command*>& list);
  static void _resetCmdList(const std::vector<Command*>& list);
  /// Start and elapsed time 0, `NoneCommand` current, variables emptied, every
  /// top-level command initialised and rewound, monitoring link closed.
  void initProgram();

  // --- variables and conditions --------------------------------------------------
  /// The first variable of the run's list with exactly this name, or null.
  Variable* findVariable(const char* name);
  /// The constant for a direct variable's value; kind -1 for an unknown type.
  static Operand getDirectVarOperand(const SharedData::DirectVariable& variable);
  /// The operand's present value as a constant (kinds 5, 10, 11, 12 are read).
  Operand convertToConstant(const Operand& operand);
  /// Writes a type-5 variable through to its direct variable or Modbus
  /// register; false for other types and failed Modbus writes.
  bool updateDirectVariable(Variable* variable);
  /// False for invalid kinds and for program variables that do not exist.
  bool _checkVariableOperand(const Operand& operand);
  /// left `op` right with the comparison rules of the operand kinds.
  bool _checkConditional(Operand left, Operand right, int op);
  /// True when every listed smart DI has its listed level.
  bool _checkDIConditional(const std::vector<DIO>& pattern);

  // --- tools ---------------------------------------------------------------------
  /// The tool the program's commands use: from the tool set the program
  /// brings ("toolInfo" of its settings) when it brings one, else from the
  /// process-wide tool set. Null when there is no such tool.
  std::shared_ptr<Tool> findTool(int toolId) const;
  /// Makes the tool set the program brings the process-wide one and rewrites
  /// the tools file; called when the program becomes current. True when the
  /// program brings none or the tools file was written.
  bool applyToolInfo(std::string* error = nullptr);

  /// Closes the monitoring link when it is open.
  void _finishQuenvo();

  // --- data model ------------------------------------------------------------------
  ZorvController* controller = nullptr;                 ///< not owned
  TOLMFramework::ShmemManager* shmemManager = nullptr;  ///< "zorvSHM", not owned
  std::unique_ptr<SharedData::DirectVariableManager> directVariableManager;
  ModbusTCPConnector* modbus = nullptr;  ///< taken when a run starts
  std::vector<Command*> commands;        ///< top-level commands, owned
  std::vector<Move> moves;               ///< move commands point into it: reserved before it is filled
  std::vector<TOLMMotion::Waypoint> waypoints;
  /// Pallet definitions. Shared pointers, so that a pallet command's pointer
  /// stays valid while the list is refilled, and so that this header needs
  /// only the name of the record.
  std::vector<std::shared_ptr<Pallet>> pallets;
  std::vector<Variable> variables;  ///< the run's variables, in declaration order
  Poco::Thread thread;              ///< the run thread
  /// Waypoints of the motion being issued, with their times.
  TOLMMotion::WaypointRequest moveWaypoints;
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  double startTime = 0.0;    ///< controller time of the run's start, s
  double elapsedTime = 0.0;  ///< s
  int32_t resumeWaypointIndex = -1;
  /// 0 pause, 1 pause and resume after `collisionPolicyTime`, 2 safe stop,
  /// 3 ignore; other values pause.
  int32_t collisionPolicy = 0;
  double collisionPolicyTime = 2.0;  ///< s, at least 2.0
  std::atomic<double> pausedByCollision{0.0};
  std::atomic<double> collisionTime{0.0};
  /// "quenVOShm", one binding shared by every program of the process (a block
  /// stays mapped until the process ends, so a binding per program would
  /// map it once more for every program built).
  std::shared_ptr<TOLMFramework::ShmemManager> quenvoShm;
  bool quenvoEnabled = false;
  std::string quenvoAddress;  ///< dotted IPv4 address of the monitoring service
  QuenvoSlot quenvoSlots[kQuenvoSlots];
  int32_t quenvoQueue = -1;  ///< message-queue handle, -1 closed
  int32_t quenvoPrevCount = 0;
  int32_t quenvoCurrCount = 0;
  double quenvoCheckTime = 0.0;
  std::atomic<Command*> current{&NoneCommand};
  /// Copy of the configuration record of "zorvSHM"; until the first copy the
  /// levels are 5, the frame kind 0 and TCP and frame zero.
  SharedData::RobotConfigRecord configSnapshot;
  /// The tool list of the program's settings ("toolInfo"), read when the
  /// program was built and applied only when it becomes current; null when the
  /// settings bring none.
  std::shared_ptr<ToolSet> toolSet;
};

/// Builds programs from program JSON. Never throws: a failure is a null result
/// with the reason in `error`, and nothing of the program remains.
class Program::Builder {
 public:
  /// From a parsed program JSON. On success `error` keeps what the caller put
  /// in it (emptied once a monitoring item is built).
  static Program* createProgram(const Json::Value& json, std::string& error);
  /// From JSON text; text that does not parse gives null with the parser's
  /// message in `error`.
  static Program* createProgram(const std::string& text, std::string& error);
  /// An empty, initialised program; never null.
  static Program* createProgram();
  /// A variable object of a declaration or assignment; type -1 when invalid.
  static Variable _createVariable(const Json::Value& json);
  /// An operand object of a condition; type -1 when invalid.
  static Operand _createOperand(const Json::Value& json);

  // Pick-and-place items (201, 202) and the settings' "palletInfo". They run
  // inside createProgram and may throw; the build's catch turns that into its
  // error. `_createPickPlace` returns the command built for the item (not yet
  // added) or null with `error` set.
  static Command* _createPickPlace(const Json::Value& item, Program& program, std::string& error);
  static bool _readPalletInfo(const Json::Value& palletInfo, Program& program, std::string& error);
  /// Appends the generated commands of one pick (isPick) or place at `point`
  /// to `group` (ProgramBuilderPnP.cpp); `program` is not used. Always true.
  static bool _makePNPCommandSet(Program* program, Group* group, const PnPBase* base, const PnPPoint& point,
                                 bool isPick);
  /// The build's checks of an operand and of a digital-input list, for the
  /// pick-and-place items' waits; a refusal fails the build with its text.
  static void _checkOperand(const Operand& operand);
  static std::vector<DIO> _readDIList(const Json::Value& list);
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
