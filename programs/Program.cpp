/*
 * Keeps a program's command tree and its links to shared memory. Commands are added at the top
 * level or under a parent, with IF, ELIF and ELSE gathered in chain nodes; look-ups walk the tree,
 * and initProgram brings it to its starting state. Programs of one process share a single
 * monitoring block, while the controller and the shared-memory manager are set from outside and
 * not freed here. The run thread must have ended before the tree is destroyed.
 */
#include "programs/Program.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "framework/DirectVariable.h"
#include "framework/ShmemManager.h"
#include "io_tools/ToolManager.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

// One object for all programs, standing for "no command". Its negative id makes getCurrentCommand
// pass over it unless the raw value is asked for.
Command Program::NoneCommand(-1, CMD_NONE, true);

namespace {

// The monitoring link opens a POSIX message queue. Mounting the queue file
// system is the machine's set-up, not a program's: a queue opens without the
// mount, which only makes the queues visible as files. So the folder is looked
// at once per process, reported, and never created or mounted from here.
void reportMessageQueueFolder() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct stat st;
    if (::stat("/dev/mqueue", &st) == 0 && S_ISDIR(st.st_mode))
      std::printf("Program : POSIX Message Queue Already Initialized!\n");
    else
      std::printf("Program : POSIX Message Queue file system is not mounted on /dev/mqueue; queues open without it.\n");
  });
}

// The static pointer keeps the block after a program releases its own, so later programs get the
// same one. The mutex keeps two programs constructed at once from each creating a block.
std::shared_ptr<TOLMFramework::ShmemManager> monitoringBlock() {
  static std::mutex mutex;
  static std::shared_ptr<TOLMFramework::ShmemManager> block;
  std::lock_guard<std::mutex> lock(mutex);
  if (!block)
    block = std::make_shared<TOLMFramework::ShmemManager>(SharedData::kQuenvoShmBlock, SharedData::kQuenvoShmSize);
  return block;
}

SharedData::RobotConfigRecord defaultConfigSnapshot() {
  SharedData::RobotConfigRecord record;
  // Zeroes the fields not set below; the record stands until setShmemManager copies the one in
  // shared memory over it.
  std::memset(&record, 0, sizeof record);
  record.jointVelLevel = 5;
  record.jointAccLevel = 5;
  record.taskVelLevel = 5;
  record.taskAccLevel = 5;
  record.refFrameType = 0;
  return record;
}

}  // namespace

Program::Program() : configSnapshot(defaultConfigSnapshot()) {
  quenvoShm = monitoringBlock();
  std::printf("Program : Create/Get Brisko Support SharedMemory\n");
  // Read only when the block is large enough. Both counts start from the value found there, so
  // they do not differ at the start.
  if (quenvoShm->fits(0, sizeof(int32_t))) {
    int32_t count;
    std::memcpy(&count, quenvoShm->data, sizeof count);
    quenvoCurrCount = count;
    quenvoPrevCount = count;
  }
  reportMessageQueueFolder();
}

Program::~Program() {
  // Owners finish and join the run thread before they destroy a program; a
  // thread still alive here would go on using what is destroyed below, so it
  // is finished and waited for.
  if (thread.isAlive() && !thread.isCurrent()) {
    // Skipped when the run thread itself deletes the program, since a thread cannot join itself.
    finish();
    while (!thread.tryJoin(1000))
      std::printf("Program : the run thread has not ended yet; the program waits for it before it is deleted.\n");
  }
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) delete *it;
  commands.clear();
  directVariableManager.reset();
  _finishQuenvo();
  quenvoShm.reset();
  std::printf("Program : this program is deleted.\n");
}

void Program::setController(ZorvController* controller_) { controller = controller_; }

void Program::setShmemManager(TOLMFramework::ShmemManager* shmemManager_) {
  shmemManager = shmemManager_;
  // Dropped before the manager is replaced, as it was built on the previous one. A null manager
  // ends here and leaves configSnapshot as it was.
  directVariableManager.reset();
  if (shmemManager == nullptr) return;
  directVariableManager = std::make_unique<SharedData::DirectVariableManager>(*shmemManager);
  if (shmemManager->fits(SharedData::kRobotConfigOffset, sizeof(SharedData::RobotConfigRecord)))
    std::memcpy(&configSnapshot, shmemManager->data + SharedData::kRobotConfigOffset, sizeof configSnapshot);
}

// ---- the command tree ----------------------------------------------------------

void Program::appendCommand(Command* command) {
  // The `next` links repeat the order of the vector, so both have to be changed together.
  if (!commands.empty()) commands.back()->next = command;
  commands.push_back(command);
  command->next = nullptr;
}

void Program::appendCommand(Command* command, int position) {
  if (position < 0 || static_cast<size_t>(position) > commands.size())
    throw std::runtime_error("Command position error.");
  // With three commands and position 1, the first links to the new command and the new one to the
  // old second; position 3 appends. The links are set before the insert, which shifts the indices.
  const size_t at = static_cast<size_t>(position);
  if (at > 0) commands[at - 1]->next = command;
  command->next = at < commands.size() ? commands[at] : nullptr;
  commands.insert(commands.begin() + position, command);
}

