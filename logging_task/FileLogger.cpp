/*
 * Writes the robot's state to a text file at fixed intervals. run counts ticks through _pause, and
 * each writeSnapshot cleans up, copies the shared sample, formats it and appends the text.
 */
#include "logging_task/FileLogger.h"

#include "logging_task/LogFiles.h"
#include "logging_task/LogText.h"

namespace ZorvLogger {

FileLogger::FileLogger(unsigned axisCount_, const SharedSnapshot& source_, const std::string& prefix, long tickMs_)
    : PeriodicLogger(axisCount_, source_), path(prefix + localTimeText("%m_%d.txt")), tickMs(tickMs_) {}

FileLogger::~FileLogger() { deactivate(); }

void FileLogger::run() {
  for (int i = 0; i < kFirstSnapshotTicks; ++i)
    if (!_pause(tickMs)) return;
  while (active) {
    writeSnapshot();
    // Waiting tick by tick lets the loop leave between two ticks once _pause returns false. With
    // tickMs at 1000 the 600 pauses add up to ten minutes, and the time the write takes comes on
    // top.
    for (int i = 0; i < kSnapshotIntervalTicks; ++i)
      if (!_pause(tickMs)) return;
  }
}

void FileLogger::writeSnapshot() {
  cleanupOldLogs();
  LogSample sample;
  // Copies under the snapshot's lock; formatting and file work then use the copy, so they do not
  // make publish skip a period.
  source.read(sample);
  appendToFile(path, formatSnapshot(sample, localTimeText("%Y.%m.%d %H:%M:%S")));
}

std::string FileLogger::formatSnapshot(const LogSample& s, const std::string& time) const {
  std::string out;
  const auto& c = s.control;
  const unsigned n = axisCount;
  appendf(out, "Time = %s\n", time.c_str());
  appendf(out, "robot time = %f\n", c.time);
  appendTimingLines(out, s);
  appendf(out, "cmode = %d\n", c.cmode);
  appendDriveLines(out, s, n, false);
  // The snapshot's own order, its repeated lines included.
  using F = ControlField;
  appendControlLines(out, c, n,
                     {F::q,         F::qd,       F::qdot,   F::qdotd,   F::p,       F::pd,       F::pdot,  F::pdotd,
                      F::tauActual, F::tau,      F::qdotd,  F::qddotd,  F::qdotref, F::qddotref, F::pdotd, F::pddotd,
                      F::pdotref,   F::pddotref, F::tauext, F::taugrav, F::tauidyn, F::tauref,   F::Fext});
  out += "\n";
  return out;
}

}  // namespace ZorvLogger
