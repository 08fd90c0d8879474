// The control task's own threads at work beside the lock-step cycle: the
// system thread's staged servo-on against the emergency input, its drive
// supervision over SDO (error codes while a drive faults, the three monitor
// values and event 22), and the emergency-line thread. Every wait is bounded
// by wall time, generously; no deadline of a thread is assumed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "EventRecorder.h"
#include "control_task/tests/task/TaskRig.h"
#include "io_tools/SmartIOManager.h"
#include "platform/devices/SimulatedSuperIO.h"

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

/// Runs cycles until `done` holds, bounded by wall time (the task's threads
/// take part) and by `maxTaskSeconds` of task time.
bool tickUntilWall(TaskRig& rig, const std::function<bool()>& done, double wallSeconds, double maxTaskSeconds = 1e9) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wallSeconds);
  const double taskEnd = rig.task().taskTime() + maxTaskSeconds;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end || rig.task().taskTime() > taskEnd) return false;
    rig.tick(4);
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

}  // namespace

// The staged servo-on switches nothing on while the emergency input is
// active, and goes on joint by joint once it is released; the input pressed
// while the servos come on is raised at once, before the start-up is done,
// and the remaining stages wait for the reset.
TEST(ControlTaskSupervision, StagedServoOnWaitsForTheEmergencyInput) {
  Quiet quiet;
  auto& chip = ZorvSimulation::SimulatedSuperIO::instance();
  chip.setEmergencyInput(true);
  EventRecorder recorder;
  TaskRig rig;
  rig.scriptTools();
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  TOLMZorv::HRI::SmartIOManager& io = *TOLMZorv::HRI::SmartIOManager::getInstance();
  ASSERT_TRUE(task.autoServoOn.load());
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return io.getEmgDI(); }, 60.0));
  rig.tickTo(task.taskTime() + 8.0);
  EXPECT_TRUE(rig.allServos(0));
  EXPECT_FALSE(task.controlEnabled.load());
  EXPECT_TRUE(safetyEvents(recorder).empty()) << "no servo asked for: nothing to stop";

  // Released: joint 5 first, then one joint per second.
  chip.setEmergencyInput(false);
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return task.controller.robot.servo[5].load() != 0; }, 60.0));
  const double first = task.taskTime();
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return task.controller.robot.servo[4].load() != 0; }, 60.0));
  EXPECT_GT(task.taskTime() - first, 0.9);
  EXPECT_EQ(task.controller.robot.servo[3].load(), 0);

  // Pressed again during the stages: raised before the start-up is done.
  chip.setEmergencyInput(true);
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return !safetyEvents(recorder).empty(); }, 60.0));
  EXPECT_FALSE(task.controlEnabled.load());
  const auto events = safetyEvents(recorder);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(events[0].sub, -1);
  rig.tick(8);
  EXPECT_TRUE(rig.allServos(0));
  EXPECT_TRUE(task.controller.emergencyLatch.load());
  // Released, but latched: no joint comes on until a reset.
  chip.setEmergencyInput(false);
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return !io.getEmgDI(); }, 60.0));
  rig.tickTo(task.taskTime() + 3.0);
  EXPECT_TRUE(rig.allServos(0));
  EXPECT_EQ(safetyEvents(recorder).size(), 1u);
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
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return task.controlEnabled.load(); }, 60.0));
  ASSERT_LT(task.taskTime(), 14.0);

  // A drive fault in the first 15 s raises nothing, but its code is read.
  rig.bus().injectDriveFault(2, 0x2310, true);
  const auto& snapshot = task.systemInterface.driveSnapshot;
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return TOLMHelper::sharedLoad(snapshot.errorCode[1]) == 0x2310; }, 60.0, 5.0));
  rig.bus().clearDriveFault(2);
  task.controller.robot.servo[1] = 0;
  rig.tick(4);
  task.controller.robot.servo[1] = 2;
  ASSERT_TRUE(rig.tickUntil([&] { return rig.allServos(1); }, 1.0));

  // Monitor values {-1.0, 35.5, 101.2} on joint index 3.
  rig.bus().setMonitorValues(4, -1.0f, 35.5f, 101.2f);
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return !safetyEvents(recorder).empty(); }, 60.0));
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
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return task.taskTime() > published + 4.8; }, 120.0));
  EXPECT_EQ(safetyEvents(recorder).size(), 1u);
  ASSERT_TRUE(tickUntilWall(
      rig, [&] { return safetyEvents(recorder).size() == 2; }, 120.0));
  EXPECT_GE(task.taskTime(), published + 5.0);
  EXPECT_EQ(safetyEvents(recorder)[1].code, 22);
  EXPECT_EQ(task.supervisionFailures.load(), 0u);
  rig.bus().setMonitorValues(4, 0.0f, 0.0f, 0.0f);
}
