/*
 * Describes the kinds of board the simulated bus knows and answers for one board's process data,
 * SDO transfers and drive state. The device table is built once, with byte offsets derived from
 * the order of the entries, and process data entries are found through those offsets in a board's
 * rx and tx images. SDO transfers use the same images, but some drive objects live in DriveModel
 * instead. DriveModel turns control words into state changes and its state back into a status
 * word. A board without a description reads as 0 and ignores writes to its entries.
 */
#include "simulation/ethercat/SimulatedSlave.h"

#include <cstring>

namespace ZorvSimulation {

namespace {

// Fills in the offsets that the table leaves at 0. The drive's rx entries of 16, 32, 32, 16 and 8
// bits get offsets 0, 2, 6, 10 and 12, which makes rxBytes 13. Each total must fit the 64-byte
// images of SimSlave; the largest here is the IO module's tx with 33.
DeviceDef makeDevice(SlaveKind kind, uint32_t product, const char* name, uint16_t rxPdo, uint16_t txPdo,
                     std::vector<PdoEntryDef> rx, std::vector<PdoEntryDef> tx) {
  DeviceDef d{kind, product, name, rxPdo, txPdo, std::move(rx), std::move(tx), 0, 0};
  for (auto* list : {&d.rx, &d.tx}) {
    uint16_t off = 0;
    for (auto& e : *list) {
      e.offset = off;
      off = static_cast<uint16_t>(off + e.bits / 8);
    }
    (list == &d.rx ? d.rxBytes : d.txBytes) = off;
  }
  return d;
}

// Both ends are included: subindexes 5 to 6 give two entries, 7 to 7 gives one.
std::vector<PdoEntryDef> range(uint16_t index, int firstSub, int lastSub, uint8_t bits) {
  std::vector<PdoEntryDef> v;
  for (int s = firstSub; s <= lastSub; ++s) v.push_back({index, static_cast<uint8_t>(s), bits, 0});
  return v;
}

// The order of the parts is kept, and it decides the byte offsets.
std::vector<PdoEntryDef> concat(std::initializer_list<std::vector<PdoEntryDef>> parts) {
  std::vector<PdoEntryDef> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Built on the first call and kept until the program ends, so pointers into it stay valid as long
// as nobody changes the vector.
const std::vector<DeviceDef>& devices() {
  // The boards' own descriptions: every entry is a whole number of bytes.
  static const std::vector<DeviceDef> d = {
      makeDevice(SlaveKind::kDrive, kDriveProduct, "joint drive", 0x1600, 0x1A00,
                 {{0x6040, 0, 16, 0}, {0x607A, 0, 32, 0}, {0x60FF, 0, 32, 0}, {0x6071, 0, 16, 0}, {0x6060, 0, 8, 0}},
                 {{0x6041, 0, 16, 0}, {0x6064, 0, 32, 0}, {0x606C, 0, 32, 0}, {0x6077, 0, 16, 0}, {0x6061, 0, 8, 0}}),
      makeDevice(
          SlaveKind::kIOModule, kIOModuleProduct, "IO module", 0x1610, 0x1A10,
          concat({range(0x7100, 1, 4, 8), range(0x7100, 5, 6, 16), range(0x7100, 7, 7, 32), range(0x7100, 8, 0x14, 8)}),
          concat({range(0x6100, 1, 4, 8), range(0x6100, 5, 0x0C, 16), range(0x6100, 0x0D, 0x19, 8)})),
      makeDevice(SlaveKind::kTool, kToolProduct, "end-tool board", 0x1600, 0x1A00,
                 concat({range(0x7000, 1, 2, 8), range(0x7000, 3, 3, 32), range(0x7000, 4, 7, 8)}),
                 concat({range(0x6000, 1, 2, 8), range(0x6000, 3, 8, 16), range(0x6000, 9, 0x0A, 8)})),
  };
  return d;
}

const PdoEntryDef* find(const std::vector<PdoEntryDef>& list, uint16_t index, uint8_t sub) {
  for (const auto& e : list)
    if (e.index == index && e.subindex == sub) return &e;
  return nullptr;
}

// Takes at most 8 bytes and relies on a little-endian host. The result is zero-extended: a 16-bit
// -1 comes back as 65535, so callers narrow it to the signed type themselves.
uint64_t readBytes(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(bytes));
  return v;
}

}  // namespace

const PdoEntryDef* DeviceDef::findRx(uint16_t index, uint8_t sub) const { return find(rx, index, sub); }
const PdoEntryDef* DeviceDef::findTx(uint16_t index, uint8_t sub) const { return find(tx, index, sub); }

const DeviceDef* deviceForProduct(uint32_t product) {
  for (const auto& d : devices())
    if (d.product == product) return &d;
  return nullptr;
}

// ---- CiA 402 ----------------------------------------------------------------------

uint16_t DriveModel::statusWord() const {
  switch (state) {
    case DriveState::kSwitchOnDisabled: return 0x0250;
    case DriveState::kReadyToSwitchOn: return 0x0231;
    case DriveState::kSwitchedOn: return 0x0233;
    case DriveState::kOperationEnabled: return 0x0237;
    case DriveState::kFault: return 0x0218;
  }
  // Reached only when state holds a value outside the enumeration.
  return 0;
}

void DriveModel::fault(uint16_t code, bool latched) {
  state = DriveState::kFault;
  errorCode = code;
  faultLatched = latched;
}

void DriveModel::control(uint16_t word) {
  // Must be computed before lastControlWord is overwritten. Of two words 128 in a row only the
  // first is an edge.
  const bool resetEdge = (word & 0x80) && !(lastControlWord & 0x80);
  lastControlWord = word;
  // In a fault every command but the reset is ignored. A latched fault uses up the edge, so once
  // it is cleared bit 7 has to go low and rise again.
  if (state == DriveState::kFault) {
    if (resetEdge && !faultLatched) {
      state = DriveState::kSwitchOnDisabled;
      errorCode = 0;
    }
    return;
  }
  if (word & 0x80) return;  // fault reset without a fault: no command
  // Takes up this cycle's transition whatever the command is, so even a disable voltage acts only
  // from the next cycle.
  if (holdSwitchedOn && state == DriveState::kOperationEnabled) {
    state = DriveState::kSwitchedOn;
    return;
  }
  if (!(word & 0x02)) {  // disable voltage
    state = DriveState::kSwitchOnDisabled;
    return;
  }
  if (!(word & 0x04)) {  // quick stop: stops and disables
    state = DriveState::kSwitchOnDisabled;
    return;
  }
  // Bits 1 and 2 are known to be set here, leaving 6, 7, 14 and 15. 14 matches no branch and keeps
  // the state.
  const uint16_t command = word & 0x0F;
  if (command == 0x06) {  // shutdown
    state = DriveState::kReadyToSwitchOn;
  } else if (command == 0x07) {  // switch on (or disable operation)
    // From switch-on disabled a 7 does nothing; a shutdown has to come first.
    if (state != DriveState::kSwitchOnDisabled) state = DriveState::kSwitchedOn;
  } else if (command == 0x0F) {  // enable operation
    // One step per call: 15 held from ready to switch on gives 0x0233, then 0x0237 on the next
    // cycle.
    if (state == DriveState::kReadyToSwitchOn)
      state = DriveState::kSwitchedOn;
    else if (state == DriveState::kSwitchedOn && !holdSwitchedOn)
      state = DriveState::kOperationEnabled;
  }
}

// ---- One board --------------------------------------------------------------------

uint64_t SimSlave::rxValue(uint16_t index, uint8_t sub) const {
  const PdoEntryDef* e = def ? def->findRx(index, sub) : nullptr;
  return e ? readBytes(rx.data() + e->offset, e->bits / 8) : 0;
}

uint64_t SimSlave::txValue(uint16_t index, uint8_t sub) const {
  const PdoEntryDef* e = def ? def->findTx(index, sub) : nullptr;
  return e ? readBytes(tx.data() + e->offset, e->bits / 8) : 0;
}

// Stores only the entry's low bytes, so 0x1234 written to an 8-bit entry leaves 0x34. False means
// the board has no such input entry.
bool SimSlave::setTx(uint16_t index, uint8_t sub, uint64_t value) {
  const PdoEntryDef* e = def ? def->findTx(index, sub) : nullptr;
  if (!e) return false;
  std::memcpy(tx.data() + e->offset, &value, e->bits / 8);
  return true;
}

void SimSlave::setRx(uint16_t index, uint8_t sub, uint64_t value) {
  const PdoEntryDef* e = def ? def->findRx(index, sub) : nullptr;
  if (e) std::memcpy(rx.data() + e->offset, &value, e->bits / 8);
}

// Most branches collect the value in a local buffer, and the capacity is checked before anything
// is copied out. On an abort, out and length stay untouched.
uint32_t SimSlave::upload(uint16_t index, uint8_t sub, uint8_t* out, size_t capacity, size_t& length) const {
  uint8_t value[8] = {};
  size_t n = 0;
  // The text is sent without a terminating zero; its length is the only end mark.
  if (index == 0x100A && sub == 0) {
    if (firmware.size() > capacity) return kAbortLength;
    std::memcpy(out, firmware.data(), firmware.size());
    length = firmware.size();
    return 0;
  }
  if (isDrive() && index == kBrakeOutputIndex && sub == kBrakeOutputSubindex) {
    std::memcpy(value, &drive.brakeOutput, 4);
    n = 4;
  } else if (isDrive() && sub == 0 &&
             (index == 0x603F || index == 0x609A || index == 0x60B1 || index == 0x607C || index == 0x6060)) {
    // 0x6060 is also an rx entry, but for a drive it is answered here from drive.mode, ahead of
    // the image lookup.
    if (index == 0x603F) {
      std::memcpy(value, &drive.errorCode, 2);
      n = 2;
    } else if (index == 0x6060) {
      std::memcpy(value, &drive.mode, 1);
      n = 1;
    } else {
      // Picks the monitor slot: 0x609A is 0, 0x60B1 is 1 and 0x607C is 2. The raw four bytes of
      // the float are sent.
      const int k = index == 0x609A ? 0 : index == 0x60B1 ? 1 : 2;
      std::memcpy(value, &drive.monitor[k], 4);
      n = 4;
    }
  } else if (const PdoEntryDef* e = def ? def->findTx(index, sub) : nullptr) {
    std::memcpy(value, tx.data() + e->offset, e->bits / 8);
    n = e->bits / 8;
  } else if (const PdoEntryDef* r = def ? def->findRx(index, sub) : nullptr) {
    std::memcpy(value, rx.data() + r->offset, r->bits / 8);
    n = r->bits / 8;
  } else {
    return kAbortNoObject;
  }
  if (n > capacity) return kAbortLength;
  std::memcpy(out, value, n);
  length = n;
  return 0;
}

// Lengths must match exactly and are checked before any write, so a refused download changes
// nothing.
uint32_t SimSlave::download(uint16_t index, uint8_t sub, const uint8_t* data, size_t length) {
  if (isDrive() && index == 0x6060 && sub == 0) {
    if (length != 1) return kAbortLength;
    std::memcpy(&drive.mode, data, 1);
    // Keeps the rx image in step with drive.mode, so rxValue reports the downloaded mode too.
    setRx(0x6060, 0, static_cast<uint8_t>(drive.mode));
    return 0;
  }
  if (isDrive() && index == kBrakeOutputIndex && sub == kBrakeOutputSubindex) {
    if (length != 4) return kAbortLength;
    std::memcpy(&drive.brakeOutput, data, 4);
    return 0;
  }
  if (const PdoEntryDef* e = def ? def->findRx(index, sub) : nullptr) {
    if (length != e->bits / 8u) return kAbortLength;
    std::memcpy(rx.data() + e->offset, data, length);
    return 0;
  }
  // Writable objects have returned by now, so this only tells readable ones from absent ones:
  // 0x6041 on a drive is read-only, 0x2001 is no object.
  if ((def && def->findTx(index, sub)) || (index == 0x100A && sub == 0) ||
      (isDrive() && sub == 0 && (index == 0x603F || index == 0x609A || index == 0x60B1 || index == 0x607C)))
    return kAbortReadOnly;
  return kAbortNoObject;
}

}  // namespace ZorvSimulation
