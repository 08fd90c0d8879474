#pragma once
// The control task's EtherCAT interface: master 0 with the control-box IO
// module (position 0, the distributed-clock reference), the six joint drives
// (positions 1-6) and the end-tool board (position 7), all alias 0. `init`
// starts the bus once; afterwards the interface keeps, per board, the last
// outputs to send and the last inputs received, and hands inputs out and
// takes outputs in by object id.
//
// Object ids: the four hex digits of the index followed by the subindex in
// decimal digits (0x6041:00 -> 0x60410, 0x6100:05 -> 0x61005, 0x6100:0C ->
// 0x610012); id 4 reads the last input byte of the IO module (element 0) and
// of the end-tool board (element 7) as 32-bit values, id 5 writes the low
// bytes of those elements into their last output bytes. A buffer holds one
// element per bus position, each as wide as the entry.
//
// Threads. `init` and `releaseMaster` run on the host's configuration thread
// before and after the cycle; readBuffer, writeBuffer, copyInputs,
// copyOutputs and the per-board records belong to the real-time thread alone
// and take no lock; sendStopFrame too, or a fatal signal's handler once that
// thread runs no more. The SDO requests in the drive records are used from other
// threads under the SDO mutex that the owner of this interface keeps.
#include <cstdint>

#include "control_task/hardware/SystemInterface_COE.h"
#include "platform/ethercat/EtherCATMaster.h"

namespace TOLMHelper {

/// Number of boards and the positions of each kind.
constexpr int kSlaveCount = 8;
constexpr int kIOModulePosition = 0;
constexpr int kFirstDrivePosition = 1;
constexpr int kDriveCount = 6;
constexpr int kToolPosition = 7;

/// The master's application-layer state as one number: 8 when any slave is
/// in OP, else 4 SAFE-OP, 2 PRE-OP, 1; 0 with the link down.
inline int32_t stateSummary(const ec_master_state_t& s) {
  if (!s.link_up) return 0;
  if (s.al_states & 8) return 8;
  if (s.al_states & 4) return 4;
  if (s.al_states & 2) return 2;
  return 1;
}

/// The SDO requests of a drive, in creation order.
enum DriveSdoRequest { kSdoErrorCode = 0, kSdoMonitor609A = 1, kSdoMonitor60B1 = 2, kSdoMonitor607C = 3 };

struct DriveSlave {
  int32_t slaveId, alias, position;
  ec_slave_config_t* config;
  // outputs
  uint16_t controlWord;    ///< 0x6040
  int32_t targetPosition;  ///< 0x607A, counts
  int32_t targetVelocity;  ///< 0x60FF, counts/s
  int16_t targetTorque;    ///< 0x6071, drive units
  int8_t modeOfOperation;  ///< 0x6060
  // inputs
  uint16_t statusWord;            ///< 0x6041
  int32_t actualPosition;         ///< 0x6064, counts
  int32_t actualVelocity;         ///< 0x606C, counts/s
  int16_t actualTorque;           ///< 0x6077, drive units
  int8_t modeOfOperationDisplay;  ///< 0x6061
  unsigned int outputOffset[5], inputOffset[5];
  unsigned int outputBit[5], inputBit[5];
  /// 0x603F:00 (2 bytes), 0x609A:00, 0x60B1:00, 0x607C:00 (4 bytes each).
  ec_sdo_request_t* sdoRequest[4];
};

struct IOModuleSlave {
  int32_t slaveId, alias, position;
  ec_slave_config_t* config;
  // outputs 0x7100:01-14
  uint8_t output01to04[4];
  uint16_t output05to06[2];
  uint32_t output07;
  uint8_t output08to14[13];
  // inputs 0x6100:01-19
  uint8_t input01to04[4];
  uint16_t input05to0C[8];
  uint8_t input0Dto19[13];
  unsigned int outputOffset[20], inputOffset[25];
  unsigned int outputBit[20], inputBit[25];
};

struct ToolSlave {
  int32_t slaveId, alias, position;
  ec_slave_config_t* config;
  // outputs 0x7000:01-07
  uint8_t output01to02[2];
  uint32_t output03;
  uint8_t output04to07[4];
  // inputs 0x6000:01-0A
  uint8_t input01to02[2];
  uint16_t input03to08[6];
  uint8_t input09to0A[2];
  unsigned int outputOffset[7], inputOffset[10];
  unsigned int outputBit[7], inputBit[10];
};

class SystemInterface_EtherCAT_TOLM_Zorv7 : public SystemInterface_COE {
 public:
  static constexpr int kOutputEntries = 57;
  static constexpr int kInputEntries = 65;
  /// Time-out of the drives' SDO requests, ms.
  static constexpr uint32_t kSdoTimeoutMs = 500;

  SystemInterface_EtherCAT_TOLM_Zorv7();

  void readBuffer(int objectId, void* buffer) override;
  using SystemInterfaceBase::writeBuffer;
  /// Only a writable buffer reaches this one: the base's read-only form stays
  /// the empty slot.
  virtual void writeBuffer(int objectId, void* buffer);

  /// Starts the bus in mode of operation `mode` with SYNC0 every `periodNs`:
  /// 0 when the master is active and both domains are mapped; -1 otherwise,
  /// with the master released and the handle cleared.
  int init(int8_t mode, uint32_t periodNs);

  /// Copies every input entry from the input domain into the records (after
  /// the input domain was processed).
  void copyInputs();
  /// Copies every output value of the records into the output domain (before
  /// the output domain is queued).
  void copyOutputs();
  /// Releases the master once and clears the handle.
  void releaseMaster();
  /// The drives' stop, for a process about to die whose cycle will not run
  /// again: every drive's control word 0 (voltage off: the drive disables
  /// and its brake holds) with zero targets, into the process data and out
  /// in one exchange, whose inputs come in too. Async-signal-safe: plain
  /// stores and the master's exchange calls, no lock, no allocation. On the
  /// thread that drives the exchange, or for one that no longer does.
  void sendStopFrame();

  ec_master_t* master;
  uint32_t periodNs;
  uint8_t servoOnRequest[kSlaveCount];
  int8_t operationMode[kSlaveCount];
  int32_t slaveReady[kSlaveCount];
  ec_pdo_entry_reg_t outputRegs[kOutputEntries + 1];
  ec_domain_t* outputDomain;  ///< RxDomain
  uint8_t* outputDomainPd;
  int outputRegCount;
  ec_pdo_entry_reg_t inputRegs[kInputEntries + 1];
  ec_domain_t* inputDomain;  ///< TxDomain
  uint8_t* inputDomainPd;
  int inputRegCount;
  DriveSlave drive[kDriveCount];
  IOModuleSlave ioModule;
  ToolSlave tool;

 private:
  // The start-up's steps, in the order `init` runs them; each says what
  // failed and returns false, and `init` then releases the master.
  bool requestMaster(uint32_t periodNs);
  void assignPositions();
  bool configureDrives(uint32_t vendor);
  bool configureIOModule(uint32_t vendor);
  bool configureTool(uint32_t vendor);
  bool configureBoard(ec_slave_config_t*& config, int position, uint32_t vendor, uint32_t product,
                      const ec_sync_info_t* syncs, const char* missing);
  bool createDomains();
  bool registerPdos(uint32_t vendor);
  void fillRegistrations(uint32_t vendor);
  bool configureClocks();
  void setModes(int8_t mode);
  bool activate();
  bool mapDomains();
  int failInit();
  void* ioInput(int sub, int& width);
  void* ioOutput(int sub, int& width);
  void* toolInput(int sub, int& width);
  void* toolOutput(int sub, int& width);
};

}  // namespace TOLMHelper
