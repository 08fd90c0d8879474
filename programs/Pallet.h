#pragma once
// A pallet of a program: a grid of positions spanned by three taught corners.
//
// Corner 0 is position (0, 0), corner 2 is (size[0] − 1, 0), corner 1 is
// (0, size[1] − 1). The corners' joint angles define the pallet.
#include <string>

#include "programs/Point.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

struct Pallet {
  int id = 0;
  std::string name;
  /// size[0]: positions along corner 0 → corner 2; size[1]: along corner 0 → corner 1.
  int size[2] = {0, 0};
  /// Visiting order 0 to 3 (see ProgramUtils::calcPalletPoints).
  int palletizingOrder = 0;
  Point points[3];
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