// Parent id 0 means the top level and needs no search.
bool Program::addCommand(Command* command, int parentId) {
  return addCommandUnder(command, parentId, parentId != 0 ? findCommand(parentId) : nullptr);
}

// `found` is the parent already looked up, so a caller with its own look-up avoids the walk; it is
// ignored when parentId is 0.
bool Program::addCommandUnder(Command* command, int parentId, Command* found) {
  CommandWithChildren* parent = nullptr;
  if (parentId != 0) {
    if (found == nullptr) {
      std::printf("Program : The parent command does not exist.\n");
      return false;
    }
    parent = dynamic_cast<CommandWithChildren*>(found);
    if (parent == nullptr) {
      std::printf("Program : The type of parent command is not CommandWithChildren.\n");
      return false;
    }
  }
  auto append = [&](Command* c) {
    if (parent != nullptr)
      parent->addChild(c);
    else
      appendCommand(c);
  };

  const int type = command->type;
  if (type == CMD_IF || type == CMD_IF_SMARTDI) {
    // An IF does not stand among its siblings directly: it opens a new chain that takes the place.
    // IF, ELIF, ELSE, IF therefore gives two siblings, a chain of three and a chain of one.
    auto* chain = new ConditionalComposition();
    chain->addChild(command);  // an empty chain takes any IF
    append(chain);
    return true;
  }
  if (type != CMD_ELIF && type != CMD_ELSE && type != CMD_ELIF_SMARTDI) {
    append(command);
    return true;
  }
  // ELIF and ELSE can join only a chain that is the last sibling. After IF and then a move, the
  // last sibling is the move, so an ELSE is refused.
  const std::vector<Command*>& siblings = parent != nullptr ? parent->children : commands;
  auto* chain = siblings.empty() ? nullptr : dynamic_cast<ConditionalComposition*>(siblings.back());
  if (chain == nullptr || chain->type != CMD_COND_COMPOSITION) {
    std::printf(
        "Program : There is no CMD_COND_COMPOSITION statement as the last index made by CMD_IF or CMD_IF_SMARTDI "
        "statement.\n");
    return false;
  }
  try {
    // The chain judges the order of its members and throws on a wrong one; the builder gets false
    // instead.
    chain->addChild(command);
  } catch (const std::exception&) {
    std::printf("Program : The order of if-elif-else statement is not matched.\n");
    return false;
  }
  return true;
}

// Each command is compared before its descendants, and these before its next sibling, so the first
// in pre-order wins when ids repeat. Ids of 0 and below are not searched for.
Command* Program::findCommand(int id) const {
  if (id <= 0) return nullptr;
  for (Command* command : commands) {
    if (command->id == id) return command;
    if (Command* found = findChildCommand(command, id)) return found;
  }
  return nullptr;
}

Command* Program::findChildCommand(Command* command, int id) {
  if (command == nullptr || id <= 0) return nullptr;
  auto* withChildren = dynamic_cast<CommandWithChildren*>(command);
  if (withChildren == nullptr) return nullptr;
  for (Command* child : withChildren->children) {
    if (child->id == id) return child;
    if (Command* found = findChildCommand(child, id)) return found;
  }
  return nullptr;
}

Command* Program::getCurrentCommand(bool raw) const {
  // Read once, so the climb works on one command even if `current` changes meanwhile. It stops at
  // the nearest id of 0 or more: from -7 under -3 under 12 it gives 12, and null when no such
  // ancestor exists.
  Command* command = current.load();
  if (raw) return command;
  while (command != nullptr && command->id < 0) command = command->parent;
  return command;
}

void Program::_initCmdList(const std::vector<Command*>& list) {
  for (Command* command : list) command->init();
}

void Program::_resetCmdList(const std::vector<Command*>& list) {
  for (Command* command : list) command->reset();
}

void Program::initProgram() {
  startTime = 0.0;
  elapsedTime = 0.0;
  current.store(&NoneCommand);
  {
    // Held only for the clearing; the commands' init and reset run without this lock.
    std::lock_guard<std::mutex> lock(variablesMutex);
    variables.clear();
  }
  // Every top-level command is initialised before the first one is reset.
  _initCmdList(commands);
  _resetCmdList(commands);
  _finishQuenvo();
}

// ---- tools ---------------------------------------------------------------------

std::shared_ptr<Tool> Program::findTool(int toolId) const {
  // A program with its own tool set looks only there: an id missing from it gives null, even if
  // ToolManager has a tool with that id.
  if (toolSet) {
    auto it = toolSet->tools.find(toolId);
    return it != toolSet->tools.end() ? it->second : nullptr;
  }
  return ToolManager::getInstance()->getToolShared(toolId);
}

bool Program::applyToolInfo(std::string* error) {
  // Without a tool set of its own there is nothing to install, which counts as success.
  if (!toolSet) return true;
  return ToolManager::getInstance()->installToolSet(toolSet, error);
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
