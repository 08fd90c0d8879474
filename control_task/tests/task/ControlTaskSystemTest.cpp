// The control task on the simulated bus, driven in lock-step at the box's
// rate with its own threads running: start-up with the stand-in tools, the
// staged servo-on by the system thread, the arm held under gravity, its
// records in "zorvSHM", readiness, a joint move, the emergency stop of the
// control box and the shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventRecorder.h"
#include "control_task/tests/task/TaskRig.h"
#include "io_tools/DIOConfigHandler.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "simulation/devices/SimulatedSuperIO.h"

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

  // Every servo on but not yet ready: a move is refused like one with a servo
  // off (result 1, refusal event), and the arm stays.
  {
    ASSERT_LT(task.taskTime(), 14.9);
    double early[6];
    for (int j = 0; j < 6; ++j) early[j] = rig.robot.initialPosition[j] + 0.1;
    const size_t refusalsBefore = recorder.events(4, 301).size();
    EXPECT_EQ(task.controller.jointMoveTo(early, 1.0, 1), 1);
    rig.tick(400);
    recorder.settle();
    const auto refusals = recorder.events(4, 301);
    ASSERT_EQ(refusals.size(), refusalsBefore + 1);
    EXPECT_EQ(refusals.back().sub, 5);
    EXPECT_EQ(refusals.back().value, 1);
    EXPECT_FALSE(task.controller.moving.load());
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(rig.bus().arm().q[j], rig.robot.initialPosition[j], 0.01) << j;
  }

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

// A slot named by the user configuration with load type 2: configure loads
// the slots' infos, registers the slot's program, makes it current and marks
// it for the automatic start; the system thread starts it once every servo
// is on and starts the DI/DO mapping handler, which writes its condition
// outputs from the live servo states; the shutdown stops and removes the
// handler.
TEST(ControlTaskSystem, DefaultProgramSlotAndMappingHandlerAtStartupAndShutdown) {
  using TOLMZorv::HRI::DefaultProgramManager;
  using TOLMZorv::HRI::ProgramManager;
  using TOLMZorv::HRI::SmartIOManager;
  using TOLMZorv::HRI::UserConfigManager;
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  TaskRig rig;
  DefaultProgramManager& slots = *DefaultProgramManager::getInstance();
  const std::string slotFile = slots.slotPath(3);
  ZorvTesting::writeFile(slotFile, R"({"wpList": [], "program": [{"id": 1, "type": 22, "time": 1000}],
                                       "info": {"name": "Start-up program"}})");
  std::remove(slots.slotPath(4).c_str());
  rig.setUserConfig(R"({"onStart": {"autoServoOn": true,
                                    "defProgConfig": {"onStartProgramIdx": 3, "onStartLoadType": 2}},
                        "doConfig": [{"mapId": 205, "trueDoList": [{"idx": 22, "value": 1}],
                                      "falseDoList": [{"idx": 23, "value": 1}]}]})");
  SmartIOManager& io = *SmartIOManager::getInstance();
  io.setSmartDO(22, false);
  io.setSmartDO(23, false);
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  ProgramManager& programs = *ProgramManager::getInstance();

  // Configure: the slot infos are loaded, the slot's program is registered
  // and current, and marked for the automatic start.
  EXPECT_EQ(slots.getDefaultProgramInfo(3)["name"].asString(), "Start-up program");
  EXPECT_TRUE(slots.getDefaultProgramInfo(4).isNull());
  ASSERT_TRUE(programs.acquireProgramRefRight(false));
  EXPECT_NE(programs.getRegisteredDefaultProgram(), nullptr);
  EXPECT_EQ(programs.getRegisteredDefaultProgramJson()["info"]["name"].asString(), "Start-up program");
  EXPECT_FALSE(programs.getRegisteredDefaultProgramJson().isMember("idx"));
  EXPECT_NE(programs.getCurrentProgram(), nullptr);
  EXPECT_NE(programs.getCurrentProgram(), programs.getRegisteredDefaultProgram());
  EXPECT_EQ(programs.getProgramMode(), 2);
  programs.releaseProgramRefRight();
  EXPECT_TRUE(task.autoStartDefaultProgram.load());
  EXPECT_FALSE(io.getSmartDO(22) || io.getSmartDO(23)) << "no mapping handler before the system thread starts it";

  // The system thread: servos on, the handler started, the program started.
  ASSERT_TRUE(rig.tickUntil([&] { return task.controlEnabled.load(std::memory_order_acquire); }, 30.0));
  EXPECT_TRUE(rig.allServos(1));
  UserConfigManager& config = *UserConfigManager::getInstance();
  ASSERT_NE(config.dioConfigHandler, nullptr);
  auto* handler = config.dioConfigHandler;
  ASSERT_TRUE(handler->waitForPasses(handler->passCount() + 2, std::chrono::seconds(10)));
  EXPECT_TRUE(io.getSmartDO(22)) << "joint 6's servo is on";
  EXPECT_FALSE(io.getSmartDO(23));
  std::shared_ptr<TOLMZorv::HRI::RobotProgram::Program> current = programs.getCurrentProgramShared();
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(current->isRunning());

  // The handler reads the live servo state.
  task.controller.robot.servo[5] = 0;
  rig.tick(40);
  ASSERT_TRUE(handler->waitForPasses(handler->passCount() + 2, std::chrono::seconds(10)));
  EXPECT_TRUE(io.getSmartDO(23));

  // Shutdown stops the handler and joins its thread.
  current.reset();
  programs.releaseCurrentProgram();
  rig.shutdown();
  EXPECT_EQ(config.dioConfigHandler, nullptr);
  EXPECT_FALSE(config.dioConfigThread.joinable());

  programs.releaseDefaultProgram();
  std::remove(slotFile.c_str());
  io.setSmartDO(22, false);
  io.setSmartDO(23, false);
}

