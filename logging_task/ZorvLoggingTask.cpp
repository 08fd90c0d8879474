/*
 * Copies the shared-memory records into members each period, publishes them as a snapshot for the
 * loggers on a clock, and feeds the event loggers directly. An emergency counts as new when its
 * time differs from the last one handed over, and configure sets the baseline for that comparison.
 * The loggingActive flag gates only this event path; the snapshot is published regardless.
 */
#include "logging_task/ZorvLoggingTask.h"

#include <Poco/Net/NetException.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Settings.h"

using namespace TOLMZorv::SharedData;

namespace {
TOLMHelper::Version taskVersion() { return TOLMHelper::Version("2.3.0"); }

void copyEventFields(RobotEmergencySharedData& to, const RobotEmergencySharedData& from) {
  to.code = from.code;
  std::memcpy(to.args, from.args, sizeof to.args);
  std::memcpy(to.values, from.values, sizeof to.values);
  to.time = from.time;
}

}  // namespace

ZorvLoggingTask::ZorvLoggingTask()
    : ZorvLoggingTask(TOLMPlatform::Settings::portFromEnvironment(
          kDataScopePortVariable, ZorvLogger::DataScopeLogger::kDefaultPort, "ZorvLoggingTask")) {}

// The snapshot is declared before the loggers that are given it, so it is built before them and
// outlives them.
ZorvLoggingTask::ZorvLoggingTask(int dataScopePort)
    : AbstractTask(kTaskName, taskVersion(), taskVersion(), "6DOF"),
      system(),
      rt(),
      motor(),
      control(),
      status(),
      emergency(noEmergencyRecord()),
      lastEmergency(noEmergencyRecord()),
      systemShm(acquireSharedData(TOLMFramework::kSystemDataBlock, TOLMFramework::kSystemDataSize)),
      zorvShm(acquireSharedData(kZorvShmBlock, kZorvShmSize)),
      eventConsoleLogger(kAxisCount),
      fileLogger(kAxisCount, snapshot, TOLMPlatform::Settings::path("/home/user/release/LogData/Log_")),
      dataScopeLogger(kAxisCount, snapshot, dataScopePort),
      eventFileLogger(kAxisCount, TOLMPlatform::Settings::path("/home/user/release/LogData/EventLog_")),
      bufferLogger(kAxisCount, TOLMPlatform::Settings::path("/home/user/release/LogData/EventBuffLog_")) {}

ZorvLoggingTask::~ZorvLoggingTask() = default;

void ZorvLoggingTask::configure() { configureResult = _configure(); }

int ZorvLoggingTask::_configure() {
  resetEmergencyData(zorvShm, emergency);
  // The reset record becomes the baseline, so execute does not report it as an event.
  copyEventFields(lastEmergency, emergency);
  ZorvLogger::cleanupOldLogs();
  loggingActive = true;
  fileLogger.activate();
  eventFileLogger.activate();
  bufferLogger.activate();
  eventConsoleLogger.activate();
  try {
    // Started last, so a port that cannot be bound leaves the other loggers running.
    dataScopeLogger.activate();
  } catch (const Poco::Net::NetException&) {
    std::printf(
        "ZorvLoggingTask: DataScope Logging Server cannot be initialized. Please try again after a few seconds of "
        "minutes.\n");
    std::fflush(stdout);
    dataScopeLogger.deactivate();
    return 0;
  }
  return 1;
}

void ZorvLoggingTask::execute() {
  const uint32_t size = zorvShm.size;
  const unsigned char* shm = zorvShm.data;
  // A record that fails its size check is skipped, and the member keeps its previous contents.
  if (blockHolds(size, kRobotRTOffset, sizeof rt)) std::memcpy(&rt, shm + kRobotRTOffset, sizeof rt);
  if (blockHolds(size, kRobotMotorOffset, sizeof motor)) std::memcpy(&motor, shm + kRobotMotorOffset, sizeof motor);
  if (blockHolds(size, kRobotControlOffset, sizeof control))
    std::memcpy(&control, shm + kRobotControlOffset, sizeof control);
  if (blockHolds(size, kRobotStatusOffset, sizeof status))
    std::memcpy(&status, shm + kRobotStatusOffset, sizeof status);
  if (systemShm.size >= sizeof system) std::memcpy(&system, systemShm.data, sizeof system);
  snapshot.publish(control, motor, rt, system);

  if (loggingActive) {
    if (blockHolds(size, kEmergencyOffset, sizeof emergency))
      std::memcpy(&emergency, shm + kEmergencyOffset, sizeof emergency);
    // Stored before the triggers below, so the buffer already has the sample of the period in
    // which the emergency is seen.
    bufferLogger.updateBuffLoggingData(control, motor, rt, system);
    // A record stays in the block over many periods but is handed over once: with 12.5 as the last
    // time, code 2 at 12.5 does nothing, while 13.0 triggers. An earlier time such as 0.3 also
    // counts as new; a negative code never does.
    if (emergency.code >= 0 && emergency.time != lastEmergency.time) {
      eventFileLogger.updateLoggingData(control, motor, rt, system);
      eventConsoleLogger.updateLoggingData(control, motor, rt, system);
      eventFileLogger.triggerEvent(emergency);
      bufferLogger.triggerEvent(emergency);
      eventConsoleLogger.triggerEvent(emergency);
      copyEventFields(lastEmergency, emergency);
    }
  }

  // Checked after the hand-over, so an emergency seen in this same period still reaches the
  // loggers.
  if (status.controlTaskRunning == 0) {
    loggingActive = false;
    std::printf("ZorvLoggingTask : Control Task was stopped. Stop also this Task.\n");
    std::fflush(stdout);
    stop();
  }
}

void ZorvLoggingTask::cleanup() {
  // Cleared first, so that a later execute does not feed loggers that have been stopped.
  loggingActive = false;
  fileLogger.deactivate();
  eventFileLogger.deactivate();
  bufferLogger.deactivate();
  eventConsoleLogger.deactivate();
  dataScopeLogger.deactivate();
  std::printf("ZorvLoggingTask is cleaned up!\n");
  std::fflush(stdout);
}
