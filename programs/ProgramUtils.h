#pragma once
// Pick-and-place and pallet geometry: the target, approach and retract points
// of a taught point or of every position of a pallet, on a copy of the
// controller's scratch arm model with the pick-and-place TCP.
//
// Threads. Called on any thread that builds a program and on the pendant's
// thread, at the same time. Each call works on its own copy of the scratch
// model and its own TCP binding, so concurrent calls get exactly the points
// each would get alone; the controller's shared scratch task kinematics is
// never bound to a pick-and-place TCP, and every call leaves it at the zero
// TCP (under the controller's lock for it), also when it fails or throws.
//
// Lengths m, angles rad; poses relative to the scratch model's reference frame.
#include <map>
#include <vector>

#include "programs/Pallet.h"
#include "programs/PnPBase.h"
#include "programs/Point.h"
#include "programs/ProgramLimits.h"

namespace TOLMZorv {

class ZorvController;

namespace HRI {
namespace RobotProgram {

class ProgramUtils {
 public:
  /// Result codes of calcPalletPoints.
  enum PalletResult {
    PALLET_OK = 0,                    ///< every position computed
    PALLET_NOT_COMPUTED = 1,          ///< no settings, stroke or controller (callers always give them)
    PALLET_INVALID_SIZE = 2,          ///< size[0] ≤ 1, size[1] ≤ 1 or more positions than a pallet has
    PALLET_INVALID_ORDER = 3,         ///< palletizingOrder outside 0 to 3
    PALLET_TARGET_FAILED = 100000,    ///< + k: inverse kinematics of position k's target failed
    PALLET_APPROACH_FAILED = 200000,  ///< + k: the same for its approach point
    PALLET_RETRACT_FAILED = 300000,   ///< + k: the same for its retract point
  };
  /// Positions of the largest pallet accepted (ProgramLimits.h), plus one.
  static constexpr double kPalletPositionLimit = ProgramLimits::kMaxPalletPositions + 1.0;

  /// Target, approach and retract of a taught point, with the controller the
  /// program manager holds. palletPoints: null for a free point (offsets in
  /// the target's tool frame), or the three corners of the pallet whose custom
  /// position the point is (offsets along the pallet axes, rotation aligned).
  /// True when every inverse kinematics succeeded; `out` gets every point
  /// either way.
  static bool calcPnPPoint(const Point& point, const PnPBase* base, PnPPoint& out, const Point* palletPoints);
  /// True when the tool axis that the approach direction selects points along
  /// the matching pallet axis at all three corners. The retract stroke is not
  /// looked at.
  static bool checkPalletPoints(const Pallet& pallet, const PnPBase* base);
  /// Appends the points of every position, in visiting order, to `out`;
  /// custom points (by visiting index) replace grid poses. Returns a
  /// PalletResult. The pallet frame (x, y, z, rx, ry, rz), when asked for, is
  /// written once the size and order checks passed, also after a failure.
  static int calcPalletPoints(const Pallet& pallet, const PnPBase* base, const std::map<int, Point>& customPoints,
                              std::vector<PnPPoint>& out, double* palletFrame);

  /// The same on a given controller.
  static bool calcPnPPoint(ZorvController& controller, const Point& point, const PnPBase* base, PnPPoint& out,
                           const Point* palletPoints);
  static bool checkPalletPoints(ZorvController& controller, const Pallet& pallet, const PnPBase* base);
  static int calcPalletPoints(ZorvController& controller, const Pallet& pallet, const PnPBase* base,
                              const std::map<int, Point>& customPoints, std::vector<PnPPoint>& out,
                              double* palletFrame);

  /// (i0, i1) of the position visited k-th (0 ≤ k < size[0]·size[1]) in a
  /// valid order: 0 rows along i0, 1 rows along i1, 2 and 3 the same in
  /// alternating directions.
  static void visitedPosition(int order, int size0, int size1, int k, int& i0, int& i1);
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
