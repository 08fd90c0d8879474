// The control task on the simulated bus, driven in lock-step: start-up from
// the robot-spec files with the firmware and end-tool answers scripted from
// the simulated robot's description, its faults, the cycle's exchanges with
// the boards, its records in "zorvSHM", and the short shutdown path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "EventRecorder.h"
#include "control_task/tests/task/TaskRig.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "simulation/devices/SimulatedSuperIO.h"

using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;
using ZorvTesting::TaskRig;
namespace SD = TOLMZorv::SharedData;

namespace {

// Copies a record of type T out of the shared block at a byte offset. The copy goes through
// memcpy, so the offset need not suit T's alignment; T must be trivially copyable, and offset plus
// its size must stay inside the block. The result is a snapshot and doesn't follow later cycles.
template <typename T>
T recordAt(TaskRig& rig, uint32_t offset) {
  T r;
  std::memcpy(&r, rig.shm() + offset, sizeof r);
  return r;
}

// Samples the block instead of reading it whole: one byte in every 64 over its full length, then
// the first 256 bytes at each of four record offsets. A non-zero byte that falls between samples
// and outside those four stretches goes unnoticed.
bool blockIsZero(TaskRig& rig) {
  const unsigned char* d = rig.shm();
  for (uint32_t i = 0; i < SD::kZorvShmSize; i += 64)
    if (d[i] != 0) return false;
  for (uint32_t off : {SD::kRobotRTOffset, SD::kRobotStatusOffset, SD::kSystemInfoOffset, SD::kRobotControlOffset})
    for (uint32_t i = 0; i < 256; ++i)
      if (d[off + i] != 0) return false;
  return true;
}

// Keeps the events of type 0 in the order they were recorded, as copies, so the result stays fixed
// while the recorder goes on.
std::vector<RecordedEvent> safetyEvents(EventRecorder& recorder) {
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : recorder.events())
    if (e.type == 0) out.push_back(e);
  return out;
}

// The name is appended directly, so the directory string has to end in a separator. The result of
// the removal is ignored: a file that is already absent is fine.
void removeSpec(const char* name) { std::remove((TOLMPlatform::Settings::robotSpecDir() + name).c_str()); }

}  // namespace

// One rate must reach four places as the same period: the task, the bus (in nanoseconds), the
// controller and the axes. A rate of 500 gives 1/500 = 0.002 s and 2,000,000 ns; a rate of 0 falls
// back to 0.00025 s, which is 4000 cycles a second.
TEST(ControlTask, PeriodFromTheHostsRate) {
  const struct {
    int rate;
    double period;
    uint32_t sync0;
  } cases[] = {{0, 0.00025, 250000}, {1000, 0.001, 1000000}, {500, 0.002, 2000000}};
  for (const auto& c : cases) {
    TaskRig rig(TaskRig::standardRobot(), c.rate);
    rig.scriptTools();
    ASSERT_TRUE(rig.start()) << c.rate;
    EXPECT_DOUBLE_EQ(rig.task().period, c.period) << c.rate;
    EXPECT_EQ(rig.bus().periodNs(), c.sync0) << c.rate;
    EXPECT_EQ(rig.task().controller.period, c.period) << c.rate;
    EXPECT_EQ(rig.task().systemInterface.axes[2].axisPeriod, c.period) << c.rate;
  }
}

