#pragma once
// The limits the Zorv7 arm is built with: the software range of its joints,
// the torque the planner and the tool bound allow each joint, and the torque
// each joint's drive delivers at most. The controller's motion limits, the
// control task's safety checks and the bounds of the robot-spec files
// (RobotSpecBounds.h) all take them from here.

namespace TOLMZorv {

/// Software range of the joints (degrees): at or beyond it a joint needs recovery.
constexpr double ZORV_JOINT_RANGE_DEG[6] = {174.5, 174.5, 174.5, 174.5, 174.5, 214.5};

/// Torque each joint is planned with and a tool may ask of it (N·m, either
/// sign), joint 1 first: the constant-velocity check's limits and the tool
/// bound's.
constexpr double ZORV_JOINT_TORQUE_LIMIT[6] = {92.0, 92.0, 35.0, 20.0, 20.0, 20.0};

/// Torque each joint's drive delivers at most (N·m, either sign), joint 1
/// first: for a moment, twice what the strain-wave gear is planned with,
/// the torque its rating allows in stops and load changes. Joints 1 to 3
/// have the same drive (a 400 W motor, a size-20 gear at 121:1: the
/// motor's threefold peak, 3.8 N·m, would give 460 N·m through it), joints
/// 4 to 6 theirs (200 W, size 14 at 101:1). The arm's own weight takes up to
/// 79 N·m of joint 2's and 24 N·m of joint 3's; with every tool the tool
/// bound accepts at every pose the joints' ranges reach, gravity asks at most
/// 134, 55, 23, 16 and 8 N·m of joints 2 to 6 (docs/behaviour.md).
constexpr double ZORV_DRIVE_PEAK_TORQUE[6] = {184.0, 184.0, 184.0, 40.0, 40.0, 40.0};

}  // namespace TOLMZorv
