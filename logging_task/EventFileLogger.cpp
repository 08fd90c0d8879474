/*
 * Appends emergency blocks to a text file whose name is fixed at construction. The constructor
 * writes a start banner; each event is later formatted from the held records and appended after a
 * clean-up of old logs.
 */
#include "logging_task/EventFileLogger.h"

#include <ctime>

#include "logging_task/LogFiles.h"
#include "logging_task/LogText.h"

namespace ZorvLogger {

// The name is made once, so a logger that runs past midnight stays with its first file. On 7 March
// the prefix ev_ gives ev_03_07.txt.
EventFileLogger::EventFileLogger(unsigned axisCount_, const std::string& prefix)
    : EventLogger(axisCount_), path(prefix + localTimeText("%m_%d.txt")) {
  const std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  const std::string stars(39, '*');
  std::string banner = stars + "\n";
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024/3.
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
  using F = ControlField;
  appendControlLines(out, s.control, axisCount,
                     {F::q,         F::qd,  F::qdot,   F::qdotd,   F::qddotd,  F::qdotref, F::qddotref,
                      F::p,         F::pd,  F::pdot,   F::pdotd,   F::pddotd,  F::pdotref, F::pddotref,
                      F::tauActual, F::tau, F::tauext, F::taugrav, F::tauidyn, F::tauref,  F::Fext});
  out += "\n";
  return out;
}

void EventFileLogger::_writeEvent(const EventInfo& event) {
  // Old logs go first, so that space they free is there for the append.
  cleanupOldLogs();
  // An event file that cannot be opened drops the event.
  appendToFile(path, formatBlock(event, data, localTimeText("%Y.%m.%d %H:%M:%S")));
}

}  // namespace ZorvLogger
