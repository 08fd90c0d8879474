// The hardware layer's real-time paths allocate nothing: the bus exchange of
// one cycle (two sends and the simulated boards and arm behind them, with the
// control block served), the cycle's object-id reads and writes, the
// emergency-line pin functions and the force/torque decoding.
#include <gtest/gtest.h>

#include <functional>

#include "control_task/hardware/FTSensor.h"
#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "control_task/tests/hw/BareLoop.h"
#include "platform/testing/AllocationCounter.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/ethercat/SimulatedBus.h"

namespace {

/// The ids the real-time cycle reads every tick.
const int kCycleReadIds[23] = {0x60410, 0x60640, 0x606C0, 0x60770, 0x60610,  0x60001,  0x60003, 0x60004,
                               0x60005, 0x60006, 0x60007, 0x60008, 0x61002,  0x61003,  0x61004, 0x61005,
                               0x61006, 0x61007, 0x61008, 0x61009, 0x610010, 0x610011, 0x610012};

TEST(HardwareRealTimePaths, AllocateNothing) {
  ZorvSimulation::SimulatedBus bus(ZorvSimulation::SimulatedRobot::standard());
  bus.attachControlBlock();
  TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7 si;
  testing::internal::CaptureStdout();
  ASSERT_EQ(si.init(10, 250000), 0);
  testing::internal::GetCapturedStdout();
  ZorvHardwareTesting::BareLoop loop(si);
  for (int p = 1; p <= 6; ++p) si.servoOnRequest[p] = 1;
  loop.ticks(40);
  ec_sdo_request_t* request = si.drive[2].sdoRequest[TOLMHelper::kSdoMonitor609A];

  ZorvSimulation::SimulatedSuperIO chip;
  TOLMHelper::nct6106dResetPrivilege();
  TOLMPlatform::setPortIO(&chip);
  ASSERT_EQ(tp_gpio_init(), 0);
  TOLMTool::FTSensor ft;
  unsigned char buffer[8 * 4] = {};
  const int16_t counts[6] = {1, -2, 3, -4, 5, -6};
  ZorvSimulation::SimCommand torque{};
  torque.code = ZorvSimulation::kSimExternalTorque;
  ZorvSimulation::SimCommand payload{};
  payload.code = ZorvSimulation::kSimPayload;
  payload.d[0] = 1.5;
  ZorvSimulation::SimCommand brake{};  // a drive's brake output, as the command-line tool posts it
  brake.code = ZorvSimulation::kSimSdoDownload;
  brake.target = 3;
  brake.i[0] = 0x60FE;
  brake.i[1] = 2;
  brake.i[2] = 0xAAAA;
  brake.i[3] = 4;

  const struct {
    const char* name;
    std::function<void()> run;
  } rows[] = {
      {"bus exchange of one cycle", [&] { loop.tick(); }},
      {"a cycle applying posted commands",
       [&] {
         bus.post(torque);
         bus.post(payload);
         loop.tick();
       }},
      {"a cycle applying a brake download",
       [&] {
         bus.post(brake);
         loop.tick();
       }},
      {"the cycle's 23 object-id reads",
       [&] {
         for (int id : kCycleReadIds) si.readBuffer(id, buffer);
       }},
      {"object-id writes",
       [&] {
         si.writeBuffer(0x60710, buffer);
         si.writeBuffer(0x71007, buffer);
         si.writeBuffer(5, buffer);
       }},
      {"SDO request use",
       [&] {
         ecrt_sdo_request_state(request);
         ecrt_sdo_request_data(request);
         ecrt_sdo_request_read(request);
         loop.tick();
       }},
      {"emergency-line pins",
       [&] {
         tp_offpin(1, 0x80);
         tp_onpin(1, 0x80);
         tp_readport(0);
       }},
      {"force/torque decoding",
       [&] {
         ft.setFTValue(counts);
         ft.update();
       }},
  };
  for (const auto& row : rows) {
    row.run();  // first use outside the count
    const long before = ZorvTesting::threadAllocations();
    for (int k = 0; k < 200; ++k) row.run();
    EXPECT_EQ(ZorvTesting::threadAllocations() - before, 0) << row.name;
  }
  TOLMPlatform::setPortIO(nullptr);
  TOLMHelper::nct6106dResetPrivilege();
  si.releaseMaster();
  EXPECT_TRUE(bus.misuses().empty());
}

}  // namespace
