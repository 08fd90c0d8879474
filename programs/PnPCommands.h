#pragma once
// The pick-and-place commands of a program: one pick or place at a taught
// point, and one pick or place at the current position of a pallet. Both
// carry the pick-and-place settings and the generated commands (one group per
// point) that the builder expands from them.
#include <map>
#include <memory>
#include <vector>

#include "programs/Pallet.h"
#include "programs/PnPBase.h"
#include "programs/Point.h"
#include "programs/ProgramCommands.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

/// Type 201 (pick) or 202 (place) at one taught point.
class PnP : public Command, public PnPBase {
 public:
  PnP(int id, int type, bool enable = true) : Command(id, type, enable) {}
  /// Deletes the body; the strokes go with the settings.
  ~PnP() override;
  void init() override;
  void reset() override;

  Point point;            ///< the taught target
  Group* body = nullptr;  ///< owned: the generated commands, its parent is this command
};

/// Type 203 (pick) or 204 (place) at the current position of a pallet: one
/// group per position, in visiting order.
class Palletizing : public CommandWithMultipleSetChildren, public PnPBase {
 public:
  Palletizing(int id, int type, bool enable = true) : CommandWithMultipleSetChildren(id, type, enable) {
    isPallet = true;
  }
  /// The groups' reset, then the position is forgotten.
  void reset() override;

  /// The pallet of the program's list. Shared with the list, so that a later
  /// settings item that refills the list cannot leave it dangling.
  std::shared_ptr<Pallet> pallet;
  std::vector<int> skipped;           ///< disabled positions (visiting index from 0)
  std::map<int, Point> customPoints;  ///< visiting index → taught point
  Operand startOperand;               ///< start position
  Operand counterOperand;             ///< type 10: variable receiving the 1-based position; -1: none
  bool started = false;
  int32_t startIndex = -1;
  int32_t currentIndex = -1;
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
