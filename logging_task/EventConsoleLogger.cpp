/*
 * Turns one emergency and the latest records into a block of red text on standard output. The base
 * class calls _writeEvent with dataMutex held, so the records stay still while formatBlock reads
 * them. formatBlock builds the whole block in one string through the small helpers here, and
 * _writeEvent then sends it out in a single write.
 */
#include "logging_task/EventConsoleLogger.h"

#include <cstdio>

#include "logging_task/LogFiles.h"
#include "logging_task/LogText.h"

namespace ZorvLogger {

namespace {
constexpr const char* kRed = "\x1b[31m";

// Every text and every value of the console block is preceded by the colour.
void redf(std::string& out, const char* text) {
  out += kRed;
  out += text;
}
void redReals(std::string& out, const double* v, unsigned n, double scale = 1.0) {
  for (unsigned i = 0; i < n; ++i) {
    out += kRed;
    appendf(out, "%f,  ", v[i] * scale);
  }
}
void redLine(std::string& out, const char* label, const double* v, unsigned n, double scale = 1.0) {
  redf(out, label);
  redReals(out, v, n, scale);
  out += "\n";
}
// The line shows the second half of the vector first: stored elements {a, b, c, x, y, z} print as
// x, y, z unscaled, then a, b, c times kRadToDeg.
void redPose(std::string& out, const char* label, const double* v) {
  redf(out, label);
  redReals(out, v + 3, 3);
  redReals(out, v, 3, kRadToDeg);
  out += "\n";
}
}  // namespace

EventConsoleLogger::EventConsoleLogger(unsigned axisCount_) : EventLogger(axisCount_) {}

// The thread has to be joined here, while this class's _writeEvent still exists; the base
// destructor would be too late for the virtual call. Its own deactivate then finds started false
// and joins nothing.
EventConsoleLogger::~EventConsoleLogger() { deactivate(); }

std::string EventConsoleLogger::formatBlock(const EventInfo& e, const LogSample& s, const std::string& when) const {
  std::string out;
  const unsigned n = axisCount;
  const auto& c = s.control;
  out += kRed;
  appendf(out, "Logging Time = %s\n", when.c_str());
  out += kRed;
  appendf(out, "event time = %f, event code = %i\n", e.time, e.code);
  out += kRed;
  appendf(out, "event args = [%d, %d, %d]\n", e.args[0], e.args[1], e.args[2]);
  out += kRed;
  // The casts make the arguments match %llu, since a variadic call does not convert them to the
  // type the format names.
  appendf(out, "cycle = %llu, jitter = %llu\n", (unsigned long long)s.system.cycle,
          (unsigned long long)s.system.jitter);
  out += kRed;
  appendf(out, "tasksExec = %llu, worst = %llu, overruns = %llu\n", (unsigned long long)s.system.tasksExec,
          (unsigned long long)s.system.worst, (unsigned long long)s.system.overruns);
  out += kRed;
  appendf(out, "ctrlTask = %llu, worst = %llu\n", (unsigned long long)s.rt.ctrlTaskTime,
          (unsigned long long)s.rt.ctrlTaskWorst);
  out += kRed;
  appendf(out, "compute = %llu, worst = %llu\n", (unsigned long long)s.rt.computeTime,
          (unsigned long long)s.rt.computeWorst);
  out += kRed;
  appendf(out, "ecat = %llu, worst = %llu\n", (unsigned long long)s.rt.ecatTime, (unsigned long long)s.rt.ecatWorst);
  out += kRed;
  appendf(out, "Master: %d - No.Slave: %d\n", s.rt.masterState, s.rt.slaveCount);

  redf(out, "Status Word: ");
  for (unsigned i = 0; i < n; ++i) {
    out += kRed;
    appendf(out, "0x%x,  ", s.motor.statusWord[i]);
  }
  out += "\n";
  redf(out, "Last ErrorCode: ");
  for (unsigned i = 0; i < n; ++i) {
    out += kRed;
    appendf(out, "0x%x,  ", s.motor.errorCode[i]);
  }
  out += "\n";
  redf(out, "Servo (SW): ");
  for (unsigned i = 0; i < n; ++i) {
    out += kRed;
    appendf(out, "%d,  ", c.servo[i]);
  }
  out += "\n";
  redf(out, "Brake (SW): ");
  for (unsigned i = 0; i < n; ++i) {
    out += kRed;
    appendf(out, "%d,  ", c.brake[i]);
  }
  out += "\n";

  out += kRed;
  appendf(out, "cmode = %i\n", c.cmode);
  out += kRed;
  appendf(out, "robot time = %f\n", c.time);

  redLine(out, "q (deg): ", c.q, n, kRadToDeg);
  redLine(out, "qd (deg): ", c.qd, n, kRadToDeg);
  redLine(out, "qdot (deg): ", c.qdot, n, kRadToDeg);
  redLine(out, "qdotd (deg): ", c.qdotd, n, kRadToDeg);
  redPose(out, "p (m,deg) : ", c.p);
  redPose(out, "pd (m,deg) : ", c.pd);
  redPose(out, "pdot (m,deg) : ", c.pdot);
  redPose(out, "pdotd (m,deg) : ", c.pdotd);
  redLine(out, "tauActual (Nm): ", c.tauActual, n);
  redLine(out, "tau (Nm): ", c.tau, n);
  // Colour 37 is white, so what the terminal shows next is no longer red; the line break leaves an
  // empty line after the block.
  out += "\x1b[37m\n";
  return out;
}

void EventConsoleLogger::_writeEvent(const EventInfo& event) {
  const std::string block = formatBlock(event, data, localTimeText("%Y.%m.%d %H:%M:%S"));
  std::fwrite(block.data(), 1, block.size(), stdout);
  // Standard output may be buffered, above all when it is redirected, and the block would then
  // wait in the buffer.
  std::fflush(stdout);
}

}  // namespace ZorvLogger
