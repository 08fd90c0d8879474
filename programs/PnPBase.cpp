/*
 * Frees the two strokes and stores an item's settings so that the frame kind agrees with the frame
 * data held.
 */
#include "programs/PnPBase.h"

#include <cstring>

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

PnPBase::~PnPBase() {
  delete approach;
  delete retract;
}

void PnPBase::setConfig(const double* tcpIn, int frameType, const double (*points)[3], const double* tref,
                        int velocityLevel, int accelerationLevel) {
  for (int i = 0; i < 6; ++i) tcp[i] = tcpIn ? tcpIn[i] : 0.0;
  // Both arrays are cleared first, so nothing stays from an earlier call with another kind; at
  // most one is filled below, and kind 3 without points ends as kind 0 with zeros.
  std::memset(refFramePoints, 0, sizeof(refFramePoints));
  std::memset(refFrameTref, 0, sizeof(refFrameTref));
  if (frameType == 1 && tref) {
    refFrameType = 1;
    std::memcpy(refFrameTref, tref, sizeof(refFrameTref));
  } else if (frameType != 1 && frameType != 0 && points) {
    refFrameType = frameType;
    std::memcpy(refFramePoints, points, sizeof(refFramePoints));
  } else {
    refFrameType = 0;
  }
  velLevel = velocityLevel;
  accLevel = accelerationLevel;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
