#pragma once
// One robot program: its command tree, moves, waypoints, pallets and
// variables, the run thread with its interpreter, the run state every other
// part of the system reads and changes (execute, pause, resume, the stops,
// the collision policy), the reaction to bus events and the reports to the
// remote-monitoring service.
//
// Files: Program.cpp (construction, tree), ProgramVariables.cpp (variables
// and conditions), ProgramRunControl.cpp (run control, events, single moves),
// ProgramInterpreter.cpp (the interpreter), ProgramQuenvo.cpp (monitoring),
// ProgramBuilder*.cpp (the builder).
//
// Threads. A program is built on the builder's thread and is private to it
// until it is handed over. Afterwards the run thread alone walks and changes
// the tree. Other threads call the run-control operations:
// - pause, resume and stop (pendant, direct control, command handler, DI/DO
//   mapping) take `stepMutex`, which the run thread holds while it checks the
//   flags and issues or awaits a motion, so none of them can fall between the
//   check and the issue (stop clears the running flag and stops the arm
//   before it waits for the lock);
// - pauseByCollision, stopSafe and stopEmergency (the real-time cycle's safety
//   reactions) and handleCtrlEvent (any publisher's thread) never wait: they
//   write the flags (atomics) and stop the arm, and the run thread checks the
//   flags again after issuing a motion and stops a motion issued too late;
// - variable tool commands write a running program's variables under
//   `variablesMutex`, which the run thread takes for each look at the list.
// Callers of the program manager hold its reference right while they use a
// program (ProgramManager.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <Poco/Runnable.h>
#include <json/value.h>

#include "control_task/records/RobotSharedData.h"
#include "controller/Waypoint.h"
#include "programs/Move.h"
#include "programs/ProgramCommands.h"
#include "programs/ProgramThread.h"
#include "programs/ProgramTypes.h"
#include "programs/QuenvoIPCMessage.h"