TEST(ControlTask, StartupFaultsRaiseTheirEvent) {
  // The simulated input belongs to a process-wide instance, so a level left by an earlier test
  // would still apply here.
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  struct Row {
    const char* what;
    std::function<void(ZorvSimulation::SimulatedRobot&)> robot;
    std::function<void(TaskRig&)> home;
    int first;  // of event 80; 0: none
  };
  const Row rows[] = {
      {"everything valid", nullptr, nullptr, 0},
      {"no zero positions anywhere", [](ZorvSimulation::SimulatedRobot& r) { r.endToolStatus = 0; },
       [](TaskRig&) { removeSpec("ZeroPosZorv7.xml"); }, 1},
      {"torque value 0", nullptr,
       [](TaskRig& rig) {
         // Only index 2 gets the value 0; the other five keep the value from the robot's own
         // description, so that a single constant is at fault.
         std::string doc = "<TorqueConstants>";
         for (int j = 0; j < 6; ++j)
           doc += "<constant index=\"" + std::to_string(j) + "\" power=\"1\" rev=\"C\" value=\"" +
                  (j == 2 ? std::string("0") : std::to_string(rig.robot.joints[j].torqueFileValue)) + "\"/>";
         ZorvTesting::writeFile(TOLMPlatform::Settings::robotSpecDir() + "TorqueConstantZorv7.xml",
                                doc + "</TorqueConstants>");
       },
       13},
      {"drive revision differs from the file", [](ZorvSimulation::SimulatedRobot& r) { r.joints[3].revision = 'B'; },
       nullptr, 13},
      {"a drive's firmware cannot be read", [](ZorvSimulation::SimulatedRobot& r) { r.firmware[4] = ""; }, nullptr, 13},
      {"no serial number anywhere", [](ZorvSimulation::SimulatedRobot& r) { r.endToolStatus = 0; },
       [](TaskRig&) { removeSpec("SerialNumberZorv7.xml"); }, 100},
      {"a slave is missing", nullptr, [](TaskRig& rig) { rig.bus().setSlavePresent(6, false); }, 200},
  };
  for (const Row& row : rows) {
    ZorvSimulation::SimulatedRobot robot = TaskRig::standardRobot();
    // The robot is changed before the rig is built from it, whereas the home step needs an
    // existing rig and has to run before start, which reads the files.
    if (row.robot) row.robot(robot);
    TaskRig rig(robot);
    rig.scriptTools();
    if (row.home) row.home(rig);
    // Recording begins before start, because the events looked for are raised during start-up.
    EventRecorder recorder;
    ASSERT_TRUE(rig.start()) << row.what;
    const auto events = safetyEvents(recorder);
    if (row.first == 0) {
      EXPECT_TRUE(events.empty()) << row.what;
      EXPECT_TRUE(rig.task().autoServoOn.load()) << row.what;
      EXPECT_FALSE(rig.task().controller.emergencyLatch.load()) << row.what;
      continue;
    }
    // Exactly one event is expected: a fault that also set off a second report would fail here.
    // Start itself still succeeds in every row; the fault shows in the event, the cleared
    // automatic flags and the latch.
    ASSERT_EQ(events.size(), 1u) << row.what;
    EXPECT_EQ(events[0].code, 80) << row.what;
    EXPECT_EQ(events[0].sub, row.first) << row.what;
    EXPECT_FALSE(rig.task().autoServoOn.load()) << row.what;
    EXPECT_FALSE(rig.task().autoStartDefaultProgram.load()) << row.what;
    EXPECT_TRUE(rig.task().controller.emergencyLatch.load()) << row.what;
  }
}

// Checks both ends of the chain long after start-up: the controller's servo states stay 0, and the
// control words that reach drives 1 to 6 stay 0 as well.
TEST(ControlTask, AStartupEventKeepsTheServosOffPastTheStagedServoOn) {
  ZorvSimulation::SimulatedRobot robot = TaskRig::standardRobot();
  robot.endToolStatus = 0;
  TaskRig rig(robot, 1000);
  rig.scriptTools();
  removeSpec("SerialNumberZorv7.xml");
  ASSERT_TRUE(rig.start());
  rig.tickTo(12.5);
  EXPECT_TRUE(rig.allServos(0));
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(rig.bus().controlWord(j), 0) << j;
}

// The counterpart of the missing-slave row above, which reports 200 with the input off. With the
// input on, start still returns true and leaves the slaves uninitialized, but no safety event is
// raised. Events are read straight after start, with no cycle ticked.
TEST(ControlTask, EmergencyInputAtStartWithASlaveMissingIsNotReportedBefore15s) {
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(true);
  TaskRig rig;
  rig.bus().setSlavePresent(3, false);
  EventRecorder recorder;
  ASSERT_TRUE(rig.start());
  // Switched off again at once, since the instance outlives this test.
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  EXPECT_TRUE(safetyEvents(recorder).empty());
  EXPECT_FALSE(rig.task().systemInterface.slavesInitialized);
  EXPECT_FALSE(rig.task().autoServoOn.load());
}

