#include "programs/tests/fuzz/ProgramBuilderFuzz.h"

#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/Settings.h"
#include "programs/Program.h"

using namespace TOLMZorv::HRI::RobotProgram;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

/// Links, parents and move pointers of one list and everything below it.
void checkList(const Program& program, const std::vector<Command*>& list, const Command* parent) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Command* command = list[i];
    check(command != nullptr);
    check(command->parent == parent);
    check(command->next == (i + 1 < list.size() ? list[i + 1] : nullptr));
    if (auto* move = dynamic_cast<const MoveCommand*>(command)) {
      check(move->move >= program.moves.data() && move->move < program.moves.data() + program.moves.size());
      check(move->type == move->move->type);
    }
    if (auto* chain = dynamic_cast<const ConditionalComposition*>(command)) {
      check(!chain->children.empty());
      check(chain->children[0]->type == CMD_IF || chain->children[0]->type == CMD_IF_SMARTDI);
    }
    if (auto* block = dynamic_cast<const CommandWithChildren*>(command)) checkList(program, block->children, command);
  }
}

}  // namespace

bool fuzzProgramBuilder(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::unique_ptr<Program> program(Program::Builder::createProgram(text, error));
  if (!program) {
    check(!error.empty());
    return false;
  }
  checkList(*program, program->commands, nullptr);
  check(program->moveWaypoints.capacity() >= Program::kMoveWaypointCapacity);
  for (const Move& move : program->moves)
    check(move.type == 0 || move.type == CMD_MOVE_JOINT || move.type == CMD_MOVE_TASK);
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzProgramBuilder(data, size);
  return 0;
}

// The libFuzzer run binds the monitoring block under the prefix its test
// gives; the block goes when the run ends. Without a prefix the machine's own
// block is left alone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!TOLMPlatform::Settings::shmPrefix().empty())
    std::atexit([] { ::shm_unlink(TOLMPlatform::Settings::objectName("/quenVOShm").c_str()); });
  return 0;
}