namespace TOLMFramework {
class ShmemManager;
}
namespace TOLMZorv {
class ZorvController;
namespace Events {
struct _Event;
}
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

class Program;

/// The run thread's body: calls the program's (virtual) _runProgram and keeps
/// every exception inside the thread.
class ProgramRunTask : public Poco::Runnable {
 public:
  explicit ProgramRunTask(Program* program) : program(program) {}
  void run() override;
  Program* program;
};

/// Codes (first argument) of the program error event, type 5 code 401, and of
/// the automatic-resume event, type 5 code 410.
enum ProgramErrorCode : int32_t {
  PERR_INVALID_OPERAND = 1,       ///< condition, wait, palletising operand or variable address invalid
  PERR_BRANCH_OUTSIDE_CHAIN = 2,  ///< IF, ELIF or ELSE outside a condition chain
  PERR_BREAK_OUTSIDE_LOOP = 4,
  PERR_PALLET_START = 40,     ///< second argument: start position + 1
  PERR_PALLET_NO_GROUP = 41,  ///< second argument: position index
  PERR_PALLET_ALL_DISABLED = 42,
  PERR_PNP_EMPTY = 43,
  PERR_AUTO_RESUME_TIMEOUT = 100,  ///< code 410: the soft reset did not finish
  PERR_AUTO_RESUME_ERROR = 101,    ///< code 410: the robot is in an error state
  PERR_AUTO_RESUME_STATUS = 102,   ///< code 410: not collided, or no status
};
constexpr int kProgramErrorEventCode = 401;
constexpr int kProgramWarningEventCode = 402;
constexpr int kAutoResumeEventCode = 410;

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
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // --- run control (virtual, in the order of the program's table) --------------
  /// Starts the run thread (FIFO 95 where permitted). False without a
  /// controller, while the arm moves, for an empty program, or while a run
  /// is active or its thread has not ended yet.
  virtual bool execute();
  /// Running and not paused: remembers where the move was heading, pauses
  /// and slow-stops the arm; publishes the program state.
  virtual void pause();
  /// The control task's collision reaction (real-time thread; never waits):
  /// policy 3 nothing; policy 2, not running or already paused: stopSafe;
  /// otherwise pauses with a safe stop.
  virtual void pauseByCollision();
  /// Running and paused: re-issues an interrupted move, runs the "Init" tool
  /// commands and goes on.
  virtual void resume();
  /// Ends the run with a slow stop of a moving arm; idle, slow-stops anyway.
  virtual bool stop();
  virtual int stopSafe();
  virtual int stopEmergency();
  /// Ends the run at the interpreter's next check, without a stop command.
  virtual void finish();
  /// Stop, join (at most 250 ms) and start again; false when the thread did
  /// not end in time.
  virtual bool restart();
  virtual bool release() { return true; }
  /// Thread not alive: true. `milliseconds` > 0: waits at most that long and
  /// answers whether the thread ended and the run is over. Otherwise waits
  /// for the thread. Never throws.
  virtual bool joinUntilFinished(int milliseconds);
  virtual void setController(ZorvController* controller);
  /// Keeps the binding of "zorvSHM", gives the program a direct-variable
  /// manager of its own over it and copies the configuration snapshot when the
  /// block holds it.
  virtual void setShmemManager(TOLMFramework::ShmemManager* shmemManager);
  virtual bool isRunning() const { return running.load(); }
  virtual bool isPaused() const { return paused.load(); }
  /// 0 idle, 1 running, 2 paused.
  virtual int getRunningState() const { return !running.load() ? 0 : (paused.load() ? 2 : 1); }
  /// Ends the run on safety events and on refused or interrupted moves; any
  /// thread, never waits.
  virtual void handleCtrlEvent(Events::_Event& event);
  /// Re-applies the TCP, reference frame and boundary levels of the
  /// configuration snapshot.
  virtual void recoverConfiguration();
  /// The interpreter (ProgramInterpreter.cpp).
  virtual void _runProgram();
  /// Type 2, code 100, sub-code 7, value the run state.
  virtual void _publishProgramStateChangedEvent();
  /// Destroys the top-level commands from the last to the first, closes the
  /// monitoring link and releases the monitoring block. A run thread still
  /// alive is finished and waited for first (owners do that before; a
  /// derived program's part would be gone otherwise).
  virtual ~Program();

  /// True while the run thread has not ended (its body may still use the
  /// program even after the run flag was cleared).
  bool isThreadAlive() const { return thread.isAlive(); }

  // --- single operations for other subsystems ----------------------------------
  /// Issues one named move of the program outside a run (direct control,
  /// DI/DO mapping); true when the controller accepted it. Does not wait.
  bool executeMoveCommand(const char* name);
  /// ToolManager::executeToolCommand(toolId, commandId, true).
  bool executeToolCommand(int toolId, int commandId);
  /// The first waypoint with this name, or null.
  TOLMMotion::Waypoint* getWaypointByName(const char* name);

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
  /// addCommand with the parent found by the caller: `parent` is the
  /// command with id `parentId`, null for the top level (`parentId` 0) or
  /// when there is none. The builders keep their commands by id in a table,
  /// so that a long program does not search its tree for every parent.
  bool addCommandUnder(Command* command, int parentId, Command* parent);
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
  /// While the program runs, callers on other threads hold `variablesMutex`
  /// as long as they use the result.
  Variable* findVariable(const char* name);
  /// Copy of the variable of this name (under `variablesMutex`); false when
  /// there is none.
  bool readVariable(const char* name, Variable& out) const;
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

