/*
 * Finds commands by id while a program is being built. Each command's level and its index among
 * its siblings are recorded when it is added, so add must follow directly after the command is
 * appended to its parent or to the program.
 */
#include "programs/CommandTable.h"

#include "programs/Program.h"
#include "programs/ProgramCommands.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

int CommandTable::add(Command* command) {
  _place(command);
  if (command->id > 0) {  // an id of 0 or less is never a parent
    const auto inserted = _byId.emplace(command->id, command);
    // Of two commands with one id, the one earlier in the program's tree order is kept, whichever
    // was added first.
    if (!inserted.second && _precedes(command, inserted.first->second)) inserted.first->second = command;
  }
  return _places.at(command).level;
}

Command* CommandTable::find(int id) const {
  const auto found = _byId.find(id);
  return found != _byId.end() ? found->second : nullptr;
}

void CommandTable::_place(const Command* command) {
  if (_places.count(command) != 0) return;
  const Command* parent = command->parent;
  if (parent == nullptr) {
    _places[command] = {1, _program.commands.size() - 1};
    return;
  }
  _place(parent);  // the chain an IF was put in
  const auto* withChildren = dynamic_cast<const CommandWithChildren*>(parent);
  // The command has just been appended, so it is the last child.
  const size_t index = withChildren != nullptr ? withChildren->children.size() - 1 : 0;
  _places[command] = {_places[parent].level + 1, index};
}

bool CommandTable::_precedes(const Command* a, const Command* b) const {
  const int levelA = _places.at(a).level;
  const int levelB = _places.at(b).level;
  const Command* x = a;
  const Command* y = b;
  // The deeper command climbs to the other's level first; then both climb together until they are
  // siblings, whose indexes decide.
  for (int l = levelA; l > levelB; --l) x = x->parent;
  for (int l = levelB; l > levelA; --l) y = y->parent;
  if (x == y) return levelA < levelB;  // an ancestor comes before its descendants
  while (x->parent != y->parent) {
    x = x->parent;
    y = y->parent;
  }
  return _places.at(x).index < _places.at(y).index;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
