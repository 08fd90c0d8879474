#pragma once
#include <string>

#include "logging_task/PeriodicLogger.h"

namespace ZorvLogger {

/// Appends a snapshot of the robot's state to the day's snapshot file
/// ("<prefix>%m_%d.txt"): the first 60 ticks after activation, then every 600
/// ticks. A tick is one second on the robot.
class FileLogger : public PeriodicLogger {
 public:
  FileLogger(unsigned axisCount, const SharedSnapshot& source, const std::string& prefix, long tickMs = 1000);
  ~FileLogger() override;

  void run() override;
  /// Clean-up, then one snapshot appended to the file (skipped when it cannot
  /// be opened).
  void writeSnapshot();
  /// The text of one snapshot.
  std::string formatSnapshot(const LogSample& sample, const std::string& time) const;

  const std::string& getPath() const { return path; }

  static constexpr int kFirstSnapshotTicks = 60;
  static constexpr int kSnapshotIntervalTicks = 600;

 private:
  std::string path;
  long tickMs;
};

}  // namespace ZorvLogger
