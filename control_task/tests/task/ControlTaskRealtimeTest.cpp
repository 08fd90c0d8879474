// The control cycle allocates nothing: heap allocations on the real-time
// thread are counted over many cycles in every mode the cycle reaches (servos
// off, switching on, holding, a joint move, a task move, a joint move that
// feeds the collision tuner, the reaction to the emergency input with its
// event, the wind-down of a stop while the arm moves, switch-ons refused
// onto drive data the start-up refused, and the answer to a fatal signal).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control_task/records/SharedStatusBytes.h"
#include "control_task/tests/task/TaskRig.h"
#include "io_tools/SmartIOManager.h"
#include "platform/FatalSignal.h"
#include "platform/RealtimeThread.h"
#include "platform/Settings.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/LockDetector.h"
#include "platform/testing/TestEnvironment.h"
#include "services/tuning/CollisionThresholdTuner.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/ethercat/SimulatedBus.h"

using ZorvTesting::TaskRig;

namespace {

/// Allocations on this thread during `cycles` cycles; the blocking locks
/// taken on the real-time thread meanwhile fail the calling test.
long allocationsOver(TaskRig& rig, long cycles) {
  ZorvTesting::clearRealtimeLockReport();
  const uint64_t locks = ZorvTesting::realtimeBlockingLocks();
  const long before = ZorvTesting::threadAllocations();
  rig.tick(cycles);
  const long allocations = ZorvTesting::threadAllocations() - before;
  EXPECT_EQ(ZorvTesting::realtimeBlockingLocks() - locks, 0u) << ZorvTesting::realtimeLockReport();
  return allocations;
}

/// Blocking lock acquisitions on the real-time thread during `cycles` cycles
/// (the controller's cycle lock, the program manager's pointer lock).
uint64_t blockingLocksOver(TaskRig& rig, long cycles) {
  const uint64_t before = TOLMPlatform::RealtimeThread::blockingLocks();
  rig.tick(cycles);
  return TOLMPlatform::RealtimeThread::blockingLocks() - before;
}

}  // namespace

/// The task started with its servos switched on by hand and past its
/// start-up grace (15 s of task time): it takes motion commands.
bool startReadyForMotion(TaskRig& rig) {
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  if (!rig.start()) return false;
  TOLMZorv::ZorvController& c = rig.task().controller;
  rig.tick(50);
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
  if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) return false;
  rig.tickTo(15.05);
  return true;
}

