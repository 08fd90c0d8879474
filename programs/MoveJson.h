#pragma once
// The waypoint and move objects of program JSON (the elements of "wpList" and
// "moveList"), read alike by every builder of programs. Angles are degrees in
// the JSON and radians in the result; lengths are metres.
//
// Reading follows the JSON library's conversions: a missing key reads as null,
// null as 0, and a value that cannot be converted raises the library's type
// error, which passes through unchanged. A refusal of the reader's own is a
// MoveJsonFailure with its text; each builder turns it into a failure of its
// own. The builders differ in a few defaults, given by MoveJsonRules.
// A move is refused beyond the limits of ProgramLimits.h (its waypoints,
// its segment times). Defined in ProgramBuilder.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>

#include "controller/Waypoint.h"
#include "programs/Move.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

/// What the builders of programs read differently.
struct MoveJsonRules {
  /// Time of a segment whose waypoint reference gives no "t", s.
  double defaultSegmentTime;
  /// "stopBlend" of a waypoint that does not give it.
  bool stopBlendByDefault;
  /// "velLevel" or "accLevel" missing from a move's "boundary" object.
  int32_t missingLevel;
  /// A "blendOpt" that is not an object counts only when it is an integral
  /// number (anything else leaves both options off); otherwise it is read as
  /// an int, and a value that is none fails the build.
  bool integralBlendOnly;
  /// A waypoint's "type" and "tBase" are read before its "q" and "p", and so
  /// decide which of two bad values fails the build.
  bool typeBeforePoses;
};

/// A refusal of the reader: a position, pose or TCP of another length than
/// six, a move naming a waypoint that is not in the list, a move beyond the
/// limits.
struct MoveJsonFailure {
  std::string text;
};

/// A failure a builder found itself, with the text the caller receives.
/// `careIdx` >= 0 selects the print of the monitoring-slot failures.
struct BuildFailure {
  std::string text;
  int careIdx = -1;
};

/// For a builder's catch-all: prints why the build stopped, as every builder
/// of programs says it, and gives the text in `error`. It looks at the
/// exception being handled (a BuildFailure, the JSON library's, any other).
void reportBuildFailure(std::string& error);

/// Whether `json` holds more than `limit` values (every number, text,
/// boolean, null, array and object, `json` itself included); counts no
/// further than that, so a huge program is refused in the time of a small
/// one.
bool holdsMoreValues(const Json::Value& json, size_t limit);

/// One element of "wpList".
TOLMMotion::Waypoint readWaypointJson(const Json::Value& json, const MoveJsonRules& rules);

/// The waypoints of a program by id, the last waypoint with an id counting:
/// each reference of a move is one look-up, whatever the number of
/// waypoints. Refers to the list, which must not change while it is used.
class WaypointIndex {
 public:
  explicit WaypointIndex(const std::vector<TOLMMotion::Waypoint>& waypoints);
  /// The waypoint with `id`, or null.
  const TOLMMotion::Waypoint* find(int id) const;

 private:
  const std::vector<TOLMMotion::Waypoint>& _waypoints;
  std::unordered_map<int, size_t> _lastWithId;
};

/// One element of "moveList"; its waypoint references name waypoints by id.
Move readMoveJson(const Json::Value& json, const WaypointIndex& waypoints, const MoveJsonRules& rules);
/// The same with an index made for this move.
Move readMoveJson(const Json::Value& json, const std::vector<TOLMMotion::Waypoint>& waypoints,
                  const MoveJsonRules& rules);

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
