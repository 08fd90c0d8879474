#pragma once
// The program an operator teaches with short commands: the arm's present pose
// is appended as a waypoint (or the last one removed), and consecutive
// waypoints of one kind and interpolator type form one move. Executed, it
// repeats its moves until it is stopped: a declaration (id 1) and a loop
// (id 2, forever) whose children are the move commands.
//
// Threads. The short-command worker teaches and deletes while the program is
// idle (both are refused while it runs or is paused) and sets the two mode
// members directly; the run thread only reads the tree.
#include "programs/Program.h"

namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

class CommandProgram : public Program {
 public:
  class Builder;

  /// Most waypoints (and so moves) a command program holds.
  static constexpr int kMaxWaypoints = 64;

  CommandProgram();
  ~CommandProgram() override;

  /// Appends the arm's present pose as a waypoint; the program itself.
  CommandProgram* addWaypointCurrPos();
  /// Removes the last waypoint, and its move and move command when that move
  /// is left empty; the program itself.
  CommandProgram* deleteLastWaypoint();

  int waypointAddMode = 0;   ///< 0 joint waypoints (moves 102), otherwise task waypoints (103)
  int interpolatorType = 1;  ///< interpolation kind of new moves
  int nextCommandId = 1;     ///< id of the last command created

  /// The loop that holds the move commands.
  Loop* loop() const { return static_cast<Loop*>(commands.back()); }
};

class CommandProgram::Builder {
 public:
  /// A new, initialised command program owned by the caller.
  static CommandProgram* createCommandProgram();
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
