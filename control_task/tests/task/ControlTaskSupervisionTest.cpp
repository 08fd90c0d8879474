// The control task's own threads at work beside the lock-step cycle: the
// system thread's staged servo-on against the emergency input, its drive
// supervision over SDO (error codes while a drive faults, the three monitor
// values and event 22), and the emergency-line thread. Every wait is bounded
// by wall time, generously; no deadline of a thread is assumed, and what the
// supervision reads is awaited with 100 ms of task time per pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "EventRecorder.h"
#include "control_task/tests/task/TaskRig.h"
#include "framework/EventGenerator.h"
#include "io_tools/DIOConfigHandler.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "simulation/devices/SimulatedSuperIO.h"

using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;
using ZorvTesting::TaskRig;

namespace {

std::vector<RecordedEvent> safetyEvents(EventRecorder& recorder) {
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : recorder.events())
    if (e.type == 0 && e.code < 90) out.push_back(e);
  return out;
}

/// The task time a wait for a condition below may take; wall time bounds it
/// too, generously: the task's threads take part, and on a busy machine the
/// cycles themselves may take minutes.
constexpr double kWaitTaskSeconds = 60.0;

/// Runs cycles until `done` holds, at the supervision's own pace: 100 ms of
/// task time (its period) for each of its passes, so that what its passes
/// read and raise is seen within the same task time whether the cycles run
/// fast or slow beside it. Bounded by `maxTaskSeconds` of task time and,
/// generously, by wall time.
bool tickPerSupervisionPass(TaskRig& rig, const std::function<bool()>& done, double maxTaskSeconds,
                            double wallSeconds = 600.0) {
  TOLMZorv::ZorvControlTask& task = rig.task();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wallSeconds);
  const double taskEnd = task.taskTime() + maxTaskSeconds;
  uint64_t seen = task.supervisionPasses.load(std::memory_order_acquire);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end || task.taskTime() > taskEnd) return false;
    const uint64_t passes = task.supervisionPasses.load(std::memory_order_acquire);
    if (passes == seen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    seen = passes;
    rig.tick(400);
  }
  return true;
}

struct Quiet {
  Quiet() {
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDO(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDI(false);
  }
  ~Quiet() {
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDO(false);
  }
};

/// Presses (or releases) the control box's emergency stop, on the chip and in
/// the smart IO image at once: the emergency-line thread keeps the image as
/// the chip has it, and the test need not wait for it.
void pressEmergency(bool pressed) {
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(pressed);
  TOLMZorv::HRI::SmartIOManager::getInstance()->setEmgDI(pressed);
}

}  // namespace

// An emergency input active at start-up holds the staged servo-on, not the
// rest of the start-up: the DI/DO handler runs and the checks come on, which
// raise the input once (nothing to stop) and latch it. Released, the joints
// wait for a reset; the soft reset switches every joint on, and the stages
// left switch nothing twice.
TEST(ControlTaskSupervision, StagedServoOnWaitsForTheEmergencyInput) {
  Quiet quiet;
  pressEmergency(true);
  EventRecorder recorder;
  TaskRig rig;
  rig.scriptTools();
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  ASSERT_TRUE(task.autoServoOn.load());
  ASSERT_TRUE(rig.tickUntilWall([&] { return task.controlEnabled.load(); }, 600.0, kWaitTaskSeconds))
      << "the start-up goes on while the stages wait";
  EXPECT_NE(TOLMZorv::HRI::UserConfigManager::getInstance()->dioConfigHandler, nullptr);
  EXPECT_TRUE(task.servoOnStagesPending.load());
  ASSERT_TRUE(rig.tickUntil([&] { return !safetyEvents(recorder).empty(); }, 1.0));
  EXPECT_EQ(safetyEvents(recorder)[0].code, 0);
  EXPECT_EQ(safetyEvents(recorder)[0].sub, -1);
  EXPECT_TRUE(task.controller.emergencyLatch.load());
  rig.tickTo(task.taskTime() + 3.0);
  EXPECT_TRUE(rig.allServos(0));

  pressEmergency(false);
  rig.tickTo(task.taskTime() + 3.0);
  EXPECT_TRUE(rig.allServos(0)) << "latched: no joint comes on until a reset";
  EXPECT_TRUE(task.servoOnStagesPending.load());

  // The reset's waits at full length: the cycle has time to switch each servo on.
  setenv("ZORV_DELAY_SCALE", "1", 1);
  TOLMZorv::Events::_Event reset;
  reset.type = 0;
  reset.code = 90;
  TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(reset);
  const bool done =
      rig.tickUntilWall([&] { return rig.allServos(1) && !task.controller.emergencyLatch.load(); }, 600.0);
  setenv("ZORV_DELAY_SCALE", "0", 1);
  ASSERT_TRUE(done);
  ASSERT_TRUE(rig.tickUntilWall([&] { return !task.servoOnStagesPending.load(); }, 600.0, kWaitTaskSeconds));
  EXPECT_TRUE(rig.allServos(1));
  for (int j = 0; j < 6; ++j)
    EXPECT_TRUE(std::isnan(task.servoOnStageTime[j].load())) << j << ": the reset switched it";
  EXPECT_EQ(safetyEvents(recorder).size(), 1u);
}

