// Pick-and-place items (201, 202) and pallet definitions ("palletInfo") of the
// program builder. The geometry they need (taught points, approach and
// retract strokes, pallets) comes with the pick-and-place work; until then a
// program with a pick-and-place item is refused with a clear text, and pallet
// definitions, which nothing else uses, are left unread.
#include "programs/Program.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

Command* Program::Builder::_createPickPlace(const Json::Value& /*item*/, Program& /*program*/, std::string& error) {
  error = "Pick/Place items are not supported yet!";
  return nullptr;
}

bool Program::Builder::_readPalletInfo(const Json::Value& /*palletInfo*/, Program& /*program*/,
                                       std::string& /*error*/) {
  return true;
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
