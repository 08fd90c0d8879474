/*
 * Builds the text of an event dump and writes it to disk without leaving a partial dump behind
 * where that can be avoided. bufferLogPreamble puts the event lines and column header in front,
 * appendBufferRow formats one sample, and writeSampleDump pulls rows through a callback, first to
 * measure them and then to write them. Header and row functions share one column order, so a
 * change to either needs the same change in the other.
 */
#include "logging_task/EventBufferLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging_task/LogText.h"

namespace ZorvLogger {

// Each array name is followed by one comma per value, so it stands over its first column and
// leaves the rest blank. Six axes give 5 single columns plus 21 groups of 6, or 131; with seven
// axes the pose groups keep six columns.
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
  // One cell per axis: status word, servo and brake are joined without a comma, as in 0x1f[1/0],
  // so they fill a single column.
  for (unsigned i = 0; i < n; ++i) appendf(out, "0x%x[%d/%d],  ", m.statusWord[i], c.servo[i], c.brake[i]);
  for (const double* v : {c.q, c.qd, c.qdot, c.qdotd, c.qddotd, c.qdotref, c.qddotref})
    appendReals(out, v, n, kRadToDeg);
  // Poses have six values whatever the axis count, and are written without the degree factor used
  // for the joint values above.
  for (const double* v : {c.p, c.pd, c.pdot, c.pdotd, c.pddotd, c.pdotref, c.pddotref}) appendReals(out, v, 6);
  for (const double* v : {c.tauActual, c.tau, c.tauidyn, c.taugrav, c.tauref, c.tauext}) appendReals(out, v, n);
  out += "\n";
}

// row must append the same text for the same k in both passes, or the measured size is wrong; the
// logger ensures this by keeping the rings locked during the call.
void writeSampleDump(const std::string& file, const std::string& preamble, const EventInfo& event, unsigned rows,
                     const std::function<void(unsigned, std::string&)>& row) {
  // The rows are formatted twice, once to measure and once to write, rather
  // than held in memory: a dump is tens of MB and the rings already are.
  std::string text;
  // The 3 counts the closing newlines written after the last row.
  uint64_t bytes = preamble.size() + 3;
  for (unsigned k = 0; k < rows; ++k) {
    text.clear();
    row(k, text);
    bytes += text.size();
  }
  const size_t slash = file.rfind('/');
  // "/log/a.csv" gives "/log/"; a bare file name gives the current directory.
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  // Asked before the file is opened, so a refused dump leaves no empty file.
  const LogRoom room = makeRoomForLog(folder, bytes);
  if (room.result == LogRoom::kNoRoom) {
    constexpr double MB = 1e6;
    std::printf(
        "EventBuffLog: no sample dump for the event at %f (code %d): it needs %.1f MB, the log folder's disk has %.1f "
        "of %.1f MB in use and %.1f MB of log files, and stays at most 90 %% full\n",
        event.time, event.code, room.need / MB, room.used / MB, room.size / MB, room.freeable / MB);
    std::fflush(stdout);
    return;
  }

  // Two dumps that start in one second share the file: a failed second one
  // leaves the first as it was.
  struct stat before;
  // before.st_size is only meaningful when this succeeds; it marks where an earlier dump in the
  // same file ends.
  const bool existed = ::stat(file.c_str(), &before) == 0;
  FILE* f = std::fopen(file.c_str(), "a");
  if (!f) return;  // skipped silently, as a file that cannot be opened always was
  int error = 0;
  // Keeps the first error and turns later calls into no-ops. EIO stands in when errno is 0, so a
  // short write still counts as a failure.
  const auto put = [&](const std::string& s) {
    if (error == 0 && std::fwrite(s.data(), 1, s.size(), f) != s.size()) error = errno ? errno : EIO;
  };
  put(preamble);
  for (unsigned k = 0; k < rows && error == 0; ++k) {
    text.clear();
    row(k, text);
    put(text);
  }
  put("\n\n\n");
  // fwrite may only have filled the stdio buffer, so a full disk can first show up here or in
  // fclose.
  if (std::fflush(f) != 0 && error == 0) error = errno ? errno : EIO;
  if (std::fclose(f) != 0 && error == 0) error = errno ? errno : EIO;
  if (error == 0) return;
  // Runs after fclose, so no buffered text can land behind the cut. A file that existed shrinks
  // back to its old size; a new one is deleted.
  const int undone = existed ? ::truncate(file.c_str(), before.st_size) : ::unlink(file.c_str());
  std::printf("EventBuffLog: the sample dump for the event at %f (code %d) could not be written (%s): %s\n", event.time,
              event.code, std::strerror(error), undone == 0 ? "removed" : "left cut off");
  std::fflush(stdout);
}

// These match the extern template declarations in the header: a size declared there but not
// instantiated here can fail to link.
template class EventBufferLogger<4000u>;
template class EventBufferLogger<8000u>;
template class EventBufferLogger<12000u>;
template class EventBufferLogger<16000u>;
template class EventBufferLogger<20000u>;
template class EventBufferLogger<24000u>;
template class EventBufferLogger<32000u>;
template class EventBufferLogger<40000u>;

}  // namespace ZorvLogger