  // --- remote monitoring (ProgramQuenvo.cpp; the run thread) ---------------------
  /// Opens the link and sends the eight start messages: 0 all sent, -2 one
  /// or more not sent, the error number when the queue did not open, -1 when
  /// not running or monitoring is off.
  int _initQuenvo();
  /// 0 sent, 1 refused by the queue (after a 100 ms wait), -1 no link or a
  /// type not above 0 (after a 100 ms wait).
  int _sendQuenvoMessage(QuenvoIPCMessage message);
  /// Closes the monitoring link when it is open.
  void _finishQuenvo();
  /// The report of one monitoring slot as the item would send it.
  QuenvoIPCMessage _makeQuenvoReport(int slot) const;
  /// Reporter and server state bytes of the service (0 when the block is too
  /// small) and the service's counter in "quenVOShm".
  void _readQuenvoStatus(uint8_t& reporterState, uint8_t& serverState) const;
  int32_t _readQuenvoCount() const;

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
  ProgramRunTask runTask{this};
  ProgramThread thread;  ///< the run thread
  /// Waypoints of the motion being issued, with their times.
  TOLMMotion::WaypointRequest moveWaypoints;
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  double startTime = 0.0;                ///< controller time of the run's start, s
  std::atomic<double> elapsedTime{0.0};  ///< s, read by the pendant
  /// Index within the last issued waypoint list to continue an interrupted
  /// move from; -1 none.
  std::atomic<int32_t> resumeWaypointIndex{-1};
  /// The current move command's motion has been issued and not yet reached
  /// (the run thread writes it; the pauses read it).
  std::atomic<bool> moveIssued{false};
  /// The controller's count of moves cut short, read before the current
  /// motion was issued (run thread, under `stepMutex`).
  uint32_t cutShortBeforeMove = 0;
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

  /// Held by the run thread around each check of the flags with the motion
  /// step that follows it, and by pause, resume and stop (recursive: the run
  /// thread pauses itself on a monitoring failure).
  std::recursive_mutex stepMutex;
  /// Guards `variables` against variable commands of other threads.
  mutable std::mutex variablesMutex;

  /// What follows one interpreter step.
  enum class Step {
    kNext,   ///< the next step at once (the cursor advanced, entered, or the run's end was reached)
    kStay,   ///< the same command again after 250 µs
    kEnd,    ///< the run ends (no stop command)
    kStop,   ///< the run ends with a slow stop of a moving arm
    kAbort,  ///< the run ends with a slow stop and the program error event
  };
  struct StepResult {
    Step step;
    int32_t code = 0;   ///< abort: sub-code of 5/401
    int32_t value = 0;  ///< abort: second argument
  };
  /// One interpreter step of the command at `cursor`, which it moves on. The
  /// run thread calls it with the flags checked; tests and benchmarks call it
  /// directly (nothing sleeps in it; motion steps look at the flags).
  StepResult _step(Command*& cursor);

 protected:
  /// Set by execute and restart for the run they start: that run finds
  /// `running` already set (execute sets it, so a stop that comes before
  /// the thread is up is not lost) and does not set it again.
  std::atomic<bool> launched{false};
  /// The controller's time of the present run's launch or last resume (-1:
  /// none). Motion events are delivered later than they are published: one
  /// stamped before it belongs to an earlier run or to the pause, and does
  /// not end this run.
  std::atomic<double> eventsSince{-1.0};

