/*
 * Builds the text blocks of the file loggers by appending to a string the caller owns. appendf
 * does the number formatting; the line helpers put a label and a line break around it, and the
 * larger helpers are put together from these. Nothing here takes a lock, so the caller must keep
 * the sample still during a call.
 */
#include "logging_task/LogText.h"

#include <cstdarg>
#include <cstdio>

namespace ZorvLogger {

void appendf(std::string& out, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // A negative result is a formatting error and zero is empty text; both leave out unchanged.
  if (n <= 0) return;
  // The result does not count the terminating zero: 511 characters still fit in the 512 bytes,
  // while 512 do not and take the second pass.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(ap, format);
  std::vsnprintf(&big[0], big.size(), format, ap);
  va_end(ap);
  // Drops the byte reserved for the terminating zero, which would otherwise end up in the log.
  big.resize(static_cast<size_t>(n));
  out += big;
}

// Each value is followed by a comma and two spaces, the last one too; a count of 0 adds nothing.
void appendReals(std::string& out, const double* values, unsigned count, double scale) {
  for (unsigned i = 0; i < count; ++i) appendf(out, "%f,  ", values[i] * scale);
}

void appendLine(std::string& out, const char* label, const double* values, unsigned count, double scale) {
  out += label;
  appendReals(out, values, count, scale);
  out += "\n";
}

// Elements 3 to 5 come first, unscaled, then 0 to 2 times kRadToDeg, so v must hold six values.
void appendPoseLine(std::string& out, const char* label, const double* v) {
  out += label;
  appendReals(out, v + 3, 3);
  appendReals(out, v, 3, kRadToDeg);
  out += "\n";
}

void appendTimingLines(std::string& out, const LogSample& s) {
  using ull = unsigned long long;
  appendf(out, "cycle = %llu, jitter = %llu\n", (ull)s.system.cycle, (ull)s.system.jitter);
  appendf(out, "tasksExec = %llu, worst = %llu, overruns = %llu\n", (ull)s.system.tasksExec, (ull)s.system.worst,
          (ull)s.system.overruns);
  appendf(out, "ctrlTask = %llu, worst = %llu\n", (ull)s.rt.ctrlTaskTime, (ull)s.rt.ctrlTaskWorst);
  appendf(out, "compute = %llu, worst = %llu\n", (ull)s.rt.computeTime, (ull)s.rt.computeWorst);
  appendf(out, "ecat = %llu, worst = %llu\n", (ull)s.rt.ecatTime, (ull)s.rt.ecatWorst);
  appendf(out, "Master: %d - No.Slave: %d\n", s.rt.masterState, s.rt.slaveCount);
}

void appendEventHeader(std::string& out, const EventInfo& e, const LogSample& s, const std::string& loggingTime) {
  appendf(out, "Logging Time = %s\n", loggingTime.c_str());
  appendf(out, "event time = %f, event code = %i\n", e.time, e.code);
  appendf(out, "event args = [%d, %d, %d]\n", e.args[0], e.args[1], e.args[2]);
  appendTimingLines(out, s);
}

// n indexes the status, error, servo and brake arrays directly, so it must not exceed their
// length. Without error codes that line is left out whole, label included.
void appendDriveLines(std::string& out, const LogSample& s, unsigned n, bool withErrorCodes) {
  out += "Status Word: ";
  for (unsigned i = 0; i < n; ++i) appendf(out, "0x%x,  ", s.motor.statusWord[i]);
  out += "\n";
  if (withErrorCodes) {
    out += "Last ErrorCode: ";
    for (unsigned i = 0; i < n; ++i) appendf(out, "0x%x,  ", s.motor.errorCode[i]);
    out += "\n";
  }
  out += "Servo (SW): ";
  for (unsigned i = 0; i < n; ++i) appendf(out, "%d,  ", s.control.servo[i]);
  out += "\n";
  out += "Brake (SW): ";
  for (unsigned i = 0; i < n; ++i) appendf(out, "%d,  ", s.control.brake[i]);
  out += "\n";
}

// Lines come out in the order of the list, and a field named twice gives two lines. Joint fields
// show n values, while the p fields and Fext show 6 whatever n is.
void appendControlLines(std::string& out, const RobotControlSharedData& c, unsigned n,
                        std::initializer_list<ControlField> fields) {
  using F = ControlField;
  for (const F f : fields) {
    switch (f) {
      case F::q: appendLine(out, "q (deg): ", c.q, n, kRadToDeg); break;
      case F::qd: appendLine(out, "qd (deg): ", c.qd, n, kRadToDeg); break;
      case F::qdot: appendLine(out, "qdot (deg): ", c.qdot, n, kRadToDeg); break;
      case F::qdotd: appendLine(out, "qdotd (deg): ", c.qdotd, n, kRadToDeg); break;
      case F::qddotd: appendLine(out, "qddotd (deg): ", c.qddotd, n, kRadToDeg); break;
      case F::qdotref: appendLine(out, "qdotref (deg): ", c.qdotref, n, kRadToDeg); break;
      case F::qddotref: appendLine(out, "qddotref (deg): ", c.qddotref, n, kRadToDeg); break;
      // The p fields print in stored order and without conversion to degrees, unlike
      // appendPoseLine.
      case F::p: appendLine(out, "p : ", c.p, 6); break;
      case F::pd: appendLine(out, "pd : ", c.pd, 6); break;
      case F::pdot: appendLine(out, "pdot : ", c.pdot, 6); break;
      case F::pdotd: appendLine(out, "pdotd : ", c.pdotd, 6); break;
      case F::pddotd: appendLine(out, "pddotd : ", c.pddotd, 6); break;
      case F::pdotref: appendLine(out, "pdotref : ", c.pdotref, 6); break;
      case F::pddotref: appendLine(out, "pddotref : ", c.pddotref, 6); break;
      case F::tauActual: appendLine(out, "tauActual (Nm): ", c.tauActual, n); break;
      case F::tau: appendLine(out, "tau (Nm): ", c.tau, n); break;
      case F::tauext: appendLine(out, "tauext (Nm): ", c.tauext, n); break;
      case F::taugrav: appendLine(out, "taugrav (Nm): ", c.taugrav, n); break;
      case F::tauidyn: appendLine(out, "tauidyn (Nm): ", c.tauidyn, n); break;
      case F::tauref: appendLine(out, "tauref (Nm): ", c.tauref, n); break;
      case F::Fext: appendLine(out, "Fext: ", c.Fext, 6); break;
    }
  }
}

}  // namespace ZorvLogger
