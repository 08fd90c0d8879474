/*
 * Turns a stroke's direction code into a unit axis and an offset, and guards the wait command that
 * belongs to the stroke. The constructor either ends up owning both commands, which the destructor
 * frees, or destroys both and throws. The offset is built on the axis lookup, so an unknown code
 * gives zeros in both.
 */
#include "programs/ToolMoveInfo.h"

#include <cstdio>
#include <stdexcept>

#include "programs/ProgramCommands.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

struct DirectionEntry {
  int axis[3];
};
constexpr DirectionEntry kDirections[6] = {
    {{0, 0, 1}}, {{0, 0, -1}}, {{1, 0, 0}}, {{-1, 0, 0}}, {{0, 1, 0}}, {{0, -1, 0}},
};

}  // namespace

ToolMoveInfo::ToolMoveInfo(int direction_, double distance_, int velLevel_, int accLevel_, int waitType_,
                           Command* waitCommand_, Wait* wait_)
    : direction(direction_),
      distance(distance_),
      velLevel(velLevel_),
      accLevel(accLevel_),
      waitType(waitType_),
      waitCommand(waitCommand_),
      wait(wait_) {
  bool matches = true;
  switch (waitType) {
    case WAIT_NONE:
      // Ownership was taken here too, so the unused command is freed; the null keeps the
      // destructor from freeing it twice.
      delete waitCommand;
      waitCommand = nullptr;
      break;
    // A null command casts to null, so kind 1 or 2 without a command is a mismatch too.
    case WAIT_FOR: matches = dynamic_cast<WaitFor*>(waitCommand) != nullptr; break;
    case WAIT_FOR_DIS: matches = dynamic_cast<WaitForDIs*>(waitCommand) != nullptr; break;
    default: break;
  }
  if (!matches) {
    // No stroke results that could own the commands: they go here.
    delete waitCommand;
    delete wait;
    waitCommand = nullptr;
    wait = nullptr;
    std::printf("ToolMoveInfo Struct : Wait for type error!");
    std::fflush(stdout);
    throw std::runtime_error("Wait for type error!");
  }
}

ToolMoveInfo::~ToolMoveInfo() {
  delete waitCommand;
  delete wait;
}

void ToolMoveInfo::getDirectionArr(int* axis) const {
  for (int i = 0; i < 3; ++i) axis[i] = (direction >= 0 && direction < 6) ? kDirections[direction].axis[i] : 0;
}

void ToolMoveInfo::getMoveOffset(double* offset) const {
  int axis[3];
  getDirectionArr(axis);
  // Skipping zero components avoids -0.0 for a negative distance. Code 3 with 0.1 m gives (-0.1,
  // 0, 0).
  for (int i = 0; i < 3; ++i) offset[i] = axis[i] == 0 ? 0.0 : axis[i] * distance;
}

ToolMoveInfo::Axis ToolMoveInfo::axisOf(int direction) {
  if (direction == 2 || direction == 3) return AXIS_X;
  if (direction == 4 || direction == 5) return AXIS_Y;
  return AXIS_Z;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
