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
    for (int i = 0; i < kSnapshotIntervalTicks; ++i)
      if (!_pause(tickMs)) return;
  }
}

void FileLogger::writeSnapshot() {
  cleanupOldLogs();
  LogSample sample;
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
  appendLine(out, "q (deg): ", c.q, n, kRadToDeg);
  appendLine(out, "qd (deg): ", c.qd, n, kRadToDeg);
  appendLine(out, "qdot (deg): ", c.qdot, n, kRadToDeg);
  appendLine(out, "qdotd (deg): ", c.qdotd, n, kRadToDeg);
  appendLine(out, "p : ", c.p, 6);
  appendLine(out, "pd : ", c.pd, 6);
  appendLine(out, "pdot : ", c.pdot, 6);
  appendLine(out, "pdotd : ", c.pdotd, 6);
  appendLine(out, "tauActual (Nm): ", c.tauActual, n);
  appendLine(out, "tau (Nm): ", c.tau, n);
  appendLine(out, "qdotd (deg): ", c.qdotd, n, kRadToDeg);
  appendLine(out, "qddotd (deg): ", c.qddotd, n, kRadToDeg);
  appendLine(out, "qdotref (deg): ", c.qdotref, n, kRadToDeg);
  appendLine(out, "qddotref (deg): ", c.qddotref, n, kRadToDeg);
  appendLine(out, "pdotd : ", c.pdotd, 6);
  appendLine(out, "pddotd : ", c.pddotd, 6);
  appendLine(out, "pdotref : ", c.pdotref, 6);
  appendLine(out, "pddotref : ", c.pddotref, 6);
  appendLine(out, "tauext (Nm): ", c.tauext, n);
  appendLine(out, "taugrav (Nm): ", c.taugrav, n);
  appendLine(out, "tauidyn (Nm): ", c.tauidyn, n);
  appendLine(out, "tauref (Nm): ", c.tauref, n);
  appendLine(out, "Fext: ", c.Fext, 6);
  out += "\n";
  return out;
}

}  // namespace ZorvLogger
