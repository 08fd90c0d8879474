#pragma once
// The real-time cycle's exchange with the bus, without the controller: the
// master calls in the control task's order (input exchange, then output
// exchange), the drives' control words chosen from their status words as the
// cycle chooses them, and whatever target torques the test sets.
#include <cstdint>

#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"
#include "platform/Xenomai.h"

namespace ZorvHardwareTesting {

struct BareLoop {
  explicit BareLoop(TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7& si) : si(si) {}

  /// Input exchange: master state, inputs into the records, the input domain
  /// queued and sent with the clocks synchronised.
  void readSensors() {
    ecrt_master_state(si.master, &state);
    ecrt_master_receive(si.master);
    ecrt_domain_process(si.inputDomain);
    si.copyInputs();
    ecrt_domain_queue(si.inputDomain);
    ecrt_master_application_time(si.master, rt_timer_read());
    ecrt_master_sync_reference_clock(si.master);
    ecrt_master_sync_slave_clocks(si.master);
    ecrt_master_send(si.master);
    si.readBuffer(0x60410, statusWord);
  }

  /// Output exchange: the control words by servo request and status word,
  /// the mode of operation, the target torques.
  void writeActuators() {
    ecrt_master_receive(si.master);
    ecrt_domain_process(si.outputDomain);
    for (int k = 0; k < TOLMHelper::kDriveCount; ++k) {
      const int p = TOLMHelper::kFirstDrivePosition + k;
      TOLMHelper::DriveSlave& d = si.drive[k];
      const uint16_t sw = statusWord[p];
      uint16_t cw = 0;
      if (si.servoOnRequest[p]) {
        if (sw & 0x06) {
          cw = 15;
          si.slaveReady[p] = 1;
        } else if (sw & 0x01) {
          cw = 7;
          si.slaveReady[p] = 1;
        } else if (sw & 0x08) {
          cw = 128;
        } else {
          cw = 6;
        }
      }
      d.controlWord = cw;
      d.modeOfOperation = si.operationMode[p];
      d.targetTorque = targetTorque[p];
    }
    si.slaveReady[TOLMHelper::kIOModulePosition] = si.slaveReady[TOLMHelper::kToolPosition] = 1;
    si.copyOutputs();
    ecrt_domain_queue(si.outputDomain);
    ecrt_master_send(si.master);
  }

  void tick() {
    readSensors();
    writeActuators();
  }
  void ticks(int n) {
    for (int k = 0; k < n; ++k) tick();
  }

  TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7& si;
  ec_master_state_t state{};
  uint16_t statusWord[8] = {};
  int16_t targetTorque[8] = {};
};

}  // namespace ZorvHardwareTesting
