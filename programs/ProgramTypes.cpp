/*
 * Builds program values from raw arguments: an integer as decimal text, so -5 is stored as "-5",
 * and a move from optional arrays.
 */
#include <cstdio>

#include "programs/Move.h"
#include "programs/ProgramTypes.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

Operand Operand::createConstant(int value) {
  Operand operand;
  operand.type = OPERAND_INT;
  std::snprintf(operand.value, sizeof operand.value, "%d", value);
  return operand;
}

Move::Move(int type, int interpolation, const double* tcp, int refFrameType, const double (*points)[3],
           const double* pose, int offsetType, const double* offset, const char* name)
    : type(type == CMD_MOVE_JOINT || type == CMD_MOVE_TASK ? type : 0), interpolation(interpolation) {
  if (tcp != nullptr)
    for (int i = 0; i < 6; ++i) this->tcp[i] = tcp[i];
  // Type 1 takes its frame from the pose, other nonzero types from three points. The type is set
  // only along with its data: type 2 with null points keeps the member's default type.
  if (refFrameType == 1) {
    if (pose != nullptr) {
      this->refFrameType = 1;
      for (int i = 0; i < 6; ++i) refFramePose[i] = pose[i];
    }
  } else if (refFrameType != 0 && points != nullptr) {
    this->refFrameType = refFrameType;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) refFramePoints[r][c] = points[r][c];
  }
  // An offset of another kind, or without values, leaves both members at their defaults.
  if (offset != nullptr && (offsetType == 0 || offsetType == 1)) {
    this->offsetType = offsetType;
    for (int i = 0; i < 3; ++i) this->offset[i] = offset[i];
  }
  copyText(this->name, name);
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
