#pragma once
// Records of the shared block "zorvSHM" that the control task (and its event
// handler) write and the other tasks read. The control box is 32-bit x86, so
// doubles inside the records sit on 4-byte boundaries; every size and offset is
// pinned below because other processes map the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/ShmemManager.h"

namespace TOLMZorv {
namespace SharedData {

// ---- Blocks -------------------------------------------------------------------

/// The control task's main block and its data size (16 MiB).
constexpr const char* kZorvShmBlock = "zorvSHM";
constexpr uint32_t kZorvShmSize = 0x1000000;
/// Short-command block: byte 0 key, byte 1 pending flag (1 = pending).
constexpr const char* kShortCmdBlock = "zorvShortCmd";
constexpr uint32_t kShortCmdSize = 2;
/// Block of the outside monitoring service.
constexpr const char* kQuenvoShmBlock = "quenVOShm";
constexpr uint32_t kQuenvoShmSize = 4096;

// ---- Offsets of the records inside the data of "zorvSHM" -----------------------

constexpr uint32_t kRobotRTOffset = 0x0;
constexpr uint32_t kEmergencyOffset = 0x61000;
constexpr uint32_t kRobotStatusOffset = 0x62000;
constexpr uint32_t kControlStatusOffset = 0x63000;
constexpr uint32_t kRobotMotorOffset = 0x64000;
constexpr uint32_t kSystemInfoOffset = 0x65000;
constexpr uint32_t kRobotConfigOffset = 0x70000;
constexpr uint32_t kOnStartProgramIndexOffset = 0x72000;
constexpr uint32_t kRobotControlOffset = 0x80000;
constexpr uint32_t kFTSensorOffset = 0x381000;
constexpr uint32_t kDirectVariableOffset = 0x780000;

/// Entries of the joint arrays (joints 0..5 used, the rest stay zero) and of
/// the task-space arrays (three angles, then x, y, z).
constexpr int kJointSlots = 10;
constexpr int kTaskSlots = 6;

#pragma pack(push, 4)

/// Cycle timing of the control task, written every period at 0x0.
struct RobotRTSharedData {
  double time;             ///< task time, s
  uint64_t ctrlTaskTime;   ///< duration of the previous cycle, ns
  uint64_t ctrlTaskWorst;  ///< worst cycle so far, ns
  uint64_t computeTime;    ///< duration of the previous controller step, ns
  uint64_t computeWorst;   ///< worst controller step so far, ns
  uint64_t ecatTime;       ///< EtherCAT time of the previous cycle, ns
  uint64_t ecatWorst;      ///< worst EtherCAT time so far, ns
  int32_t masterState;     ///< application-layer state summary (0, 1, 2, 4 or 8)
  int32_t slaveCount;      ///< slaves responding in this cycle
};

/// Drive status, written every period at 0x64000.
struct RobotMotorSharedData {
  uint16_t statusWord[kJointSlots];  ///< CiA 402 status words
  uint16_t errorCode[kJointSlots];   ///< last drive error codes (0x603F)
  double monitorMax[kJointSlots];    ///< largest positive drive monitor value
  uint8_t reserved[80];
};

/// Controller state, written every period at 0x80000. Joint values in rad,
/// rad/s, rad/s²; task vectors hold three angles (rad) then x, y, z (m);
/// torques in N·m.
struct RobotControlSharedData {
  double time;       ///< controller time, s
  int32_t cmode;     ///< control mode
  int32_t jogFrame;  ///< 0 base, 1 tool
  double q[kJointSlots];
  double qdot[kJointSlots];
  double tauActual[kJointSlots];
  double qd[kJointSlots];
  double qdotd[kJointSlots];
  double qdotref[kJointSlots];
  double modelJointVector[kJointSlots];  ///< the arm model's vector after its torques
  double qddotd[kJointSlots];
  double qddotref[kJointSlots];
  double p[kTaskSlots];
  double pd[kTaskSlots];
  double pdot[kTaskSlots];
  double pdotd[kTaskSlots];
  double pdotref[kTaskSlots];
  double controllerTaskVector[kTaskSlots];  ///< the controller's vector between pdot and pdotref
  double pddotd[kTaskSlots];
  double pddotref[kTaskSlots];
  double tau[kJointSlots];
  double tauext[kJointSlots];
  double taugrav[kJointSlots];
  double tauidyn[kJointSlots];
  double tauref[kJointSlots];
  double Fext[kTaskSlots];     ///< always zero
  int32_t servo[kJointSlots];  ///< 0 off, 1 on, 2 switch-on requested
  int32_t brake[kJointSlots];  ///< 1 engaged
};

/// The last recorded emergency, at 0x61000. Code -1: none recorded.
struct RobotEmergencySharedData {
  int32_t code;
  int32_t args[3];  ///< sub-code, value, third integer argument (control mode)
  double values[3];
  double time;     ///< controller time of the event, s
  char text[256];  ///< NUL-padded
};

/// System information, written once by the control task's configure at 0x65000.
struct RobotSystemInfoRecord {
  char robotName[256];
  char buildVersion[128];
  char buildDate[128];
  char robotSN[128];
  char cbSN[128];
  char barqSN[128];
  struct SlaveBlock {
    char part0[32];
    char part1[96];
    char part2[128];
  } slaves[10];
  int64_t zeroPosition[6];  ///< encoder counts, joint 1 first
  int32_t reserved[8];
  int32_t count0;
  int32_t count1;
  int32_t count2;
};

/// Two force/torque sensors (0 end-tool board, 1 IO module), at 0x381000.
struct FTSensorRecord {
  struct Sensor {
    int16_t raw[6];   ///< counts Fx, Fy, Fz, Tx, Ty, Tz
    double value[6];  ///< N (0..2) and N·m (3..5)
  } sensor[2];
};

/// Snapshot of the controller's motion configuration, at 0x70000.
struct RobotConfigRecord {
  double jointWaypointTime;
  double taskWaypointTime;
  int32_t jointVelLevel;
  int32_t jointAccLevel;
  int32_t taskVelLevel;
  int32_t taskAccLevel;
  int32_t collisionLevel;
  int32_t refFrameType;
  double toolMass;
  double toolCenterOfMass[3];
  double defaultTCP[6];
  double tcpCompensation[6];
  double refFrame[6];
  double refFramePoints[3][3];
  double homePosition[6];
  uint8_t reserved[80];
  double jointBlendRadius;
  double taskBlendRadius;
  double mountYRot;  ///< deg
  double mountZRot;  ///< deg
};

#pragma pack(pop)

/// Robot status bytes at 0x62000, one unsigned byte each.
struct RobotStatusRecord {
  uint8_t controlTaskRunning;     ///< 0: the other tasks stop themselves
  uint8_t simulationClientReady;  ///< written by the streaming task only
  uint8_t pendantConnected;
  uint8_t unused3;
  uint8_t unused4;
  uint8_t statusSub4Flag;
  uint8_t unused6;
  uint8_t programMode;   ///< 0 none, 1 command, 2 pendant, 100 collision tuning
  uint8_t programState;  ///< 0 idle, 1 running, 2 paused
};

/// Control status bytes at 0x63000, 0 or 1 each.
struct ControlStatusRecord {
  uint8_t isReady;
  uint8_t isEmergencyState;
  uint8_t isCollided;
  uint8_t isErrorState;
  uint8_t isBusy;
  uint8_t isMoveFinished;
  uint8_t isHome;
  uint8_t isZero;
  uint8_t isInResetting;
  uint8_t isTeachingState;
  uint8_t isDirectTeaching;
};

#define ZORV_LAYOUT(T, field, off) static_assert(offsetof(T, field) == (off), #T "::" #field " offset")

static_assert(sizeof(RobotRTSharedData) == 64, "RobotRTSharedData size");
ZORV_LAYOUT(RobotRTSharedData, ctrlTaskTime, 8);
ZORV_LAYOUT(RobotRTSharedData, ecatWorst, 48);
ZORV_LAYOUT(RobotRTSharedData, masterState, 56);
ZORV_LAYOUT(RobotRTSharedData, slaveCount, 60);

static_assert(sizeof(RobotMotorSharedData) == 200, "RobotMotorSharedData size");
ZORV_LAYOUT(RobotMotorSharedData, errorCode, 20);
ZORV_LAYOUT(RobotMotorSharedData, monitorMax, 40);
ZORV_LAYOUT(RobotMotorSharedData, reserved, 120);

static_assert(sizeof(RobotControlSharedData) == 1648, "RobotControlSharedData size");
ZORV_LAYOUT(RobotControlSharedData, cmode, 8);
ZORV_LAYOUT(RobotControlSharedData, jogFrame, 12);
ZORV_LAYOUT(RobotControlSharedData, q, 16);
ZORV_LAYOUT(RobotControlSharedData, qdot, 96);
ZORV_LAYOUT(RobotControlSharedData, tauActual, 176);
ZORV_LAYOUT(RobotControlSharedData, qd, 256);
ZORV_LAYOUT(RobotControlSharedData, qdotd, 336);
ZORV_LAYOUT(RobotControlSharedData, qdotref, 416);
ZORV_LAYOUT(RobotControlSharedData, modelJointVector, 496);
ZORV_LAYOUT(RobotControlSharedData, qddotd, 576);
ZORV_LAYOUT(RobotControlSharedData, qddotref, 656);
ZORV_LAYOUT(RobotControlSharedData, p, 736);
ZORV_LAYOUT(RobotControlSharedData, pd, 784);
ZORV_LAYOUT(RobotControlSharedData, pdot, 832);
ZORV_LAYOUT(RobotControlSharedData, pdotd, 880);
ZORV_LAYOUT(RobotControlSharedData, pdotref, 928);
ZORV_LAYOUT(RobotControlSharedData, controllerTaskVector, 976);
ZORV_LAYOUT(RobotControlSharedData, pddotd, 1024);
ZORV_LAYOUT(RobotControlSharedData, pddotref, 1072);
ZORV_LAYOUT(RobotControlSharedData, tau, 1120);
ZORV_LAYOUT(RobotControlSharedData, tauext, 1200);
ZORV_LAYOUT(RobotControlSharedData, taugrav, 1280);
ZORV_LAYOUT(RobotControlSharedData, tauidyn, 1360);
ZORV_LAYOUT(RobotControlSharedData, tauref, 1440);
ZORV_LAYOUT(RobotControlSharedData, Fext, 1520);
ZORV_LAYOUT(RobotControlSharedData, servo, 1568);
ZORV_LAYOUT(RobotControlSharedData, brake, 1608);

static_assert(sizeof(RobotEmergencySharedData) == 304, "RobotEmergencySharedData size");
ZORV_LAYOUT(RobotEmergencySharedData, args, 4);
ZORV_LAYOUT(RobotEmergencySharedData, values, 16);
ZORV_LAYOUT(RobotEmergencySharedData, time, 40);
ZORV_LAYOUT(RobotEmergencySharedData, text, 48);

static_assert(sizeof(RobotSystemInfoRecord) == 0xDDC, "RobotSystemInfoRecord size");
ZORV_LAYOUT(RobotSystemInfoRecord, buildVersion, 0x100);
ZORV_LAYOUT(RobotSystemInfoRecord, buildDate, 0x180);
ZORV_LAYOUT(RobotSystemInfoRecord, robotSN, 0x200);
ZORV_LAYOUT(RobotSystemInfoRecord, cbSN, 0x280);
ZORV_LAYOUT(RobotSystemInfoRecord, barqSN, 0x300);
ZORV_LAYOUT(RobotSystemInfoRecord, slaves, 0x380);
ZORV_LAYOUT(RobotSystemInfoRecord, zeroPosition, 0xD80);
ZORV_LAYOUT(RobotSystemInfoRecord, reserved, 0xDB0);
ZORV_LAYOUT(RobotSystemInfoRecord, count0, 0xDD0);
ZORV_LAYOUT(RobotSystemInfoRecord, count2, 0xDD8);

static_assert(sizeof(FTSensorRecord) == 120, "FTSensorRecord size");
static_assert(sizeof(FTSensorRecord::Sensor) == 60, "FTSensorRecord sensor size");
ZORV_LAYOUT(FTSensorRecord::Sensor, value, 12);

static_assert(sizeof(RobotConfigRecord) == 448, "RobotConfigRecord size");
ZORV_LAYOUT(RobotConfigRecord, jointVelLevel, 0x10);
ZORV_LAYOUT(RobotConfigRecord, collisionLevel, 0x20);
ZORV_LAYOUT(RobotConfigRecord, refFrameType, 0x24);
ZORV_LAYOUT(RobotConfigRecord, toolMass, 0x28);
ZORV_LAYOUT(RobotConfigRecord, toolCenterOfMass, 0x30);
ZORV_LAYOUT(RobotConfigRecord, defaultTCP, 0x48);
ZORV_LAYOUT(RobotConfigRecord, tcpCompensation, 0x78);
ZORV_LAYOUT(RobotConfigRecord, refFrame, 0xA8);
ZORV_LAYOUT(RobotConfigRecord, refFramePoints, 0xD8);
ZORV_LAYOUT(RobotConfigRecord, homePosition, 0x120);
ZORV_LAYOUT(RobotConfigRecord, reserved, 0x150);
ZORV_LAYOUT(RobotConfigRecord, jointBlendRadius, 0x1A0);
ZORV_LAYOUT(RobotConfigRecord, mountZRot, 0x1B8);

static_assert(sizeof(RobotStatusRecord) == 9, "RobotStatusRecord size");
ZORV_LAYOUT(RobotStatusRecord, programMode, 7);
ZORV_LAYOUT(RobotStatusRecord, programState, 8);
static_assert(sizeof(ControlStatusRecord) == 11, "ControlStatusRecord size");
ZORV_LAYOUT(ControlStatusRecord, isInResetting, 8);
ZORV_LAYOUT(ControlStatusRecord, isDirectTeaching, 10);

#undef ZORV_LAYOUT

/// Whether a block whose data is `dataSize` bytes holds `length` bytes at `offset`.
constexpr bool blockHolds(uint64_t dataSize, uint64_t offset, uint64_t length) { return offset + length <= dataSize; }

/// The no-emergency record: code -1, every other byte 0.
inline RobotEmergencySharedData noEmergencyRecord() {
  RobotEmergencySharedData r;
  std::memset(&r, 0, sizeof r);
  r.code = -1;
  return r;
}

/// Sets `record` to code -1 with zero arguments, values and time (its text is
/// kept) and writes the no-emergency record at 0x61000 when the block holds it.
inline void resetEmergencyData(TOLMFramework::ShmemManager& manager, RobotEmergencySharedData& record) {
  record.code = -1;
  std::memset(record.args, 0, sizeof record.args);
  std::memset(record.values, 0, sizeof record.values);
  record.time = 0.0;
  if (manager.fits(kEmergencyOffset, sizeof(RobotEmergencySharedData))) {
    const RobotEmergencySharedData none = noEmergencyRecord();
    std::memcpy(manager.data + kEmergencyOffset, &none, sizeof none);
  }
}

}  // namespace SharedData
}  // namespace TOLMZorv
