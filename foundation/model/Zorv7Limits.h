#pragma once
// The limits the Zorv7 arm is built with: the software range of its joints
// and the torque each joint's drive delivers. The controller's motion limits,
// the control task's safety checks and the bounds of the robot-spec files
// (RobotSpecBounds.h) all take them from here.

namespace TOLMZorv {

/// Software range of the joints (degrees): at or beyond it a joint needs recovery.
constexpr double ZORV_JOINT_RANGE_DEG[6] = {174.5, 174.5, 174.5, 174.5, 174.5, 214.5};

/// Torque each joint's drive delivers (N·m, either sign), joint 1 first.
constexpr double ZORV_JOINT_TORQUE_LIMIT[6] = {92.0, 92.0, 35.0, 20.0, 20.0, 20.0};

}  // namespace TOLMZorv
