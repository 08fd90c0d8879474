#pragma once
// A small master application for the simulated bus's tests: it configures the
// eight boards with their default PDO mappings (no entry lists), registers
// the entries the tests use, sets the distributed clocks up and runs the
// control task's exchange (input domain, then output domain) one cycle at a
// time.
#include <gtest/gtest.h>

#include <functional>

#include "platform/Settings.h"
#include "platform/ethercat/EtherCATMaster.h"
#include "simulation/ethercat/SimulatedBus.h"

namespace ZorvSimulation {

struct BareMaster {
  struct DriveOffsets {
    unsigned cw, targetPosition, targetVelocity, targetTorque, mode;
    unsigned sw, position, velocity, torque, modeDisplay;
  };

  explicit BareMaster(SimulatedBus& bus) : bus(bus) {}

  /// Configures and activates; false on any refusal. `dcOnDrives` false leaves
  /// the drives without SYNC0.
  bool start(uint32_t periodNs = 250000, bool dcOnDrives = true,
             const std::function<void()>& beforeActivation = nullptr) {
    const uint32_t vendor = TOLMPlatform::Settings::ethercatVendorId();
    m = ecrt_request_master(0);
    if (!m) return false;
    for (int p = 0; p < 8; ++p) {
      const uint32_t product = p == 0 ? kIOModuleProduct : p == 7 ? kToolProduct : kDriveProduct;
      const DeviceDef* def = deviceForProduct(product);
      sc[p] = ecrt_master_slave_config(m, 0, static_cast<uint16_t>(p), vendor, product);
      if (!sc[p]) return false;
      pdos[p][0] = {def->rxPdo, 0, nullptr};
      pdos[p][1] = {def->txPdo, 0, nullptr};
      syncs[p][0] = {0, EC_DIR_OUTPUT, 0, nullptr, EC_WD_DEFAULT};
      syncs[p][1] = {1, EC_DIR_INPUT, 0, nullptr, EC_WD_DEFAULT};
      syncs[p][2] = {2, EC_DIR_OUTPUT, 1, &pdos[p][0], EC_WD_DEFAULT};
      syncs[p][3] = {3, EC_DIR_INPUT, 1, &pdos[p][1], EC_WD_DEFAULT};
      syncs[p][4] = {0xff, EC_DIR_INVALID, 0, nullptr, EC_WD_DEFAULT};
      if (ecrt_slave_config_pdos(sc[p], EC_END, syncs[p]) != 0) return false;
      if (dcOnDrives || p == 0 || p == 7) ecrt_slave_config_dc(sc[p], 0x0300, periodNs, 0, 0, 0);
    }
    out = ecrt_master_create_domain(m);
    in = ecrt_master_create_domain(m);
    if (!out || !in) return false;
    int no = 0, ni = 0;
    auto o = [&](int p, uint16_t idx, uint8_t sub, unsigned* off) {
      outRegs[no++] = {0, static_cast<uint16_t>(p), vendor, productAt(p), idx, sub, off, nullptr};
    };
    auto i = [&](int p, uint16_t idx, uint8_t sub, unsigned* off) {
      inRegs[ni++] = {0, static_cast<uint16_t>(p), vendor, productAt(p), idx, sub, off, nullptr};
    };
    for (int j = 1; j <= 6; ++j) {
      DriveOffsets& d = drive[j];
      o(j, 0x6040, 0, &d.cw);
      o(j, 0x607A, 0, &d.targetPosition);
      o(j, 0x60FF, 0, &d.targetVelocity);
      o(j, 0x6071, 0, &d.targetTorque);
      o(j, 0x6060, 0, &d.mode);
      i(j, 0x6041, 0, &d.sw);
      i(j, 0x6064, 0, &d.position);
      i(j, 0x606C, 0, &d.velocity);
      i(j, 0x6077, 0, &d.torque);
      i(j, 0x6061, 0, &d.modeDisplay);
    }
    o(0, 0x7100, 0x03, &ioDo);
    o(7, 0x7000, 0x02, &toolDo);
    i(0, 0x6100, 0x02, &ioDi);
    i(0, 0x6100, 0x07, &ioFt);
    i(7, 0x6000, 0x03, &toolFt);
    outRegs[no] = {};
    inRegs[ni] = {};
    if (ecrt_domain_reg_pdo_entry_list(out, outRegs) != 0) return false;
    if (ecrt_domain_reg_pdo_entry_list(in, inRegs) != 0) return false;
    if (ecrt_master_select_reference_clock(m, sc[0]) != 0) return false;
    if (beforeActivation) beforeActivation();
    if (ecrt_master_activate(m) != 0) return false;
    outPd = ecrt_domain_data(out);
    inPd = ecrt_domain_data(in);
    return outPd && inPd;
  }

