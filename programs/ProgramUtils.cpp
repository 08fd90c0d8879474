// The geometry with the controller the program manager holds.
#include "programs/ProgramUtils.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

namespace {

// Read anew on each call, so each wrapper below keeps one local copy to test and use.
ZorvController* managerController() { return ProgramManager::getInstance()->controller; }

}  // namespace

bool ProgramUtils::calcPnPPoint(const Point& point, const PnPBase* base, PnPPoint& out, const Point* palletPoints) {
  ZorvController* controller = managerController();
  // Without a controller this is false and out stays untouched; a failed inverse kinematics is
  // also false but fills out.
  return controller != nullptr && calcPnPPoint(*controller, point, base, out, palletPoints);
}

bool ProgramUtils::checkPalletPoints(const Pallet& pallet, const PnPBase* base) {
  ZorvController* controller = managerController();
  return controller != nullptr && checkPalletPoints(*controller, pallet, base);
}

int ProgramUtils::calcPalletPoints(const Pallet& pallet, const PnPBase* base, const std::map<int, Point>& customPoints,
                                   std::vector<PnPPoint>& out, double* palletFrame) {
  ZorvController* controller = managerController();
  // Returns before out or palletFrame is written.
  if (controller == nullptr) return PALLET_NOT_COMPUTED;
  // Points appended before a failure stay in out: 200003 means the approach of position 3 failed
  // after positions 0 to 2 were added.
  return calcPalletPoints(*controller, pallet, base, customPoints, out, palletFrame);
}

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
