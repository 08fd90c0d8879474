#pragma once
// Base of the loggers that look at the current state on a clock: one thread
// each, reading the logging task's latest sample.
#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>

#include "logging_task/LogSample.h"

namespace ZorvLogger {

class PeriodicLogger : public Poco::Runnable {
 public:
  /// `axisCount` joints per joint vector (at most 10); `source` is the logging
  /// task's latest sample.
  PeriodicLogger(unsigned axisCount, const SharedSnapshot& source);
  ~PeriodicLogger() override;
  PeriodicLogger(const PeriodicLogger&) = delete;
  PeriodicLogger& operator=(const PeriodicLogger&) = delete;

  /// Starts the thread; 1.
  virtual int activate();
  /// Ends the thread (its current pause is cut short) and joins it; 1.
  virtual int deactivate();

  bool isActive() const { return active.load(); }

 protected:
  /// Pauses for `ms` or until deactivated; false once deactivated.
  bool _pause(long ms);

  Poco::Thread thread;
  std::atomic<bool> active{false};
  unsigned axisCount;
  const SharedSnapshot& source;

 private:
  Poco::Event wake;
  bool started = false;
};

}  // namespace ZorvLogger
