// The hardware layer across threads and processes: the chip's sequences stay
// whole and a pin change never waits for another thread's access; SDO
// requests used the supervisor's way while the cycle runs; the simulator's
// control block driven by the command-line tool from another process while
// a cycle runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "control_task/hardware/SystemInterface_EtherCAT_TOLM_Zorv7.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "control_task/tests/hw/BareLoop.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/ethercat/SimulatedBus.h"

namespace {

using ZorvSimulation::SimulatedBus;
using ZorvSimulation::SimulatedRobot;
using ZorvSimulation::SimulatedSuperIO;

/// A chip whose next data-port read blocks until the test lets it go: it
/// holds a chip function in the middle of its sequence.
class StallingChip : public SimulatedSuperIO {
 public:
  uint8_t inb(uint16_t port) override {
    if (port == kDataPort && stallNext.exchange(false)) {
      std::unique_lock<std::mutex> lock(mutex);
      stalled = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return SimulatedSuperIO::inb(port);
  }
  std::atomic<bool> stallNext{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false, released = false;
};

class ChipThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLMHelper::nct6106dResetPrivilege();
    TOLMPlatform::setPortIO(&chip);
    ASSERT_EQ(tp_gpio_init(), 0);
    tp_gpio_setdirin(0, 0x80);
    tp_gpio_setdirout(1, 0x80);
    tp_onpin(1, 0x80);
  }
  void TearDown() override {
    TOLMPlatform::setPortIO(nullptr);
    TOLMHelper::nct6106dResetPrivilege();
  }
  StallingChip chip;
};

TEST_F(ChipThreads, APinChangeNeverWaitsForAnotherThreadsAccess) {
  // The emergency-line thread is inside tp_readport, stalled between index
  // and data.
  chip.stallNext = true;
  std::thread emergencyLine([] { tp_readport(0); });
  {
    std::unique_lock<std::mutex> lock(chip.mutex);
    chip.changed.wait(lock, [&] { return chip.stalled; });
  }
  // The cycle asserts the emergency output: it returns at once, and the
  // change waits for the holder rather than the other way round.
  tp_offpin(1, 0x80);
  EXPECT_FALSE(chip.emergencyOutputAsserted());
  {
    std::lock_guard<std::mutex> lock(chip.mutex);
    chip.released = true;
  }
  chip.changed.notify_all();
  emergencyLine.join();
  EXPECT_TRUE(chip.emergencyOutputAsserted());
  EXPECT_EQ(chip.selectedDevice(), 7);
}

TEST_F(ChipThreads, SequencesStayWholeUnderThreeThreads) {
  tp_uart_set_clksrc(4, 2);
  sio_select(7);
  std::atomic<bool> stop{false};
  std::atomic<long> wrongPort{0}, wrongClock{0};
  std::thread emergencyLine([&] {
    for (int k = 0; k < 20000; ++k) {
      // Every line of port 0 is an input pulled high and no button is pressed.
      if (tp_readport(0) != 0xFF) ++wrongPort;
      (k & 1) ? tp_onpin(1, 0x80) : tp_offpin(1, 0x80);
    }
    stop = true;
  });
  std::thread cycle([&] {
    while (!stop) {
      tp_offpin(1, 0x80);
      tp_onpin(1, 0x80);
    }
  });
  std::thread uart([&] {
    while (!stop)
      if (tp_uart_get_clksrc(4) != 2) ++wrongClock;
  });
  emergencyLine.join();
  cycle.join();
  uart.join();
  EXPECT_EQ(wrongPort, 0);
  EXPECT_EQ(wrongClock, 0);
  tp_onpin(1, 0x80);
  EXPECT_FALSE(chip.emergencyOutputAsserted());
  EXPECT_EQ(chip.reg(0x12, 0xF0) & 3, 2);
  EXPECT_EQ(chip.unprivilegedAccesses(), 0);
}

struct RunningBus {
  RunningBus() {
    testing::internal::CaptureStdout();
    const int r = si.init(10, 1000000);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
  }
  ~RunningBus() {
    stopCycle();
    si.releaseMaster();
  }
  void startCycle() {
    cycleThread = std::thread([this] {
      while (!stop.load()) {
        loop.tick();
        ticks.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void stopCycle() {
    stop = true;
    if (cycleThread.joinable()) cycleThread.join();
  }
  SimulatedBus bus{SimulatedRobot::standard()};
  TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7 si;
  ZorvHardwareTesting::BareLoop loop{si};
  std::atomic<bool> stop{false};
  std::atomic<long> ticks{0};
  std::thread cycleThread;
};

TEST(SdoThreads, TheSupervisorsReadsWhileTheCycleRuns) {
  RunningBus run;
  run.bus.setMonitorValues(2, 12.5f, 101.5f, 3.0f);
  run.bus.injectDriveFault(5, 0x5441);
  run.startCycle();
  std::mutex sdoMutex;  // the interface owner's SDO mutex
  float monitor[6][3] = {};
  uint16_t error[6] = {};
  // The supervisor's pass: take what succeeded, start the next read.
  for (int pass = 0; pass < 2000; ++pass) {
    {
      std::lock_guard<std::mutex> lock(sdoMutex);
      for (int k = 0; k < 6; ++k) {
        ec_sdo_request_t* e = run.si.drive[k].sdoRequest[TOLMHelper::kSdoErrorCode];
        if (ecrt_sdo_request_state(e) == EC_REQUEST_SUCCESS) error[k] = EC_READ_U16(ecrt_sdo_request_data(e));
        ecrt_sdo_request_read(e);
        for (int m = 0; m < 3; ++m) {
          ec_sdo_request_t* r = run.si.drive[k].sdoRequest[1 + m];
          if (ecrt_sdo_request_state(r) == EC_REQUEST_SUCCESS) monitor[k][m] = EC_READ_REAL(ecrt_sdo_request_data(r));
          ecrt_sdo_request_read(r);
        }
      }
    }
    if (monitor[1][1] == 101.5f && error[4] == 0x5441 && monitor[0][0] == 25.0f) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.stopCycle();
  EXPECT_EQ(monitor[1][0], 12.5f);
  EXPECT_EQ(monitor[1][1], 101.5f);
  EXPECT_EQ(monitor[0][0], 25.0f);
  EXPECT_EQ(error[4], 0x5441);
  EXPECT_EQ(error[0], 0);
  EXPECT_TRUE(run.bus.misuses().empty());
}

TEST(ControlBlock, AnotherProcessPressesTheStopAndInjectsFaults) {
  RunningBus run;
  run.bus.attachControlBlock();
  ZorvSimulation::SimControlBlock* block = ZorvSimulation::simControlBlock();
  ASSERT_NE(block, nullptr);
  SimulatedSuperIO& chip = SimulatedSuperIO::instance();  // follows the block's button
  TOLMHelper::nct6106dResetPrivilege();
  TOLMPlatform::setPortIO(nullptr);
  ASSERT_EQ(tp_gpio_init(), 0);
  tp_gpio_setdirin(0, 0x80);
  run.startCycle();  // servos off: a fault stays until it is reset
  const std::string tool = ZORV_SIMCTL;
  const std::string out = ZorvTesting::homeDir() + "/simctl.txt";

  EXPECT_EQ(ZorvTesting::runProgram(tool, {"estop", "press"}), 0);
  EXPECT_EQ(tp_readport(0) & 0x80, 0);
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"estop", "release"}), 0);
  EXPECT_EQ(tp_readport(0) & 0x80, 0x80);

  EXPECT_EQ(ZorvTesting::runProgram(tool, {"fault", "3", "0x2310"}), 0);
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"monitor", "4", "1", "2", "140.5"}), 0);
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"input", "0", "0x6100", "3", "0xA5"}), 0);
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"input", "0", "0x6100", "3", "256"}), 1);  // an 8-bit entry
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"fault", "9", "1"}), 1);
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"torque", "1", "2", "3", "4", "5", "nan"}), 1);
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"slave", "5", "drop"}), 0);
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"status"}, out), 0);
  run.stopCycle();
  EXPECT_EQ(run.bus.errorCode(3), 0x2310);
  EXPECT_EQ(run.bus.slave(4).drive.monitor[2], 140.5f);
  EXPECT_EQ(run.bus.slave(0).txValue(0x6100, 3), 0xA5u);
  EXPECT_FALSE(run.bus.slave(5).present);
  const std::string status = ZorvTesting::readFile(out);
  EXPECT_NE(status.find("emergency stop: released"), std::string::npos) << status;
  EXPECT_NE(status.find("7 boards respond"), std::string::npos) << status;
  EXPECT_NE(status.find("    3  0x0000   0x0218  0x2310"), std::string::npos) << status;

  // With no cycle running, a command is withdrawn and reported.
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"-t", "0.2", "link", "down"}), 2);
  EXPECT_TRUE(run.bus.linkUp());
  EXPECT_EQ(ZorvTesting::runProgram(tool, {"bogus"}), 1);
  TOLMHelper::nct6106dResetPrivilege();
  EXPECT_EQ(chip.unprivilegedAccesses(), 0);
}

}  // namespace