TEST(ControlTaskRealtime, NoAllocationInAnyMode) {
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  TaskRig rig;
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  TOLMZorv::ZorvController& c = task.controller;
  rig.tick(50);  // first cycles: the bus walks its boards to OP

  EXPECT_EQ(allocationsOver(rig, 500), 0) << "servos off";

  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
  EXPECT_EQ(allocationsOver(rig, 200), 0) << "switching on";
  ASSERT_TRUE(rig.allServos(1));
  EXPECT_EQ(allocationsOver(rig, 1000), 0) << "holding";
  // Moves run once the robot may report ready (15 s of task time).
  rig.tickTo(15.05);
  EXPECT_EQ(allocationsOver(rig, 200), 0) << "becoming ready";

  double target[6];
  // The shoulder leans further back, so that the task move below stays clear
  // of the wrist-over-shoulder singularity (a singular stop is a safety event
  // and latches the emergency state).
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 1 ? -0.3 : (j % 2 ? 0.1 : -0.1));
  ASSERT_EQ(c.jointMoveTo(target, 1.0, 1), 0);
  EXPECT_EQ(allocationsOver(rig, 600), 0) << "joint move";
  EXPECT_TRUE(c.moving.load());
  ASSERT_TRUE(rig.tickUntil([&] { return !c.moving.load(); }, 5.0));

  double pose[6] = {0.0, 0.0, 0.02, 0.0, 0.0, 0.0};
  ASSERT_EQ(c.taskMoveBy(pose, 1.0, 1, 0), 0);
  EXPECT_EQ(allocationsOver(rig, 600), 0) << "task move";
  EXPECT_TRUE(c.moving.load());
  ASSERT_TRUE(rig.tickUntil([&] { return !c.moving.load(); }, 5.0));

  // The collision tuner's step, which the cycle takes while the tuning
  // program runs (program mode 100, state 1 in the robot status bytes).
  {
    namespace SD = TOLMZorv::SharedData;
    using Tuner = TOLMZorv::Service::AutoTuning::CollisionThresholdTuner;
    const uint32_t status = SD::kRobotStatusOffset;
    TOLMZorv::HRI::writeSharedByte(&task.shmManager, status + offsetof(SD::RobotStatusRecord, programMode), 100);
    TOLMZorv::HRI::writeSharedByte(&task.shmManager, status + offsetof(SD::RobotStatusRecord, programState), 1);
    auto tuner = std::make_unique<Tuner>();
    tuner->setController(&c);
    tuner->setShmemManager(&task.shmManager);
    ASSERT_TRUE(tuner->startTuning(0, 1.3));
    tuner->handleEvent(Tuner::EVT_START, 0);
    tuner->handleEvent(Tuner::EVT_LEVEL_START, 3);
    for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 0 ? 0.1 : 0.0);
    ASSERT_EQ(c.jointMoveTo(target, 1.0, 1), 0);
    // The busy byte comes from the event handler's copy of the motion events.
    ASSERT_TRUE(rig.tickUntil([&] { return task.shmManager.data[SD::kControlStatusOffset + 4] == 1; }, 1.0));
    EXPECT_EQ(allocationsOver(rig, 600), 0) << "tuning step";
    EXPECT_GT(tuner->jointErrorTable[1][0], 0.0);  // the tuner was fed
    ASSERT_TRUE(rig.tickUntil([&] { return !c.moving.load(); }, 5.0));
    tuner->handleEvent(Tuner::EVT_STOP, 0);
    TOLMZorv::HRI::writeSharedByte(&task.shmManager, status + offsetof(SD::RobotStatusRecord, programMode), 0);
    TOLMZorv::HRI::writeSharedByte(&task.shmManager, status + offsetof(SD::RobotStatusRecord, programState), 0);
    c.updateCollisionThresholdLev(3);
  }

  ASSERT_FALSE(c.emergencyLatch.load());

  // The emergency input, read by the emergency-line thread after 5 s of task
  // time and checked by the cycle once start-up is done.
  ASSERT_TRUE(rig.tickUntil([&] { return task.controlEnabled.load(); }, 10.0));
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(true);
  TOLMZorv::HRI::SmartIOManager& io = *TOLMZorv::HRI::SmartIOManager::getInstance();
  for (int i = 0; i < 5000 && !io.getEmgDI(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(io.getEmgDI());
  const uint64_t blockingBefore = TOLMPlatform::RealtimeThread::blockingLocks();
  const long reaction = allocationsOver(rig, 200);
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  EXPECT_EQ(reaction, 0) << "emergency reaction";
  EXPECT_EQ(TOLMPlatform::RealtimeThread::blockingLocks(), blockingBefore) << "emergency reaction";
  EXPECT_TRUE(c.emergencyLatch.load());
  EXPECT_TRUE(rig.allServos(0));

  // A stop while the arm moves, wound down by the cycles: the slow stop, the
  // drives off, the running flag cleared (the task's threads end with it, so
  // this comes last).
  for (int i = 0; i < 5000 && io.getEmgDI(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(io.getEmgDI());
  c.emergencyLatch = false;
  task.monitorResetRequest.fetch_or(TOLMZorv::ZorvControlTask::kResetLastEvent);
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
  ASSERT_TRUE(rig.tickUntil([&] { return rig.allServos(1); }, 1.0));
  rig.tick(400);
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 0 ? 0.3 : 0.0);
  ASSERT_EQ(c.jointMoveTo(target, 1.0, 1), 0);
  rig.tick(800);
  ASSERT_TRUE(c.moving.load());
  task.stop();
  const uint64_t beforeWindDown = TOLMPlatform::RealtimeThread::blockingLocks();
  EXPECT_EQ(allocationsOver(rig, 9000), 0) << "wind-down of a stop";
  EXPECT_EQ(TOLMPlatform::RealtimeThread::blockingLocks(), beforeWindDown) << "wind-down of a stop";
  EXPECT_FALSE(task.running.load());
  EXPECT_TRUE(rig.allServos(0));
}

// The safety reactions allocate nothing either, and take no blocking lock: a
// collision during a joint move (detection, safe stop, event), a torque
// command that is not a number and a drive fault (hard stops, events), each
// from a fault on the simulated bus or in the controller; and the drives'
// guard (a torque command that is not a number while latched, refused
// switch-ons).
TEST(ControlTaskRealtime, NoAllocationInTheSafetyReactions) {
  TaskRig rig;
  ASSERT_TRUE(startReadyForMotion(rig));
  TOLMZorv::ZorvControlTask& task = rig.task();
  TOLMZorv::ZorvController& c = task.controller;
  ASSERT_TRUE(c.updateCollisionThreshold(1, 5, 1, 5, 1, 5, 1, 1, 1));

  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 3 ? 0.3 : 0.0);
  ASSERT_EQ(c.jointMoveTo(target, 4.0, 1), 0);
  rig.tick(400);
  ZorvSimulation::Vector6d push = ZorvSimulation::Vector6d::Zero();
  push[1] = 30.0;
  rig.bus().setExternalTorque(push);
  const uint64_t blocking = TOLMPlatform::RealtimeThread::blockingLocks();
  EXPECT_EQ(allocationsOver(rig, 400), 0) << "collision";
  EXPECT_EQ(TOLMPlatform::RealtimeThread::blockingLocks(), blocking) << "collision";
  rig.bus().setExternalTorque(ZorvSimulation::Vector6d::Zero());
  EXPECT_EQ(task.lastSafetyEvent.code, 1);

  rig.bus().injectDriveFault(2, 0x2310, true);
  EXPECT_EQ(blockingLocksOver(rig, 1), 0u) << "drive fault";
  EXPECT_EQ(allocationsOver(rig, 200), 0) << "drive fault";
  EXPECT_EQ(task.lastSafetyEvent.code, 4);
  EXPECT_TRUE(rig.allServos(0));
  rig.bus().clearDriveFault(2);
  // The drive fault's stop, when a command held the cycle's lock as it came,
  // is applied by a later cycle; it clears what is not a number, so it must
  // be through before the value below is planted.
  ASSERT_TRUE(rig.tickUntilWall([&] { return c.emergencyLatch.load(); }, 60.0));

  // The observer's integral keeps a value that is not a number until the
  // tick that finds it or the emergency stop clears it; the torque command
  // follows it.
  c.momentumObserver.integral[1] = std::nan("");
  EXPECT_EQ(blockingLocksOver(rig, 1), 0u) << "torque command not a number";
  EXPECT_EQ(allocationsOver(rig, 200), 0) << "torque command not a number";
  EXPECT_EQ(task.lastSafetyEvent.code, TOLMZorv::ZorvControlTask::kNonFinite);
  for (int j = 0; j < 6; ++j) EXPECT_TRUE(std::isfinite(c.robot.tau[j])) << j;

  // The drives' guard with the reaction held back by the latch: a torque
  // command that is not a number on powered joints, then switch-on requests
  // it refuses (an absurd tool in the model, as in the safety tests). One
  // joint stays off: with all six on, the robot-ready event would clear the
  // last safety event and let the reaction act first.
  auto powerAllButTheLast = [&](int state) {
    for (int j = 0; j < 5; ++j) c.robot.servo[j] = state;
  };
  powerAllButTheLast(1);
  {
    std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
    c.robot.attachTool(1.0, 1e308, 0.0, 0.0);
  }
  EXPECT_EQ(allocationsOver(rig, 1), 0) << "torque command not a number, latched";
  EXPECT_TRUE(rig.allServos(0));
  powerAllButTheLast(1);
  EXPECT_EQ(blockingLocksOver(rig, 1), 0u) << "torque command not a number, latched";
  EXPECT_TRUE(rig.allServos(0));
  powerAllButTheLast(2);
  EXPECT_EQ(allocationsOver(rig, 200), 0) << "switch-on refused";
  EXPECT_TRUE(rig.allServos(0));
  EXPECT_GT(task.refusedSwitchOns.load(), 0u);
}

// The drives' guard over drive data the start-up refused (a torque-constant
// file with a value out of its bound): a switch-on request of every joint is
// refused, cycle after cycle, without an allocation or a blocking lock.
TEST(ControlTaskRealtime, NoAllocationRefusingSwitchOnsOntoUntrustedDriveData) {
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  TaskRig rig;
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  std::string doc = "<TorqueConstants>";
  for (int j = 0; j < 6; ++j)
    doc += "<constant index=\"" + std::to_string(j) + "\" power=\"400\" rev=\"C\" value=\"" +
           (j == 1 ? std::string("0.5664") : std::to_string(rig.robot.joints[j].torqueFileValue)) + "\"/>";
  ZorvTesting::writeFile(TOLMPlatform::Settings::robotSpecDir() + "TorqueConstantZorv7.xml",
                         doc + "</TorqueConstants>");
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  ASSERT_FALSE(task.systemInterface.driveDataTrusted());
  rig.tick(50);
  for (int j = 0; j < 6; ++j) task.controller.robot.servo[j] = 2;
  EXPECT_EQ(blockingLocksOver(rig, 1), 0u) << "switch-on refused, drive data";
  EXPECT_TRUE(rig.allServos(0));
  for (int j = 0; j < 6; ++j) task.controller.robot.servo[j] = 2;
  EXPECT_EQ(allocationsOver(rig, 200), 0) << "switch-on refused, drive data";
  EXPECT_TRUE(rig.allServos(0));
  EXPECT_EQ(task.switchOnRefusal.load(), TOLMZorv::ZorvControlTask::kUntrustedDriveData);
  EXPECT_GE(task.refusedSwitchOns.load(), 12u);
}

// A fatal signal on another thread reaches the cycle through the process's
// record: its answer during a joint move (the emergency stop, the records of
// an ended task) and, afterwards, a switch-on request it keeps off, without
// an allocation or a blocking lock, period after period.
TEST(ControlTaskRealtime, NoAllocationAnsweringAFatalSignal) {
  TaskRig rig;
  ASSERT_TRUE(startReadyForMotion(rig));
  TOLMZorv::ZorvControlTask& task = rig.task();
  TOLMZorv::ZorvController& c = task.controller;
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 0 ? 0.3 : 0.0);
  ASSERT_EQ(c.jointMoveTo(target, 2.0, 1), 0);
  rig.tick(400);
  ASSERT_TRUE(c.moving.load());

  TOLMPlatform::FatalSignalRecord& record = TOLMPlatform::FatalSignal::record();
  record.periodsAtSignal.store(record.periods.load());
  record.signal.store(SIGSEGV);  // what a handler on another thread records
  EXPECT_EQ(allocationsOver(rig, 200), 0) << "answer to a fatal signal";
  EXPECT_TRUE(rig.allServos(0));
  EXPECT_EQ(record.stopPeriods.load(), 200u);
  EXPECT_EQ(record.periodsToStop.load(), 1u);
  namespace SD = TOLMZorv::SharedData;
  EXPECT_EQ(task.shmManager.data[SD::kRobotStatusOffset + offsetof(SD::RobotStatusRecord, controlTaskRunning)], 0);
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
  EXPECT_EQ(allocationsOver(rig, 200), 0) << "a switch-on after a fatal signal";
  EXPECT_TRUE(rig.allServos(0));
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(rig.bus().controlWord(j), 0) << j;
  TOLMPlatform::FatalSignal::clearForTests();
}
