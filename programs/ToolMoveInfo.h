#pragma once
// One approach or retract stroke of a pick-and-place item: the direction and
// length of the tool's travel, the levels of the move that runs it and what
// is waited for at its end.
//
// Direction codes give the direction of travel: from the approach point to
// the target for the approach stroke, from the target to the retract point
// for the retract stroke.
//   0 +z, 1 −z, 2 +x, 3 −x, 4 +y, 5 −y; any other code has no axis and no
//   offset. 2 and 3 are the x-axis codes, 4 and 5 the y-axis codes, every
//   other code counts as a z-axis code where the geometry asks for the axis.
namespace TOLMZorv {
namespace HRI {
namespace RobotProgram {

class Command;
class Wait;

class ToolMoveInfo {
 public:
  /// Wait kinds at the end of the stroke.
  enum WaitKind { WAIT_NONE = 0, WAIT_FOR = 1, WAIT_FOR_DIS = 2 };
  /// Axis of a direction code, as the pallet geometry uses it.
  enum Axis { AXIS_X, AXIS_Y, AXIS_Z };

  /// Takes ownership of waitCommand and wait. Kind 0 drops waitCommand; kind 1
  /// needs a WaitFor, kind 2 a WaitForDIs: otherwise prints "ToolMoveInfo
  /// Struct : Wait for type error!", destroys both commands and throws
  /// std::runtime_error("Wait for type error!"). Other kinds are kept unchecked.
  ToolMoveInfo(int direction, double distance, int velLevel, int accLevel, int waitType, Command* waitCommand,
               Wait* wait);
  virtual ~ToolMoveInfo();
  ToolMoveInfo(const ToolMoveInfo&) = delete;
  ToolMoveInfo& operator=(const ToolMoveInfo&) = delete;

  /// Unit axis of the direction code, (0, 0, 0) for an unknown code.
  void getDirectionArr(int* axis) const;
  /// The axis times `distance`, m.
  void getMoveOffset(double* offset) const;
  /// AXIS_X for codes 2 and 3, AXIS_Y for 4 and 5, AXIS_Z for any other.
  static Axis axisOf(int direction);

  int direction;
  double distance;  ///< m
  int velLevel;
  int accLevel;
  int waitType;
  Command* waitCommand;  ///< owned; a WaitFor (kind 1) or WaitForDIs (kind 2), else null
  Wait* wait;            ///< owned, or null
};

}  // namespace RobotProgram
}  // namespace HRI
}  // namespace TOLMZorv