TEST(ControlTask, BusStartFailureStopsTheTaskAndCleanupTakesTheShortPath) {
  TaskRig rig;
  rig.scriptTools();
  rig.bus().initFaults.noMaster = true;
  EventRecorder recorder;
  EXPECT_FALSE(rig.start());
  EXPECT_FALSE(rig.task().running);
  EXPECT_FALSE(rig.task().etherCATInitialized);
  EXPECT_TRUE(rig.allServos(0));
  EXPECT_FALSE(rig.task().systemThread.isRunning());
  // Shutdown is called although start failed, so it has to cope with a bus that was never
  // initialized and a system thread that isn't running.
  rig.shutdown();
  recorder.settle();
  EXPECT_TRUE(recorder.events(2, 100).empty());
  EXPECT_TRUE(blockIsZero(rig));
}

TEST(ControlTask, UserConfigurationWithoutAutomaticServoOn) {
  TaskRig rig(TaskRig::standardRobot(), 1000);
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false, "defProgConfig": {"onStartProgramIdx": -1}}})");
  ASSERT_TRUE(rig.start());
  EXPECT_FALSE(rig.task().autoServoOn.load());
  // The same time as in the start-up event test, but here the configuration alone keeps the servos
  // off: no fault is involved, so a later request can still succeed.
  rig.tickTo(12.5);
  EXPECT_TRUE(rig.allServos(0));
  // A user's servo-on (state 2) is completed by the cycle.
  for (int j = 0; j < 6; ++j) rig.task().controller.robot.servo[j] = 2;
  EXPECT_TRUE(rig.tickUntil([&] { return rig.allServos(1); }, 1.0));
}

/// A started task whose servos are switched on by the test, not by the
/// staged servo-on.
class ControlTaskCycle : public ::testing::Test {
 protected:
  // The configuration is written before start, so that the flag is off when the task comes up. The
  // 20 ticks then let the cycle run before a test body touches inputs or servo states.
  void SetUp() override {
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    rig = std::make_unique<TaskRig>();
    rig->scriptTools();
    rig->setUserConfig(R"({"onStart": {"autoServoOn": false}})");
    ASSERT_TRUE(rig->start());
    rig->tick(20);
  }
  void TearDown() override { rig.reset(); }
  // Requests state 2 on each joint and ticks until the cycle has turned them all into 1. A fatal
  // failure in here returns from this helper only, not from the test that called it.
  void servosOn() {
    for (int j = 0; j < 6; ++j) task().controller.robot.servo[j] = 2;
    ASSERT_TRUE(rig->tickUntil([&] { return rig->allServos(1); }, 1.0));
  }
  TOLMZorv::ZorvControlTask& task() { return rig->task(); }
  ZorvSimulation::SimulatedBus& bus() { return rig->bus(); }
  std::unique_ptr<TaskRig> rig;
};

// Drives are numbered from 1 on the bus and joints from 0 in the controller, so holding drive 4
// must stall servo[3] and no other joint.
TEST_F(ControlTaskCycle, ServoOnCompletesOnlyOnAnEnabledDrive) {
  bus().holdSwitchedOn(4, true);
  for (int j = 0; j < 6; ++j) task().controller.robot.servo[j] = 2;
  ASSERT_TRUE(rig->tickUntil(
      [&] {
        for (int j : {0, 1, 2, 4, 5})
          if (task().controller.robot.servo[j].load() != 1) return false;
        return true;
      },
      1.0));
  // More cycles after the others have finished, to show that the held joint stays pending and is
  // not completed by a delay.
  rig->tick(50);
  EXPECT_EQ(task().controller.robot.servo[3].load(), 2);  // joint 4 is drive 4 (index 3)
  // The brake flag stays 1 while the request is pending and drops to 0 only once the servo state
  // is 1, so the joint isn't let go before its drive is enabled.
  EXPECT_EQ(task().controller.robot.brake[3].load(), 1);
  // 0x33 has bits 0, 1, 4 and 5 set but not bit 2, operation enabled: the drive is switched on
  // without delivering torque, although control word 15 already asks for operation.
  EXPECT_EQ(bus().statusWord(4) & 0xFF, 0x33);
  EXPECT_EQ(bus().controlWord(4), 15);
  bus().holdSwitchedOn(4, false);
  EXPECT_TRUE(rig->tickUntil([&] { return task().controller.robot.servo[3].load() == 1; }, 1.0));
  EXPECT_EQ(task().controller.robot.brake[3].load(), 0);
}

