// The task's own threads (system thread, emergency-line thread) and its
// subscriber on the event bus.
//
// The system thread brings the robot up (staged servo-on, DI/DO handler,
// Modbus client, automatic start of the default program, control enabled)
// and then supervises every 100 ms: it stops the task after a hard reset,
// reads the drives' error codes while a drive faults and their three monitor
// values, and hands a monitor value above 100 to the cycle as code 22.
#include <Poco/Exception.h>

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

void ZorvControlTask::_runSystemHandler() {
  try {
    // 1. Wait for the bus to settle: a fixed wait, then task time 5 s.
    _sleepWhileRunning(5.0);
    while (running && taskTime() < Config::kServoOnStart) Poco::Thread::sleep(kPollMs);

    // 2. Staged servo-on, last joint first, one joint per second of task time.
    // While the emergency input is active or the latch is set no joint is
    // switched on; the stages go on one second apart once it clears.
    if (autoServoOn) {
      const double start = std::max(Config::kServoOnStart, taskTime());
      std::printf("ZorvControlTask : Start Initializing Motor %.3f\n", start);
      std::fflush(stdout);
      double due = start;
      int stage = 0;
      bool toldBlocked = false;
      while (running) {
        const double t = taskTime();
        if (stage < Config::kJointCount && _startupBlocked()) {
          if (!toldBlocked) say("ZorvControlTask : Servo on waits: emergency input active or emergency latched");
          toldBlocked = true;
          if (due < t) due = t;
        } else if (stage < Config::kJointCount && t > due) {
          const int joint = Config::kJointCount - 1 - stage;
          if (controller.robot.servo[joint].load() == 0) {
            std::printf("ZorvControlTask : Initialize motor %d on\n", joint);
            std::fflush(stdout);
            controller.robot.servo[joint] = 2;
          }
          ++stage;
          due += 1.0;
          toldBlocked = false;
        } else if (stage == Config::kJointCount && t > due) {
          break;
        }
        Poco::Thread::sleep(kPollMs);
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

    // 6. Automatic start of the default program, never into an active
    // emergency input or a set latch.
    say("ZorvControlTask : Check Motor Status");
    const bool allEnabled = enabledDrives.load(std::memory_order_acquire) == (1u << Config::kJointCount) - 1;
    if (allEnabled && autoStartDefaultProgram && autoServoOn) {
      say("ZorvControlTask : Default Program will be started Automatically!");
      _sleepWhileRunning(5.0);
      // The program's moves would be refused before the robot is ready.
      while (running && taskTime() < Config::kReadyTime) Poco::Thread::sleep(kPollMs);
      bool told = false;
      while (running && _startupBlocked()) {
        if (!told) say("ZorvControlTask : Default program waits: emergency input active or emergency latched");
        told = true;
        Poco::Thread::sleep(kPollMs);
      }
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
  } catch (const std::exception& e) {
    std::printf("ZorvControlTask : System thread start-up failed: %s\n", e.what());
    std::fflush(stdout);
    // The checks still run: start-up is over, successful or not.
    controlEnabled.store(true, std::memory_order_release);
  }

  // 8. Supervision; an exception ends one pass, never the loop.
  uint64_t reportedNonFinite = 0;
  while (running) {
    bool goOn = true;
    try {
      goOn = _superviseOnce();
      const uint64_t nonFinite = nonFiniteCommands.load(std::memory_order_relaxed);
      if (nonFinite != reportedNonFinite) {
        std::printf("ZorvControlTask : %llu cycles sent no torque: the torque command was not a number\n",
                    static_cast<unsigned long long>(nonFinite - reportedNonFinite));
        std::fflush(stdout);
        reportedNonFinite = nonFinite;
      }
    } catch (const Poco::Exception& e) {
      supervisionFailures.fetch_add(1, std::memory_order_relaxed);
      std::printf("ZorvControlTask : Supervision failed: %s\n", e.displayText().c_str());
      std::fflush(stdout);
    } catch (const std::exception& e) {
      supervisionFailures.fetch_add(1, std::memory_order_relaxed);
      std::printf("ZorvControlTask : Supervision failed: %s\n", e.what());
      std::fflush(stdout);
    } catch (...) {
      supervisionFailures.fetch_add(1, std::memory_order_relaxed);
      std::printf("ZorvControlTask : Supervision failed\n");
      std::fflush(stdout);
    }
    supervisionPasses.fetch_add(1, std::memory_order_release);
    if (!goOn) break;
    Poco::Thread::sleep(kSupervisionMs);
  }
  say("ZorvControlTask: System CheckThread Finished!");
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
