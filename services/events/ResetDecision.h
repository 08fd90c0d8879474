#pragma once
// The soft reset's choice between switching the servos on again, the
// over-current reset, the hard reset and a refusal, from what it read of the
// robot: the recorded emergency, the emergency lines, the robot-spec
// flags and each drive's last error code and status word.
#include <cstdint>

#include "services/events/EventHandlerTypes.h"

namespace TOLMZorv {
namespace Service {

enum class ResetOutcome {
  SoftReset,          ///< switch the servos on again
  OverCurrentReset,   ///< servos off, the drive tool per joint, servos on
  HardReset,          ///< clear the status and stop the control task
  RefusedErrorBit,    ///< event 96, sub-code 1
  RefusedLowBattery,  ///< event 96, sub-code 2
  RefusedRobotSpecs,  ///< event 96, sub-code 180
};

struct ResetInputs {
  int32_t emergencyCode = -1;       ///< code of the recorded emergency, -1 none
  bool emergencySignal = false;     ///< emergency input or output active
  int32_t robotSpecsErrorCode = 0;  ///< RobotSpecsError
  uint16_t errorCode[6] = {};       ///< last drive error codes, joint 1 first
  uint16_t statusWord[6] = {};      ///< drive status words, joint 1 first
};

struct ResetDecision {
  ResetOutcome outcome = ResetOutcome::SoftReset;
  int joint = -1;  ///< the joint (0..5) that decided a drive condition, else -1
  /// Whether the recorded emergency (8 or 16) counted as an emergency signal.
  bool signal = false;
};

/// Scans joints 1 to 6 in order (the first error bit, low battery or
/// over-current ends the scan) and decides in this order: recorded code 10 or
/// a drive over-current, over-current reset; recorded code 6 or an emergency
/// signal (lines, or recorded code 8 or 16), hard reset; error bit; low
/// battery; robot-spec code 0, soft reset; 200, hard reset; else refused.
inline ResetDecision decideReset(const ResetInputs& in) {
  ResetDecision d;
  d.signal =
      in.emergencySignal || in.emergencyCode == EVT_EMERGENCY_OUTPUT_8 || in.emergencyCode == EVT_EMERGENCY_OUTPUT_16;
  if (in.emergencyCode == EVT_OVERCURRENT) {
    d.outcome = ResetOutcome::OverCurrentReset;
    return d;
  }
  DriveCondition found = DriveCondition::Healthy;
  for (int j = 0; j < 6; ++j) {
    const DriveCondition c = classifyDrive(in.errorCode[j], in.statusWord[j]);
    if (c == DriveCondition::Healthy) continue;
    found = c;
    d.joint = j;
    break;
  }
  if (found == DriveCondition::OverCurrent) {
    d.outcome = ResetOutcome::OverCurrentReset;
    return d;
  }
  if (in.emergencyCode == EVT_EMERGENCY_INPUT || d.signal) {
    d.outcome = ResetOutcome::HardReset;
  } else if (found == DriveCondition::ErrorBit) {
    d.outcome = ResetOutcome::RefusedErrorBit;
  } else if (found == DriveCondition::LowBattery) {
    d.outcome = ResetOutcome::RefusedLowBattery;
  } else if (in.robotSpecsErrorCode == ROBOT_SPECS_OK) {
    d.outcome = ResetOutcome::SoftReset;
  } else if (in.robotSpecsErrorCode == ROBOT_SPECS_SLAVES_MISSING) {
    d.outcome = ResetOutcome::HardReset;
  } else {
    d.outcome = ResetOutcome::RefusedRobotSpecs;
  }
  return d;
}

}  // namespace Service
}  // namespace TOLMZorv