// A DI action stuck waiting (here for the program reference right, which the
// test holds) does not hold up the shutdown: the handler is given up after
// the time limit, the drives are switched off, the emergency output asserted
// and the bus released, and the handler's thread ends by itself once the
// right is free.
TEST(ControlTaskSystem, ShutdownGoesOnPastAStuckDIAction) {
  using TOLMZorv::HRI::ProgramManager;
  using TOLMZorv::HRI::SmartIOManager;
  using TOLMZorv::HRI::UserConfigManager;
  using Handler = UserConfigManager::DIOConfigHandler;
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  TaskRig rig;
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false},
                        "diConfig": [{"mapId": 11, "diList": [{"idx": 0, "value": 1}],
                                      "failDoList": [{"idx": 25, "value": 1}]}]})");
  SmartIOManager& io = *SmartIOManager::getInstance();
  io.setSmartDO(25, false);
  ASSERT_TRUE(rig.start());
  TOLMZorv::ZorvControlTask& task = rig.task();
  ASSERT_TRUE(rig.tickUntilWall([&] { return task.controlEnabled.load(); }, 600.0));
  for (int j = 0; j < 6; ++j) task.controller.robot.servo[j] = 2;
  ASSERT_TRUE(rig.tickUntil([&] { return rig.allServos(1); }, 1.0));
  UserConfigManager& config = *UserConfigManager::getInstance();
  ASSERT_NE(config.dioConfigHandler, nullptr);
  Handler* handler = config.dioConfigHandler;
  ASSERT_EQ(Handler::threadsAlive.load(), 1);

  ProgramManager& programs = *ProgramManager::getInstance();
  ASSERT_TRUE(programs.acquireProgramRefRight(false));
  // The handler's thread takes the inputs it starts from on its first pass:
  // an input set before that is no change to it.
  ASSERT_TRUE(handler->waitForPasses(1, std::chrono::seconds(60)));
  ASSERT_TRUE(rig.bus().setInput(0, 0x6100, 3, 0x01));
  ASSERT_TRUE(rig.tickUntilWall([&] { return handler->actionInProgress.load() == 11; }, 600.0));

  task.serviceStopWait = 0.5;
  rig.shutdown();
  EXPECT_EQ(Handler::threadsAlive.load(), 1) << "the shutdown did not wait for the stuck action";
  EXPECT_EQ(config.dioConfigHandler, nullptr);
  for (int p = 1; p <= 6; ++p) EXPECT_EQ(rig.bus().controlWord(p), 0) << "drive " << p << " switched off";
  EXPECT_TRUE(io.getEmgDO()) << "the emergency output is asserted";
  EXPECT_EQ(rig.bus().mastersReleased(), 1) << "the master is released";
  EXPECT_TRUE(blockIsZero(rig));

  programs.releaseProgramRefRight();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Handler::threadsAlive.load() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Handler::threadsAlive.load(), 0) << "the handler ended by itself";
  io.setEmgDO(false);
  io.setSmartDO(25, false);
}
