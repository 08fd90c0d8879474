#pragma once
// The control block of the simulated hardware: a small shared-memory block
// ("zorvSimControl" under the installation's prefix) through which another
// process presses the emergency stop, injects faults into the simulated bus
// and watches what the control task sends.
//
// - The emergency-stop button is a level (`emergencyPressed`) that the
//   simulated Super-I/O chip reads as its emergency input line; it works
//   whether or not a bus runs.
// - Faults and the stand-in command-line tool's SDO downloads go through a
//   one-command mailbox: a tool takes the writer lock,
//   fills `command`, publishes it by raising `commandSeq` and waits until the
//   bus reports it done. The bus takes a command by moving `commandClaim` to
//   its number; a tool whose command was not taken in time withdraws it the
//   same way, so a command is applied once or not at all.
// - The bus publishes a snapshot of the bus and the arm every millisecond.
//
// Threads: the bus's cyclic thread takes commands and publishes; tools and
// the chip read and write only the atomic fields. The layout is this build's
// own (the block never leaves the machine); `kSimControlVersion` changes with it.
#include <atomic>
#include <cstdint>

#include "simulation/simrobot/SeqLockSnapshot.h"

namespace ZorvSimulation {

constexpr const char* kSimControlBlockName = "zorvSimControl";
constexpr uint32_t kSimControlMagic = 0x5A53494Du;  // "ZSIM"
constexpr uint32_t kSimControlVersion = 3;

/// Commands, with their arguments.
enum SimCommandCode : int32_t {
  kSimDriveFault = 1,       ///< target joint 1-6; i[0] error code (0x603F); i[1] 1: stays until cleared
  kSimClearDriveFault = 2,  ///< target joint 1-6
  kSimHoldSwitchedOn = 3,   ///< target joint 1-6; i[0] 1: the drive falls back to switched on and stays
  kSimMonitorValues = 4,    ///< target joint 1-6; d[0..2] the values of 0x609A, 0x60B1, 0x607C
  kSimExternalTorque = 5,   ///< d[0..5] torque on joints 1-6, N·m
  kSimPayload = 6,          ///< d[0] kg, d[1..3] centre of mass in the flange frame, m
  kSimSlavePresent = 7,     ///< target bus position 0-7; i[0] 0: drops off the bus, 1: back
  kSimLinkUp = 8,           ///< i[0] 0: link down, 1: up
  kSimInput = 9,            ///< target bus position 0 or 7; i[0] object index, i[1] subindex, i[2] value
  kSimSdoFault = 10,        ///< target bus position 0-7; i[0] 0 none, 1 abort with code i[1], 2 no answer
  kSimProductCode = 11,     ///< target bus position 0-7; i[0] the product code of the board there
  /// target bus position 0-7; i[0] object index, i[1] subindex, i[2] the value's
  /// bytes (little-endian), i[3] its length 1-4: an SDO download to the board,
  /// as the master's command-line tool makes it. Result: kSimOk, kSimNoAnswer,
  /// or the board's abort code (a positive number).
  kSimSdoDownload = 12,
  /// target joint 1-6; i[0] 1: a wall (a rigid stop) at d[0] degrees as the
  /// controller reports the joint's angle, inside the joint's software range,
  /// on the side the joint is on; 0: no wall
  kSimWall = 13,
};

/// Results of a command.
enum SimCommandResult : int32_t {
  kSimOk = 0,
  kSimBadCommand = -1,   ///< unknown code
  kSimBadTarget = -2,    ///< joint, position or object not there
  kSimBadValue = -3,     ///< a value out of range or not a number
  kSimNoBus = -4,        ///< no bus took the command in time (it was withdrawn)
  kSimMailboxBusy = -5,  ///< another tool held the mailbox too long
  kSimNoAnswer = -6      ///< the board did not answer the SDO transfer
};

struct SimCommand {
  int32_t code;
  int32_t target;
  int32_t i[4];
  double d[6];
};

/// What the bus publishes every millisecond.
struct SimObservation {
  uint64_t tick;  ///< plant steps so far
  double time;    ///< simulated time, s
  int32_t busPid;
  uint8_t linkUp, responding, active, reserved;
  uint8_t alState[8];  ///< by bus position: 1 INIT, 2 PREOP, 4 SAFEOP, 8 OP (0: gone)
  uint16_t controlWord[6], statusWord[6], errorCode[6];
  int8_t mode[6], modeDisplay[6];
  uint8_t brake[6];  ///< 1: the joint's brake holds it
  int16_t targetTorque[6], actualTorque[6];
  int32_t targetPosition[6], actualPosition[6];
  double q[6], qdot[6];     ///< joint angles (rad) and speeds (rad/s) of the arm
  double torque[6];         ///< joint torque the drives apply (within the joints' torque limits), N·m
  uint8_t ioOutputs[25];    ///< the IO module's outputs 0x7100:01-14 as latched, in PDO order
  uint8_t toolOutputs[10];  ///< the end-tool board's outputs 0x7000:01-07 as latched, in PDO order
  uint32_t brakeOutput[6];  ///< the drives' brake outputs 0x60FE:2 (0xAAAA: free while not enabled)
  uint8_t wall[6];          ///< 1: the joint has a wall
  double wallAngle[6];      ///< where, in degrees as the controller reports the joint's angle
};

struct SimControlBlock {
  std::atomic<uint32_t> magic;
  uint32_t version;
  std::atomic<int32_t> writerPid;  ///< the tool holding the mailbox, 0 when free
  std::atomic<uint32_t> commandSeq;
  std::atomic<uint32_t> commandClaim;
  std::atomic<uint32_t> commandDone;
  std::atomic<int32_t> commandResult;
  SimCommand command;
  /// 1 while the emergency-stop button is pressed (the input line is low).
  std::atomic<uint8_t> emergencyPressed;
  /// The chip's emergency output pin: 1 high (released), 0 low (asserted).
  std::atomic<uint8_t> emergencyOutput;
  /// The process whose bus serves the mailbox, 0 when none.
  std::atomic<int32_t> busPid;
  TOLMHelper::SeqLockSnapshot<SimObservation> observation;
};

/// The block of this installation, mapped once per process and created when
/// missing; null (with a line on standard error) when it cannot be had.
SimControlBlock* simControlBlock();
/// The block of this installation only when a process has created it: for a
/// tool that reads or needs a running system, which must not leave a block
/// behind where nothing runs. Mapped anew on each call. Null when there is
/// none (`*missing` true) or when it cannot be used (a line on standard error).
SimControlBlock* openSimControlBlock(bool* missing = nullptr);

// ---- The tool's side --------------------------------------------------------------

/// Sends one command and waits up to `timeoutSeconds` for a bus to apply it:
/// the bus's result, kSimNoBus or kSimMailboxBusy.
int32_t sendSimCommand(SimControlBlock& block, const SimCommand& command, double timeoutSeconds);
/// Whether a process that serves the mailbox with its bus is alive.
bool simBusRunning(const SimControlBlock& block);
/// The latest snapshot; false when no bus has published one.
bool readSimObservation(const SimControlBlock& block, SimObservation& out);

// ---- The bus's side ---------------------------------------------------------------

/// Takes the pending command, if any (never waits).
bool takeSimCommand(SimControlBlock& block, SimCommand& out, uint32_t& seq);
/// Reports a taken command done.
void finishSimCommand(SimControlBlock& block, uint32_t seq, int32_t result);

}  // namespace ZorvSimulation
