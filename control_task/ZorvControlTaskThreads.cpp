// The task's own threads (system thread, emergency-line thread) and its
// subscriber on the event bus.
//
// The system thread here is its first form: the staged servo-on, the start-up
// services and the control-enabled flag are whole; its supervision loop stops
// the task after a hard reset and reports commands that were not a number,
// but does not read the drives' error codes and monitor values yet.
#include <algorithm>
#include <cstdio>

#include "control_task/TOLMnct6106d.h"
#include "control_task/ZorvControlTask.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/Settings.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {

namespace Config = ControlTaskConfig;

namespace {

constexpr unsigned char kEmergencyLine = 0x80;
/// Poll of task-time gates and of the running flag, ms.
constexpr long kPollMs = 10;
/// Supervision period, ms.
constexpr long kSupervisionMs = 100;
/// Emergency-line period, ms.
constexpr long kGPIOMs = 10;

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

bool ZorvControlTask::_sleepWhileRunning(double seconds) {
  long remaining = static_cast<long>(TOLMPlatform::Settings::startupDelay(seconds) * 1000.0);
  while (remaining > 0 && running) {
    const long step = std::min(remaining, kPollMs);
    Poco::Thread::sleep(step);
    remaining -= step;
  }
  return running;
}

void ZorvControlTask::_runSystemHandler() {
  try {
    // 1. Wait for the bus to settle: a fixed wait, then task time 5 s.
    _sleepWhileRunning(5.0);
    while (running && taskTime() < Config::kServoOnStart) Poco::Thread::sleep(kPollMs);

    // 2. Staged servo-on, last joint first, one joint per second of task time.
    if (autoServoOn) {
      const double start = std::max(Config::kServoOnStart, taskTime());
      std::printf("ZorvControlTask : Start Initializing Motor %.3f\n", start);
      std::fflush(stdout);
      while (running) {
        const double t = taskTime();
        for (int stage = 0; stage < Config::kJointCount; ++stage) {
          const int joint = Config::kJointCount - 1 - stage;
          if (t > start + stage && controller.robot.servo[joint].load() == 0) {
            std::printf("ZorvControlTask : Initialize motor %d on\n", joint);
            std::fflush(stdout);
            controller.robot.servo[joint] = 2;
          }
        }
        if (t > start + Config::kJointCount) break;
        _sleepWhileRunning(1.0);
      }
    } else {
      say("ZorvControlTask : Motors should be initialize by user. (Servo On by Druxo)");
    }

    // 3-5. Start-up services.
    say("ZorvControlTask : Robot Actuator Initialized!");
    _sleepWhileRunning(3.0);
    say("ZorvControlTask : Start SmartDIO Configuration Handler!");
    {
      std::lock_guard<std::mutex> lock(dioHandlerMutex);
      if (running && !dioHandlerClosed) {
        HRI::UserConfigManager& userConfig = *HRI::UserConfigManager::getInstance();
        userConfig.controller = &controller;
        userConfig.shmemManager = &shmManager;
        userConfig.startDIOConfigHandler();
      }
    }
    say("ZorvControlTask : Initializing Modbus TCP Client");
    if (running) HRI::ModbusTCPConnector::getInstance()->tryConnect();

    // 6. Automatic start of the default program.
    say("ZorvControlTask : Check Motor Status");
    const bool allEnabled = enabledDrives.load(std::memory_order_acquire) == (1u << Config::kJointCount) - 1;
    if (allEnabled && autoStartDefaultProgram && autoServoOn) {
      say("ZorvControlTask : Default Program will be started Automatically!");
      _sleepWhileRunning(5.0);
      if (running) {
        HRI::ProgramManager& programs = *HRI::ProgramManager::getInstance();
        if (programs.acquireProgramRefRight(false)) {
          if (HRI::RobotProgram::Program* program = programs.getCurrentProgram()) program->execute();
          programs.releaseProgramRefRight();
        }
      }
    }

    // 7.
    say("ZorvControlTask : Robot Initialized Done! Enable Control Robot.");
    controlEnabled.store(true, std::memory_order_release);

    // 8. Supervision.
    uint64_t reportedNonFinite = 0;
    while (running) {
      if (eventHandler.getHardResetRequested()) {
        say("ZorvControlTask : Hard Reset! Stop all Task!!!");
        if (controller.moving.load()) controller.stopSlow();
        stop();
        break;
      }
      const uint64_t nonFinite = nonFiniteCommands.load(std::memory_order_relaxed);
      if (nonFinite != reportedNonFinite) {
        std::printf("ZorvControlTask : %llu cycles sent no torque: the torque command was not a number\n",
                    static_cast<unsigned long long>(nonFinite - reportedNonFinite));
        std::fflush(stdout);
        reportedNonFinite = nonFinite;
      }
      Poco::Thread::sleep(kSupervisionMs);
    }
  } catch (const std::exception& e) {
    std::printf("ZorvControlTask : System thread failed: %s\n", e.what());
  } catch (...) {
    std::printf("ZorvControlTask : System thread failed\n");
  }
  say("ZorvControlTask: System CheckThread Finished!");
}

void ZorvControlTask::_runStepGPIO() {
  try {
    HRI::SmartIOManager& io = *smartIOManager;
    while (running) {
      if (taskTime() > Config::kEmergencyInputStart) io.setEmgDI((tp_readport(0) & kEmergencyLine) == 0);
      if (io.getEmgDO())
        tp_offpin(1, kEmergencyLine);
      else
        tp_onpin(1, kEmergencyLine);
      Poco::Thread::sleep(kGPIOMs);
    }
  } catch (const std::exception& e) {
    std::printf("ZorvControlTask : Emergency-line thread failed: %s\n", e.what());
    std::fflush(stdout);
  }
}

void ZorvControlTask::_handleEvent(const void*, Events::_Event& event) {
  // The cycle owns the safety monitors: it applies these requests at its next
  // cycle (within one period).
  if (event.code == 92)
    monitorResetRequest.fetch_or(kResetLastEvent | kResetCounters, std::memory_order_acq_rel);
  else if (event.code == 300 && event.argInt[0] == 1)
    monitorResetRequest.fetch_or(kResetLastEvent, std::memory_order_acq_rel);
}

}  // namespace TOLMZorv
