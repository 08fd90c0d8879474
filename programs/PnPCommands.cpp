/*
 * Passes init and reset on to a pick or place's generated body, if present, and clears a pallet's
 * progress on reset.
 */
#include "programs/PnPCommands.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

PnP::~PnP() { delete body; }

void PnP::init() {
  if (body) body->init();
}

void PnP::reset() {
  if (body) body->reset();
}

void Palletizing::reset() {
  CommandWithMultipleSetChildren::reset();
  started = false;
  startIndex = -1;
  currentIndex = -1;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
