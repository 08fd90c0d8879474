#pragma once
// One named motion of a program's move list: the waypoints a move command
// issues, with the TCP, reference frame, offset and boundary levels the
// interpreter applies before it issues them.
#include <cstdint>

#include "controller/Waypoint.h"
#include "programs/ProgramTypes.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

struct Move {
  int32_t type = 0;  ///< CMD_MOVE_JOINT, CMD_MOVE_TASK, or 0 for any other kind given
  char name[64] = {};
  /// Waypoints with the time of the segment that ends at each (s).
  TOLMMotion::WaypointRequest waypoints;
  int32_t interpolation = 1;         ///< handed to the controller's move commands
  double tcp[6] = {};                ///< x, y, z (m), u, v, w (rad); zeros: none given
  int32_t refFrameType = 0;          ///< 0 base, 1 pose, 2 planar, 3 circular
  double refFramePoints[3][3] = {};  ///< m, kinds 2 and 3
  double refFramePose[6] = {};       ///< x, y, z (m), u, v, w (rad), kind 1
  int32_t offsetType = -1;           ///< 0 or 1; -1 no offset
  double offset[3] = {};             ///< m
  int32_t velLevel = -1;             ///< -1: the controller's current level
  int32_t accLevel = -1;             ///< -1: the controller's current level
  bool processLoop = false;          ///< blend option bit 0 (task moves)
  bool constant = false;             ///< blend option bit 1 (task moves)

  Move() = default;
  /// Any type other than 102 and 103 is stored as 0. A frame of kind 1 needs
  /// `pose` (else kind 0); kinds 2, 3 and others need `points` (else kind 0).
  /// The offset is kept only with a kind of 0 or 1 (else kind -1, zeros).
  Move(int type, int interpolation, const double* tcp, int refFrameType, const double (*points)[3], const double* pose,
       int offsetType, const double* offset, const char* name);

  /// Blend options as the controller's task move takes them.
  int blendOption() const { return (processLoop ? 1 : 0) | (constant ? 2 : 0); }
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
