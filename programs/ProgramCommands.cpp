/*
 * Builds and links the command tree that the interpreter walks, and rewinds the state that
 * execution leaves in its nodes. Adding a child sets the parent and next pointers that the walk
 * follows to advance and climb. Containers pass init and reset down, so one call on a loop or
 * condition chain also reaches nested commands. Init clears the flags of one execution, while
 * reset also clears progress kept between passes, such as loop counts.
 */
#include "programs/ProgramCommands.h"

#include <cstdio>
#include <stdexcept>

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

// ---- commands with children ----------------------------------------------------

CommandWithChildren::~CommandWithChildren() {
  for (auto it = children.rbegin(); it != children.rend(); ++it) delete *it;
}

void CommandWithChildren::init() {
  for (Command* child : children) child->init();
}

void CommandWithChildren::reset() {
  for (Command* child : children) child->reset();
}

void CommandWithChildren::_insert(Command* child, size_t position) {
  child->parent = this;
  if (position > 0) children[position - 1]->next = child;
  // Must run before the vector insert, while children[position] is still the old occupant.
  // Inserting X at 1 into A, B links A to X and X to B; at 2 it links B to X and leaves X without
  // a next.
  child->next = position < children.size() ? children[position] : nullptr;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), child);
}

void CommandWithChildren::addChild(Command* child) { _insert(child, children.size()); }

void CommandWithChildren::addChild(Command* child, int position) {
  child->parent = this;
  if (position < 0 || static_cast<size_t>(position) > children.size())
    throw std::runtime_error("Child position error.");
  _insert(child, static_cast<size_t>(position));
}

CommandWithMultipleSetChildren::~CommandWithMultipleSetChildren() {
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) delete *it;
}

void CommandWithMultipleSetChildren::init() {
  for (Group* group : groups) group->init();
}

void CommandWithMultipleSetChildren::reset() {
  for (Group* group : groups) group->reset();
}

void CommandWithMultipleSetChildren::addChild(Group* group) {
  group->parent = this;
  // With no next, a walk that climbs out of one group goes on to the parent's own next sibling,
  // not into another group.
  group->next = nullptr;
  groups.push_back(group);
}

void CommandWithMultipleSetChildren::addChild(Group* group, int position) {
  group->parent = this;
  if (position < 0 || static_cast<size_t>(position) > groups.size())
    throw std::runtime_error("Children position error.");
  group->next = nullptr;
  groups.insert(groups.begin() + position, group);
}

// ---- the command classes -------------------------------------------------------

void Loop::reset() {
  // Inner loops are rewound too, so they count from zero when the outer loop is entered again.
  CommandWithChildren::reset();
  iteration = 0;
}

Group::Group(int id, const char* name, bool enable) : CommandWithChildren(id, CMD_GROUP, enable) {
  copyText(this->name, name);
}

void Wait::init() {
  started = false;
  startTime = 0.0;
}

WaitFor::WaitFor(int id, double interval, int op, const Operand& left, const Operand& right)
    : Command(id, CMD_WAIT_FOR, true),
      left(left.type, left.value),
      right(right.type, right.value),
      op(op),
      interval(interval) {}

void WaitFor::init() {
  started = false;
  checkTime = 0.0;
}

void WaitForDIs::init() {
  started = false;
  checkTime = 0.0;
}

Conditional* Conditional::makeElse(int id, bool enable) {
  return new Conditional(id, CMD_ELSE, Operand(OPERAND_INVALID, ""), Operand(OPERAND_INVALID, ""), OP_ELSE, enable);
}

void ConditionalComposition::init() {
  std::printf("ConditionalComposition : Comp Cond Init!\n");
  CommandWithChildren::init();
  // The ELIF and ELSE steps skip their branch while this is set, so a chain inside a loop needs it
  // cleared on each entry.
  taken = false;
}

namespace {
bool isIf(int type) { return type == CMD_IF || type == CMD_IF_SMARTDI; }
bool isElif(int type) { return type == CMD_ELIF || type == CMD_ELIF_SMARTDI; }
}  // namespace

void ConditionalComposition::addChild(Command* child) {
  if (isIf(child->type)) {
    if (!children.empty()) throw std::runtime_error("IF Conditional must be placed in the first.");
    CommandWithChildren::addChild(child);
  } else if (isElif(child->type) || child->type == CMD_ELSE) {
    CommandWithChildren::addChild(child);
  } else {
    throw std::runtime_error("ConditinalComposition can only have conditional commands.");
  }
}

void ConditionalComposition::addChild(Command* child, int position) {
  const size_t n = children.size();
  const bool endOpen = n == 0 || children.back()->type != CMD_ELSE;
  if (isIf(child->type)) {
    if (position != 0 || n != 0) throw std::runtime_error("IF Conditional must be placed in the first.");
    _insert(child, 0);
  } else if (child->type == CMD_ELSE) {
    if (position < 0 || static_cast<size_t>(position) != n || !endOpen)
      throw std::runtime_error("ELSE Conditional must be placed in the last.");
    _insert(child, n);
  } else if (isElif(child->type)) {
    // With IF, ELIF, ELSE (n = 3) an ELIF fits at 1 or 2; position 3 is refused because the ELSE
    // closes the end. With IF, ELIF (n = 2) both 1 and 2 are accepted.
    const bool inside = position > 0 && static_cast<size_t>(position) < n;
    const bool atOpenEnd = position >= 0 && static_cast<size_t>(position) == n && endOpen;
    if (!inside && !atOpenEnd) throw std::runtime_error("ELIF Conditional must be placed between the IF and ELSE.");
    _insert(child, static_cast<size_t>(position));
  }
}

void MoveSpecific::init() {
  started = false;
  moving = false;
}

void MoveCommand::init() {
  // A finished move leaves this set. Unless it is cleared before the next loop pass, the move step
  // would wait for a target instead of issuing the motion.
  started = false;
  moving = false;
}

void MoveCommand::reset() {
  init();
  waypointOffset = 0;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
