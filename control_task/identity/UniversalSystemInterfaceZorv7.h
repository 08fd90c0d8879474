#pragma once
// The arm's hardware interface as the control task and its services see it:
// the process images of the eight boards, the six joints' axis records with
// their limits and drive conversions, the torque scales, the bus-position
// table, the start-up flags, the EtherCAT interface with the mutex of its SDO
// requests, the drive snapshot, and the identity of the arm (firmware texts,
// torque constants, serial number, zero positions).
//
// Start-up (the control task's configure) fills it in this order:
// setJointLimits, readFirmwareVersions, readEndtoolData, the three robot-spec
// files (readSerialNumberSpec and readZeroPositionSpec only for what the
// end-tool board did not supply), readTorqueConstantSpec, checkDriveRevisions,
// setJointConversions, and after the bus start makeSystemInfo.
//
// Input from outside (the tools' output, the robot-spec files) is checked
// before it counts: a value that is missing, not a number or outside its
// bound (DriveBounds.h) leaves its flag false, with a line naming the file
// and the value. The start-up safety check then raises event 80, and while
// the zero positions or the torque constants cannot be trusted no drive is
// switched on at all (`driveDataTrusted`; `driveDataFault` says why). A file
// that is there but cannot be read is reported as such, with the reason.
//
// Threads. Start-up runs on the host's configuration thread before any other
// thread of the task. Afterwards the real-time cycle alone writes the process
// images, the axis records' joint state and the drive snapshot; the system
// thread writes the snapshot's error codes and monitor values. Every SDO
// request of `etherCAT` is used under `sdoMutex` (the system thread, the
// pendant server, the event handler's resets). The flags, the identity and
// the constants do not change after start-up; other threads read them freely.
#include <Poco/Mutex.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"
#include "control_task/identity/IdentityFiles.h"
#include "control_task/identity/RobotIdentityParsers.h"
#include "control_task/identity/ZorvControlTaskConfig.h"
#include "control_task/records/RobotSharedData.h"

namespace TOLMZorv {
class Zorv7;
}

namespace TOLMHelper {

/// One joint's limits, drive constants and conversions, and its state of the
/// current cycle. Angles rad, velocities rad/s, torques N·m; counts are drive
/// encoder counts.
struct AxisRecord {
  double maxPosition = M_PI, minPosition = -M_PI;    ///< position limits
  double maxVelocity = M_PI, minVelocity = -M_PI;    ///< velocity limits
  double upperValue = 2000.0, lowerValue = -2000.0;  ///< not used by the control task
  double positionMargin = 0.0;                       ///< direct-teaching margin inside the position limits
  double countsPerRad = 1.0;                         ///< joint rad -> encoder counts
  double driveUnitsPerNm = 1.0;                      ///< joint N·m -> drive torque units
  double radPerCount = 1.0;                          ///< encoder counts -> joint rad
  double nmPerDriveUnit = 1.0;                       ///< drive torque units -> joint N·m
  double position = 0.0;                             ///< converted position of this cycle
  double velocity = 0.0;                             ///< converted velocity of this cycle
  double torque = 0.0;                               ///< converted torque of this cycle (drive units × nmPerDriveUnit)
  int32_t positionSign = 1;                          ///< direction of the drive's position relative to the joint
  int32_t torqueSign = 1;                            ///< direction of the drive's torque relative to the joint
  int32_t countsPerRevolution = 1;                   ///< encoder counts per motor revolution
  int32_t gearRatio = 1;
  double torqueConstant = 1.0;  ///< motor, N·m per ampere
  int32_t zeroPosition = 0;     ///< encoder count at the joint's zero angle
  int64_t spareCount = 0;       ///< not changed by start-up
  double spareValues[3] = {100.0, 100.0, 100.0};
  uint8_t spareFlag = 0;
  double spareValue = 0.0;
  double axisPeriod = 0.0;  ///< the control period, s
  double workingValues[6] = {0, 0, 0, 0, 0, 0};
};

/// A whole value of a record that several threads read and write without a
/// lock (the drive snapshot's words and values): one relaxed atomic access.
template <typename T>
inline T sharedLoad(const T& v) {
  T out;
  __atomic_load(&v, &out, __ATOMIC_RELAXED);
  return out;
}
template <typename T>
inline void sharedStore(T& v, T value) {
  __atomic_store(&v, &value, __ATOMIC_RELAXED);
}

/// The drives as the cycle last read them, with what the system thread adds.
/// Status words and error codes are read and written by other threads with
/// sharedLoad and sharedStore.
struct DriveSnapshot {
  int32_t jointCount = 6;
  uint16_t statusWord[6] = {};
  uint8_t modeDisplay[6] = {};
  double q[6] = {};            ///< rad
  double qdot[6] = {};         ///< rad/s
  double torque[6] = {};       ///< measured, N·m
  uint16_t errorCode[6] = {};  ///< last 0x603F per drive (system thread)
  double monitor[6][3] = {};   ///< 0x609A, 0x60B1, 0x607C (system thread)
  double monitorMax[6] = {};   ///< largest positive monitor value per drive
};

template <class Robot>
class UniversalSystemInterfaceZorv7 {
 public:
  static constexpr int kJoints = TOLMZorv::ControlTaskConfig::kJointCount;
  static constexpr int kSlaves = TOLMZorv::ControlTaskConfig::kSlaveCount;

  UniversalSystemInterfaceZorv7() = default;
  UniversalSystemInterfaceZorv7(const UniversalSystemInterfaceZorv7&) = delete;
  UniversalSystemInterfaceZorv7& operator=(const UniversalSystemInterfaceZorv7&) = delete;

