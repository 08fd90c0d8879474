#pragma once
// The settings of one pick-and-place item: the tool that grips and releases,
// the TCP and reference frame of the generated moves, the level of the move to
// the approach point and the two strokes. Base of the pick-and-place and
// palletising commands.
#include "programs/ToolMoveInfo.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

class PnPBase {
 public:
  /// Levels 5 and 5, no strokes, TCP and frame zero.
  PnPBase() = default;
  /// Deletes both strokes.
  virtual ~PnPBase();
  PnPBase(const PnPBase&) = delete;
  PnPBase& operator=(const PnPBase&) = delete;

  /// tcp: six values or null (zeros). Frame kind 1 takes the pose (kind 0 when
  /// it is null); any other non-zero kind takes the three points (kind 0 when
  /// they are null); kind 0 clears points and pose.
  void setConfig(const double* tcp, int refFrameType, const double (*refFramePoints)[3], const double* refFrameTref,
                 int velLevel, int accLevel);

  char name[64] = {};
  int toolId = 0;
  bool isPallet = false;
  double tcp[6] = {0, 0, 0, 0, 0, 0};  ///< x, y, z (m), u, v, w (rad), relative to the flange
  int refFrameType = 0;                ///< 0 none, 1 direct, 2 and 3 from three points
  double refFramePoints[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  ///< m
  double refFrameTref[6] = {0, 0, 0, 0, 0, 0};                      ///< x, y, z (m), angles (rad)
  int velLevel = 5;                                                 ///< of the move to the approach point
  int accLevel = 5;
  ToolMoveInfo* approach = nullptr;  ///< owned
  ToolMoveInfo* retract = nullptr;   ///< owned
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
