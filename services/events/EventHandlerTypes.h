#pragma once
// Codes the event handler reads from the event bus and publishes on it. The
// numbers are part of the event records other tasks and programs read, so
// they never change.
#include <cstdint>
#include <string>

namespace TOLMZorv {
namespace Service {

/// Codes of the synchronous (type 0) events the handler acts on or publishes.
enum SafetyEventCode : int32_t {
  EVT_SAFETY_STOPPED = 0,         ///< an emergency stop with no further class
  EVT_COLLISION = 1,              ///< recorded as a collision (isCollided)
  EVT_EMERGENCY_INPUT = 6,        ///< the emergency input; a soft reset becomes a hard reset
  EVT_EMERGENCY_OUTPUT_8 = 8,     ///< counts as an active emergency signal for the soft reset
  EVT_OVERCURRENT = 10,           ///< forces the over-current reset
  EVT_JOINT_LIMIT_POSITION = 12,  ///< exempt while direct teaching (third argument 3)
  EVT_JOINT_LIMIT_VELOCITY = 13,  ///< exempt while direct teaching (third argument 3)
  EVT_EMERGENCY_OUTPUT_16 = 16,   ///< counts as an active emergency signal for the soft reset
  EVT_SOFT_RESET_REQUEST = 90,
  EVT_HARD_RESET_REQUEST = 91,
  EVT_RESET_DONE = 92,       ///< published when the servos came on again
  EVT_HARD_RESET_DONE = 93,  ///< published by the hard reset (flag 1)
  EVT_RESET_FAILED = 94,     ///< published when the servos did not come on
  EVT_OVERCURRENT_RESET_REQUEST = 95,
  EVT_RESET_REFUSED = 96,  ///< sub-code RESET_REFUSED_*
};

/// Sub-codes of event 96.
enum ResetRefusal : int32_t {
  RESET_REFUSED_ERROR_BIT = 1,      ///< value: joint index 0..5, third argument 0xFF11
  RESET_REFUSED_LOW_BATTERY = 2,    ///< value: joint index 0..5, third argument 0xFF10
  RESET_REFUSED_TASK_ENDING = 3,    ///< a hard reset ended the control task: nothing switches on again
  RESET_REFUSED_ROBOT_SPECS = 180,  ///< value: the robot-spec error code
};

/// The control mode the safety events carry as third argument while direct teaching.
constexpr int32_t kDirectTeachingMode = 3;

/// Robot status event: type 2, code 100, with these sub-codes.
constexpr int32_t EVT_ROBOT_STATUS = 100;
enum RobotStatusSubCode : int32_t {
  STATUS_CONTROL_TASK_RUNNING = 0,  ///< value 0: the control task stops (hard reset)
  STATUS_PENDANT_CONNECTED = 2,
  STATUS_SUB4 = 4,
  STATUS_PROGRAM_MODE = 6,   ///< value the mode, third argument the running state
  STATUS_PROGRAM_STATE = 7,  ///< value the running state
};

/// Control event of the control task: type 4, code 300, sub-code 1 ready, 0 not.
constexpr int32_t EVT_ROBOT_READY = 300;
/// User configuration changed: type 6, code 120 (sub-code 1 the on-start settings).
constexpr int32_t EVT_USER_CONFIG_CHANGED = 120;

/// Robot-spec error codes, from the hardware interface's flags.
enum RobotSpecsError : int32_t {
  ROBOT_SPECS_OK = 0,
  ROBOT_SPECS_NO_ZERO_POSITIONS = 1,
  ROBOT_SPECS_NO_TORQUE_CONSTANTS = 13,
  ROBOT_SPECS_NO_SERIAL_NUMBER = 100,
  ROBOT_SPECS_SLAVES_MISSING = 200,
};

/// Why a soft reset was refused, from event 96's sub-code and value: one
/// sentence the reset's line and the front ends that answer a reset request
/// share ("the torque constants are not valid"). The reason behind a
/// robot-spec code (which file, which value) is the hardware interface's.
inline std::string resetRefusalText(int32_t subCode, int32_t value) {
  const std::string joint = "joint " + std::to_string(value + 1);
  switch (subCode) {
    case RESET_REFUSED_ERROR_BIT: return joint + "'s drive reports an error (0xFF11)";
    case RESET_REFUSED_LOW_BATTERY: return joint + "'s drive reports a low battery (0xFF10)";
    case RESET_REFUSED_TASK_ENDING:
      return "a hard reset ended the control task; it takes no reset before it starts again";
    case RESET_REFUSED_ROBOT_SPECS:
      switch (value) {
        case ROBOT_SPECS_NO_ZERO_POSITIONS: return "the joints' zero positions are not set";
        case ROBOT_SPECS_NO_TORQUE_CONSTANTS: return "the torque constants are not valid";
        case ROBOT_SPECS_NO_SERIAL_NUMBER: return "the robot's serial number is not set";
        default: return "the robot-spec data is in error (code " + std::to_string(value) + ")";
      }
    default: return "refused (sub-code " + std::to_string(subCode) + ")";
  }
}

/// Drive error codes (object 0x603F) and status-word patterns (0x6041) the soft
/// reset classifies.
enum DriveErrorCode : uint16_t {
  DRIVE_ERROR_LOW_BATTERY = 0xFF10,
  DRIVE_ERROR_BIT = 0xFF11,
  DRIVE_ERROR_OVERCURRENT = 0x2310,
  DRIVE_ERROR_OVERCURRENT_2 = 0xFF3F,
};

/// How the soft reset classifies one drive.
enum class DriveCondition { Healthy, ErrorBit, LowBattery, OverCurrent };

/// Classification of a drive from its last error code and its status word.
inline DriveCondition classifyDrive(uint16_t errorCode, uint16_t statusWord) {
  if (errorCode == DRIVE_ERROR_BIT) return DriveCondition::ErrorBit;
  if (errorCode == DRIVE_ERROR_LOW_BATTERY) return DriveCondition::LowBattery;
  if (errorCode == DRIVE_ERROR_OVERCURRENT || errorCode == DRIVE_ERROR_OVERCURRENT_2)
    return DriveCondition::OverCurrent;
  if ((statusWord & 0x0FFD) == 0x0231 || (statusWord & 0x0FFF) == 0x0227) return DriveCondition::OverCurrent;
  return DriveCondition::Healthy;
}

}  // namespace Service
}  // namespace TOLMZorv