  static uint32_t productAt(int p) { return p == 0 ? kIOModuleProduct : p == 7 ? kToolProduct : kDriveProduct; }

  /// The first half of the control task's cycle: inputs in, input domain out.
  void readInputs() {
    ecrt_master_receive(m);
    ecrt_domain_process(in);
    ecrt_domain_queue(in);
    ecrt_master_application_time(m, ++appTime * 250000);
    ecrt_master_sync_reference_clock(m);
    ecrt_master_sync_slave_clocks(m);
    ecrt_master_send(m);
  }
  /// The second half: the output domain with what the test wrote into it.
  void writeOutputs() {
    ecrt_master_receive(m);
    ecrt_domain_process(out);
    ecrt_domain_queue(out);
    ecrt_master_send(m);
  }
  void cycle() {
    readInputs();
    writeOutputs();
  }
  void cycles(int n) {
    for (int k = 0; k < n; ++k) cycle();
  }

  uint16_t statusWord(int j) const { return EC_READ_U16(inPd + drive[j].sw); }
  int32_t position(int j) const { return EC_READ_S32(inPd + drive[j].position); }
  int32_t velocity(int j) const { return EC_READ_S32(inPd + drive[j].velocity); }
  int16_t torque(int j) const { return EC_READ_S16(inPd + drive[j].torque); }
  int8_t modeDisplay(int j) const { return EC_READ_S8(inPd + drive[j].modeDisplay); }
  void setControlWord(int j, uint16_t cw) { EC_WRITE_U16(outPd + drive[j].cw, cw); }
  void setMode(int j, int8_t mode) { EC_WRITE_S8(outPd + drive[j].mode, mode); }
  void setTargetTorque(int j, int16_t t) { EC_WRITE_S16(outPd + drive[j].targetTorque, t); }
  void setTargetPosition(int j, int32_t p) { EC_WRITE_S32(outPd + drive[j].targetPosition, p); }

  /// Walks drive j to operation enabled in `mode`: the control word follows
  /// the status word as the control task's cycle does. Cycles taken, or -1.
  int enable(int j, int8_t mode, int maxCycles = 100) {
    for (int k = 0; k < maxCycles; ++k) {
      readInputs();
      const uint16_t s = statusWord(j);
      if ((s & 0xFF) == 0x37) return k;
      setMode(j, mode);
      if (mode == 8) setTargetPosition(j, position(j));  // the arm stands on its brake
      setControlWord(j, (s & 0x06) ? 15 : (s & 0x01) ? 7 : (s & 0x08) ? 128 : 6);
      writeOutputs();
    }
    return -1;
  }

  void release() {
    if (m) ecrt_release_master(m);
    m = nullptr;
  }

  SimulatedBus& bus;
  ec_master_t* m = nullptr;
  ec_slave_config_t* sc[8] = {};
  ec_pdo_info_t pdos[8][2];
  ec_sync_info_t syncs[8][5];
  ec_domain_t *out = nullptr, *in = nullptr;
  uint8_t *outPd = nullptr, *inPd = nullptr;
  ec_pdo_entry_reg_t outRegs[64], inRegs[64];
  DriveOffsets drive[7] = {};
  unsigned ioDo = 0, toolDo = 0, ioDi = 0, ioFt = 0, toolFt = 0;
  uint64_t appTime = 0;
};

}  // namespace ZorvSimulation