TEST_F(ControlTaskCycle, ControlWordsFollowServoStateAndDriveFaults) {
  servosOn();
  // Index 1 is drive 2; drive 3 is checked as well to show that switching off one joint leaves its
  // neighbour enabled.
  task().controller.robot.servo[1] = 0;
  rig->tick(3);
  EXPECT_EQ(bus().controlWord(2), 0);
  EXPECT_EQ(bus().controlWord(3), 15);
  // A faulted drive that is asked to switch on gets fault resets until the
  // fault is gone.
  bus().injectDriveFault(5, 0x2310, true);
  rig->tick(5);
  // Checked cycle by cycle, so that a reset alternating with another control word would be caught.
  for (int i = 0; i < 10; ++i) {
    rig->tick(1);
    EXPECT_EQ(bus().controlWord(5), 128);
  }
  // The fault gone, fault resets go on until the servo is switched off and on
  // again (a drive resets on the rising edge of bit 7).
  bus().clearDriveFault(5);
  rig->tick(5);
  EXPECT_EQ(bus().controlWord(5), 128);
  // Going through state 0 makes the control word 0, which clears bit 7; only then can the new
  // request run the normal switch-on sequence up to 15.
  task().controller.robot.servo[4] = 0;
  rig->tick(2);
  EXPECT_EQ(bus().controlWord(5), 0);
  task().controller.robot.servo[4] = 2;
  EXPECT_TRUE(rig->tickUntil([&] { return task().controller.robot.servo[4].load() == 1; }, 1.0));
  EXPECT_EQ(bus().controlWord(5), 15);
}

// The second byte is the handshake: the cycle takes a command marked 1 and clears the mark to 0
// within one tick. A mark of 2 is not picked up and stays as written, even after three ticks.
TEST_F(ControlTaskCycle, ShortCommandHandedOverOnce) {
  volatile uint8_t* shortCmd = task().shortCommand;
  ASSERT_NE(shortCmd, nullptr);
  shortCmd[0] = 'k';
  shortCmd[1] = 1;
  rig->tick(1);
  EXPECT_EQ(shortCmd[1], 0);
  shortCmd[1] = 2;
  rig->tick(3);
  EXPECT_EQ(shortCmd[1], 2);
}

TEST_F(ControlTaskCycle, IOAndForceTorqueThroughTheImage) {
  TOLMZorv::HRI::SmartIOManager& io = *TOLMZorv::HRI::SmartIOManager::getInstance();
  ASSERT_TRUE(bus().setInput(0, 0x6100, 3, 0xA5));
  ASSERT_TRUE(bus().setInput(0, 0x6100, 4, 0x3C));
  // Only the low four bits of this byte are inputs 16 to 19. The high bits are set on purpose:
  // input 20 must still read false, which fails if they leak through.
  ASSERT_TRUE(bus().setInput(0, 0x6100, 2, 0xF9));
  ASSERT_TRUE(bus().setInput(0, 0x6100, 5, 1234));
  // The image carries unsigned 16-bit values, so -150 goes in as 65386 and must come back with its
  // sign.
  ASSERT_TRUE(bus().setInput(7, 0x6000, 3, static_cast<uint16_t>(-150)));
  ASSERT_TRUE(bus().setInput(0, 0x6100, 12, 400));
  // Outputs are spread over three bytes: 3 is bit 3 of the first (0x08), 9 is bit 1 of the second
  // (0x02), and 17 is bit 1 of the third's low half (0x02).
  io.setSmartDO(3, true);
  io.setSmartDO(9, true);
  io.setSmartDO(17, true);
  io.setSmartAO(1, 777);
  io.setEndToolDO(3, true);
  rig->tick(4);

  for (int i = 0; i < 8; ++i) EXPECT_EQ(io.getSmartDI(i), ((0xA5 >> i) & 1) != 0) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(io.getSmartDI(8 + i), ((0x3C >> i) & 1) != 0) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(io.getSmartDI(16 + i), ((0xF9 >> i) & 1) != 0) << i;
  EXPECT_FALSE(io.getSmartDI(20));
  EXPECT_EQ(io.getSmartAI(0), 1234);
  EXPECT_EQ(bus().output(0, 0x7100, 3), 0x08u);
  EXPECT_EQ(bus().output(0, 0x7100, 4), 0x02u);
  EXPECT_EQ(bus().output(0, 0x7100, 2) & 0x0F, 0x02u);
  EXPECT_EQ(bus().output(0, 0x7100, 6), 777u);
  EXPECT_EQ(bus().output(7, 0x7000, 2), 0x08u);

  // The two sensors come from different boards and have their own scales: -150 * 0.02 = -3.0 for
  // the first channel of sensor 0, and 400 * 0.0005 = 0.2 for the last channel of sensor 1.
  const auto ft = recordAt<SD::FTSensorRecord>(*rig, SD::kFTSensorOffset);
  EXPECT_EQ(ft.sensor[0].raw[0], -150);
  EXPECT_DOUBLE_EQ(ft.sensor[0].value[0], -150 * 0.02);
  EXPECT_EQ(ft.sensor[1].raw[5], 400);
  EXPECT_DOUBLE_EQ(ft.sensor[1].value[5], 400 * 0.0005);
}

