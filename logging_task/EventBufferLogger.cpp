#include "logging_task/EventBufferLogger.h"

#include "logging_task/LogText.h"

namespace ZorvLogger {

const char* bufferLogHeader(unsigned axisCount) {
  switch (axisCount) {
    case 6:
      return "\ntime,tasksExecPeriod,taskTime,computeTime,cmode,statusWord[servo/brake],,,,,,q,,,,,,qd,,,,,,qdot,,,,,,"
             "qdotd,,,,,,qddotd,,,,,,qdotref,,,,,,qddotref,,,,,,p,,,,,,pd,,,,,,pdot,,,,,,pdotd,,,,,,pddotd,,,,,,"
             "pdotref,,,,,,pddotref,,,,,,tauActual,,,,,,tau,,,,,,tauidyn,,,,,,taugrav,,,,,,tauref,,,,,,tauext,,,,,,\n";
    case 7:
      return "\ntime,tasksExecPeriod,taskTime,computeTime,cmode,statusWord[servo/brake],,,,,,,q,,,,,,,qd,,,,,,,"
             "qdot,,,,,,,qdotd,,,,,,,qddotd,,,,,,,qdotref,,,,,,,qddotref,,,,,,,p,,,,,,pd,,,,,,pdot,,,,,,pdotd,,,,,,"
             "pddotd,,,,,,pdotref,,,,,,pddotref,,,,,,tauActual,,,,,,,tau,,,,,,,tauidyn,,,,,,,taugrav,,,,,,,"
             "tauref,,,,,,,tauext,,,,,,,\n";
    default: return "";
  }
}

std::string bufferLogPreamble(const EventInfo& e, const std::string& loggingTime, unsigned axisCount) {
  std::string out(52, '=');
  out += "\n";
  appendf(out, "Logging Time = %s\n", loggingTime.c_str());
  appendf(out, "event time = %f\n", e.time);
  // The event's third argument is the control mode at the event.
  appendf(out, "event code = %i / cmode = %d / args = [%d %d]\n", e.code, e.args[2], e.args[0], e.args[1]);
  out += bufferLogHeader(axisCount);
  return out;
}

void appendBufferRow(std::string& out, const RobotControlSharedData& c, const RobotMotorSharedData& m,
                     const RobotRTSharedData& rt, const SystemSharedData& sys, unsigned n) {
  appendf(out, "%f, ", c.time);
  appendf(out, "%llu, ", (unsigned long long)sys.tasksExec);
  appendf(out, "%llu, ", (unsigned long long)rt.ctrlTaskTime);
  appendf(out, "%llu, ", (unsigned long long)rt.computeTime);
  appendf(out, "%d, ", c.cmode);
  for (unsigned i = 0; i < n; ++i) appendf(out, "0x%x[%d/%d],  ", m.statusWord[i], c.servo[i], c.brake[i]);
  for (const double* v : {c.q, c.qd, c.qdot, c.qdotd, c.qddotd, c.qdotref, c.qddotref})
    appendReals(out, v, n, kRadToDeg);
  for (const double* v : {c.p, c.pd, c.pdot, c.pdotd, c.pddotd, c.pdotref, c.pddotref}) appendReals(out, v, 6);
  for (const double* v : {c.tauActual, c.tau, c.tauidyn, c.taugrav, c.tauref, c.tauext}) appendReals(out, v, n);
  out += "\n";
}

template class EventBufferLogger<4000u>;
template class EventBufferLogger<8000u>;
template class EventBufferLogger<12000u>;
template class EventBufferLogger<16000u>;
template class EventBufferLogger<20000u>;
template class EventBufferLogger<24000u>;
template class EventBufferLogger<32000u>;
template class EventBufferLogger<40000u>;

}  // namespace ZorvLogger
