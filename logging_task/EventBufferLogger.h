#pragma once
// Keeps the records of the last N periods and, on each emergency, writes them
// all, oldest first, into a new CSV file named after the moment of writing.
//
// The dumps share their disk with the user's settings, so what they may take
// is bounded: a dump is measured before it is written and room is made for it
// so the disk stays at most 90 % full after it (makeRoomForLog); a dump that
// cannot fit is not started, and one that fails on the way is removed rather
// than left cut off. Dumps start at most once per kDumpSpacingRings ring
// lengths of stored samples: events in between get a line and no dump of
// their own (the event file still holds a block for each).
//
// Threads: updateBuffLoggingData and triggerEvent run in the logging task's
// periodic thread and never wait; the dump, its measuring and the clean-up run
// in the logger's own thread, with `dataMutex` held so the rings stand still.
// `storedSamples` and the dump bookkeeping are guarded by `dataMutex`.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "logging_task/EventLogger.h"
#include "logging_task/LogFiles.h"

namespace ZorvLogger {

/// The CSV column header for the axis count ("" for counts other than 6 and 7).
const char* bufferLogHeader(unsigned axisCount);
/// One CSV row from one sample.
void appendBufferRow(std::string& out, const RobotControlSharedData& control, const RobotMotorSharedData& motor,
                     const RobotRTSharedData& rt, const SystemSharedData& system, unsigned axisCount);
/// The lines in front of the rows: separator, times, event line and header.
std::string bufferLogPreamble(const EventInfo& event, const std::string& loggingTime, unsigned axisCount);

/// A dump starts at most once per this many ring lengths of stored samples,
/// counting from the last dump that was started or refused. For the logging
/// task (24,000 samples at 4 kHz) that is one dump of about 35 MB a minute.
constexpr unsigned kDumpSpacingRings = 10;

/// Writes one dump into `file`: `preamble`, `rows` rows appended by
/// `row(k, out)` (k = 0 the oldest) and the closing empty lines. The dump is
/// measured first and room made for it (makeRoomForLog); without room it is
/// not started, and a write that fails removes what it wrote. Each refusal
/// prints a line naming the event.
void writeSampleDump(const std::string& file, const std::string& preamble, const EventInfo& event, unsigned rows,
                     const std::function<void(unsigned, std::string&)>& row);

template <unsigned N>
class EventBufferLogger : public EventLogger {
  static_assert(N > 0, "EventBufferLogger needs at least one sample");

 public:
  /// `prefix` + "%m_%d_%H_%M_%S.csv" names each dump.
  EventBufferLogger(unsigned axisCount, const std::string& prefix) : EventLogger(axisCount), path(prefix) {
    std::memset(controlRing, 0, sizeof controlRing);
    std::memset(motorRing, 0, sizeof motorRing);
    std::memset(rtRing, 0, sizeof rtRing);
    std::memset(systemRing, 0, sizeof systemRing);
  }
  ~EventBufferLogger() override { deactivate(); }

  /// Stores this period's sample; lost while a dump is being written. Never
  /// blocks and allocates nothing.
  void updateBuffLoggingData(const RobotControlSharedData& control, const RobotMotorSharedData& motor,
                             const RobotRTSharedData& rt, const SystemSharedData& system) {
    std::unique_lock<std::mutex> lock(dataMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const int32_t i = writeIndex;
    controlRing[i] = control;
    copyMotorWords(motorRing[i], motor);
    rtRing[i] = rt;
    systemRing[i] = system;
    writeIndex = (i + 1 > static_cast<int32_t>(N) - 1) ? 0 : i + 1;
    ++storedSamples;
  }

  static constexpr unsigned capacity() { return N; }
  int32_t getWriteIndex() {
    std::lock_guard<std::mutex> lock(dataMutex);
    return writeIndex;
  }
  const std::string& getPrefix() const { return path; }

 protected:
  // Runs with the rings held still (the base holds dataMutex).
  void _writeEvent(const EventInfo& event) override {
    // Counted in samples rather than seconds: a flood of events cannot write
    // more than one ring in ten of what the task stores, whatever its period.
    constexpr uint64_t spacing = uint64_t{kDumpSpacingRings} * N;
    if (dumpDue && storedSamples - storedAtLastDump < spacing) {
      std::printf(
          "EventBuffLog: no sample dump for the event at %f (code %d): the last dump was due %llu samples ago, one "
          "dump per %llu samples\n",
          event.time, event.code, static_cast<unsigned long long>(storedSamples - storedAtLastDump),
          static_cast<unsigned long long>(spacing));
      std::fflush(stdout);
      return;
    }
    dumpDue = true;
    storedAtLastDump = storedSamples;
    const std::string loggingTime = localTimeText("%Y.%m.%d %H:%M:%S");
    const std::string file = path + localTimeText("%m_%d_%H_%M_%S.csv");
    writeSampleDump(file, bufferLogPreamble(event, loggingTime, axisCount), event, N,
                    [this](unsigned k, std::string& out) {
                      const unsigned i = (static_cast<unsigned>(writeIndex) + k) % N;
                      appendBufferRow(out, controlRing[i], motorRing[i], rtRing[i], systemRing[i], axisCount);
                    });
  }

 private:
  std::string path;
  alignas(8) RobotControlSharedData controlRing[N];
  alignas(8) RobotMotorSharedData motorRing[N];
  alignas(8) RobotRTSharedData rtRing[N];
  alignas(8) SystemSharedData systemRing[N];
  int32_t writeIndex = 0;
  uint64_t storedSamples = 0;     // since construction
  uint64_t storedAtLastDump = 0;  // storedSamples when the last dump was due
  bool dumpDue = false;           // a dump was started or refused before
};

// The sample counts the deliverable carries.
extern template class EventBufferLogger<4000u>;
extern template class EventBufferLogger<8000u>;
extern template class EventBufferLogger<12000u>;
extern template class EventBufferLogger<16000u>;
extern template class EventBufferLogger<20000u>;
extern template class EventBufferLogger<24000u>;
extern template class EventBufferLogger<32000u>;
extern template class EventBufferLogger<40000u>;

}  // namespace ZorvLogger