// The rows fix the precedence as well as the codes. Emergency gives 2 even with a collision and an
// error set; a collision gives 6 when the robot is ready, but 1 when it isn't ready and has an
// error. Busy or a running program gives 3, plain readiness 4.
TEST_F(ControlTaskCycle, EndToolStatusBytesShowTheRobotState) {
  SD::ControlStatusRecord& cs = *task().controlStatus;
  SD::RobotStatusRecord& rs = *task().robotStatus;
  struct Row {
    uint8_t ready, emergency, collided, error, busy, programState;
    uint8_t code;
  } rows[] = {
      {1, 0, 1, 0, 0, 0, 6}, {1, 1, 1, 1, 0, 0, 2}, {0, 0, 1, 1, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 4},
      {1, 0, 0, 0, 1, 0, 3}, {1, 0, 0, 0, 0, 1, 3}, {0, 0, 0, 0, 0, 0, 1},
  };
  for (const Row& r : rows) {
    cs.isReady = r.ready;
    cs.isEmergencyState = r.emergency;
    cs.isCollided = r.collided;
    cs.isErrorState = r.error;
    cs.isBusy = r.busy;
    rs.programState = r.programState;
    rig->tick(1);
    EXPECT_EQ(bus().output(7, 0x7000, 4), r.code) << int(r.code);
    EXPECT_EQ(bus().output(7, 0x7000, 5), 200u);
    EXPECT_EQ(bus().output(7, 0x7000, 6), 20u);
    EXPECT_EQ(bus().output(7, 0x7000, 7), 0u);
  }
}

TEST_F(ControlTaskCycle, TorqueTargetsSaturateAndANonFiniteCommandSendsNoTorque) {
  servosOn();
  rig->tick(10);
  // A gravity a million times too strong: the commands far exceed the drives'
  // range and must reach them at the end of the range with their own sign.
  task().controller.gravity = LieGroup::Vector3D(0.0, 0.0, -9.81e6);
  rig->tick(2);
  const auto& si = task().systemInterface;
  int saturated = 0;
  for (int j = 0; j < 6; ++j) {
    // The commanded torque in the drive's own units, before any limit: torque, times the axis's
    // sign, times its scale factor.
    const double units = task().controller.robot.tau[j] * si.axes[j].torqueSign * si.g[j];
    const int16_t target = bus().targetTorque(j + 1);
    // Joints whose command stays inside the 16-bit range are skipped, as gravity need not load
    // every joint. The range is uneven: 50,000 units must arrive as 32767, and -50,000 as -32768.
    if (std::fabs(units) > 32767.0) {
      ++saturated;
      EXPECT_EQ(target, units > 0 ? 32767 : -32768) << j;
    }
  }
  // Without this count the loop would pass even if no joint had saturated.
  EXPECT_GE(saturated, 2);

  // Not a number: no torque, counted.
  task().controller.gravity = LieGroup::Vector3D(0.0, 0.0, std::nan(""));
  // The counter is compared with its earlier value, because it runs on over the task's life.
  const uint64_t before = task().nonFiniteCommands.load();
  rig->tick(2);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(bus().targetTorque(j), 0) << j;
  EXPECT_GT(task().nonFiniteCommands.load(), before);
}