 private:
  friend class ProgramRunTask;
  // The interpreter's parts (ProgramInterpreter.cpp).
  bool _startRun();
  Command* _declareVariables(bool& aborted);
  /// A command without a next sibling: a loop repeats or is done, a branch
  /// leaves its chain, any other block gives way to its own next sibling.
  StepResult _climb(Command* command, Command*& cursor);
  /// The command of one step and the cursor the step moves on.
  struct StepCursor {
    Program& program;
    Command* command;  ///< the step's command; a break moves on from its loop
    Command*& cursor;
    double now;  ///< the controller's time at the step, s (0 without one)
    /// To the command's next sibling, else climbs.
    StepResult advance();
    /// Into `child`; without one, advances.
    StepResult enter(Command* child);
  };
  /// The step of one command type (a command of another class than its type
  /// names only advances).
  using StepHandler = StepResult (Program::*)(StepCursor& at);
  /// The handler of a command type; null for the types without an action.
  static StepHandler _stepHandler(int type);
  StepResult _stepEnd(StepCursor& at);
  StepResult _stepAssign(StepCursor& at);
  StepResult _stepAssignDO(StepCursor& at);
  StepResult _stepAssignAO(StepCursor& at);
  StepResult _stepSubProgram(StepCursor& at);
  StepResult _stepTool(StepCursor& at);
  StepResult _stepQuenvo(StepCursor& at);
  StepResult _stepLoop(StepCursor& at);
  StepResult _stepBreak(StepCursor& at);
  StepResult _stepWait(StepCursor& at);
  StepResult _stepWaitFor(StepCursor& at);
  StepResult _stepWaitForDIs(StepCursor& at);
  StepResult _stepGroup(StepCursor& at);
  StepResult _stepPnP(StepCursor& at);
  StepResult _stepIf(StepCursor& at);
  StepResult _stepElse(StepCursor& at);
  StepResult _stepIfDIs(StepCursor& at);
  StepResult _stepCondChain(StepCursor& at);
  StepResult _stepMove(StepCursor& at);
  StepResult _stepMoveSpecific(StepCursor& at);
  StepResult _stepPalletizing(StepCursor& at);
  StepResult _stepQuenvoReport(QuenvoCommand* command);
  StepResult _afterMotionIssued(Command* command, int result);
  /// The issued motion has reached its target and the arm stands.
  bool _targetReached() const;
  /// Whether the motion just reached was cut short by a stop (printed).
  bool _motionCutShort(const Command* command, const char* name) const;
  bool _startQuenvoRun();
  Step _autoResume();
  void _endRun();
  void _abortRun(int32_t code, int32_t value);
  void _finishRun();
  void _publishProgramEvent(int code, int sub, int value, int third = 0, double d0 = 0.0, double d1 = 0.0,
                            double d2 = 0.0);
  double _controllerTime() const;
  // Run control's parts (ProgramRunControl.cpp).
  bool _armInMotion() const;
  void _prepareLaunch();
  int32_t _resumeIndexOfCurrentMove() const;
  /// Reserves the move's TCP and reference frame; null, or the refusal text.
  const char* _reserveMoveFrames(const Move& move);
  /// Boundary levels, applyConfiguration(true, 0.1) and the joint or task
  /// move of `list`; the controller's result.
  int _issueMove(const Move& move, const TOLMMotion::WaypointRequest& list, bool joint);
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
  // added) or null with `error` set; `_readPalletInfo` replaces the program's
  // pallets, or gives false with `error` set.
  /// What one build keeps between its pick-and-place items.
  struct PnPBuild {
    /// The program's pallets by id, the first with an id counting.
    std::unordered_map<int, std::shared_ptr<Pallet>> palletById;
    /// Pallet positions of the items built so far.
    long long palletPositions = 0;
  };
  static Command* _createPickPlace(const Json::Value& item, Program& program, PnPBuild& build, std::string& error);
  static bool _readPalletInfo(const Json::Value& palletInfo, Program& program, PnPBuild& build, std::string& error);
  /// Appends the generated commands of one pick (isPick) or place at `point`
  /// to `group` (ProgramBuilderPnP.cpp); `program` is not used. Always true.
  static bool _makePNPCommandSet(Program* program, Group* group, const PnPBase* base, const PnPPoint& point,
                                 bool isPick);
  /// The build's checks of an operand and of a digital-input list, for the
  /// pick-and-place items' waits; a refusal fails the build with its text.
  static void _checkOperand(const Operand& operand);
  static std::vector<DIO> _readDIList(const Json::Value& list);
  /// The time of a wait or a check interval, s; beyond the longest wait
  /// (ProgramLimits.h) the build fails with its text.
  static double _checkWaitTime(double seconds);
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
