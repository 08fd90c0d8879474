// The task's own threads (system thread, emergency-line thread) and its
// subscriber on the event bus.
//
// The system thread brings the robot up (staged servo-on, DI/DO handler,
// Modbus client, automatic start of the default program, control enabled)
// and then supervises every 100 ms: it stops the task after a hard reset,
// reads the drives' error codes while a drive faults and their three monitor
// values, and hands a monitor value above 100 to the cycle as code 22.
// The emergency input or the latch holds the staged servo-on and the
// automatic start, never the rest of the start-up: the supervision goes on
// with whatever they still have to do once both are clear.
#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "control_task/ZorvControlTask.h"
#include "control_task/hardware/TOLMnct6106d.h"
#include "foundation/model/Zorv7Limits.h"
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
/// Drive monitor value above which a drive is stopped.
constexpr double kMonitorLimit = 100.0;

/// Index of joint j's drive in the interface's drive records.
int driveIndex(const TOLMHelper::SystemInterfaceZorv7& si, int j) {
  const int d = si.jointPosition(j) - TOLMHelper::kFirstDrivePosition;
  return d >= 0 && d < TOLMHelper::kDriveCount ? d : j;
}

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

/// What keeps the robot from becoming ready whoever asks (the start-up
/// check's conditions, which latch the emergency stop and which no reset
/// clears), in words; "" when none holds.
std::string startupFault(const TOLMHelper::SystemInterfaceZorv7& si) {
  if (!si.slavesInitialized) return "not every board answered on the bus at start-up";
  if (!si.driveDataTrusted())
    return si.driveDataFault.empty() ? "the zero positions or torque constants are not set" : si.driveDataFault;
  if (!si.serialNumberSet) return "the robot's serial number was not read";
  return std::string();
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

bool ZorvControlTask::_startupBlocked() const { return smartIOManager->getEmgDI() || controller.emergencyLatch.load(); }

void ZorvControlTask::_failServoOnStages(ServoOnStages& stages, const char* why) {
  Zorv7& robot = controller.robot;
  for (int j = 0; j < Config::kJointCount; ++j) {
    robot.servo[j].store(0);
    robot.brake[j].store(1);
  }
  stages.asked = 0;
  std::printf("ZorvControlTask : Servo on failed: %s; every joint is off, brakes holding.\n", why);
  std::fflush(stdout);
}

void ZorvControlTask::_stepServoOn(ServoOnStages& stages) {
  if (!stages.active) return;
  const double t = taskTime();
  const Zorv7& robot = controller.robot;
  // All or nothing: the stages end with every joint on, or with every joint
  // off. A block or a refusal while some joints are on switches those off,
  // and the stages start again from the first once it has cleared; a joint
  // the stages passed that went off otherwise, or one that did not come on,
  // ends them with every joint off.
  //
  // A switch-on onto a controller whose command or state is not a number, or
  // while a joint's torque command lies above its limit, is refused (the
  // cycle would refuse it too): the stages wait as for a block.
  char why[160];
  const bool refused = controller.servoOnRefused(why, sizeof why);
  if (_startupBlocked() || refused) {
    if (!stages.blocked) {
      if (refused)
        std::printf("ZorvControlTask : Servo on refused and waits: %s\n", why);
      else
        std::printf("ZorvControlTask : Servo on waits: emergency input active or emergency latched\n");
      std::fflush(stdout);
      bool anyOn = false;
      for (int j = 0; j < Config::kJointCount; ++j) anyOn = anyOn || robot.servo[j].load() != 0;
      if (anyOn) _failServoOnStages(stages, refused ? why : "emergency input active or emergency latched");
      stages.asked = 0;
      stages.stage = 0;
    }
    stages.blocked = true;
    return;
  }
  if (stages.blocked) {
    // Cleared: the next stage is due one poll from now, the rest one second apart.
    stages.blocked = false;
    if (stages.due < t) stages.due = t;
    return;
  }
  for (int j = 0; j < Config::kJointCount; ++j) {
    if ((stages.asked & (1u << j)) && robot.servo[j].load() == 0) {
      std::snprintf(why, sizeof why, "joint %d went off during the staged servo-on", j + 1);
      _failServoOnStages(stages, why);
      stages.active = false;
      return;
    }
  }
  if (stages.stage == Config::kJointCount) {
    if (!(t > stages.due)) return;
    stages.active = false;
    for (int j = 0; j < Config::kJointCount; ++j) {
      if (robot.servo[j].load() != 1) {
        std::snprintf(why, sizeof why, "joint %d did not come on", j + 1);
        _failServoOnStages(stages, why);
        return;
      }
    }
    return;
  }
  if (!(t > stages.due)) return;
  const int joint = Config::kJointCount - 1 - stages.stage;
  if (controller.robot.servo[joint].load() == 0) {
    std::printf("ZorvControlTask : Initialize motor %d on\n", joint);
    std::fflush(stdout);
    servoOnStageTime[joint].store(stages.due, std::memory_order_relaxed);
    controller.robot.servo[joint] = 2;
  }
  stages.asked |= 1u << joint;
  ++stages.stage;
  stages.due += 1.0;
}

void ZorvControlTask::_startDefaultProgram() {
  HRI::ProgramManager& programs = *HRI::ProgramManager::getInstance();
  if (programs.acquireProgramRefRight(false)) {
    if (HRI::RobotProgram::Program* program = programs.getCurrentProgram()) program->execute();
    programs.releaseProgramRefRight();
  }
}

void ZorvControlTask::_runSystemHandler() {
  // The stages outlive the start-up when a block holds them: the supervision
  // goes on with them, so that the rest of the start-up (the DI/DO handler
  // above all, through which a cell resets) never waits for a reset.
  ServoOnStages stages;
  // Said where the start-up would say it is ready or waits for the user: the
  // lines of a start-up that cannot end ready must not read as ready.
  const std::string notReady = startupFault(systemInterface);
  try {
    // 1. Wait for the bus to settle: a fixed wait, then task time 5 s.
    _sleepWhileRunning(5.0);
    while (running && taskTime() < Config::kServoOnStart) Poco::Thread::sleep(kPollMs);

    // 2. Staged servo-on, last joint first, one joint per second of task time,
    // until the stages are done or a block holds them.
    if (autoServoOn) {
      const double start = std::max(Config::kServoOnStart, taskTime());
      std::printf("ZorvControlTask : Start Initializing Motor %.3f\n", start);
      std::fflush(stdout);
      stages.active = true;
      stages.due = start;
      servoOnStagesPending.store(true);
      while (running) {
        _stepServoOn(stages);
        if (!stages.active || stages.blocked) break;
        Poco::Thread::sleep(kPollMs);
      }
      if (stages.active)
        say("ZorvControlTask : Start-up goes on; the remaining motors come on once the emergency input and the "
            "latch are clear.");
      else
        servoOnStagesPending.store(false);
    } else if (!notReady.empty()) {
      std::printf("ZorvControlTask : Not ready, no drive is switched on: %s\n", notReady.c_str());
      std::fflush(stdout);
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

    // 6. Automatic start of the default program, never into an active
    // emergency input or a set latch: while one holds, the supervision takes
    // the start over and the start-up goes on.
    say("ZorvControlTask : Check Motor Status");
    const bool allEnabled = enabledDrives.load(std::memory_order_acquire) == (1u << Config::kJointCount) - 1;
    if (allEnabled && autoStartDefaultProgram && autoServoOn) {
      say("ZorvControlTask : Default Program will be started Automatically!");
      _sleepWhileRunning(5.0);
      // The program's moves would be refused before the robot is ready.
      while (running && taskTime() < Config::kReadyTime) Poco::Thread::sleep(kPollMs);
      if (running && _startupBlocked()) {
        say("ZorvControlTask : Default program waits: emergency input active or emergency latched");
        autoStartPending.store(true);
      } else if (running) {
        _startDefaultProgram();
      }
    }

    // 7.
    if (notReady.empty()) {
      say("ZorvControlTask : Robot Initialized Done! Enable Control Robot.");
    } else {
      std::printf("ZorvControlTask : Start-up done, not ready: %s\n", notReady.c_str());
      std::fflush(stdout);
    }
    controlEnabled.store(true, std::memory_order_release);
  } catch (const std::exception& e) {
    std::printf("ZorvControlTask : System thread start-up failed: %s\n", e.what());
    std::fflush(stdout);
    // The checks still run: start-up is over, successful or not.
    controlEnabled.store(true, std::memory_order_release);
  }

  // 8. Supervision every 100 ms; an exception ends one pass, never the loop.
  // While stages of the servo-on are still to come it looks at them every
  // 10 ms.
  uint64_t reportedNonFinite = 0, reportedRefusals = 0, reportedStarved = 0;
  auto nextSupervision = std::chrono::steady_clock::now();
  while (running) {
    bool goOn = true;
    try {
      if (stages.active) {
        _stepServoOn(stages);
        if (!stages.active) servoOnStagesPending.store(false);
      }
      if (autoStartPending.load() && !_startupBlocked()) {
        autoStartPending.store(false);
        say("ZorvControlTask : Default program starts: emergency input and latch clear");
        _startDefaultProgram();
      }
      if (std::chrono::steady_clock::now() >= nextSupervision) {
        nextSupervision = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSupervisionMs);
        goOn = _superviseOnce();
        const uint64_t nonFinite = nonFiniteCommands.load(std::memory_order_relaxed);
        if (nonFinite != reportedNonFinite) {
          std::printf(
              "ZorvControlTask : %llu cycles sent no torque: the torque command was not a number (its joints "
              "switched off, brakes holding)\n",
              static_cast<unsigned long long>(nonFinite - reportedNonFinite));
          std::fflush(stdout);
          reportedNonFinite = nonFinite;
        }
        const uint64_t refusals = refusedSwitchOns.load(std::memory_order_relaxed);
        if (refusals != reportedRefusals) {
          char why[320];
          const int code = switchOnRefusal.load(std::memory_order_relaxed);
          if (code == kUntrustedDriveData)
            std::snprintf(why, sizeof why, "the drive data cannot be trusted: %s",
                          systemInterface.driveDataFault.c_str());
          else
            ZorvController::describeNonFinite(code, why, sizeof why);
          std::printf("ZorvControlTask : %llu servo switch-on(s) refused: %s\n",
                      static_cast<unsigned long long>(refusals - reportedRefusals), why);
          std::fflush(stdout);
          reportedRefusals = refusals;
        }
        const uint64_t starved = controller.starvedStops.load(std::memory_order_acquire);
        if (starved != reportedStarved) {
          _reportStarvedCycle();
          reportedStarved = starved;
        }
        supervisionPasses.fetch_add(1, std::memory_order_release);
      }
    } catch (const Poco::Exception& e) {
      supervisionFailures.fetch_add(1, std::memory_order_relaxed);
      supervisionPasses.fetch_add(1, std::memory_order_release);
      std::printf("ZorvControlTask : Supervision failed: %s\n", e.displayText().c_str());
      std::fflush(stdout);
    } catch (const std::exception& e) {
      supervisionFailures.fetch_add(1, std::memory_order_relaxed);
      supervisionPasses.fetch_add(1, std::memory_order_release);
      std::printf("ZorvControlTask : Supervision failed: %s\n", e.what());
      std::fflush(stdout);
    } catch (...) {
      supervisionFailures.fetch_add(1, std::memory_order_relaxed);
      supervisionPasses.fetch_add(1, std::memory_order_release);
      std::printf("ZorvControlTask : Supervision failed: an exception that is not a std::exception\n");
      std::fflush(stdout);
    }
    if (!goOn) break;
    Poco::Thread::sleep(stages.active ? kPollMs : kSupervisionMs);
  }
  say("ZorvControlTask: System CheckThread Finished!");
}

void ZorvControlTask::_reportStarvedCycle() {
  std::printf(
      "ZorvControlTask : The control cycle went without its state for too long and switched the drives off (a "
      "command ran on its own thread while the cycle came up).\n");
  std::fflush(stdout);
}

bool ZorvControlTask::_superviseOnce() {
  if (eventHandler.getHardResetRequested()) {
    say("ZorvControlTask : Hard Reset! Stop all Task!!!");
    if (controller.moving.load()) controller.stopSlow();
    stop();
    return false;
  }
  if (faultedDrives.load(std::memory_order_acquire) != 0) _readDriveErrorCodes();
  _readDriveMonitors();
  // A joint that carries much its model lacks is named once: a tool the
  // entry leaves out, a load set down, a hand resting on the arm.
  int joint = 0;
  double torque = 0.0;
  while (controller.takeNotableCarried(joint, torque))
    std::printf(
        "ZorvControlTask : joint %d carries %.2f N*m its model lacks (a tool or load the tool entry leaves out?)\n",
        joint + 1, torque);
  if (controller.takeOverload(false, joint, torque))
    std::printf(
        "ZorvControlTask : joint %d lacked %.1f N*m: a load beyond what its drive holds (%.0f N*m) dragged it away; "
        "the drives are off and the brakes hold\n",
        joint + 1, torque, ZORV_DRIVE_PEAK_TORQUE[joint]);
  return true;
}

void ZorvControlTask::_readDriveErrorCodes() {
  TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  int32_t value[Config::kJointCount];
  {
    Poco::FastMutex::ScopedLock lock(si.sdoMutex);
    for (int j = 0; j < Config::kJointCount; ++j) {
      value[j] = -1;
      ec_sdo_request_t* request = si.etherCAT.drive[driveIndex(si, j)].sdoRequest[TOLMHelper::kSdoErrorCode];
      if (request == nullptr) continue;
      const ec_request_state_t state = ecrt_sdo_request_state(request);
      if (state == EC_REQUEST_SUCCESS) value[j] = EC_READ_U16(ecrt_sdo_request_data(request));
      if (state != EC_REQUEST_BUSY) ecrt_sdo_request_read(request);
    }
  }
  for (int j = 0; j < Config::kJointCount; ++j)
    if (value[j] != -1) TOLMHelper::sharedStore(si.driveSnapshot.errorCode[j], static_cast<uint16_t>(value[j]));
}

void ZorvControlTask::_readDriveMonitors() {
  static constexpr int kRequests[3] = {TOLMHelper::kSdoMonitor609A, TOLMHelper::kSdoMonitor60B1,
                                       TOLMHelper::kSdoMonitor607C};
  TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  double value[Config::kJointCount][3];
  {
    Poco::FastMutex::ScopedLock lock(si.sdoMutex);
    for (int j = 0; j < Config::kJointCount; ++j) {
      for (int k = 0; k < 3; ++k) {
        value[j][k] = -1.0;
        ec_sdo_request_t* request = si.etherCAT.drive[driveIndex(si, j)].sdoRequest[kRequests[k]];
        if (request == nullptr) continue;
        const ec_request_state_t state = ecrt_sdo_request_state(request);
        if (state == EC_REQUEST_SUCCESS) value[j][k] = EC_READ_REAL(ecrt_sdo_request_data(request));
        if (state != EC_REQUEST_BUSY) ecrt_sdo_request_read(request);
      }
    }
  }
  TOLMHelper::DriveSnapshot& snap = si.driveSnapshot;
  int over = -1;
  double overValue = 0.0;
  for (int j = 0; j < Config::kJointCount; ++j) {
    double max = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double v = value[j][k];
      if (!(v > 0.0)) continue;  // not positive, or not a number
      TOLMHelper::sharedStore(snap.monitor[j][k], v);
      if (v > max) max = v;
    }
    TOLMHelper::sharedStore(snap.monitorMax[j], max);
    if (over < 0 && max > kMonitorLimit) {
      over = j;
      overValue = max;
    }
  }
  if (over >= 0) postDriveMonitorEvent(over, eventInt(overValue));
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
