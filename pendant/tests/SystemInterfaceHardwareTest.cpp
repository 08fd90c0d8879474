// The pendant's view of the arm's hardware interface on the simulated bus:
// the drives' error codes come back through their SDO requests, driven by
// explicit bus cycles, with injected drive faults and SDO faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/tests/hw/BareLoop.h"
#include "pendant/SystemInterfaceHardware.h"
#include "simulation/ethercat/SimulatedBus.h"

namespace {

using TOLMZorv::HRI::SystemInterfaceHardware;
using ZorvSimulation::SdoFault;

struct SimulatedDrives : ::testing::Test {
  void SetUp() override {
    si = std::make_unique<TOLMHelper::SystemInterfaceZorv7>();
    si->setJointLimits();
    testing::internal::CaptureStdout();
    const int started = si->etherCAT.init(10, 250000);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 0);
    loop = std::make_unique<ZorvHardwareTesting::BareLoop>(si->etherCAT);
    loop->ticks(20);
    hw = std::make_unique<SystemInterfaceHardware>(*si);
  }
  void TearDown() override {
    if (si->etherCAT.master) si->etherCAT.releaseMaster();
  }

  /// One look at every joint's request as getMotorStatus takes it.
  int takeAll(uint16_t codes[6], bool read[6]) {
    Poco::FastMutex::ScopedLock lock(hw->sdoMutex());
    int n = 0;
    for (int j = 0; j < 6; ++j) {
      read[j] = hw->takeErrorCodeAndRestart(hw->busPosition(j), codes[j]);
      n += read[j] ? 1 : 0;
    }
    return n;
  }

  ZorvSimulation::SimulatedBus bus{ZorvSimulation::SimulatedRobot::standard()};
  std::unique_ptr<TOLMHelper::SystemInterfaceZorv7> si;
  std::unique_ptr<ZorvHardwareTesting::BareLoop> loop;
  std::unique_ptr<SystemInterfaceHardware> hw;
};

}  // namespace

TEST_F(SimulatedDrives, ErrorCodesComeBackThroughTheSdoRequests) {
  for (int j = 0; j < 6; ++j) EXPECT_EQ(hw->busPosition(j), j + 1);
  bus.injectDriveFault(3, 0x2310);  // joint 3 of the bus counts from 1: index 2
  loop->ticks(5);

  uint16_t codes[6] = {};
  bool read[6] = {};
  // The first look only starts the reads; the bus answers them some cycles later.
  EXPECT_EQ(takeAll(codes, read), 0);
  loop->ticks(40);
  ASSERT_EQ(takeAll(codes, read), 6);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(codes[j], j == 2 ? 0x2310 : 0) << j;

  // A drive whose transfer is aborted or never answered reads as unread; the
  // others go on.
  bus.setSdoFault(2, SdoFault::kAbort, 0x06020000);
  bus.setSdoFault(5, SdoFault::kNoAnswer);
  loop->ticks(40);
  for (int j = 0; j < 6; ++j) codes[j] = 0xFFFF;
  EXPECT_EQ(takeAll(codes, read), 4);
  EXPECT_FALSE(read[1]);
  EXPECT_FALSE(read[4]);
  EXPECT_EQ(codes[1], 0xFFFF) << "an unread drive's code is not touched";
  EXPECT_EQ(codes[2], 0x2310);

  // The kept code is the interface's snapshot, which the status procedures report.
  hw->setErrorCode(2, codes[2]);
  EXPECT_EQ(hw->errorCode(2), 0x2310);
  EXPECT_EQ(si->driveSnapshot.errorCode[2], 0x2310);
}

TEST_F(SimulatedDrives, ABusThatNeverStartedHasNoRequests) {
  si->etherCAT.releaseMaster();
  TOLMHelper::SystemInterfaceZorv7 idle;
  SystemInterfaceHardware view(idle);
  uint16_t code = 7;
  Poco::FastMutex::ScopedLock lock(view.sdoMutex());
  EXPECT_FALSE(view.takeErrorCodeAndRestart(view.busPosition(0), code));
  EXPECT_FALSE(view.takeErrorCodeAndRestart(0, code)) << "the IO module has no error-code request";
  EXPECT_FALSE(view.takeErrorCodeAndRestart(9, code));
  EXPECT_EQ(code, 7);
}
