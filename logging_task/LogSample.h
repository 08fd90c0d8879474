#pragma once
// One period's view of the control task and the host: the four records every
// logger of the logging task reads.
#include <cstring>
#include <mutex>

#include "control_task/records/RobotSharedData.h"
#include "framework/SystemSharedData.h"

namespace ZorvLogger {

using TOLMFramework::SystemSharedData;
using TOLMZorv::SharedData::RobotControlSharedData;
using TOLMZorv::SharedData::RobotMotorSharedData;
using TOLMZorv::SharedData::RobotRTSharedData;

// 8-aligned so that every double of the (4-byte packed) records is aligned too.
struct alignas(8) LogSample {
  RobotControlSharedData control;
  RobotMotorSharedData motor;
  RobotRTSharedData rt;
  SystemSharedData system;
};

/// Copies the motor record's status words and error codes, the only parts the
/// loggers keep of it.
inline void copyMotorWords(RobotMotorSharedData& to, const RobotMotorSharedData& from) {
  std::memcpy(to.statusWord, from.statusWord, sizeof to.statusWord);
  std::memcpy(to.errorCode, from.errorCode, sizeof to.errorCode);
}

/// The latest sample, handed from the periodic thread to the loggers that look
/// at it on a clock. The periodic thread never waits: when a reader is copying
/// at that moment the sample of this period is not published and the readers
/// see the previous one, so no reader ever sees two periods mixed.
class SharedSnapshot {
 public:
  SharedSnapshot() { std::memset(&latest, 0, sizeof latest); }

  /// Periodic thread; never blocks.
  void publish(const RobotControlSharedData& control, const RobotMotorSharedData& motor, const RobotRTSharedData& rt,
               const SystemSharedData& system) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    latest.control = control;
    latest.motor = motor;
    latest.rt = rt;
    latest.system = system;
  }

  /// Logger threads: a consistent copy of the latest published sample.
  void read(LogSample& out) const {
    std::lock_guard<std::mutex> lock(mutex);
    out = latest;
  }

 private:
  mutable std::mutex mutex;
  LogSample latest;
};

}  // namespace ZorvLogger
