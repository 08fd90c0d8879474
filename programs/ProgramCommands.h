#pragma once
// The command tree of a robot program. A program owns its top-level commands;
// a command with children owns them, a command with sets of children owns its
// groups, a group owns the moves of a generated pick or place. Ownership passes
// to the tree only when an add succeeds: a command that addChild refuses
// (an exception, or an ignored type) stays the caller's.
//
// Tree invariants: every child's `parent` is the command whose list holds it;
// inside a list, `next` is the following element and none for the last; the
// groups of a CommandWithMultipleSetChildren are not linked to each other; the
// top-level commands have no parent.
//
// Threads. The tree is built on the builder's thread before the program runs
// and afterwards read and changed (flags, counters) only by the program's run
// thread; other threads read only the program's current-command pointer.
#include <cstdint>
#include <vector>

#include "io_tools/SmartIOManager.h"
#include "programs/Move.h"
#include "programs/ProgramTypes.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

class Program;

class Command {
 public:
  Command(int id, int type, bool enable = true) : id(id), type(type), enable(enable) {}
  virtual ~Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  /// Prepares the command for a new execution.
  virtual void init() {}
  /// Rewinds the command when the block that holds it is left.
  virtual void reset() {}

  int32_t id;    ///< id from the program JSON; -1 for generated commands
  int32_t type;  ///< CommandType
  bool enable;   ///< false: the interpreter skips the command and its subtree
  Command* parent = nullptr;
  Command* next = nullptr;
};

class CommandWithChildren : public Command {
 public:
  using Command::Command;
  /// Destroys the children from the last to the first.
  ~CommandWithChildren() override;
  void init() override;
  void reset() override;
  /// Appends `child` (taking it).
  virtual void addChild(Command* child);
  /// Inserts `child` at `position` (0 .. number of children); any other
  /// position throws std::runtime_error "Child position error." after the
  /// child's parent has been set (the child stays the caller's).
  virtual void addChild(Command* child, int position);

  std::vector<Command*> children;

 protected:
  void _insert(Command* child, size_t position);
};

class Group;

class CommandWithMultipleSetChildren : public Command {
 public:
  using Command::Command;
  /// Destroys the groups from the last to the first.
  ~CommandWithMultipleSetChildren() override;
  void init() override;
  void reset() override;
  virtual void addChild(Group* group);
  /// Other positions than 0 .. number of groups throw "Children position error.".
  virtual void addChild(Group* group, int position);

  std::vector<Group*> groups;
};

class Declaration : public Command {
 public:
  explicit Declaration(int id, bool enable = true) : Command(id, CMD_DECLARATION, enable) {}
  std::vector<Variable> variables;
};

class Assignment : public Command {
 public:
  explicit Assignment(int id, bool enable = true) : Command(id, CMD_ASSIGNMENT, enable) {}
  /// Name, type and new value of each assigned variable.
  std::vector<Variable> variables;
};

class AssignmentDO : public Command {
 public:
  explicit AssignmentDO(int id, bool enable = true) : Command(id, CMD_ASSIGNMENT_DO, enable) {}
  std::vector<DIO> doList;  ///< smart digital output index and level
};

class AssignmentAO : public Command {
 public:
  explicit AssignmentAO(int id, bool enable = true) : Command(id, CMD_ASSIGNMENT_AO, enable) {}
  std::vector<AIO> aoList;  ///< smart analog output index and 16-bit value
};

class Loop : public CommandWithChildren {
 public:
  Loop(int id, int count, bool enable = true) : CommandWithChildren(id, CMD_LOOP, enable), count(count) {}
  /// A loop re-entered by its own next pass keeps counting: init leaves
  /// `iteration` alone.
  void reset() override;

  int32_t count;          ///< passes; -1 forever
  int32_t iteration = 0;  ///< passes done
};

class Group : public CommandWithChildren {
 public:
  Group(int id, const char* name, bool enable = true);
  char name[64] = {};
  /// Moves of a generated pick or place; its move commands point here.
  std::vector<Move> moves;
};

class Wait : public Command {
 public:
  Wait(int id, double duration, bool enable = true) : Command(id, CMD_WAIT, enable), duration(duration) {}
  void init() override;

  double duration;  ///< s
  bool started = false;
  double startTime = 0.0;  ///< controller time, s
};