// The emergency input pressed while the stages switch the servos on is
// raised at once and latched; the remaining joints wait for a reset, but the
// rest of the start-up runs, so the cell resets through its inputs: a soft
// reset mapped to DI 0 switches every servo on.
TEST(ControlTaskSupervision, ALatchDuringTheStagesLeavesTheStartUpGoing) {
  Quiet quiet;
  EventRecorder recorder;
  TaskRig rig;
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": true},
                        "diConfig": [{"mapId": 60, "diList": [{"idx": 0, "value": 1}]}]})");
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  ASSERT_TRUE(rig.tickUntilWall([&] { return task.controller.robot.servo[4].load() != 0; }, 600.0, kWaitTaskSeconds));
  // The stage times: joint 5 from 5 s on, joint 4 one second later, each
  // switched on only once its time had come.
  const double seen4 = task.taskTime();
  EXPECT_GE(task.servoOnStageTime[5].load(), 5.0);
  EXPECT_DOUBLE_EQ(task.servoOnStageTime[4].load(), task.servoOnStageTime[5].load() + 1.0);
  EXPECT_GT(seen4, task.servoOnStageTime[4].load());
  pressEmergency(true);
  ASSERT_TRUE(rig.tickUntil([&] { return !safetyEvents(recorder).empty(); }, 1.0));
  const auto events = safetyEvents(recorder);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(events[0].sub, -1);
  rig.tick(8);
  EXPECT_TRUE(rig.allServos(0));
  EXPECT_TRUE(task.controller.emergencyLatch.load());
  pressEmergency(false);

  ASSERT_TRUE(rig.tickUntilWall([&] { return task.controlEnabled.load(); }, 600.0, kWaitTaskSeconds));
  TOLMZorv::HRI::UserConfigManager& config = *TOLMZorv::HRI::UserConfigManager::getInstance();
  ASSERT_NE(config.dioConfigHandler, nullptr);
  rig.tickTo(task.taskTime() + 3.0);
  EXPECT_TRUE(rig.allServos(0)) << "latched: no joint comes on until a reset";
  EXPECT_TRUE(task.servoOnStagesPending.load());
  EXPECT_EQ(safetyEvents(recorder).size(), 1u);

  // The reset's waits at full length: the cycle has time to switch each servo on.
  setenv("ZORV_DELAY_SCALE", "1", 1);
  ASSERT_TRUE(rig.bus().setInput(0, 0x6100, 3, 0x01));
  const bool reset =
      rig.tickUntilWall([&] { return rig.allServos(1) && !task.controller.emergencyLatch.load(); }, 600.0);
  setenv("ZORV_DELAY_SCALE", "0", 1);
  ASSERT_TRUE(reset);
  ASSERT_TRUE(rig.tickUntilWall([&] { return !task.servoOnStagesPending.load(); }, 600.0, kWaitTaskSeconds));
  EXPECT_TRUE(rig.allServos(1));
  EXPECT_EQ(safetyEvents(recorder).size(), 1u);
  rig.bus().setInput(0, 0x6100, 3, 0x00);
}

