#pragma once
// The limits of what a robot program may hold, stated here only. Every
// builder of programs refuses a program beyond them, at load, with a text
// that names the limit; the pendant's pallet preview keeps to the pallet
// limit. Whatever comes through a client or a file is held to them: the
// pendant, the direct-control protocol's program blocks, the default-program
// slots.
//
// Why each one:
// - the waypoints of one move: the controller's store holds the arm's start
//   point beside them, and a longer move would only be refused at its start;
// - segment and wait times: a segment time of 1e308 s once turned into a
//   reference that was not a number, and one of 1e61 s into a move that
//   never ended; a wait of that length never ends either;
// - the size of the program JSON, the pallet positions and the nesting: a
//   program within them builds in well under a second (pallets aside, whose
//   positions cost three inverse kinematics each), takes some tens of
//   megabytes at most, and nests shallowly enough for the tree's recursive
//   walks (initialisation, searches, destruction).
#include <cmath>
#include <cstddef>

#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {
namespace ProgramLimits {

/// Values of a program JSON: every number, text, boolean, null, array and
/// object counts as one (a program of 10,000 waypoints holds about 150,000).
constexpr size_t kMaxJsonValues = 200000;

/// Waypoints of one move.
constexpr size_t kMaxMoveWaypoints = static_cast<size_t>(ZorvController::MAX_WAYPOINTS) - 1;

/// Time of one segment of a move ("t" of a waypoint reference), s. Shorter
/// times than a segment's distance allows are lengthened by the controller.
constexpr double kMinSegmentTime = 0.0;
constexpr double kMaxSegmentTime = SettingRanges::kMaxWaypointTime;

/// A wait: the time of a wait command, the check interval of a wait for a
/// condition or for inputs, and the wait of an approach or retract, s.
/// Zero or less is no wait.
constexpr double kMaxWaitTime = 86400.0;

/// Levels of the command tree: a top-level command is on level 1, each
/// child one level below its parent, and a chain of conditions adds the
/// level of the chain.
constexpr int kMaxCommandDepth = 100;

/// Positions of one pallet (size[0] × size[1]).
constexpr int kMaxPalletPositions = 10000;
/// Positions of all pallet items of one program together.
constexpr int kMaxProgramPalletPositions = 20000;

/// The comparisons are false for NaN, so these refuse it too.
inline bool isSegmentTime(double s) { return s >= kMinSegmentTime && s <= kMaxSegmentTime; }
inline bool isWaitTime(double s) { return std::isfinite(s) && s <= kMaxWaitTime; }

}  // namespace ProgramLimits
}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
