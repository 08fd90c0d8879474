#pragma once
// The waypoint records that the pendant link, the robot programs and the
// command services build and hand to the controller's waypoint moves. A
// `Waypoint` travels through shared memory and program files as a fixed
// 184-byte record (the control box is 32-bit x86: doubles 4-byte aligned).
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace TOLMMotion {

#pragma pack(push, 4)
struct Waypoint {
  /// Waypoint types of joint moves and of task moves.
  enum Type : int32_t { ABSOLUTE = 0, JOINT_RELATIVE = 1, TASK_RELATIVE = 2 };
  /// Axes of a relative task displacement.
  enum Base : int32_t { REFERENCE_FRAME = 0, TCP = 1 };

  int32_t id = -1;     ///< the caller's number; the controller does not read it
  char name[64] = {};  ///< NUL-terminated, at most 63 characters
  double q[6] = {};    ///< joint target or joint offset, rad
  double p[6] = {};    ///< x, y, z (m), u, v, w (rad): task target or displacement
  int32_t type = ABSOLUTE;
  int32_t tBase = REFERENCE_FRAME;
  bool stopBlend = true;   ///< no blend at this waypoint
  double blendRadius = 0;  ///< rad for joint moves, m for task moves
};
#pragma pack(pop)

static_assert(sizeof(Waypoint) == 184, "Waypoint record size");
static_assert(offsetof(Waypoint, id) == 0, "Waypoint layout");
static_assert(offsetof(Waypoint, name) == 4, "Waypoint layout");
static_assert(offsetof(Waypoint, q) == 68, "Waypoint layout");
static_assert(offsetof(Waypoint, p) == 116, "Waypoint layout");
static_assert(offsetof(Waypoint, type) == 164, "Waypoint layout");
static_assert(offsetof(Waypoint, tBase) == 168, "Waypoint layout");
static_assert(offsetof(Waypoint, stopBlend) == 172, "Waypoint layout");
static_assert(offsetof(Waypoint, blendRadius) == 176, "Waypoint layout");

/// Whether a joint (`task` false) or task move moves to `wp`: a joint move
/// takes absolute (0) and relative (1) joint positions, a task move absolute
/// (0) and relative (2) poses, relative to the reference frame (0) or the
/// TCP (1).
inline bool movesTo(const Waypoint& wp, bool task) {
  if (!task) return wp.type == Waypoint::ABSOLUTE || wp.type == Waypoint::JOINT_RELATIVE;
  return wp.type == Waypoint::ABSOLUTE ||
         (wp.type == Waypoint::TASK_RELATIVE && (wp.tBase == Waypoint::REFERENCE_FRAME || wp.tBase == Waypoint::TCP));
}

/// Duration of the segment that ends at the paired waypoint (time-based moves).
struct WaypointMoveInfo {
  double time = 0.0;  ///< s
};
static_assert(sizeof(WaypointMoveInfo) == 8, "WaypointMoveInfo record size");

/// Offset added to every task waypoint of a move.
struct WaypointOffset {
  enum Kind : int32_t { NONE = -1, REFERENCE_FRAME = 0, WAYPOINT = 1 };
  int32_t kind = NONE;               ///< 0 along the reference-frame axes, 1 along each waypoint's own axes
  double x = 0.0, y = 0.0, z = 0.0;  ///< m
};

/// A move request: the waypoints in the order of travel with their segment times.
using WaypointRequest = std::vector<std::pair<Waypoint, WaypointMoveInfo>>;

}  // namespace TOLMMotion
