/*
 * Formats the shared robot data as readable text and prints it to standard output. run() reads a
 * sample, has formatSnapshot() build the complete text, writes it in one call and pauses;
 * formatSnapshot() prints nothing itself, so it also works without the loop.
 */
#include "logging_task/ConsoleLogger.h"

#include <cstdio>

#include "logging_task/LogText.h"

namespace ZorvLogger {

ConsoleLogger::ConsoleLogger(unsigned axisCount_, const SharedSnapshot& source_)
    : PeriodicLogger(axisCount_, source_) {}

// Called here because run() is virtual: once this destructor has finished, the object no longer
// counts as a ConsoleLogger.
ConsoleLogger::~ConsoleLogger() { deactivate(); }

void ConsoleLogger::run() {
  LogSample sample;
  do {
    source.read(sample);
    const std::string text = formatSnapshot(sample);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without the flush, output sent to a pipe or file could sit in the stdio buffer for several
    // periods.
    std::fflush(stdout);
  } while (_pause(kPeriodMs));
}

std::string ConsoleLogger::formatSnapshot(const LogSample& s) const {
  std::string out;
  const auto& c = s.control;
  const unsigned n = axisCount;
  appendf(out, "robot time = %f\n", c.time);
  appendTimingLines(out, s);
  appendf(out, "cmode = %d\n", c.cmode);
  out += "StatusWord [Servo, Brake]: ";
  for (unsigned i = 0; i < n; ++i) appendf(out, "0x%x[%d/%d],  ", s.motor.statusWord[i], c.servo[i], c.brake[i]);
  out += "\n";
  appendLine(out, "q (deg): ", c.q, n, kRadToDeg);
  appendLine(out, "qd (deg): ", c.qd, n, kRadToDeg);
  appendLine(out, "qdot (deg): ", c.qdot, n, kRadToDeg);
  out += "qdotd (deg): ";
  for (unsigned i = 0; i < n; ++i) appendf(out, " %f,  ", c.qdotd[i] * kRadToDeg);
  out += "\n";
  appendPoseLine(out, "p (m,deg) : ", c.p);
  appendPoseLine(out, "pd (m,deg) : ", c.pd);
  appendPoseLine(out, "pdot (m,deg) : ", c.pdot);
  appendPoseLine(out, "pdotd (m,deg) : ", c.pdotd);
  appendLine(out, "tauActual (Nm): ", c.tauActual, n);
  appendLine(out, "tau (Nm): ", c.tau, n);
  out += "\n";
  return out;
}

}  // namespace ZorvLogger
