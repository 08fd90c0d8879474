/*
 * Feeds arbitrary bytes to the program builder as text and aborts when the result breaks a
 * structural rule. One controller serves the whole process, and its forward kinematics at a fixed
 * joint pose, recorded before the first build, is compared again after each build to expose a TCP
 * left behind. Rejected text must come with an error message. Accepted text has its command list
 * walked recursively down to the generated groups.
 */
#include "PickPlaceFuzz.h"

#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "controller/ZorvController.h"
#include "platform/Settings.h"
#include "programs/PnPCommands.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

using namespace TOLMZorv::HRI::RobotProgram;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

using Vector6d = TOLMZorv::ZorvController::Vector6d;

// Built on the first call and kept for the life of the process, because ProgramManager holds the
// raw pointer. It has to be registered there before a program is built.
TOLMZorv::ZorvController& controller() {
  static TOLMZorv::ZorvController* c = [] {
    auto* made = new TOLMZorv::ZorvController;
    made->setPeriod(0.00025);
    made->initController();
    TOLMZorv::HRI::ProgramManager::getInstance()->controller = made;
    return made;
  }();
  return *c;
}

Vector6d probeJoints() {
  Vector6d q;
  q << 0.28, -0.62, -1.48, 0.0, -1.05, 0.0;
  return q;
}

/// One generated pick or place: three moves in the group's own list, each
/// with one waypoint, referred to by the group's move commands.
void checkGroup(const Group* group, const Command* parent) {
  check(group != nullptr && group->parent == parent && group->id == -1 && group->type == CMD_GROUP);
  check(group->moves.size() == 3);
  int moves = 0, tools = 0;
  for (size_t i = 0; i < group->children.size(); ++i) {
    const Command* command = group->children[i];
    check(command->parent == group);
    // The next links must follow the order of the children, and the last child must end the chain
    // with null.
    check(command->next == (i + 1 < group->children.size() ? group->children[i + 1] : nullptr));
    if (const auto* move = dynamic_cast<const MoveCommand*>(command)) {
      // Compared by address: a copied move, or a pointer taken before the list reallocated, fails
      // here even if its contents match.
      check(move->move == &group->moves[moves]);
      check(move->move->waypoints.size() == 1);
      ++moves;
    }
    if (dynamic_cast<const ToolCmdCommand*>(command)) ++tools;
  }
  check(moves == 3 && tools == 2);
}

void checkSettings(const PnPBase& base) {
  check(base.approach != nullptr && base.retract != nullptr);
  check(base.approach->distance > 0.0 && base.retract->distance > 0.0);
}

void checkList(const std::vector<Command*>& list) {
  for (const Command* command : list) {
    if (const auto* pnp = dynamic_cast<const PnP*>(command)) {
      checkSettings(*pnp);
      checkGroup(pnp->body, pnp);
    } else if (const auto* pallet = dynamic_cast<const Palletizing*>(command)) {
      checkSettings(*pallet);
      check(pallet->pallet != nullptr);
      // One group per pallet cell: a size of 3 by 4 needs 12 groups. The cast makes the product a
      // size_t instead of an int.
      check(pallet->groups.size() == static_cast<size_t>(pallet->pallet->size[0]) * pallet->pallet->size[1]);
      for (const Group* group : pallet->groups) checkGroup(group, pallet);
    } else if (const auto* block = dynamic_cast<const CommandWithChildren*>(command)) {
      checkList(block->children);
    }
  }
}

}  // namespace

bool fuzzPickPlaceProgram(const uint8_t* data, size_t size) {
  TOLMZorv::ZorvController& c = controller();
  // Static, so the reference dates from before the first build, and a TCP left by an earlier input
  // still shows later.
  static const Vector6d before = [&c] {
    Vector6d pose;
    c.jointToTaskPos(probeJoints(), pose);
    return pose;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::unique_ptr<Program> program(Program::Builder::createProgram(text, error));
  // Whatever the item did, the shared scratch kinematics is back at the zero TCP.
  Vector6d after;
  c.jointToTaskPos(probeJoints(), after);
  // Exact equality is intended: the same computation on unchanged state gives the same bits, and a
  // tolerance could hide a small leftover.
  check(after == before);
  if (!program) {
    check(!error.empty());
    return false;
  }
  checkList(program->commands);
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzPickPlaceProgram(data, size);
  return 0;
}

// The libFuzzer run binds the monitoring block under the prefix its test
// gives; the block goes when the run ends.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!TOLMPlatform::Settings::shmPrefix().empty())
    std::atexit([] { ::shm_unlink(TOLMPlatform::Settings::objectName("/quenVOShm").c_str()); });
  return 0;
}
