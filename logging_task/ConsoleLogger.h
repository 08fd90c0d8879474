#pragma once
#include <string>

#include "logging_task/PeriodicLogger.h"

namespace ZorvLogger {

/// Prints a snapshot on standard output at once and then every 2.5 s.
class ConsoleLogger : public PeriodicLogger {
 public:
  ConsoleLogger(unsigned axisCount, const SharedSnapshot& source);
  ~ConsoleLogger() override;

  void run() override;
  std::string formatSnapshot(const LogSample& sample) const;

  static constexpr long kPeriodMs = 2500;
};

}  // namespace ZorvLogger