// The staged servo-on is all or nothing, as a reset: a drive that will not
// switch on leaves the stages with every joint off, control word 0 and brakes
// holding (the joints staged before and after it used to stay powered), and
// the robot not ready; once the drive can switch on, a soft reset brings
// every joint on.
TEST(ControlTaskSupervision, StagedServoOnThatCannotFinishLeavesEveryJointOff) {
  Quiet quiet;
  EventRecorder recorder;
  TaskRig rig;
  rig.scriptTools();
  rig.bus().holdSwitchedOn(3, true);
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  ASSERT_TRUE(task.autoServoOn.load());
  ASSERT_TRUE(rig.tickUntilWall([&] { return task.servoOnStagesPending.load(); }, 600.0, kWaitTaskSeconds));
  ASSERT_TRUE(rig.tickUntilWall([&] { return !task.servoOnStagesPending.load(); }, 600.0, kWaitTaskSeconds));
  EXPECT_GE(task.servoOnStageTime[0].load(), task.servoOnStageTime[5].load() + 5.0) << "every stage ran";
  rig.tick(40);
  EXPECT_TRUE(rig.allServos(0));
  for (int j = 1; j <= 6; ++j) {
    EXPECT_EQ(rig.bus().controlWord(j), 0) << j;
    EXPECT_TRUE(rig.bus().brakeEngaged(j)) << j;
  }
  rig.tickTo(std::max(task.taskTime(), 15.2));
  EXPECT_FALSE(task.readyReported);
  EXPECT_TRUE(rig.allServos(0));

  rig.bus().holdSwitchedOn(3, false);
  setenv("ZORV_DELAY_SCALE", "1", 1);
  TOLMZorv::Events::_Event reset;
  reset.type = 0;
  reset.code = 90;
  TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(reset);
  const bool done = rig.tickUntilWall([&] { return rig.allServos(1) && task.readyReported; }, 600.0);
  setenv("ZORV_DELAY_SCALE", "0", 1);
  EXPECT_TRUE(done);
  EXPECT_TRUE(safetyEvents(recorder).empty());
}

// The supervision reads a faulted drive's error code over SDO and the three
// monitor values of every drive; a maximum above 100 is raised as event 22
// (once per 5 s of task time) and stops the arm.
TEST(ControlTaskSupervision, DriveErrorCodesAndMonitorValues) {
  Quiet quiet;
  EventRecorder recorder;
  TaskRig rig;
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  rig.tick(20);
  for (int j = 0; j < 6; ++j) task.controller.robot.servo[j] = 2;
  ASSERT_TRUE(rig.tickUntil([&] { return rig.allServos(1); }, 1.0));
  ASSERT_TRUE(rig.tickUntilWall([&] { return task.controlEnabled.load(); }, 600.0, kWaitTaskSeconds));
  ASSERT_LT(task.taskTime(), 14.0);

  // A drive fault in the first 15 s raises nothing, but its code is read.
  rig.bus().injectDriveFault(2, 0x2310, true);
  const auto& snapshot = task.systemInterface.driveSnapshot;
  ASSERT_TRUE(tickPerSupervisionPass(
      rig, [&] { return TOLMHelper::sharedLoad(snapshot.errorCode[1]) == 0x2310; }, 5.0));
  rig.bus().clearDriveFault(2);
  task.controller.robot.servo[1] = 0;
  rig.tick(4);
  task.controller.robot.servo[1] = 2;
  ASSERT_TRUE(rig.tickUntil([&] { return rig.allServos(1); }, 1.0));

  // Monitor values {-1.0, 35.5, 101.2} on joint index 3.
  rig.bus().setMonitorValues(4, -1.0f, 35.5f, 101.2f);
  ASSERT_TRUE(tickPerSupervisionPass(
      rig, [&] { return !safetyEvents(recorder).empty(); }, 5.0));
  rig.tick(4);
  auto events = safetyEvents(recorder);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 22);
  EXPECT_EQ(events[0].sub, 3);
  EXPECT_EQ(events[0].value, 101);
  EXPECT_NEAR(TOLMHelper::sharedLoad(snapshot.monitorMax[3]), 101.2, 1e-4);
  EXPECT_NEAR(TOLMHelper::sharedLoad(snapshot.monitor[3][1]), 35.5, 1e-6);
  EXPECT_TRUE(rig.allServos(0));
  const double published = task.lastSafetyEventTime;

  // Still above 100: stopped each time, published again only after 5 s.
  ASSERT_TRUE(rig.tickUntilWall([&] { return task.taskTime() > published + 4.8; }, 600.0, kWaitTaskSeconds));
  EXPECT_EQ(safetyEvents(recorder).size(), 1u);
  ASSERT_TRUE(tickPerSupervisionPass(
      rig, [&] { return safetyEvents(recorder).size() == 2; }, 5.0));
  EXPECT_GE(task.taskTime(), published + 5.0);
  EXPECT_EQ(safetyEvents(recorder)[1].code, 22);
  EXPECT_EQ(task.supervisionFailures.load(), 0u);
  rig.bus().setMonitorValues(4, 0.0f, 0.0f, 0.0f);
}
