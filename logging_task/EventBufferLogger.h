#pragma once
// Keeps the records of the last N periods and, on each emergency, writes them
// all, oldest first, into a new CSV file named after the moment of writing.
#include <cstdint>
#include <cstdio>
#include <cstring>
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
    const std::string loggingTime = localTimeText("%Y.%m.%d %H:%M:%S");
    const std::string file = path + localTimeText("%m_%d_%H_%M_%S.csv");
    cleanupOldLogs();
    FILE* f = std::fopen(file.c_str(), "a");
    if (!f) return;
    std::string text = bufferLogPreamble(event, loggingTime, axisCount);
    std::fwrite(text.data(), 1, text.size(), f);
    for (unsigned k = 0; k < N; ++k) {
      const unsigned i = (static_cast<unsigned>(writeIndex) + k) % N;
      text.clear();
      appendBufferRow(text, controlRing[i], motorRing[i], rtRing[i], systemRing[i], axisCount);
      std::fwrite(text.data(), 1, text.size(), f);
    }
    std::fputs("\n\n\n", f);
    std::fclose(f);
  }

 private:
  std::string path;
  alignas(8) RobotControlSharedData controlRing[N];
  alignas(8) RobotMotorSharedData motorRing[N];
  alignas(8) RobotRTSharedData rtRing[N];
  alignas(8) SystemSharedData systemRing[N];
  int32_t writeIndex = 0;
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
