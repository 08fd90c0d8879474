/*
 * Starts and stops one thread that can be restarted: an atomic flag ends its loop and a
 * manual-reset event cuts its pause short.
 */
#include "logging_task/PeriodicLogger.h"

#include <algorithm>

namespace ZorvLogger {

PeriodicLogger::PeriodicLogger(unsigned axisCount_, const SharedSnapshot& source_)
    : axisCount(std::min(axisCount_, 10u)), source(source_), wake(Poco::Event::EVENT_MANUALRESET) {}

PeriodicLogger::~PeriodicLogger() { PeriodicLogger::deactivate(); }

int PeriodicLogger::activate() {
  if (started) return 1;
  // Still set from an earlier deactivate, the event would make every pause return at once.
  wake.reset();
  active = true;
  started = true;
  thread.start(*this);
  return 1;
}

int PeriodicLogger::deactivate() {
  active = false;
  wake.set();
  if (started) {
    thread.join();
    started = false;
  }
  return 1;
}

bool PeriodicLogger::_pause(long ms) {
  if (!active) return false;
  wake.tryWait(ms);
  return active.load();
}

}  // namespace ZorvLogger
