#pragma once
#include <string>

#include "logging_task/EventLogger.h"

namespace ZorvLogger {

/// Appends a text block per emergency to the event file of the day the logger
/// was built ("<prefix>%m_%d.txt").
class EventFileLogger : public EventLogger {
 public:
  /// Fixes the file name from today's local date and appends the start banner.
  EventFileLogger(unsigned axisCount, const std::string& prefix);
  ~EventFileLogger() override;

  /// The block of one event as written to the file.
  std::string formatBlock(const EventInfo& event, const LogSample& sample, const std::string& loggingTime) const;

  const std::string& getPath() const { return path; }

 protected:
  void _writeEvent(const EventInfo& event) override;

 private:
  std::string path;
};

}  // namespace ZorvLogger
