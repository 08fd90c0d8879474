#pragma once
// A started control task on the simulated bus with its servos on, past 15 s
// of task time and with start-up done, in a home and shared-memory prefix of
// its own named after `tag` and the process id; the servers on ports the
// system chooses. Its start-up messages stay out of the figures.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/BenchQuiet.h"
#include "control_task/ZorvControlTask.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/ethercat/SimulatedBus.h"
#include "simulation/simrobot/SimulatedRobot.h"

namespace ZorvBench {

struct ControlTaskRig {
  /// `initial`: the arm's joint angles at start-up (rad).
  explicit ControlTaskRig(const std::string& tag,
                          const std::array<double, 6>& initial = {0.0, -0.5, 1.0, 0.0, 0.8, 0.0}) {
    home = std::filesystem::temp_directory_path() / ("zorv-bench-" + tag + "-" + std::to_string(getpid()));
    prefix = "zbench" + tag + std::to_string(getpid()) + "_";
    setenv("ZORV_HOME_DIR", home.c_str(), 1);
    setenv("ZORV_SHM_PREFIX", prefix.c_str(), 1);
    setenv("ZORV_DELAY_SCALE", "0", 1);
    setenv("ZORV_ETHERCAT_TOOL", "/bench/ethercattool", 1);
    setenv("ZORV_PENDANT_PORT", "0", 1);
    setenv("ZORV_DCP_PORT", "0", 1);
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    robot = ZorvSimulation::SimulatedRobot::standard();
    robot.initialPosition = initial;
    std::string error;
    if (!robot.writeRobotSpecFiles(TOLMPlatform::Settings::robotSpecDir(), error)) std::abort();
    for (int p = 0; p < 8; ++p)
      tools.reply("/bench/ethercattool -p" + std::to_string(p) + " upload -t string 0x100a 0",
                  robot.firmware[p] + "\n");
    tools.reply(TOLMPlatform::Settings::endToolReaderPath() + " 2 7 6", "0\n");
    TOLMPlatform::setCommandRunner(&tools);
    bus = std::make_unique<ZorvSimulation::SimulatedBus>(robot);
    {
      Quiet quiet;
      task = new TOLMZorv::ZorvControlTask();
      task->_setRTRate(4000);
      task->start();
      task->configure();
    }
    if (!task->getConfigureResult()) std::abort();
    // The staged servo-on switches the drives on by 11 s of task time; moves
    // run once the robot is ready (15 s).
    while (task->taskTime() < 15.05 || !task->controlEnabled.load()) task->execute();
    for (int j = 0; j < 6; ++j)
      if (task->controller.robot.servo[j].load() != 1) std::abort();
  }
  ~ControlTaskRig() {
    {
      Quiet quiet;
      task->stop();
      task->cleanup();
      delete task;
    }
    bus.reset();
    TOLMPlatform::setCommandRunner(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().find(prefix) != std::string::npos) std::filesystem::remove(e.path(), ec);
  }
  ControlTaskRig(const ControlTaskRig&) = delete;
  ControlTaskRig& operator=(const ControlTaskRig&) = delete;

  std::filesystem::path home;
  std::string prefix;
  ZorvSimulation::SimulatedRobot robot;
  TOLMPlatform::FakeCommandRunner tools;
  std::unique_ptr<ZorvSimulation::SimulatedBus> bus;
  TOLMZorv::ZorvControlTask* task = nullptr;
};

}  // namespace ZorvBench