  // ---- Start-up steps, in the order configure runs them --------------------------

  /// Bus-position table; per joint the limits, margin, signs and gear ratio.
  void setJointLimits();
  /// Reads every board's firmware text with the EtherCAT master's tool;
  /// true (and `firmwareRead`) when all eight were read and valid.
  bool readFirmwareVersions();
  /// Runs the end-tool data reader; true when the board supplied serial
  /// number and zero positions (both flags set), the zero positions within
  /// their bounds.
  bool readEndtoolData();
  /// "SerialNumberZorv7.xml" from the robot-spec folder.
  void readSerialNumberSpec();
  /// "ZeroPosZorv7.xml": every joint's zero position, within its bound.
  void readZeroPositionSpec();
  /// "TorqueConstantZorv7.xml": every joint's record, its value within its bound.
  void readTorqueConstantSpec();
  /// Compares each drive's revision letter with the torque-constant file's;
  /// nothing to compare (one line) when the file was not taken.
  void checkDriveRevisions();
  /// Per joint the motor constants, the derived conversions, the axis period,
  /// the torque scale, mode of operation 10 and no servo-on request.
  void setJointConversions(double period);
  /// The system-information record of this arm (texts, zero positions).
  void makeSystemInfo(TOLMZorv::SharedData::RobotSystemInfoRecord& out) const;

  /// The reader's output as readEndtoolData takes it.
  bool applyEndToolOutput(const std::string& output);

  /// Whether the drives may be switched on: zero positions and torque
  /// constants set and sound.
  bool driveDataTrusted() const { return zeroPositionsSet && torqueConstantsValid; }

  /// Bus position of joint j (0..5).
  int jointPosition(int j) const { return busPosition[j]; }
  int toolPosition() const { return busPosition[TOLMZorv::ControlTaskConfig::kToolTableEntry]; }
  int ioModulePosition() const { return busPosition[TOLMZorv::ControlTaskConfig::kIOModuleTableEntry]; }

  // ---- Members (declaration order) -----------------------------------------------

  // Process images per bus position, the destinations of readBuffer (one
  // element per position, as wide as the entry) and the sources of the outputs.
  uint16_t statusWord[kSlaves] = {};
  int32_t actualPosition[kSlaves] = {};
  int32_t actualVelocity[kSlaves] = {};
  int16_t actualTorque[kSlaves] = {};
  int8_t modeOfOperationDisplay[kSlaves] = {};
  int8_t modeOfOperation[kSlaves] = {};
  int32_t targetPosition[kSlaves] = {};
  int16_t targetTorque[kSlaves] = {};

  // End-tool board and IO module images, by bus position.
  uint8_t toolStatusBytes[kSlaves][4] = {};  ///< 0x7000:04-07 (robot state code, 200, 20, 0)
  uint8_t toolInput01[kSlaves] = {};         ///< 0x6000:01
  int16_t toolForceCounts[6][kSlaves] = {};  ///< 0x6000:03-08, sensor 0
  uint8_t toolOutput02[kSlaves] = {};        ///< 0x7000:02 end-tool digital outputs
  uint32_t toolOutput03[kSlaves] = {};       ///< 0x7000:03 sensor 0 command word
  uint8_t ioInputBits[3][kSlaves] = {};      ///< 0x6100:02, 03, 04 digital inputs
  uint16_t ioAnalogIn[2][kSlaves] = {};      ///< 0x6100:05, 06
  int16_t ioForceCounts[6][kSlaves] = {};    ///< 0x6100:07-0C, sensor 1
  uint8_t ioOutputBits[3][kSlaves] = {};     ///< 0x7100:02, 03, 04 digital outputs
  uint16_t ioAnalogOut[2][kSlaves] = {};     ///< 0x7100:05, 06
  uint32_t ioOutput07[kSlaves] = {};         ///< 0x7100:07 sensor 1 command word

  AxisRecord axes[kJoints];
  /// Torque scale per joint: drive torque units per joint N·m.
  double g[kJoints] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  int16_t busPosition[TOLMZorv::ControlTaskConfig::kBusTableSize] = {};

  // Start-up flags (the pendant and the event handler read them).
  bool slavesInitialized = false;     ///< all eight boards answered at the bus start
  bool firmwareRead = false;          ///< every board's firmware text was read
  bool serialNumberSet = false;       ///< from the end-tool board or the robot-spec file
  bool zeroPositionsSet = false;      ///< from the end-tool board or the robot-spec file
  bool torqueConstantsValid = false;  ///< torque-constant file complete and matching the drives

  SystemInterface_EtherCAT_TOLM_Zorv7 etherCAT;
  /// Guards every SDO request of `etherCAT`.
  Poco::FastMutex sdoMutex;
  DriveSnapshot driveSnapshot;
  FirmwareRecord firmware[kSlaves];
  TorqueConstantRecord torqueConstant[kJoints];
  std::string serialNumber;
  /// Why the drive data cannot be trusted: the first problem the start-up
  /// found with the zero positions or the torque constants ("" when none).
  std::string driveDataFault;

 private:
  void _endToolDataFailed();
  /// Keeps the first reason the drive data cannot be trusted.
  void _driveDataFault(const std::string& why);
};

/// The arm's interface as the control task holds it.
using SystemInterfaceZorv7 = UniversalSystemInterfaceZorv7<TOLMZorv::Zorv7>;

extern template class UniversalSystemInterfaceZorv7<TOLMZorv::Zorv7>;

}  // namespace TOLMHelper
