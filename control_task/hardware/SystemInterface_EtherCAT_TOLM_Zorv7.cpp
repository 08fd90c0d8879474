/*
 * Brings up the EtherCAT bus and then moves process data between the master's two domains and one
 * record per board. Start-up is a chain of steps in init, where a false from any step ends in
 * failInit and releases the master. Afterwards copyInputs fills the records that readBuffer hands
 * out by object id, while writeBuffer changes only records, which copyOutputs later puts into the
 * output domain. Both copies rely on offsets filled in at registration and do nothing while their
 * domain pointer is null. Only sendStopFrame exchanges frames itself.
 */
#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "control_task/hardware/Mirovanta_Drive_PDO.h"
#include "control_task/hardware/Mirovanta_IO_Module_PDO.h"
#include "control_task/hardware/Mirovanta_Tool_PDO.h"
#include "platform/Settings.h"
#include "platform/Xenomai.h"

namespace TOLMHelper {

namespace {

/// Splits an object id into index and subindex; false for an id that names
/// no entry (a subindex digit above 9, a two-digit subindex below 10).
bool decodeObjectId(int id, uint16_t& index, uint8_t& sub) {
  // Four index digits plus one subindex digit need at least 0x10000. The special ids 4 and 5 fall
  // below that, so callers must test for them before decoding.
  if (id < 0x10000) return false;
  // Five hex digits mean a one-digit subindex: 0x61005 gives index 0x6100 and subindex 5.
  if (id <= 0xFFFFF) {
    index = static_cast<uint16_t>(id >> 4);
    sub = static_cast<uint8_t>(id & 0xF);
    return sub <= 9;
  }
  if (id <= 0xFFFFFF) {
    // Six hex digits carry two decimal subindex digits: 0x610012 gives tens 1 and ones 2, so
    // subindex 12, which is 0x0C. A zero tens digit is refused, which leaves each entry one
    // spelling: 0x61005 is valid, 0x610005 is not.
    const int tens = (id >> 4) & 0xF, ones = id & 0xF;
    if (tens > 9 || ones > 9 || tens == 0) return false;
    index = static_cast<uint16_t>(id >> 8);
    sub = static_cast<uint8_t>(tens * 10 + ones);
    return true;
  }
  return false;
}

/// Copies field `offset` (of width T) of the six drives into elements 1-6.
template <typename T, typename Member>
void readDrives(const DriveSlave* drive, Member member, void* buffer) {
  // The buffer is indexed by bus position, so drive[0] lands in element 1. It needs room for at
  // least seven elements of T; element 0 is left as it was.
  T* out = static_cast<T*>(buffer);
  for (int k = 0; k < kDriveCount; ++k) out[kFirstDrivePosition + k] = static_cast<T>(drive[k].*member);
}

// Mirror of readDrives: elements 1-6 go into the records and element 0 is ignored. T must match
// the entry's width, because it sets the stride through the caller's buffer.
template <typename T, typename Member>
void writeDrives(DriveSlave* drive, Member member, const void* buffer) {
  const T* in = static_cast<const T*>(buffer);
  for (int k = 0; k < kDriveCount; ++k) drive[k].*member = in[kFirstDrivePosition + k];
}

// The stride is the field's own width, so a 2-byte input of the end-tool board at position 7 goes
// to byte 14 of the buffer.
void copyElement(void* buffer, int element, const void* field, int width) {
  std::memcpy(static_cast<char*>(buffer) + element * width, field, static_cast<size_t>(width));
}

/// A board's configuration failed: its text on stdout, the start-up's on stderr.
bool slaveFailed(const char* text) {
  std::printf("%s", text);
  std::fprintf(stderr, "init slave failed.\n");
  return false;
}

/// A domain could not be created or filled.
bool domainFailed(const char* text) {
  rt_printf("%s", text);
  std::fprintf(stderr, "init domain failed.\n");
  return false;
}

}  // namespace

// Zeroed records mean that outputs not set before the first copyOutputs go out as 0, and null
// domain pointers keep both copies idle until mapDomains succeeds.
SystemInterface_EtherCAT_TOLM_Zorv7::SystemInterface_EtherCAT_TOLM_Zorv7()
    : master(nullptr),
      periodNs(0),
      servoOnRequest{},
      operationMode{},
      slaveReady{},
      outputRegs{},
      outputDomain(nullptr),
      outputDomainPd(nullptr),
      outputRegCount(0),
      inputRegs{},
      inputDomain(nullptr),
      inputDomainPd(nullptr),
      inputRegCount(0),
      drive{},
      ioModule{},
      tool{} {}

// ---- Fields by subindex --------------------------------------------------------------

void* SystemInterface_EtherCAT_TOLM_Zorv7::ioInput(int sub, int& width) {
  // Maps a subindex to its field and reports the width through the comma expression. Subindex 12
  // is the last 2-byte field (input05to0C[7]) and 25 the last byte (input0Dto19[12]). On null,
  // width is left unset, so callers must check the pointer first.
  if (sub < 1 || sub > 25) return nullptr;
  if (sub <= 4) return width = 1, &ioModule.input01to04[sub - 1];
  if (sub <= 12) return width = 2, &ioModule.input05to0C[sub - 5];
  return width = 1, &ioModule.input0Dto19[sub - 13];
}

void* SystemInterface_EtherCAT_TOLM_Zorv7::ioOutput(int sub, int& width) {
  // The widths must agree with the entry table of the IO module: 1 byte up to 4, 2 bytes for 5 and
  // 6, 4 bytes for 7, then 1 byte up to 20, which is output08to14[12].
  if (sub < 1 || sub > 20) return nullptr;
  if (sub <= 4) return width = 1, &ioModule.output01to04[sub - 1];
  if (sub <= 6) return width = 2, &ioModule.output05to06[sub - 5];
  if (sub == 7) return width = 4, &ioModule.output07;
  return width = 1, &ioModule.output08to14[sub - 8];
}

void* SystemInterface_EtherCAT_TOLM_Zorv7::toolInput(int sub, int& width) {
  // Subindexes 3-8 are the 2-byte fields, so 8 is input03to08[5] and 10 is input09to0A[1].
  if (sub < 1 || sub > 10) return nullptr;
  if (sub <= 2) return width = 1, &tool.input01to02[sub - 1];
  if (sub <= 8) return width = 2, &tool.input03to08[sub - 3];
  return width = 1, &tool.input09to0A[sub - 9];
}

void* SystemInterface_EtherCAT_TOLM_Zorv7::toolOutput(int sub, int& width) {
  // Only subindex 3 is 4 bytes wide; 7, the last, is output04to07[3].
  if (sub < 1 || sub > 7) return nullptr;
  if (sub <= 2) return width = 1, &tool.output01to02[sub - 1];
  if (sub == 3) return width = 4, &tool.output03;
  return width = 1, &tool.output04to07[sub - 4];
}

// ---- Buffers by object id ---------------------------------------------------------------

void SystemInterface_EtherCAT_TOLM_Zorv7::readBuffer(int objectId, void* buffer) {
  // Handled ahead of the decoder, which would refuse so small an id. The two bytes are widened to
  // 32 bits, and elements 1-6 stay untouched.
  if (objectId == 4) {
    uint32_t* out = static_cast<uint32_t*>(buffer);
    out[kIOModulePosition] = ioModule.input0Dto19[12];
    out[kToolPosition] = tool.input09to0A[1];
    return;
  }
  uint16_t index;
  uint8_t sub;
  // An id that does not decode, or has no case below, leaves the buffer unchanged without telling
  // the caller, so the caller should not take its contents as fresh.
  if (!decodeObjectId(objectId, index, sub)) return;
  int width = 0;
  switch (index) {
    case 0x6041:
      if (sub == 0) readDrives<uint16_t>(drive, &DriveSlave::statusWord, buffer);
      return;
    case 0x6064:
      if (sub == 0) readDrives<int32_t>(drive, &DriveSlave::actualPosition, buffer);
      return;
    case 0x606C:
      if (sub == 0) readDrives<int32_t>(drive, &DriveSlave::actualVelocity, buffer);
      return;
    case 0x6077:
      if (sub == 0) readDrives<int16_t>(drive, &DriveSlave::actualTorque, buffer);
      return;
    case 0x6061:
      if (sub == 0) readDrives<int8_t>(drive, &DriveSlave::modeOfOperationDisplay, buffer);
      return;
    case 0x6100:
      // A subindex outside the board's range yields null, and nothing is copied.
      if (const void* f = ioInput(sub, width)) copyElement(buffer, kIOModulePosition, f, width);
      return;
    case 0x6000:
      if (const void* f = toolInput(sub, width)) copyElement(buffer, kToolPosition, f, width);
      return;
    default: return;
  }
}

// Changes the records only; the values reach the process data at the next copyOutputs. The control
// word 0x6040 has no case here, so writing that id has no effect.
void SystemInterface_EtherCAT_TOLM_Zorv7::writeBuffer(int objectId, void* buffer) {
  if (objectId == 5) {
    const uint32_t* in = static_cast<const uint32_t*>(buffer);
    // Only the low byte survives: 0x1FF is stored as 0xFF.
    ioModule.output08to14[12] = static_cast<uint8_t>(in[kIOModulePosition]);
    tool.output04to07[3] = static_cast<uint8_t>(in[kToolPosition]);
    return;
  }
  uint16_t index;
  uint8_t sub;
  if (!decodeObjectId(objectId, index, sub)) return;
  int width = 0;
  switch (index) {
    case 0x607A:
      if (sub == 0) writeDrives<int32_t>(drive, &DriveSlave::targetPosition, buffer);
      return;
    case 0x60FF:
      if (sub == 0) writeDrives<int32_t>(drive, &DriveSlave::targetVelocity, buffer);
      return;
    case 0x6071:
      if (sub == 0) writeDrives<int16_t>(drive, &DriveSlave::targetTorque, buffer);
      return;
    case 0x6060:
      if (sub == 0) writeDrives<int8_t>(drive, &DriveSlave::modeOfOperation, buffer);
      return;
    case 0x7100:
      if (void* f = ioOutput(sub, width))
        std::memcpy(f, static_cast<const char*>(buffer) + kIOModulePosition * width, static_cast<size_t>(width));
      return;
    case 0x7000:
      if (void* f = toolOutput(sub, width))
        std::memcpy(f, static_cast<const char*>(buffer) + kToolPosition * width, static_cast<size_t>(width));
      return;
    default: return;
  }
}

// ---- Process data ----------------------------------------------------------------------

void SystemInterface_EtherCAT_TOLM_Zorv7::copyInputs() {
  const uint8_t* pd = inputDomainPd;
  if (!pd) return;
  for (DriveSlave& d : drive) {
    // The position in inputOffset follows the input half of the drive's entry table, so reordering
    // that table means reordering these reads.
    d.statusWord = EC_READ_U16(pd + d.inputOffset[0]);
    d.actualPosition = EC_READ_S32(pd + d.inputOffset[1]);
    d.actualVelocity = EC_READ_S32(pd + d.inputOffset[2]);
    d.actualTorque = EC_READ_S16(pd + d.inputOffset[3]);
    d.modeOfOperationDisplay = EC_READ_S8(pd + d.inputOffset[4]);
  }
  int width = 0;
  for (int sub = 1; sub <= 25; ++sub) {
    void* f = ioInput(sub, width);
    // The loop stays within 1-25, so the field is never null here. Bytes are copied without
    // conversion, which matches the bus's little-endian order only on a little-endian host,
    // whereas the EC_READ macros above convert.
    std::memcpy(f, pd + ioModule.inputOffset[sub - 1], static_cast<size_t>(width));
  }
  for (int sub = 1; sub <= 10; ++sub) {
    void* f = toolInput(sub, width);
    std::memcpy(f, pd + tool.inputOffset[sub - 1], static_cast<size_t>(width));
  }
}

void SystemInterface_EtherCAT_TOLM_Zorv7::copyOutputs() {
  uint8_t* pd = outputDomainPd;
  if (!pd) return;
  for (const DriveSlave& d : drive) {
    // Same pairing as in copyInputs: outputOffset[0] to [4] follow the first five rows of the
    // drive's entry table.
    EC_WRITE_U16(pd + d.outputOffset[0], d.controlWord);
    EC_WRITE_S32(pd + d.outputOffset[1], d.targetPosition);
    EC_WRITE_S32(pd + d.outputOffset[2], d.targetVelocity);
    EC_WRITE_S16(pd + d.outputOffset[3], d.targetTorque);
    EC_WRITE_S8(pd + d.outputOffset[4], d.modeOfOperation);
  }
  int width = 0;
  for (int sub = 1; sub <= 20; ++sub) {
    const void* f = ioOutput(sub, width);
    // Subindex 1 uses outputOffset[0], because registration stored the offsets by table position.
    std::memcpy(pd + ioModule.outputOffset[sub - 1], f, static_cast<size_t>(width));
  }
  for (int sub = 1; sub <= 7; ++sub) {
    const void* f = toolOutput(sub, width);
    std::memcpy(pd + tool.outputOffset[sub - 1], f, static_cast<size_t>(width));
  }
}

void SystemInterface_EtherCAT_TOLM_Zorv7::sendStopFrame() {
  for (int k = 0; k < kDriveCount; ++k) {
    DriveSlave& d = drive[k];
    // The records are zeroed first, because copyOutputs takes its values from them. Target
    // position and mode keep their last values.
    d.controlWord = 0;
    d.targetTorque = 0;
    d.targetVelocity = 0;
    servoOnRequest[kFirstDrivePosition + k] = 0;
  }
  if (!master) {
    // Without a master there is nothing to exchange; after releaseMaster the domain pointer is
    // null too, so this copy returns at once.
    copyOutputs();
    return;
  }
  // The cycle's exchange in one: what the last frame brought in, then this
  // frame out.
  ecrt_master_receive(master);
  // Processing comes before the copy so that the records get the data just received, and queueing
  // comes before the send so that the domain is part of this frame.
  if (inputDomain) {
    ecrt_domain_process(inputDomain);
    copyInputs();
    ecrt_domain_queue(inputDomain);
  }
  if (outputDomain) ecrt_domain_process(outputDomain);
  // The zeros must be in the process data before the output domain is queued and sent, or the
  // drives would still get the old control words.
  copyOutputs();
  if (outputDomain) ecrt_domain_queue(outputDomain);
  ecrt_master_send(master);
}

// ---- Start-up --------------------------------------------------------------------------

int SystemInterface_EtherCAT_TOLM_Zorv7::failInit() {
  std::printf("Release Master!\n");
  std::fflush(stdout);
  // Copes with a null master, so this path also serves a failed request.
  releaseMaster();
  return -1;
}

void SystemInterface_EtherCAT_TOLM_Zorv7::releaseMaster() {
  // The null test and the clearing after it let a second call pass without releasing twice.
  if (master) ecrt_release_master(master);
  master = nullptr;
  // The domains went with the master: a cycle that still ran would copy
  // nothing instead of writing into them.
  outputDomain = inputDomain = nullptr;
  outputDomainPd = inputDomainPd = nullptr;
}

// The order matters: boards are configured before their entries are registered, all configuration
// precedes activation, and the domain memory is fetched only once the master is active.
int SystemInterface_EtherCAT_TOLM_Zorv7::init(int8_t mode, uint32_t periodNs_) {
  if (!requestMaster(periodNs_)) return failInit();
  const uint32_t vendor = TOLMPlatform::Settings::ethercatVendorId();
  // configureDrives and fillRegistrations read the positions set here, so this must come first.
  assignPositions();
  if (!configureDrives(vendor) || !configureIOModule(vendor) || !configureTool(vendor) || !createDomains() ||
      !registerPdos(vendor) || !configureClocks())
    return failInit();
  setModes(mode);
  if (!activate() || !mapDomains()) return failInit();
  return 0;
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::requestMaster(uint32_t periodNs_) {
  // Kept for configureClocks, which uses it as the SYNC0 cycle time.
  periodNs = periodNs_;
  master = ecrt_request_master(0);
  if (master) return true;
  std::fprintf(stderr, "Unable to get requested master.\n");
  return false;
}

void SystemInterface_EtherCAT_TOLM_Zorv7::assignPositions() {
  for (int k = 0; k < kDriveCount; ++k) {
    // With alias 0, the position counts boards along the bus from the master, so the physical
    // wiring order must match: IO module, six drives, end-tool board.
    drive[k].slaveId = kFirstDrivePosition + k;
    drive[k].alias = 0;
    drive[k].position = kFirstDrivePosition + k;
  }
  ioModule.slaveId = kIOModulePosition;
  ioModule.alias = 0;
  ioModule.position = kIOModulePosition;
  tool.slaveId = kToolPosition;
  tool.alias = 0;
  tool.position = kToolPosition;
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::configureDrives(uint32_t vendor) {
  // Each drive: its configuration, its SDO requests (in DriveSdoRequest order), its PDOs.
  struct RequestSpec {
    uint16_t index;
    size_t size;
  };
  // Sizes are in bytes. The row number must equal the DriveSdoRequest value: kSdoMonitor60B1 is 2,
  // and row 2 is 0x60B1.
  const RequestSpec requests[4] = {{0x603F, 2}, {0x609A, 4}, {0x60B1, 4}, {0x607C, 4}};
  for (DriveSlave& d : drive) {
    d.config = ecrt_master_slave_config(master, static_cast<uint16_t>(d.alias), static_cast<uint16_t>(d.position),
                                        vendor, kMirovantaDriveProductCode);
    if (!d.config) return slaveFailed("There is no configuration on slave MIROVANTA_DRIVE!\n");
    for (int r = 0; r < 4; ++r) {
      d.sdoRequest[r] = ecrt_slave_config_create_sdo_request(d.config, requests[r].index, 0, requests[r].size);
      if (!d.sdoRequest[r]) return slaveFailed("Failed to create SDO request.\n");
      ecrt_sdo_request_timeout(d.sdoRequest[r], kSdoTimeoutMs);
    }
    // EC_END makes the master read the sync list up to its 0xff terminator instead of by count.
    if (ecrt_slave_config_pdos(d.config, EC_END, Mirovanta_Drive_syncs) != 0)
      return slaveFailed("Error in configuring PDOs for slave!\n");
  }
  return true;
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::configureIOModule(uint32_t vendor) {
  return configureBoard(ioModule.config, kIOModulePosition, vendor, kMirovantaIOModuleProductCode,
                        Mirovanta_IO_Module_syncs, "There is no configuration on slave MIROVANTA_IO_MODULE!\n");
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::configureTool(uint32_t vendor) {
  return configureBoard(tool.config, kToolPosition, vendor, kMirovantaToolProductCode, Mirovanta_Tool_syncs,
                        "There is no configuration on slave MIROVANTA_TOOL!\n");
}

// The handle is returned through the reference into the board's record, where configureClocks
// later needs it.
bool SystemInterface_EtherCAT_TOLM_Zorv7::configureBoard(ec_slave_config_t*& config, int position, uint32_t vendor,
                                                         uint32_t product, const ec_sync_info_t* syncs,
                                                         const char* missing) {
  config = ecrt_master_slave_config(master, 0, static_cast<uint16_t>(position), vendor, product);
  if (!config) return slaveFailed(missing);
  if (ecrt_slave_config_pdos(config, EC_END, syncs) != 0) return slaveFailed("Error in configuring PDOs for slave!\n");
  return true;
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::createDomains() {
  // Outputs and inputs get separate domains, so each can be processed, copied and queued on its
  // own.
  outputDomain = ecrt_master_create_domain(master);
  if (!outputDomain) return domainFailed("Creating RxDomain failed!\n");
  inputDomain = ecrt_master_create_domain(master);
  if (!inputDomain) return domainFailed("Creating TxDomain failed!\n");
  return true;
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::registerPdos(uint32_t vendor) {
  fillRegistrations(vendor);
  // The master writes each entry's byte and bit offset through the pointers in the list, straight
  // into the board records that the copies use.
  if (ecrt_domain_reg_pdo_entry_list(outputDomain, outputRegs) != 0)
    return domainFailed("Failed to register RxDomain entry!\n");
  if (ecrt_domain_reg_pdo_entry_list(inputDomain, inputRegs) != 0)
    return domainFailed("Failed to register TxDomain entry!\n");
  return true;
}

void SystemInterface_EtherCAT_TOLM_Zorv7::fillRegistrations(uint32_t vendor) {
  // Outputs, then inputs, each in the order drives 1-6, IO module, end-tool board.
  std::memset(outputRegs, 0, sizeof outputRegs);
  // Clearing also provides the end marker: each array has one element more than it needs, and that
  // last one stays zero. Outputs are 6 × 5 + 20 + 7 = 57, inputs 6 × 5 + 25 + 10 = 65; a new entry
  // needs the matching constant raised.
  std::memset(inputRegs, 0, sizeof inputRegs);
  outputRegCount = inputRegCount = 0;
  auto addOutput = [&](int32_t position, uint32_t product, uint16_t index, uint8_t sub, unsigned int* offset,
                       unsigned int* bit) {
    // The leading 0 is the alias, the same for every board as in assignPositions.
    outputRegs[outputRegCount++] = {0, static_cast<uint16_t>(position), vendor, product, index, sub, offset, bit};
  };
  auto addInput = [&](int32_t position, uint32_t product, uint16_t index, uint8_t sub, unsigned int* offset,
                      unsigned int* bit) {
    inputRegs[inputRegCount++] = {0, static_cast<uint16_t>(position), vendor, product, index, sub, offset, bit};
  };
  for (DriveSlave& d : drive) {
    for (int e = 0; e < 5; ++e) {
      // One index picks both the table row and the offset slot, which is what ties outputOffset[0]
      // to the control word.
      const ec_pdo_entry_info_t& out = Mirovanta_Drive_pdo_entries[e];
      addOutput(d.position, kMirovantaDriveProductCode, out.index, out.subindex, &d.outputOffset[e], &d.outputBit[e]);
    }
  }
  for (int e = 0; e < 20; ++e) {
    const ec_pdo_entry_info_t& out = Mirovanta_IO_Module_pdo_entries[e];
    addOutput(kIOModulePosition, kMirovantaIOModuleProductCode, out.index, out.subindex, &ioModule.outputOffset[e],
              &ioModule.outputBit[e]);
  }
  for (int e = 0; e < 7; ++e) {
    const ec_pdo_entry_info_t& out = Mirovanta_Tool_pdo_entries[e];
    addOutput(kToolPosition, kMirovantaToolProductCode, out.index, out.subindex, &tool.outputOffset[e],
              &tool.outputBit[e]);
  }
  for (DriveSlave& d : drive) {
    for (int e = 0; e < 5; ++e) {
      // Skips the five outputs at the head of the table.
      const ec_pdo_entry_info_t& in = Mirovanta_Drive_pdo_entries[5 + e];
      addInput(d.position, kMirovantaDriveProductCode, in.index, in.subindex, &d.inputOffset[e], &d.inputBit[e]);
    }
  }
  for (int e = 0; e < 25; ++e) {
    // The inputs start after the 20 outputs, so e = 0 is 0x6100:01.
    const ec_pdo_entry_info_t& in = Mirovanta_IO_Module_pdo_entries[20 + e];
    addInput(kIOModulePosition, kMirovantaIOModuleProductCode, in.index, in.subindex, &ioModule.inputOffset[e],
             &ioModule.inputBit[e]);
  }
  for (int e = 0; e < 10; ++e) {
    // Seven outputs come first, so e = 9 reaches row 16, which is 0x6000:0A.
    const ec_pdo_entry_info_t& in = Mirovanta_Tool_pdo_entries[7 + e];
    addInput(kToolPosition, kMirovantaToolProductCode, in.index, in.subindex, &tool.inputOffset[e], &tool.inputBit[e]);
  }
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::configureClocks() {
  // SYNC0 on drives, IO module, end-tool board (results ignored); the IO
  // module is the reference clock.
  for (DriveSlave& d : drive) ecrt_slave_config_dc(d.config, 0x0300, periodNs, 0, 0, 0);
  ecrt_slave_config_dc(ioModule.config, 0x0300, periodNs, 0, 0, 0);
  ecrt_slave_config_dc(tool.config, 0x0300, periodNs, 0, 0, 0);
  // A failure comes back as a negative error number, hence the sign change for strerror.
  const int ref = ecrt_master_select_reference_clock(master, ioModule.config);
  if (ref >= 0) return true;
  std::fprintf(stderr, "Failed to select reference clock: %s\n", std::strerror(-ref));
  std::fprintf(stderr, "Config DC failed.\n");
  std::fprintf(stderr, "init domain failed.\n");
  return false;
}

void SystemInterface_EtherCAT_TOLM_Zorv7::setModes(int8_t mode) {
  // Every drive gets the mode by SDO download; a refused download is reported only.
  for (int k = 0; k < kDriveCount; ++k) {
    // The arrays are indexed by bus position, not by drive number, so the first drive uses element
    // 1.
    const int p = drive[k].position;
    servoOnRequest[p] = 0;
    operationMode[p] = mode;
    uint32_t abortCode = 0;
    // The cast keeps the bit pattern, so a negative mode such as -1 is sent as 0xFF. This download
    // does not change modeOfOperation in the record, which is the value copyOutputs sends.
    const uint8_t value = static_cast<uint8_t>(mode);
    if (ecrt_master_sdo_download(master, static_cast<uint16_t>(p), 0x6060, 0, &value, 1, &abortCode) < 0) {
      std::printf("Error in writing (or downloading) SDO (of index 0x%x:0x%x) with abort code = %d\n", 0x6060, 0,
                  static_cast<int>(abortCode));
    }
  }
  // The IO module and the end-tool board get no download.
  servoOnRequest[kIOModulePosition] = servoOnRequest[kToolPosition] = 0;
  operationMode[kIOModulePosition] = operationMode[kToolPosition] = mode;
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::activate() {
  std::printf("Activating master...");
  std::fflush(stdout);
  if (ecrt_master_activate(master) == 0) return true;
  std::fprintf(stderr, "Master Activation failed.\n");
  return false;
}

bool SystemInterface_EtherCAT_TOLM_Zorv7::mapDomains() {
  usleep(1000);
  // Setting this pointer is what makes copyOutputs start writing. If the input domain then fails
  // to map, init's failure path clears both pointers again.
  outputDomainPd = ecrt_domain_data(outputDomain);
  if (!outputDomainPd) {
    rt_printf("Failed to initialize RxDomain data pointer.\n");
    std::fprintf(stderr, "Acquire domains failed.\n");
    return false;
  }
  inputDomainPd = ecrt_domain_data(inputDomain);
  if (!inputDomainPd) {
    rt_printf("Failed to initialize TxDomain data pointer.\n");
    std::fprintf(stderr, "Acquire domains failed.\n");
    return false;
  }
  return true;
}

}  // namespace TOLMHelper
