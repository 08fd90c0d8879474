#pragma once
// Text of the log blocks: the value formats and the groups of lines that the
// event file, the console and the snapshot file have in common.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "logging_task/EventLogger.h"
#include "logging_task/LogSample.h"

namespace ZorvLogger {

/// Degrees per radian, for the joint values the logs show.
constexpr double kRadToDeg = 57.29577951308232;

/// printf-style append.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// One "%f,  " per value, each multiplied by `scale`.
void appendReals(std::string& out, const double* values, unsigned count, double scale = 1.0);
/// Label, one "%f,  " per value, line end.
void appendLine(std::string& out, const char* label, const double* values, unsigned count, double scale = 1.0);
/// Label, the 4th to 6th value as stored then the 1st to 3rd in degrees, line end.
void appendPoseLine(std::string& out, const char* label, const double* values);

/// "cycle", "tasksExec", "ctrlTask", "compute", "ecat" and "Master" lines.
void appendTimingLines(std::string& out, const LogSample& s);
/// "Logging Time", "event time", "event args", then the timing lines.
void appendEventHeader(std::string& out, const EventInfo& e, const LogSample& s, const std::string& loggingTime);
/// The vectors of the control record the log blocks show, one line each.
enum class ControlField {
  q,
  qd,
  qdot,
  qdotd,
  qddotd,
  qdotref,
  qddotref,  // joints, degrees
  p,
  pd,
  pdot,
  pdotd,
  pddotd,
  pdotref,
  pddotref,  // task vectors, as stored
  tauActual,
  tau,
  tauext,
  taugrav,
  tauidyn,
  tauref,
  Fext,
};
/// One line per field, in the order given (each log has its own order).
void appendControlLines(std::string& out, const RobotControlSharedData& c, unsigned axisCount,
                        std::initializer_list<ControlField> fields);
/// "Status Word", optionally "Last ErrorCode", "Servo (SW)" and "Brake (SW)" lines.
void appendDriveLines(std::string& out, const LogSample& s, unsigned axisCount, bool withErrorCodes);

}  // namespace ZorvLogger