class WaitFor : public Command {
 public:
  /// Type 23, enabled, texts of the operands cut to 63 characters.
  WaitFor(int id, double interval, int op, const Operand& left, const Operand& right);
  void init() override;

  Operand left;
  Operand right;
  int32_t op;
  double interval;  ///< s between checks
  bool started = false;
  double checkTime = 0.0;  ///< controller time of the last check, s
};

class WaitForDIs : public Command {
 public:
  WaitForDIs(int id, double interval, bool enable = true) : Command(id, CMD_WAIT_FOR_DIS, enable), interval(interval) {}
  void init() override;

  std::vector<DIO> diList;  ///< input index and expected level
  double interval;
  bool started = false;
  double checkTime = 0.0;
};

class Conditional : public CommandWithChildren {
 public:
  /// type: CMD_IF, CMD_ELIF or CMD_ELSE.
  Conditional(int id, int type, const Operand& left, const Operand& right, int op, bool enable = true)
      : CommandWithChildren(id, type, enable), left(left), right(right), op(op) {}
  /// The ELSE branch: operands of kind -1 with empty texts, operator 6.
  static Conditional* makeElse(int id, bool enable = true);

  Operand left;
  Operand right;
  int32_t op;
};

class ConditionalDIs : public CommandWithChildren {
 public:
  /// type: CMD_IF_SMARTDI or CMD_ELIF_SMARTDI.
  ConditionalDIs(int id, int type, bool enable = true) : CommandWithChildren(id, type, enable) {}
  std::vector<DIO> diList;  ///< input pattern
};

/// One IF / ELIF / ELSE chain. Only conditional commands enter it; the rules
/// below keep the IF first and the ELSE last.
class ConditionalComposition : public CommandWithChildren {
 public:
  ConditionalComposition() : CommandWithChildren(-1, CMD_COND_COMPOSITION, true) {}
  void init() override;
  /// Append form: an IF (24, 29) only into an empty composition, ELIF and ELSE
  /// (25, 26, 30) appended without further checks; anything else throws.
  void addChild(Command* child) override;
  /// Positional form: IF only at 0 of an empty composition; ELSE only at the
  /// end after a last child that is not an ELSE; ELIF strictly inside, or at
  /// the end after a last child that is not an ELSE. Other types are ignored
  /// (the command stays the caller's).
  void addChild(Command* child, int position) override;

  bool taken = false;  ///< a branch of this chain has been entered
};

class ToolCmdCommand : public Command {
 public:
  ToolCmdCommand(int id, int toolId, int cmdId, bool enable = true)
      : Command(id, CMD_TOOL, enable), toolId(toolId), cmdId(cmdId) {}
  int32_t toolId;  ///< -1: the tool is chosen by `toolName`
  int32_t cmdId;   ///< -1: the command is chosen by `cmdName`
  char toolName[64] = {};
  char cmdName[64] = {};
};

class QuenvoCommand : public Command {
 public:
  /// type: CMD_QUENVO_COUNT or CMD_QUENVO_MONITORING.
  QuenvoCommand(int id, int type, int slot, bool enable = true) : Command(id, type, enable), slot(slot) {}
  int32_t slot;  ///< index 0..4 of the program's monitoring slots
};

class MoveSpecific : public Command {
 public:
  /// type: CMD_MOVE_HOME or CMD_MOVE_ZERO.
  MoveSpecific(int id, int type, bool enable = true) : Command(id, type, enable) {}
  void init() override;
  bool started = false;
  bool moving = false;
};

class MoveCommand : public Command {
 public:
  /// The command's type is the move's kind (102, 103 or 0).
  MoveCommand(int id, Move* move, bool enable = true)
      : Command(id, move != nullptr ? move->type : 0, enable), move(move) {}
  /// Clears the flags; `waypointOffset` is kept (it accumulates over pauses).
  void init() override;
  /// Clears the flags and `waypointOffset`: the next entry starts the move
  /// from its first waypoint.
  void reset() override;

  Move* move;  ///< not owned: the program's move list or the enclosing group's
  bool started = false;
  bool moving = false;
  int32_t waypointOffset = 0;  ///< index of the first waypoint of the last issued motion
};

/// Runs another program's interpreter in line. No builder creates it.
class SubProgramCommand : public Command {
 public:
  SubProgramCommand(int id, Program* program, bool enable = true)
      : Command(id, CMD_SUB_PROGRAM, enable), program(program) {}
  Program* program;  ///< not owned
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
