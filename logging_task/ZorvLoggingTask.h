#pragma once
// The logging task: every period it copies the control task's records out of
// "zorvSHM" and the host's statistics out of "TOLMSystemData", keeps the ring
// of recent samples, hands each new emergency to the event loggers and stops
// itself once the control task is reported stopped. The loggers' threads do
// all the file and network work.
#include <atomic>
#include <cstdint>

#include "control_task/records/RobotSharedData.h"
#include "framework/AbstractTask.h"
#include "framework/ShmemManager.h"
#include "framework/SystemSharedData.h"
#include "logging_task/DataScopeLogger.h"
#include "logging_task/EventBufferLogger.h"
#include "logging_task/EventConsoleLogger.h"
#include "logging_task/EventFileLogger.h"
#include "logging_task/FileLogger.h"

class ZorvLoggingTask : public TOLMFramework::AbstractTask {
 public:
  static constexpr const char* kTaskName = "Zorv6DOFLoggingTask";
  static constexpr unsigned kAxisCount = 6;
  static constexpr unsigned kBufferSamples = 24000;

  /// Environment variable that moves the data-scope server to another port
  /// (0: any free port), so that two runs can share one machine.
  static constexpr const char* kDataScopePortVariable = "ZORV_DATASCOPE_PORT";

  /// The data-scope server on port 3001 unless the environment names another
  /// (a value that is not a port is reported and ignored); the host builds
  /// the task this way.
  ZorvLoggingTask();
  /// Binds both blocks and builds the loggers (their threads not started);
  /// fixes the snapshot and event file names and writes the event file's
  /// banner. Throws std::runtime_error "Invalid Address" when a block cannot
  /// be bound. About 47 MB: build it on the heap.
  explicit ZorvLoggingTask(int dataScopePort);
  ~ZorvLoggingTask() override;

  /// Clears the recorded emergency, prunes old logs and starts the loggers.
  void configure() override;
  /// One period: copies, sample ring, emergency hand-over, self-stop.
  void execute() override;
  /// Stops every logger.
  void cleanup() override;

  /// The result of the last configure: 1, or 0 when the data-scope server
  /// could not be bound (the other loggers run all the same).
  int getConfigureResult() const { return configureResult; }
  bool isLoggingActive() const { return loggingActive.load(); }

  // The copies of the records. The records are packed to 4 bytes; placing
  // each on an 8-byte boundary keeps every double in them aligned.
  alignas(8) TOLMFramework::SystemSharedData system;
  alignas(8) TOLMZorv::SharedData::RobotRTSharedData rt;
  alignas(8) TOLMZorv::SharedData::RobotMotorSharedData motor;
  alignas(8) TOLMZorv::SharedData::RobotControlSharedData control;
  TOLMZorv::SharedData::RobotStatusRecord status;
  alignas(8) TOLMZorv::SharedData::RobotEmergencySharedData emergency;
  alignas(8) TOLMZorv::SharedData::RobotEmergencySharedData lastEmergency;

  TOLMFramework::ShmemManager systemShm;
  TOLMFramework::ShmemManager zorvShm;

  /// The latest period's records for the loggers on a clock.
  ZorvLogger::SharedSnapshot snapshot;

  ZorvLogger::EventConsoleLogger eventConsoleLogger;
  ZorvLogger::FileLogger fileLogger;
  ZorvLogger::DataScopeLogger dataScopeLogger;
  ZorvLogger::EventFileLogger eventFileLogger;
  ZorvLogger::EventBufferLogger<kBufferSamples> bufferLogger;

 private:
  int _configure();
  std::atomic<bool> loggingActive{false};
  int configureResult = 0;
};
