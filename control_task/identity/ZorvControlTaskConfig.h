#pragma once
// Constants of the control task and of the arm it drives: the bus layout, the
// joints' limits and drive constants, the fixed waits of start-up and
// shutdown, and the texts the system-information record carries.
//
// Units: rad, rad/s, N·m per ampere, s. The drive conversions take 2π as
// 6.28318530718, as the drives' own firmware does.
#include <cstdint>

namespace TOLMZorv {
namespace ControlTaskConfig {

// ---- Task identity ------------------------------------------------------------------

constexpr const char* kTaskName = "Zorv7ControlTask";
constexpr const char* kModelName = "TOLM-Zorv7";
constexpr const char* kVersionText = "2.3.0";
constexpr const char* kBuildDate = "2019.08.16";
constexpr const char* kUnknownBoardSerial = "BARQ2-Unknown";

/// Period used until the host gives a rate, s.
constexpr double kDefaultPeriod = 0.00025;

// ---- Bus ------------------------------------------------------------------------------

constexpr int kJointCount = 6;
constexpr int kSlaveCount = 8;
/// Entries of the bus-position table: joints 1-6, the end-tool board, the IO
/// module, a spare 0, and the end-tool board's position for its data reader.
constexpr int kBusTableSize = 10;
constexpr int16_t kBusPositionTable[kBusTableSize] = {1, 2, 3, 4, 5, 6, 7, 0, 0, 7};
constexpr int kToolTableEntry = 6;
constexpr int kIOModuleTableEntry = 7;
constexpr int kEndToolReaderTableEntry = 9;

/// Mode of operation of the drives: cyclic synchronous torque (and position).
constexpr int8_t kModeCyclicTorque = 10;
constexpr int8_t kModeCyclicPosition = 8;

// ---- Joints ---------------------------------------------------------------------------

constexpr double kTwoPi = 6.28318530718;
constexpr int32_t kCountsPerRevolution = 65536;
/// Direct-teaching margin inside the position limits (10°).
constexpr double kPositionMargin = 0.17453292519943295;

struct JointConstants {
  double positionLimit;  ///< ± rad
  double velocityLimit;  ///< ± rad/s
  int32_t sign;          ///< position and torque direction of the drive
  int32_t gearRatio;
  double torqueConstant;   ///< motor, N·m per ampere
  double torqueNumerator;  ///< c of the torque scale g = c / torque-file value
};

constexpr JointConstants kJoints[kJointCount] = {
    {3.0543261909900767, 2.775073510670984, -1, 121, 0.118, 48.0 / 121.0},
    {3.0543261909900767, 2.775073510670984, -1, 121, 0.118, 48.0 / 121.0},
    {3.0543261909900767, 2.775073510670984, +1, 121, 0.116, 96.0 / 121.0},
    {3.0543261909900767, 3.12413936106985, -1, 101, 0.078, 96.0 / 101.0},
    {3.0543261909900767, 3.12413936106985, -1, 101, 0.078, 96.0 / 101.0},
    {3.7524578917878086, 3.12413936106985, -1, 101, 0.078, 96.0 / 101.0},
};

// ---- Fixed waits (s; scaled by the settings' delay scale) ----------------------------

/// The drives' power-up time before the bus can be started.
constexpr double kPowerOnWait = 12.0;
/// Shutdown: for the stop report to be handled, for the drives to switch off,
/// after the emergency output is asserted.
constexpr double kStopReportWait = 0.2;
constexpr double kDrivesOffWait = 1.0;
constexpr double kEmergencyOutputWait = 1.0;
/// Longest wait for the system thread before the shutdown goes on without it.
constexpr double kSystemThreadJoinWait = 2.5;

// ---- Shutdown time limits (s of wall time; never scaled) -----------------------------
// Each join of the shutdown waits at most this long, then says what it waited
// for and goes on, so that the drives are switched off, the emergency output
// asserted and the bus released whatever a service is stuck in.

/// Each service: the DI/DO mapping handler, the two workers, the direct-control
/// server, the bus-event service.
constexpr double kServiceStopWait = 5.0;
/// The emergency-line thread (it looks at the running flag every 10 ms).
constexpr double kGPIOThreadJoinWait = 1.0;
/// The task's one-shot work (a soft reset runs about 6.5 s at full length).
constexpr double kPoolJoinWait = 10.0;

// ---- Task-time gates (s of task time; never scaled) ----------------------------------

/// The system thread starts switching the servos on at this task time.
constexpr double kServoOnStart = 5.0;
/// Task time (s) after which the robot may report ready and move.
constexpr double kReadyTime = 15.0;
/// The emergency input is taken only after this task time.
constexpr double kEmergencyInputStart = 5.0;
/// A stop of a moving arm, carried out by the cycles still to come: the slow
/// stop has this long to bring the arm to rest (a slow stop ramps down in at
/// most 1 s and settles in 0.1 s) before the drives go off all the same, and
/// the drives this long to report disabled before the task ends. At most
/// 2.1 s of task time from the stop to the end of the task's periods.
constexpr double kWindDownStopLimit = 2.0;
constexpr double kWindDownDrivesOffLimit = 0.1;

}  // namespace ControlTaskConfig
}  // namespace TOLMZorv
