#pragma once
#include <string>

#include "logging_task/EventLogger.h"

namespace ZorvLogger {

/// Prints a shorter block per emergency on standard output, in red.
class EventConsoleLogger : public EventLogger {
 public:
  explicit EventConsoleLogger(unsigned axisCount);
  ~EventConsoleLogger() override;

  /// The block of one event as printed.
  std::string formatBlock(const EventInfo& event, const LogSample& sample, const std::string& loggingTime) const;

 protected:
  void _writeEvent(const EventInfo& event) override;
};

}  // namespace ZorvLogger
