#pragma once
// The boards of the simulated bus: what each kind of board is (its identity,
// its fixed PDO mapping and its object dictionary, written from the boards'
// own descriptions, not from the control task's tables), and the state of one
// board on the bus. A joint drive is a CiA 402 device:
//
//   status word  state                 reached by control word
//   0x0250       switch-on disabled    power-on, 0 (disable voltage), fault reset (bit 7 rising)
//   0x0231       ready to switch on    6 (shutdown)
//   0x0233       switched on           7 (switch on)
//   0x0237       operation enabled     15 (enable operation)
//   0x0218       fault (bit 3)         a fault; error code in 0x603F
//
// One transition per cycle, only while the board is in OP. Operation enabled
// in mode 10 applies the target torque 0x6071, in mode 8 follows the target
// position 0x607A (a jump larger than the drive can follow in one cycle is a
// following-error fault, 0x8611), in both within the joint's torque limit;
// the mode display 0x6061 echoes 0x6060. In
// every other case the drive's brake holds the joint, unless the brake output
// 0x60FE:2 (uint32, written by SDO download) is 0xAAAA: then the brake is
// open and the joint moves under gravity and outside torques. Any other value
// holds it; a drive that loses power comes back with 0.
//
// Threads: owned by the bus, touched on the thread that runs the bus's cycle.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "simulation/simrobot/SimulatedRobot.h"

namespace ZorvSimulation {

enum class SlaveKind { kIOModule, kDrive, kTool };

/// Application-layer states.
enum AlState : uint8_t { kAlNone = 0, kAlInit = 1, kAlPreOp = 2, kAlSafeOp = 4, kAlOp = 8 };

/// Product codes of the arm's boards.
constexpr uint32_t kIOModuleProduct = 0x40000000;
constexpr uint32_t kDriveProduct = 0x30000000;
constexpr uint32_t kToolProduct = 0x10000007;

struct PdoEntryDef {
  uint16_t index;
  uint8_t subindex;
  uint8_t bits;
  uint16_t offset;  ///< byte offset inside the PDO
};

/// What a kind of board is.
struct DeviceDef {
  SlaveKind kind;
  uint32_t product;
  const char* name;
  uint16_t rxPdo, txPdo;  ///< the one RxPDO (sync manager 2) and TxPDO (sync manager 3)
  std::vector<PdoEntryDef> rx, tx;
  size_t rxBytes, txBytes;

  const PdoEntryDef* findRx(uint16_t index, uint8_t sub) const;
  const PdoEntryDef* findTx(uint16_t index, uint8_t sub) const;
};

/// The description of the board kind with that product code; null when the
/// bus knows no such board.
const DeviceDef* deviceForProduct(uint32_t product);

/// SDO abort codes the boards answer with.
constexpr uint32_t kAbortNoObject = 0x06020000;
constexpr uint32_t kAbortReadOnly = 0x06010002;
constexpr uint32_t kAbortLength = 0x06070010;
constexpr uint32_t kAbortTimeout = 0x05040000;

/// The drives' brake output 0x60FE:2 and the value that opens the brake.
constexpr uint16_t kBrakeOutputIndex = 0x60FE;
constexpr uint8_t kBrakeOutputSubindex = 2;
constexpr uint32_t kBrakeReleaseValue = 0xAAAA;

/// Error codes (0x603F) that the drive sets itself.
constexpr uint16_t kErrorFollowing = 0x8611;  ///< position target out of reach
constexpr uint16_t kErrorWatchdog = 0x8130;   ///< no process data within the watchdog time

/// How a board answers SDO transfers.
enum class SdoFault { kNone, kAbort, kNoAnswer };

enum class DriveState : uint8_t { kSwitchOnDisabled, kReadyToSwitchOn, kSwitchedOn, kOperationEnabled, kFault };

struct DriveModel {
  DriveState state = DriveState::kSwitchOnDisabled;
  uint16_t lastControlWord = 0;
  int8_t mode = 0;  ///< 0x6060
  uint16_t errorCode = 0;
  bool faultLatched = false;    ///< the injected fault stays until cleared
  bool holdSwitchedOn = false;  ///< operation cannot be enabled (falls back to switched on)
  std::array<float, 3> monitor{};
  double torque = 0.0;  ///< joint torque applied by the motor, N·m
  int16_t reportedTorque = 0;
  uint32_t brakeOutput = 0;  ///< 0x60FE:2

  uint16_t statusWord() const;
  bool enabled() const { return state == DriveState::kOperationEnabled; }
  /// The brake output frees the joint: only while the drive is not enabled.
  bool brakeReleased() const { return !enabled() && brakeOutput == kBrakeReleaseValue; }
  void fault(uint16_t code, bool latched);
  /// One cycle's control word.
  void control(uint16_t word);
};

/// One board on the bus.
struct SimSlave {
  int position = 0;
  const DeviceDef* def = nullptr;    ///< what the board is
  uint32_t vendor = 0, product = 0;  ///< identity it reports (injectable)
  bool present = true;
  uint8_t al = kAlPreOp;
  int alTimer = 0;
  int ticksWithoutOutputs = 0;
  bool watchdogTripped = false;
  std::array<uint8_t, 64> rx{}, tx{};  ///< process images in PDO order
  std::string firmware;
  SdoFault sdoFault = SdoFault::kNone;
  uint32_t sdoAbortCode = 0;
  DriveModel drive;                       ///< joint drives only
  const SimulatedJoint* joint = nullptr;  ///< joint drives only

  bool isDrive() const { return def && def->kind == SlaveKind::kDrive; }
  uint64_t rxValue(uint16_t index, uint8_t sub) const;
  uint64_t txValue(uint16_t index, uint8_t sub) const;
  bool setTx(uint16_t index, uint8_t sub, uint64_t value);
  void setRx(uint16_t index, uint8_t sub, uint64_t value);

  /// SDO upload into `out` (at most `capacity` bytes): 0 and the length, or
  /// the abort code.
  uint32_t upload(uint16_t index, uint8_t sub, uint8_t* out, size_t capacity, size_t& length) const;
  /// SDO download: 0 or the abort code.
  uint32_t download(uint16_t index, uint8_t sub, const uint8_t* data, size_t length);
};

}  // namespace ZorvSimulation
