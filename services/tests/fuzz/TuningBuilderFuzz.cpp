#include "services/tests/fuzz/TuningBuilderFuzz.h"

#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "programs/ProgramCommands.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"

using TOLMZorv::Service::AutoTuning::CollisionThresholdTuningProgram;
using namespace TOLMZorv::HRI::RobotProgram;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

/// Links, parents, move pointers and the tuning rules of one list and below;
/// `enabled`: the list is reached through enabled moves and loops only.
void checkList(const Program& program, const std::vector<Command*>& list, const Command* parent) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Command* command = list[i];
    check(command != nullptr);
    check(command->parent == parent);
    check(command->next == (i + 1 < list.size() ? list[i + 1] : nullptr));
    const bool kept = command->type >= CMD_MOVE_HOME && command->type <= CMD_MOVE_TASK;
    if (auto* move = dynamic_cast<const MoveCommand*>(command)) {
      check(move->move >= program.moves.data() && move->move < program.moves.data() + program.moves.size());
      check(move->type == move->move->type);
    }
    if (auto* loop = dynamic_cast<const Loop*>(command)) {
      check(loop->count == 1);
      checkList(program, loop->children, command);
    } else if (!kept) {
      check(!command->enable);
    }
  }
}

}  // namespace

bool fuzzTuningBuilder(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error = "\x01";
  std::vector<int> constVel;
  std::unique_ptr<CollisionThresholdTuningProgram> program(
      CollisionThresholdTuningProgram::Builder::createTuningProgram(text, error, constVel));
  if (!program) {
    check(constVel.empty());
    return false;
  }
  checkList(*program, program->commands, nullptr);
  check(program->collisionPolicy == 3);
  check(program->variables.empty());
  check(program->moveWaypoints.capacity() >= Program::kMoveWaypointCapacity);
  size_t constant = 0;
  for (const Move& move : program->moves) {
    check(move.type == 0 || move.type == CMD_MOVE_JOINT || move.type == CMD_MOVE_TASK);
    check(move.velLevel == 1 && move.accLevel == 1 && move.interpolation == 1);
    if (move.constant) ++constant;
  }
  check(constVel.size() == constant);
  // Every pass's levels stay within the lists, whatever the limits.
  program->setConstVel(constVel);
  for (int v = 1; v <= 9; v += 2) program->_setVelocityLevel(v);
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzTuningBuilder(data, size);
  return 0;
}

// The libFuzzer run binds the monitoring block under the prefix its test
// gives; the block goes when the run ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!TOLMPlatform::Settings::shmPrefix().empty())
    std::atexit([] { ::shm_unlink(TOLMPlatform::Settings::objectName("/quenVOShm").c_str()); });
  return 0;
}
