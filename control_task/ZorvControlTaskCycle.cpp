// The real-time cycle: one execute per period on the host's real-time thread.
// Nothing here allocates, prints, takes a lock or waits; every record is filled
// locally and copied into "zorvSHM" with one block copy after a size check.
//
// A fatal signal in the process (platform/FatalSignal.h) reaches the cycle at
// the start of its next period, which answers with the emergency stop; from
// then on no joint is on and the records say the task has ended. A fatal
// signal on the cycle's own thread (the cycle, or a command body it runs) is
// answered by `stopAtFatalSignal` from the signal's handler, on that thread.
#include <time.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "control_task/ZorvControlTask.h"
#include "io_tools/SmartIOManager.h"
#include "platform/FatalSignal.h"
#include "platform/PriorityCeiling.h"
#include "platform/RealtimeThread.h"
#include "platform/Xenomai.h"
#include "services/tuning/CollisionThresholdTuner.h"

namespace TOLMZorv {

namespace Config = ControlTaskConfig;
namespace SD = SharedData;

namespace {

// Object ids of the interface's buffers (index, then subindex digits).
constexpr int kStatusWordId = 0x60410;
constexpr int kActualPositionId = 0x60640;
constexpr int kActualVelocityId = 0x606C0;
constexpr int kActualTorqueId = 0x60770;
constexpr int kModeDisplayId = 0x60610;
constexpr int kToolInput01Id = 0x60001;
constexpr int kToolForceIds[6] = {0x60003, 0x60004, 0x60005, 0x60006, 0x60007, 0x60008};
constexpr int kIOInputBitsIds[3] = {0x61002, 0x61003, 0x61004};
constexpr int kIOAnalogIds[2] = {0x61005, 0x61006};
constexpr int kIOForceIds[6] = {0x61007, 0x61008, 0x61009, 0x610010, 0x610011, 0x610012};

/// CiA 402 status bits.
constexpr uint16_t kReadyToSwitchOn = 0x0001;
constexpr uint16_t kSwitchedOn = 0x0002;
constexpr uint16_t kOperationEnabled = 0x0004;
constexpr uint16_t kFault = 0x0008;
/// Low byte of an enabled drive (ready, switched on, enabled, voltage, no quick stop).
constexpr uint16_t kEnabledLowByte = 0x37;

/// Program mode of the collision-tuning program in the robot status bytes.
constexpr uint8_t kTuningProgramMode = 100;

/// Robot state codes the end-tool board shows.
enum ToolStateCode : uint8_t {
  kToolNotReady = 1,
  kToolEmergency = 2,
  kToolBusy = 3,
  kToolIdle = 4,
  kToolTeaching = 5,
  kToolCollided = 6,
};

/// A value truncated toward zero into [lo, hi]; not a number gives 0.
template <typename T>
T saturate(double v) {
  if (!(v == v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

/// The status bytes of a process about to die: the control task no longer
/// runs, the robot is neither ready nor busy. One relaxed atomic store each
/// (the event handler's threads write the same bytes so); async-signal-safe.
void publishEnded(ZorvControlTask& task) {
  if (SD::RobotStatusRecord* s = task.robotStatus) __atomic_store_n(&s->controlTaskRunning, 0, __ATOMIC_RELAXED);
  if (SD::ControlStatusRecord* s = task.controlStatus) {
    __atomic_store_n(&s->isReady, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s->isBusy, 0, __ATOMIC_RELAXED);
  }
}

/// The stop of a fatal signal when the cycle will not run again (the signal
/// came on its thread, or the cycle no longer answers): the drives' stop
/// command, sent kStopPeriods times a period apart (a lost frame is made good
/// by the next), servos off and brakes on in the controller and in the
/// published records, with the drives' status words as they report it.
/// Async-signal-safe: plain stores, the bus's exchange calls, a sleep.
void stopAtFatalSignal(void* context, int parts) {
  ZorvControlTask& task = *static_cast<ZorvControlTask*>(context);
  if (parts & TOLMPlatform::FatalSignalRecord::kStopDrives) {
    Zorv7& robot = task.controller.robot;
    for (int j = 0; j < Config::kJointCount; ++j) {
      robot.servo[j].store(0, std::memory_order_relaxed);
      robot.brake[j].store(1, std::memory_order_relaxed);
      robot.tau[j] = 0.0;
    }
    task.controller.emergencyLatch.store(true);
    TOLMHelper::SystemInterfaceZorv7& si = task.systemInterface;
    TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7& ec = si.etherCAT;
    const long periodNs = ec.periodNs > 0 ? static_cast<long>(ec.periodNs) : static_cast<long>(task.period * 1e9);
    for (int k = 0; k < TOLMPlatform::FatalSignal::kStopPeriods; ++k) {
      if (k > 0) {
        timespec pause{periodNs / 1000000000L, periodNs % 1000000000L};
        ::nanosleep(&pause, nullptr);
      }
      ec.sendStopFrame();
    }
    SD::RobotControlSharedData& c = task.controlData;
    for (int j = 0; j < Config::kJointCount; ++j) {
      c.servo[j] = 0;
      c.brake[j] = 1;
      const int b = si.jointPosition(j) - TOLMHelper::kFirstDrivePosition;
      if (b >= 0 && b < TOLMHelper::kDriveCount) task.motorData.statusWord[j] = ec.drive[b].statusWord;
    }
    TOLMFramework::ShmemManager& shm = task.shmManager;
    constexpr uint32_t kServo = SD::kRobotControlOffset + offsetof(SD::RobotControlSharedData, servo);
    constexpr uint32_t kBrake = SD::kRobotControlOffset + offsetof(SD::RobotControlSharedData, brake);
    if (shm.fits(kServo, sizeof c.servo)) std::memcpy(shm.data + kServo, c.servo, sizeof c.servo);
    if (shm.fits(kBrake, sizeof c.brake)) std::memcpy(shm.data + kBrake, c.brake, sizeof c.brake);
    constexpr uint32_t kStatusWords = SD::kRobotMotorOffset + offsetof(SD::RobotMotorSharedData, statusWord);
    if (shm.fits(kStatusWords, sizeof task.motorData.statusWord))
      std::memcpy(shm.data + kStatusWords, task.motorData.statusWord, sizeof task.motorData.statusWord);
  }
  if (parts & TOLMPlatform::FatalSignalRecord::kPublishEnded) publishEnded(task);
}

/// A fatal signal came on another thread: the emergency stop, in the period
/// that sees it (the controller cuts the drives at once, whatever lock a
/// client holds), and again whenever a joint is asked on afterwards.
void answerFatalSignal(ZorvControlTask& task) {
  ZorvController& c = task.controller;
  bool anyOn = c.moving.load();
  for (int j = 0; j < Config::kJointCount; ++j) anyOn = anyOn || c.robot.servo[j].load(std::memory_order_relaxed) != 0;
  if (anyOn) c.stopEmergency();
}

}  // namespace

void ZorvControlTask::execute() {
  // Whatever this cycle calls learns that it must not wait (the controller's
  // stops become requests when a command holds its lock).
  const TOLMPlatform::RealtimeScope realtime;
  TOLMPlatform::PriorityCeiling::markAtOrAboveCeiling();  // the cycle's thread, above every command
  // No command's body runs on another thread while this period reads the
  // controller's state.
  const ZorvController::Period period(controller);
  cycleDuration = _execute();
}

void ZorvControlTask::periodsEnd() {
  TOLMPlatform::FatalSignal::cycleEnds(this);
  controller.periodsEnd();
}

uint64_t ZorvControlTask::_execute() {
  cycleStart = rt_timer_read();
  const bool processEnding = TOLMPlatform::FatalSignal::cycleBegins(&stopAtFatalSignal, this);
  _readSensors();
  if (processEnding) answerFatalSignal(*this);
  _updateSystemData();
  _updateSensingData();
  _applyMonitorResets();
  _checkRobotReady();
  _checkEmergency();

  // A pending short command goes to its worker once.
  if (shortCommand && shortCommand[1] == 1) {
    shortCmdWorker.setCommand(shortCommand[0]);
    shortCommand[1] = 0;
  }

  computeStart = rt_timer_read();
  controller.reflectJointState();
  controller.update(static_cast<double>(tick.load(std::memory_order_relaxed)) * period);
  computeDuration = rt_timer_read() - computeStart;
  if (computeDuration > computeWorst) computeWorst = computeDuration;

  _detectCollision();
  // The collision-threshold tuner learns from this cycle's estimate while the
  // tuning program runs (program mode 100, program state 1).
  if (robotStatus && __atomic_load_n(&robotStatus->programMode, __ATOMIC_RELAXED) == kTuningProgramMode &&
      __atomic_load_n(&robotStatus->programState, __ATOMIC_RELAXED) == 1)
    Service::AutoTuning::CollisionThresholdTuner::executeRealtime();

  _processIOs();
  _updateControlData();
  _checkSystem();
  _stepWindDown();
  _writeActuators();
  if (processEnding) {
    publishEnded(*this);
    TOLMPlatform::FatalSignal::cycleSentStop();
  }

  tick.fetch_add(1, std::memory_order_relaxed);
  const uint64_t duration = rt_timer_read() - cycleStart;
  if (duration > cycleWorst) cycleWorst = duration;
  return duration;
}

void ZorvControlTask::_stepWindDown() {
  int stage = windDown.load(std::memory_order_acquire);
  if (stage < kWindDownRequested || stage == kWindDownDone) return;
  const double now = taskTime();
  if (stage == kWindDownRequested) {
    windDownUntil = now + Config::kWindDownStopLimit;
    windDown.store(stage = kWindDownStopping, std::memory_order_release);
  }
  if (stage == kWindDownStopping) {
    // The slow stop (or the program's stop) runs; at rest, or out of time,
    // the drives go off in this cycle.
    if (controller.moving.load() && now < windDownUntil) return;
    Zorv7& robot = controller.robot;
    for (int j = 0; j < Config::kJointCount; ++j) {
      robot.servo[j].store(0, std::memory_order_relaxed);
      robot.brake[j].store(1, std::memory_order_relaxed);
    }
    controller.stopException();
    windDownUntil = now + Config::kWindDownDrivesOffLimit;
    windDown.store(kWindDownDrivesOff, std::memory_order_release);
    return;
  }
  // The periods end once no drive reports operation enabled any more.
  const TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  bool enabled = false;
  for (int j = 0; j < Config::kJointCount; ++j)
    enabled = enabled || (si.statusWord[si.jointPosition(j)] & kOperationEnabled);
  if (enabled && now < windDownUntil) return;
  windDown.store(kWindDownDone, std::memory_order_release);
  TOLMFramework::AbstractTask::stop();
}

void ZorvControlTask::_readSensors() {
  TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7& ec = si.etherCAT;
  ecatAccumulator = 0;
  readStamp = rt_timer_read();

  if (ec.master) {
    ec_master_state_t ms{};
    ecrt_master_state(ec.master, &ms);
    slavesResponding = ms.link_up ? static_cast<int32_t>(ms.slaves_responding) : 0;
    masterStateSummary = TOLMHelper::stateSummary(ms);
    ecrt_master_receive(ec.master);
    if (ec.inputDomain) ecrt_domain_process(ec.inputDomain);
    ec.copyInputs();
    if (ec.inputDomain) ecrt_domain_queue(ec.inputDomain);
    ecrt_master_application_time(ec.master, rt_timer_read());
    ecrt_master_sync_reference_clock(ec.master);
    ecrt_master_sync_slave_clocks(ec.master);
    ecrt_master_send(ec.master);
  } else {
    slavesResponding = 0;
    masterStateSummary = 0;
  }

  ec.readBuffer(kStatusWordId, si.statusWord);
  ec.readBuffer(kActualPositionId, si.actualPosition);
  ec.readBuffer(kActualVelocityId, si.actualVelocity);
  ec.readBuffer(kActualTorqueId, si.actualTorque);
  ec.readBuffer(kModeDisplayId, si.modeOfOperationDisplay);
  ec.readBuffer(kToolInput01Id, si.toolInput01);
  for (int k = 0; k < 6; ++k) ec.readBuffer(kToolForceIds[k], si.toolForceCounts[k]);
  for (int k = 0; k < 3; ++k) ec.readBuffer(kIOInputBitsIds[k], si.ioInputBits[k]);
  for (int k = 0; k < 2; ++k) ec.readBuffer(kIOAnalogIds[k], si.ioAnalogIn[k]);
  for (int k = 0; k < 6; ++k) ec.readBuffer(kIOForceIds[k], si.ioForceCounts[k]);

  TOLMHelper::DriveSnapshot& snap = si.driveSnapshot;
  snap.jointCount = Config::kJointCount;
  for (int j = 0; j < Config::kJointCount; ++j) {
    const int b = si.jointPosition(j);
    TOLMHelper::AxisRecord& a = si.axes[j];
    const double counts = static_cast<double>(si.actualPosition[b]) - static_cast<double>(a.zeroPosition);
    const double q = counts * a.radPerCount;
    const double qdot = static_cast<double>(si.actualVelocity[b]) * a.radPerCount;
    const double torque = static_cast<double>(si.actualTorque[b]) / (a.torqueSign * si.g[j]);
    a.position = q;
    a.velocity = qdot;
    a.torque = static_cast<double>(si.actualTorque[b]) * a.nmPerDriveUnit;
    snap.q[j] = q;
    snap.qdot[j] = qdot;
    snap.torque[j] = torque;
    TOLMHelper::sharedStore(snap.statusWord[j], si.statusWord[b]);
    snap.modeDisplay[j] = static_cast<uint8_t>(si.modeOfOperationDisplay[b]);
  }
  // The copy the rest of the task reads; the error codes and monitor values
  // come from the system thread and the resets.
  driveSnapshotCopy.jointCount = snap.jointCount;
  for (int j = 0; j < Config::kJointCount; ++j) {
    driveSnapshotCopy.statusWord[j] = si.statusWord[si.jointPosition(j)];
    driveSnapshotCopy.modeDisplay[j] = snap.modeDisplay[j];
    driveSnapshotCopy.q[j] = snap.q[j];
    driveSnapshotCopy.qdot[j] = snap.qdot[j];
    driveSnapshotCopy.torque[j] = snap.torque[j];
    driveSnapshotCopy.errorCode[j] = TOLMHelper::sharedLoad(snap.errorCode[j]);
    for (int k = 0; k < 3; ++k) driveSnapshotCopy.monitor[j][k] = TOLMHelper::sharedLoad(snap.monitor[j][k]);
    driveSnapshotCopy.monitorMax[j] = TOLMHelper::sharedLoad(snap.monitorMax[j]);
  }

  // Switch-on completes, joint by joint, when the drive reports enabled. Only
  // a request still standing completes: a switch-off written meanwhile (a
  // failed reset switching every joint off) is not overwritten.
  Zorv7& robot = controller.robot;
  for (int j = 0; j < Config::kJointCount; ++j) {
    int servo = robot.servo[j].load(std::memory_order_relaxed);
    if (servo == 2 && (si.statusWord[si.jointPosition(j)] & 0xFF) == kEnabledLowByte) {
      if (robot.servo[j].compare_exchange_strong(servo, 1)) robot.brake[j] = 0;
    } else if (servo == 1) {
      robot.brake[j] = 0;
    }
  }
  ecatAccumulator += rt_timer_read() - readStamp;

  for (int j = 0; j < Config::kJointCount; ++j) {
    robot.q[j] = driveSnapshotCopy.q[j];
    robot.qdot[j] = driveSnapshotCopy.qdot[j];
    controller.tauActual[j] = driveSnapshotCopy.torque[j];
  }
}

void ZorvControlTask::_updateSystemData() {
  rtData.time = taskTime();
  rtData.ctrlTaskTime = cycleDuration;
  rtData.ctrlTaskWorst = cycleWorst;
  rtData.computeTime = computeDuration;
  rtData.computeWorst = computeWorst;
  rtData.ecatTime = ecatDuration;
  rtData.ecatWorst = ecatWorst;
  rtData.masterState = masterStateSummary;
  rtData.slaveCount = slavesResponding;
  if (shmManager.fits(SD::kRobotRTOffset, sizeof rtData))
    std::memcpy(shmManager.data + SD::kRobotRTOffset, &rtData, sizeof rtData);

  for (int j = 0; j < Config::kJointCount; ++j) {
    motorData.statusWord[j] = driveSnapshotCopy.statusWord[j];
    motorData.errorCode[j] = driveSnapshotCopy.errorCode[j];
    motorData.monitorMax[j] = driveSnapshotCopy.monitorMax[j];
  }
  if (shmManager.fits(SD::kRobotMotorOffset, sizeof motorData))
    std::memcpy(shmManager.data + SD::kRobotMotorOffset, &motorData, sizeof motorData);
}

void ZorvControlTask::_updateSensingData() {
  for (int j = 0; j < Config::kJointCount; ++j) {
    controlData.q[j] = controller.robot.q[j];
    controlData.qdot[j] = controller.robot.qdot[j];
    controlData.tauActual[j] = controller.tauActual[j];
  }
  constexpr uint32_t kFirst = offsetof(SD::RobotControlSharedData, q);
  constexpr uint32_t kLength = offsetof(SD::RobotControlSharedData, qd) - kFirst;
  static_assert(kLength == 240, "sensing part of the control record");
  if (shmManager.fits(SD::kRobotControlOffset + kFirst, kLength))
    std::memcpy(shmManager.data + SD::kRobotControlOffset + kFirst,
                reinterpret_cast<const uint8_t*>(&controlData) + kFirst, kLength);
}

void ZorvControlTask::_processIOs() {
  TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  HRI::SmartIOManager& io = *smartIOManager;
  const int m = si.ioModulePosition();
  const int t = si.toolPosition();

  // Inputs of the IO module into the image.
  io.setSmartDIBits(&si.ioInputBits[1][m], 0, 8);
  io.setSmartDIBits(&si.ioInputBits[2][m], 8, 8);
  io.setSmartDIBits(&si.ioInputBits[0][m], 16, 4);
  const uint16_t ai[2] = {si.ioAnalogIn[0][m], si.ioAnalogIn[1][m]};
  io.setSmartAIPtr(ai, 0, 2);

  // Outputs of the image to the IO module and the end-tool board.
  io.getSmartDOBits(&digitalOutBytes[0], 0, 8);
  io.getSmartDOBits(&digitalOutBytes[1], 8, 8);
  io.getSmartDOBits(&digitalOutBytes[2], 16, 4);
  io.getSmartAOPtr(analogOutWords, 0, 2);
  si.ioOutputBits[1][m] = digitalOutBytes[0];
  si.ioOutputBits[2][m] = digitalOutBytes[1];
  si.ioOutputBits[0][m] = static_cast<uint8_t>((si.ioOutputBits[0][m] & 0xF0) | (digitalOutBytes[2] & 0x0F));
  si.ioAnalogOut[0][m] = analogOutWords[0];
  si.ioAnalogOut[1][m] = analogOutWords[1];
  io.getEndToolDOBits(&endToolOutByte);
  si.toolOutput02[t] = endToolOutByte;

  // Force/torque: sensor 0 on the end-tool board, sensor 1 on the IO module.
  int16_t counts[6];
  for (int k = 0; k < 6; ++k) counts[k] = si.toolForceCounts[k][t];
  ftSensors[0].setFTValue(counts);
  if (ftSensorRecord) {
    std::memcpy(ftSensorRecord->sensor[0].raw, counts, sizeof counts);
    std::memcpy(ftSensorRecord->sensor[0].value, ftSensors[0].value, sizeof ftSensors[0].value);
  }
  si.toolOutput03[t] = static_cast<uint32_t>(ftSensors[0].command);
  for (int k = 0; k < 6; ++k) counts[k] = si.ioForceCounts[k][m];
  ftSensors[1].setFTValue(counts);
  if (ftSensorRecord) {
    std::memcpy(ftSensorRecord->sensor[1].raw, counts, sizeof counts);
    std::memcpy(ftSensorRecord->sensor[1].value, ftSensors[1].value, sizeof ftSensors[1].value);
  }
  si.ioOutput07[m] = static_cast<uint32_t>(ftSensors[1].command);
}

void ZorvControlTask::_updateControlData() {
  SD::RobotControlSharedData& c = controlData;
  c.time = controller.time.load(std::memory_order_relaxed);
  c.cmode = controller.cmode.load(std::memory_order_relaxed);
  c.jogFrame = controller.jogFrame.load(std::memory_order_relaxed);
  for (int j = 0; j < Config::kJointCount; ++j) {
    c.tau[j] = controller.robot.tau[j];
    c.servo[j] = controller.robot.servo[j].load(std::memory_order_relaxed);
    c.brake[j] = controller.robot.brake[j].load(std::memory_order_relaxed);
  }
  // The law's state as the last tick that had it left it, while a command's
  // body has it (ZorvController::lastTickHadState).
  const bool hadState = controller.lastTickHadState();
  for (int j = 0; j < Config::kJointCount && hadState; ++j) {
    c.qd[j] = controller.qd[j];
    c.qdotd[j] = controller.qdotd[j];
    c.qdotref[j] = controller.qdotref[j];
    c.modelJointVector[j] = controller.robot.qddot[j];
    c.qddotd[j] = controller.qddotd[j];
    c.qddotref[j] = controller.qddotref[j];
    c.tauext[j] = controller.carried.collisionEstimate[j];
    c.taugrav[j] = controller.taugrav[j];
    c.tauidyn[j] = controller.tauidyn[j];
    c.tauref[j] = controller.tauref[j];
  }
  for (int k = 0; k < Config::kJointCount && hadState; ++k) {
    c.p[k] = controller.p[k];
    c.pd[k] = controller.pd[k];
    c.pdot[k] = controller.pdot[k];
    c.pdotd[k] = controller.pdotd[k];
    c.pdotref[k] = controller.pdotref[k];
    c.controllerTaskVector[k] = 0.0;  // the controller keeps no vector between pdot and pdotref
    c.pddotd[k] = controller.pddotd[k];
    c.pddotref[k] = controller.pddotref[k];
    c.Fext[k] = 0.0;
  }
  constexpr uint32_t kHeader = offsetof(SD::RobotControlSharedData, q);
  constexpr uint32_t kFirst = offsetof(SD::RobotControlSharedData, qd);
  constexpr uint32_t kLength = sizeof(SD::RobotControlSharedData) - kFirst;
  static_assert(kHeader == 16 && kFirst == 256 && kLength == 1392, "control record layout");
  if (shmManager.fits(SD::kRobotControlOffset, kHeader))
    std::memcpy(shmManager.data + SD::kRobotControlOffset, &c, kHeader);
  if (shmManager.fits(SD::kRobotControlOffset + kFirst, kLength))
    std::memcpy(shmManager.data + SD::kRobotControlOffset + kFirst, reinterpret_cast<const uint8_t*>(&c) + kFirst,
                kLength);
}

void ZorvControlTask::_writeActuators() {
  TOLMHelper::SystemInterfaceZorv7& si = systemInterface;
  TOLMHelper::SystemInterface_EtherCAT_TOLM_Zorv7& ec = si.etherCAT;
  Zorv7& robot = controller.robot;

  // The drives' invariant, after the controller has run and whatever the
  // latch, the repeat window of the safety events, a reset's stage or a
  // switch-on request say: a joint whose torque command is not a number is
  // switched off with its brake holding in this cycle (zero torque on an
  // enabled drive would let the arm fall), and no joint is switched on while
  // the controller's command or state is not a number, or while the torque
  // it would get lies above the limit of safety event 5 (a powered joint
  // there is stopped; switched on, it would jerk first). Each servo state is
  // read once and the drive's request follows the value the guard left, so
  // a front end's switch-on written meanwhile waits for the next cycle's
  // guard. Nor is any joint on while the zero positions or the torque
  // constants the start-up read cannot be trusted: every torque or position
  // of the joint would be off by their error.
  const int found = controller.nonFiniteFound.load(std::memory_order_acquire);
  const bool trusted = si.driveDataTrusted();
  // After a fatal signal in the process no joint is on, whoever asks.
  const bool processEnding = TOLMPlatform::FatalSignal::raised();
  bool nonFinite = false;
  for (int j = 0; j < Config::kJointCount; ++j) {
    const int b = si.jointPosition(j);
    const double tau = robot.tau[j];
    int servo = robot.servo[j].load(std::memory_order_relaxed);
    if (processEnding && servo != 0) {
      robot.servo[j].store(0, std::memory_order_relaxed);
      robot.brake[j].store(1, std::memory_order_relaxed);
      servo = 0;
    }
    const bool tauFinite = std::isfinite(tau);
    if (!tauFinite) nonFinite = true;
    const bool aboveLimit = std::fabs(tau) > ZorvController::kCommandTorqueLimit;
    if (servo != 0 &&
        (!tauFinite || !trusted || (servo == 2 && (found != ZorvController::kFiniteState || aboveLimit)))) {
      if (servo == 2 && robot.servo[j].compare_exchange_strong(servo, 0)) {
        refusedSwitchOns.fetch_add(1, std::memory_order_relaxed);
        int why = ZorvController::kNonFiniteTorque * 8 + j;
        if (!trusted)
          why = kUntrustedDriveData;
        else if (found != ZorvController::kFiniteState)
          why = found;
        else if (aboveLimit)
          why = ZorvController::kTorqueAboveLimit * 8 + j;
        switchOnRefusal.store(why, std::memory_order_relaxed);
      } else {
        robot.servo[j].store(0, std::memory_order_relaxed);
      }
      robot.brake[j].store(1, std::memory_order_relaxed);
      servo = 0;
    }
    ec.servoOnRequest[b] = servo != 0 ? 1 : 0;
    outputValues[j] = tauFinite ? tau : 0.0;
  }
  if (nonFinite) nonFiniteCommands.fetch_add(1, std::memory_order_relaxed);

  // End-tool status bytes: robot state code, 200, 20, 0.
  const int t = si.toolPosition();
  uint8_t code = kToolBusy;
  // The event handler writes these bytes from its threads, one relaxed
  // atomic store each.
  const SD::ControlStatusRecord* cs = controlStatus;
  auto byte = [](const uint8_t& b) { return __atomic_load_n(&b, __ATOMIC_RELAXED); };
  const uint8_t programState = robotStatus ? byte(robotStatus->programState) : 0;
  if (cs && byte(cs->isCollided) && !byte(cs->isErrorState))
    code = kToolCollided;
  else if (cs && byte(cs->isEmergencyState))
    code = kToolEmergency;
  else if (!cs || !byte(cs->isReady))
    code = kToolNotReady;
  else if (controller.cmode.load(std::memory_order_relaxed) == CMODE_DIRECT_TEACHING)
    code = kToolTeaching;
  else if (!byte(cs->isBusy) && programState == 0)
    code = kToolIdle;
  si.toolStatusBytes[t][0] = code;
  si.toolStatusBytes[t][1] = 200;
  si.toolStatusBytes[t][2] = 20;
  si.toolStatusBytes[t][3] = 0;

  writeStamp = rt_timer_read();
  // Targets by the drive's mode of operation; out-of-range values saturate
  // instead of wrapping (a wrapped torque can change its sign).
  for (int j = 0; j < Config::kJointCount; ++j) {
    const int b = si.jointPosition(j);
    const TOLMHelper::AxisRecord& a = si.axes[j];
    if (si.modeOfOperation[b] == Config::kModeCyclicTorque)
      si.targetTorque[b] = saturate<int16_t>(outputValues[j] * a.torqueSign * si.g[j]);
    else if (si.modeOfOperation[b] == Config::kModeCyclicPosition)
      si.targetPosition[b] = saturate<int32_t>(a.zeroPosition + outputValues[j] * a.countsPerRad);
  }

  // Output values into the slave records.
  for (int k = 0; k < TOLMHelper::kDriveCount; ++k) {
    TOLMHelper::DriveSlave& d = ec.drive[k];
    const int b = TOLMHelper::kFirstDrivePosition + k;
    d.modeOfOperation = si.modeOfOperation[b];
    d.targetPosition = si.targetPosition[b];
    d.targetTorque = si.targetTorque[b];
  }
  ec.tool.output01to02[1] = si.toolOutput02[t];
  ec.tool.output03 = si.toolOutput03[t];
  for (int k = 0; k < 4; ++k) ec.tool.output04to07[k] = si.toolStatusBytes[t][k];
  const int m = si.ioModulePosition();
  ec.ioModule.output01to04[1] = si.ioOutputBits[0][m];
  ec.ioModule.output01to04[2] = si.ioOutputBits[1][m];
  ec.ioModule.output01to04[3] = si.ioOutputBits[2][m];
  ec.ioModule.output05to06[0] = si.ioAnalogOut[0][m];
  ec.ioModule.output05to06[1] = si.ioAnalogOut[1][m];
  ec.ioModule.output07 = si.ioOutput07[m];

  if (ec.master) {
    ecrt_master_receive(ec.master);
    if (ec.outputDomain) ecrt_domain_process(ec.outputDomain);
  }

  // Control words (CiA 402).
  for (int k = 0; k < TOLMHelper::kDriveCount; ++k) {
    TOLMHelper::DriveSlave& d = ec.drive[k];
    const int b = TOLMHelper::kFirstDrivePosition + k;
    const uint16_t sw = si.statusWord[b];
    uint16_t cw;
    if (!ec.servoOnRequest[b]) {
      cw = 0;
    } else if (sw & (kOperationEnabled | kSwitchedOn)) {
      cw = 15;
      ec.slaveReady[b] = 1;
    } else if (sw & kReadyToSwitchOn) {
      cw = 7;
      ec.slaveReady[b] = 1;
    } else if (sw & kFault) {
      cw = 128;
    } else {
      cw = 6;
    }
    const int8_t mode = ec.operationMode[b];
    if (mode == 8 || mode == 9 || mode == 10)
      d.modeOfOperation = mode;
    else if (mode == 6)
      cw = static_cast<uint16_t>(cw + 0x10);
    d.controlWord = cw;
  }
  ec.slaveReady[m] = 1;
  ec.slaveReady[t] = 1;
  unsigned enabled = 0;
  for (int j = 0; j < Config::kJointCount; ++j) {
    const int b = si.jointPosition(j);
    if (ec.servoOnRequest[b] && (si.statusWord[b] & 0xFF) == kEnabledLowByte) enabled |= 1u << j;
  }
  enabledDrives.store(enabled, std::memory_order_release);
  ec.copyOutputs();
  if (ec.master) {
    if (ec.outputDomain) ecrt_domain_queue(ec.outputDomain);
    ecrt_master_send(ec.master);
  }

  for (int j = 0; j < Config::kJointCount; ++j)
    if (!ec.servoOnRequest[si.jointPosition(j)]) controller.resetQZero(j);

  ecatDuration = ecatAccumulator + (rt_timer_read() - writeStamp);
  if (ecatDuration > ecatWorst) ecatWorst = ecatDuration;
}

}  // namespace TOLMZorv
