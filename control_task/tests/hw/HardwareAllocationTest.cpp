// The hardware layer's real-time paths allocate nothing and take no blocking
// lock: the bus exchange of one cycle (two sends and the simulated boards and
// arm behind them, with the control block served), the cycle's object-id
// reads and writes, the emergency-line pin functions, the force/torque
// decoding and the drives' stop a fatal signal's handler sends. What other parties post to the simulated bus is posted
// before the row's real-time part.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "control_task/hardware/FTSensor.h"
#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "control_task/tests/hw/BareLoop.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/RealtimeWindow.h"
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
    std::function<void()> before = nullptr;  ///< another party's part, off the real-time thread
  } rows[] = {
      {"bus exchange of one cycle", [&] { loop.tick(); }},
      {"a cycle applying posted commands", [&] { loop.tick(); },
       [&] {
         bus.post(torque);
         bus.post(payload);
       }},
      {"a cycle applying a brake download", [&] { loop.tick(); }, [&] { bus.post(brake); }},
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
      // The cycle's pin changes; the emergency-line thread's read (which takes
      // the chip's lock) comes between them.
      {"emergency-line pins",
       [&] {
         tp_offpin(1, 0x80);
         tp_onpin(1, 0x80);
       },
       [&] { tp_readport(0); }},
      {"force/torque decoding",
       [&] {
         ft.setFTValue(counts);
         ft.update();
       }},
      // Last: the drives stay off after it.
      {"the drives' stop of a fatal signal", [&] { si.sendStopFrame(); }},
  };
  for (const auto& row : rows) {
    if (row.before) row.before();
    row.run();  // first use outside the count
    long allocations = 0;
    uint64_t locks = 0;
    std::string report;
    for (int k = 0; k < 200; ++k) {
      if (row.before) row.before();
      ZorvTesting::RealtimeWindow rt;
      row.run();
      rt.close();
      allocations += rt.allocations();
      locks += rt.blockingLocks();
      if (report.empty()) report = rt.lockReport();
    }
    EXPECT_EQ(allocations, 0) << row.name;
    EXPECT_EQ(locks, 0u) << row.name << "\n" << report;
  }
  // The stop reached the drives: voltage off, none enabled, the brakes
  // holding (but the one whose brake output the download above opened).
  for (int j = 1; j <= 6; ++j) {
    EXPECT_EQ(bus.controlWord(j), 0) << j;
    EXPECT_EQ(bus.statusWord(j) & 0x0004, 0) << j;
    if (j != brake.target) {
      EXPECT_TRUE(bus.brakeEngaged(j)) << j;
    }
  }
  TOLMPlatform::setPortIO(nullptr);
  TOLMHelper::nct6106dResetPrivilege();
  si.releaseMaster();
  EXPECT_TRUE(bus.misuses().empty());
}

}  // namespace
