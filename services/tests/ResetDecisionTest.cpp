// The soft reset's choice, as a table of what it reads to what it does.
#include <gtest/gtest.h>

#include "services/events/ResetDecision.h"

using namespace TOLMZorv::Service;

// Each row changes only what it names, so a new condition is covered by adding a row. Rows that
// set two conditions at once pin down which one wins.
TEST(ResetDecision, DriveConditionsAndTheRobotStateDecide) {
  struct Row {
    const char* name;
    int32_t emergencyCode;
    bool signal;
    int32_t specs;
    int joint;  ///< -1: all drives healthy
    // Used only when joint is 0 or above; in a row with joint -1 these two values never reach the
    // inputs.
    uint16_t errorCode, statusWord;
    ResetOutcome outcome;
    // Zero-based, -1 when no drive showed a condition. It can be set even where the drive did not
    // decide: the signal beats joint index 2's error bit, yet 2 is still reported.
    int decidingJoint;
  };
  // Taken together, the mixed rows fix the precedence: over-current, then the emergency signal,
  // then a drive's error bit, then the specification code. For the masked status, 0x0233 without
  // bit 1 (0x0002) is 0x0231, the word of the row above it.
  const Row rows[] = {
      {"healthy", -1, false, 0, -1, 0, 0x0237, ResetOutcome::SoftReset, -1},
      {"error bit on joint 3", 1, false, 0, 2, 0xFF11, 0x0237, ResetOutcome::RefusedErrorBit, 2},
      {"low battery on joint 6", 22, false, 0, 5, 0xFF10, 0x0237, ResetOutcome::RefusedLowBattery, 5},
      {"over-current code on joint 4", -1, false, 0, 3, 0x2310, 0x0237, ResetOutcome::OverCurrentReset, 3},
      {"second over-current code", -1, false, 0, 0, 0xFF3F, 0, ResetOutcome::OverCurrentReset, 0},
      {"over-current status 0x0231", -1, false, 0, 1, 0, 0x0231, ResetOutcome::OverCurrentReset, 1},
      {"over-current status 0x0233 (bit 1 masked)", -1, false, 0, 1, 0, 0x0233, ResetOutcome::OverCurrentReset, 1},
      {"over-current status 0xF227 (high bits masked)", -1, false, 0, 4, 0, 0xF227, ResetOutcome::OverCurrentReset, 4},
      {"status 0x0228 is no over-current", -1, false, 0, 4, 0, 0x0228, ResetOutcome::SoftReset, -1},
      {"over-current wins over the emergency signal", -1, true, 0, 3, 0x2310, 0, ResetOutcome::OverCurrentReset, 3},
      {"recorded code 10 forces the over-current reset", 10, true, 200, -1, 0, 0, ResetOutcome::OverCurrentReset, -1},
      {"recorded code 6 (emergency input)", 6, false, 0, -1, 0, 0, ResetOutcome::HardReset, -1},
      {"emergency signal", 1, true, 0, -1, 0, 0, ResetOutcome::HardReset, -1},
      {"recorded code 8 counts as the signal", 8, false, 0, -1, 0, 0, ResetOutcome::HardReset, -1},
      {"recorded code 16 counts as the signal", 16, false, 0, -1, 0, 0, ResetOutcome::HardReset, -1},
      {"signal before the error bit", -1, true, 0, 2, 0xFF11, 0, ResetOutcome::HardReset, 2},
      {"error bit before the robot-spec code", -1, false, 13, 2, 0xFF11, 0, ResetOutcome::RefusedErrorBit, 2},
      {"slaves missing", -1, false, 200, -1, 0, 0, ResetOutcome::HardReset, -1},
      {"zero positions missing", -1, false, 1, -1, 0, 0, ResetOutcome::RefusedRobotSpecs, -1},
      {"torque constants invalid", -1, false, 13, -1, 0, 0, ResetOutcome::RefusedRobotSpecs, -1},
      {"serial number missing", -1, false, 100, -1, 0, 0, ResetOutcome::RefusedRobotSpecs, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetInputs in;
    in.emergencyCode = row.emergencyCode;
    in.emergencySignal = row.signal;
    in.robotSpecsErrorCode = row.specs;
    // The healthy row's status word goes to all six drives first, so only the row's own joint can
    // trigger a condition.
    for (int j = 0; j < 6; ++j) in.statusWord[j] = 0x0237;
    if (row.joint >= 0) {
      in.errorCode[row.joint] = row.errorCode;
      in.statusWord[row.joint] = row.statusWord;
    }
    const ResetDecision d = decideReset(in);
    EXPECT_EQ(d.outcome, row.outcome);
    // With recorded code 10 the outcome alone is checked, so that row's -1 is not verified.
    if (row.emergencyCode != 10) {
      EXPECT_EQ(d.joint, row.decidingJoint);
    }
  }
}

// Were over-current preferred across all joints, this would give OverCurrentReset with index 4.
TEST(ResetDecision, TheFirstJointWithAConditionEndsTheScan) {
  ResetInputs in;
  in.errorCode[1] = 0xFF10;  // low battery on joint 2
  in.errorCode[4] = 0x2310;  // over-current on joint 5, never looked at
  const ResetDecision d = decideReset(in);
  EXPECT_EQ(d.outcome, ResetOutcome::RefusedLowBattery);
  EXPECT_EQ(d.joint, 1);
}
