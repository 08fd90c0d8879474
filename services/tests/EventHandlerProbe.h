#pragma once
// The event handler's private state, for tests and fuzz targets that set up a
// situation the records cannot be driven into from outside.
#include <functional>
#include <mutex>
#include <utility>

#include "control_task/records/RobotSharedData.h"
#include "services/events/ZorvEventHandler.h"

namespace TOLMZorv {
namespace Service {

class ZorvEventHandlerProbe {
 public:
  static void setActive(ZorvEventHandler& h, bool active) { h._bActive = active; }
  static void setControlStatus(ZorvEventHandler& h, const SharedData::ControlStatusRecord& s) {
    std::lock_guard<std::mutex> lock(h._recordMutex);
    h._controlStatus = s;
  }
  static void setEmergencyCode(ZorvEventHandler& h, int32_t code) {
    std::lock_guard<std::mutex> lock(h._recordMutex);
    h._emergency.code = code;
  }
  static bool resetBusy(const ZorvEventHandler& h) { return h._resetBusy(); }
  /// The lock of the record copies (service threads hold it; the cycle must not wait for it).
  static std::mutex& recordMutex(ZorvEventHandler& h) { return h._recordMutex; }
  /// The lock that keeps the handed-over events in order while they are recorded.
  static std::mutex& handOverMutex(ZorvEventHandler& h) { return h._handOver._mutex; }
  /// The ring the cycle hands its events over in (tests stall a push in it).
  static auto& handOverRing(ZorvEventHandler& h) { return h._handOver._ring; }
  /// Events the cycle handed over that no recording round has taken yet.
  static size_t handedOverWaiting(ZorvEventHandler& h) { return h._handOver.size(); }
  /// The lock of the count of reset tasks on the pool.
  static std::mutex& taskMutex(ZorvEventHandler& h) { return h._taskMutex; }
  /// No reset scheduled or running, and no reset task left on the pool.
  static bool resetsIdle(ZorvEventHandler& h) {
    std::lock_guard<std::mutex> lock(h._taskMutex);
    return !h._resetBusy() && h._runningTasks == 0;
  }
  static bool takeResetSlot(ZorvEventHandler& h) { return h._takeResetSlot(); }
  static void releaseResetSlot(ZorvEventHandler& h) { h._releaseResetSlot(); }
  /// Every wait of the resets calls `hook` (the robot's wait, ms) instead of
  /// sleeping. Set before the handler starts or while no reset runs.
  static void setWaitHook(ZorvEventHandler& h, std::function<void(double)> hook) { h._waitHook = std::move(hook); }
  /// One command through the command table, without the request bytes.
  static uint8_t serveCommand(ZorvEventHandler& h, uint16_t code) { return h._serveCommand(code); }
};

}  // namespace Service
}  // namespace TOLMZorv
