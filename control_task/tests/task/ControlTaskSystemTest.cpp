// The control task on the simulated bus, driven in lock-step at the box's
// rate with its own threads running: start-up with the stand-in tools, the
// staged servo-on by the system thread, the arm held under gravity, its
// records in "zorvSHM", readiness, a joint move, the emergency stop of the
// control box and the shutdown.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "EventRecorder.h"
#include "control_task/tests/task/TaskRig.h"
#include "platform/devices/SimulatedSuperIO.h"

using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;
using ZorvTesting::TaskRig;
namespace SD = TOLMZorv::SharedData;

namespace {

template <typename T>
T recordAt(TaskRig& rig, uint32_t offset) {
  T r;
  std::memcpy(&r, rig.shm() + offset, sizeof r);
  return r;
}

bool blockIsZero(TaskRig& rig) {
  const unsigned char* d = rig.shm();
  for (uint32_t i = 0; i < SD::kZorvShmSize; i += 64)
    if (d[i] != 0) return false;
  for (uint32_t off : {SD::kRobotRTOffset, SD::kRobotStatusOffset, SD::kSystemInfoOffset, SD::kRobotControlOffset})
    for (uint32_t i = 0; i < 256; ++i)
      if (d[off + i] != 0) return false;
  return true;
}

std::vector<RecordedEvent> safetyEvents(EventRecorder& recorder) {
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : recorder.events())
    if (e.type == 0) out.push_back(e);
  return out;
}

}  // namespace

TEST(ControlTaskSystem, StartsSwitchesOnJointByJointHoldsTheArmAndShutsDown) {
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  EventRecorder recorder;
  TaskRig rig;
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  const auto& si = task.systemInterface;
  EXPECT_TRUE(si.slavesInitialized && si.firmwareRead && si.serialNumberSet && si.zeroPositionsSet &&
              si.torqueConstantsValid);
  EXPECT_TRUE(task.autoServoOn.load());
  EXPECT_EQ(rig.bus().periodNs(), 250000u);
  EXPECT_DOUBLE_EQ(task.period, 0.00025);
  EXPECT_TRUE(safetyEvents(recorder).empty());
  const auto info = recordAt<SD::RobotSystemInfoRecord>(rig, SD::kSystemInfoOffset);
  EXPECT_STREQ(info.robotSN, "ZV7-SIM-0001");
  EXPECT_EQ(info.zeroPosition[1], rig.robot.joints[1].zeroPosition);

  // Staged servo-on: the last joint first, one joint per second of task time
  // from 5 s on, each completed by the cycle when its drive is enabled.
  double requested[6] = {-1, -1, -1, -1, -1, -1};
  ASSERT_TRUE(rig.tickUntil(
      [&] {
        for (int j = 0; j < 6; ++j)
          if (requested[j] < 0 && task.controller.robot.servo[j].load() != 0) requested[j] = task.taskTime();
        return rig.allServos(1);
      },
      30.0));
  for (int stage = 0; stage < 6; ++stage) {
    const int joint = 5 - stage;
    EXPECT_GT(requested[joint], 5.0 + stage) << joint;
    if (stage > 0) {
      EXPECT_GT(requested[joint], requested[joint + 1]) << joint;
    }
  }
  for (int j = 1; j <= 6; ++j) {
    EXPECT_EQ(rig.bus().statusWord(j) & 0xFF, 0x37) << j;
    EXPECT_EQ(rig.bus().controlWord(j), 15) << j;
    EXPECT_FALSE(rig.bus().brakeEngaged(j)) << j;
    EXPECT_EQ(rig.bus().modeOfOperation(j), 10) << j;
  }

  // Held under gravity: two seconds later every joint is where it started.
  rig.tickTo(task.taskTime() + 2.0);
  const auto control = recordAt<SD::RobotControlSharedData>(rig, SD::kRobotControlOffset);
  for (int j = 0; j < 6; ++j) {
    EXPECT_NEAR(control.q[j], rig.robot.initialPosition[j], 0.01) << j;
    EXPECT_EQ(control.servo[j], 1) << j;
    EXPECT_EQ(control.brake[j], 0) << j;
    EXPECT_NEAR(control.q[j], rig.bus().arm().q[j], 1e-3) << j;
  }
  EXPECT_EQ(control.cmode, 0);
  EXPECT_GT(std::fabs(control.tau[1]), 1.0);  // the shoulder carries the arm
  const auto rt = recordAt<SD::RobotRTSharedData>(rig, SD::kRobotRTOffset);
  EXPECT_EQ(rt.slaveCount, 8);
  EXPECT_EQ(rt.masterState, 8);
  EXPECT_NEAR(rt.time, task.taskTime() - task.period, 1e-9);
  EXPECT_GT(rt.ctrlTaskWorst, 0u);
  const auto motor = recordAt<SD::RobotMotorSharedData>(rig, SD::kRobotMotorOffset);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(motor.statusWord[j] & 0xFF, 0x37) << j;

  // Ready once 15 s have passed with every servo on.
  rig.tickTo(15.1);
  recorder.settle();
  EXPECT_EQ(recorder.events(4, 300).size(), 1u);
  EXPECT_EQ(recorder.events(4, 300).at(0).sub, 1);
  EXPECT_TRUE(task.controlEnabled.load());

  // Ready: a joint move runs on the drives.
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = rig.robot.initialPosition[j] + (j % 2 ? 0.15 : -0.15);
  ASSERT_EQ(task.controller.jointMoveTo(target, 1.0, 1), 0);
  ASSERT_TRUE(rig.tickUntil([&] { return task.controller.moving.load(); }, 0.1));
  ASSERT_TRUE(rig.tickUntil([&] { return !task.controller.moving.load(); }, 5.0));
  rig.tick(400);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(rig.bus().arm().q[j], target[j], 0.005) << j;

  // The emergency stop of the control box: one event (0, -1, cmode), the
  // servos off, control word 0 to every drive.
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(true);
  ASSERT_TRUE(rig.tickUntil([&] { return rig.allServos(0); }, 2.0));
  rig.tick(4);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(rig.bus().controlWord(j), 0) << j;
  EXPECT_TRUE(task.controller.emergencyLatch.load());
  const auto safety = safetyEvents(recorder);
  ASSERT_EQ(safety.size(), 1u);
  EXPECT_EQ(safety[0].code, 0);
  EXPECT_EQ(safety[0].sub, -1);
  rig.tick(400);
  EXPECT_EQ(safetyEvents(recorder).size(), 1u);  // once while it lasts
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);

  // Shutdown: the drives get control word 0, the master goes, the block is clear.
  rig.shutdown();
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(rig.bus().controlWord(j), 0) << j;
  EXPECT_EQ(rig.bus().mastersReleased(), 1);
  EXPECT_TRUE(blockIsZero(rig));
  recorder.settle();
  const auto reports = recorder.events(2, 100);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].sub, 0);
  EXPECT_EQ(reports[0].value, 0);
}

