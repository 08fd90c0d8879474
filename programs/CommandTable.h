#pragma once
// The commands of a program being built, by id, for the builders of
// programs: a parent named by id is one look-up however large the program,
// and the level of each command is known as it is added, so the builders
// refuse a tree nested beyond ProgramLimits.h without walking it.
//
// Program::findCommand gives the first command with an id in a pre-order
// walk of the tree; the table gives the same without the walk. A command is
// added as the last child of its parent (or of its parent's last chain), and
// the tree never changes otherwise while it is built, so each command's level
// and place among its siblings are known when it is added, and of two
// commands with one id the one first in pre-order is found by comparing their
// places below their lowest common ancestor.
//
// Threads: the builder's own; no shared state.
#include <cstddef>
#include <unordered_map>

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

class Command;
class Program;

class CommandTable {
 public:
  explicit CommandTable(const Program& program) : _program(program) {}

  /// Takes a command the builder has just put into the program's tree; its
  /// level (1 for a top-level command, each child one below its parent, and
  /// a chain of conditions one level of its own).
  int add(Command* command);
  /// The command with `id` that comes first in pre-order; null when none.
  Command* find(int id) const;

 private:
  struct Place {
    int level;     ///< 1 for a top-level command
    size_t index;  ///< among its parent's children, or among the top-level commands
  };

  void _place(const Command* command);
  /// Whether `a` comes before `b` in pre-order.
  bool _precedes(const Command* a, const Command* b) const;

  const Program& _program;
  std::unordered_map<const Command*, Place> _places;
  std::unordered_map<int, Command*> _byId;
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
