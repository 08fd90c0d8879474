#include "logging_task/EventFileLogger.h"

#include <ctime>

#include "logging_task/LogFiles.h"
#include "logging_task/LogText.h"

namespace ZorvLogger {

EventFileLogger::EventFileLogger(unsigned axisCount_, const std::string& prefix)
    : EventLogger(axisCount_), path(prefix + localTimeText("%m_%d.txt")) {
  const std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  const std::string stars(39, '*');
  std::string banner = stars + "\n";
  appendf(banner, "Start Logging Date/Time : %d/%d/%d - %d:%d:%d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour, tm.tm_min, tm.tm_sec);
  banner += stars + "\n";
  appendToFile(path, banner);  // skipped silently when the file cannot be opened
}

EventFileLogger::~EventFileLogger() { deactivate(); }

std::string EventFileLogger::formatBlock(const EventInfo& e, const LogSample& s, const std::string& when) const {
  std::string out;
  appendEventHeader(out, e, s, when);
  appendf(out, "robot time = %f\n", s.control.time);
  appendf(out, "cmode = %d\n", s.control.cmode);
  appendDriveLines(out, s, axisCount, true);
  const auto& c = s.control;
  const unsigned n = axisCount;
  appendLine(out, "q (deg): ", c.q, n, kRadToDeg);
  appendLine(out, "qd (deg): ", c.qd, n, kRadToDeg);
  appendLine(out, "qdot (deg): ", c.qdot, n, kRadToDeg);
  appendLine(out, "qdotd (deg): ", c.qdotd, n, kRadToDeg);
  appendLine(out, "qddotd (deg): ", c.qddotd, n, kRadToDeg);
  appendLine(out, "qdotref (deg): ", c.qdotref, n, kRadToDeg);
  appendLine(out, "qddotref (deg): ", c.qddotref, n, kRadToDeg);
  appendLine(out, "p : ", c.p, 6);
  appendLine(out, "pd : ", c.pd, 6);
  appendLine(out, "pdot : ", c.pdot, 6);
  appendLine(out, "pdotd : ", c.pdotd, 6);
  appendLine(out, "pddotd : ", c.pddotd, 6);
  appendLine(out, "pdotref : ", c.pdotref, 6);
  appendLine(out, "pddotref : ", c.pddotref, 6);
  appendLine(out, "tauActual (Nm): ", c.tauActual, n);
  appendLine(out, "tau (Nm): ", c.tau, n);
  appendLine(out, "tauext (Nm): ", c.tauext, n);
  appendLine(out, "taugrav (Nm): ", c.taugrav, n);
  appendLine(out, "tauidyn (Nm): ", c.tauidyn, n);
  appendLine(out, "tauref (Nm): ", c.tauref, n);
  appendLine(out, "Fext: ", c.Fext, 6);
  out += "\n";
  return out;
}

void EventFileLogger::_writeEvent(const EventInfo& event) {
  cleanupOldLogs();
  // An event file that cannot be opened drops the event.
  appendToFile(path, formatBlock(event, data, localTimeText("%Y.%m.%d %H:%M:%S")));
}

}  // namespace ZorvLogger
