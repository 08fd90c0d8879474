#pragma once
// The controller's internal steps that tests and the tick benchmark drive
// directly: mode switches as the commands make them, and the steps of a
// waypoint plan (to put time between planning and the switch).
#include <functional>

#include "controller/ZorvController.h"

namespace TOLMZorv {

struct ZorvControllerTestAccess {
  static void setCMode(ZorvController& c, int mode) { c._setCMode(mode); }
  static void enterPlannedMode(ZorvController& c, int mode, int kind) { c._enterPlannedMode(mode, kind); }
  static bool planFromNextCycle(ZorvController& c, const std::function<bool(double)>& plan) {
    return c._planFromNextCycle(plan);
  }
  static void switchToWaypointMove(ZorvController& c, int mode, int kind) { c._switchToWaypointMove(mode, kind); }
  static int skippedInARow(const ZorvController& c) { return c.skippedInARow; }
  /// Forgets a run of skipped ticks and the stop it left for the next
  /// locked tick to complete.
  /// Moves the cycle's last tick `seconds` back, as if it had been late
  /// since.
  static void delayLastTick(ZorvController& c, double seconds) {
    c.lastTickAt.fetch_sub(static_cast<int64_t>(seconds * 1e9), std::memory_order_relaxed);
  }
  /// Whether a command's body waits for the cycle to take it.
  static bool turnPosted(const ZorvController& c) {
    return c.turnState.load(std::memory_order_acquire) == ZorvController::kTurnPosted;
  }
  /// Whether a stop waits for the next tick to apply it.
  static bool stopPosted(const ZorvController& c) {
    for (int k = 0; k < ZorvController::kRequestKinds; ++k)
      if (c.requestsPosted[k].load() != c.requestsApplied[k].load()) return true;
    return false;
  }
  /// The stops, servo switch-offs and hold resets the cycle has applied.
  static uint64_t requestsApplied(const ZorvController& c) {
    uint64_t n = 0;
    for (int k = 0; k < ZorvController::kRequestKinds; ++k) n += c.requestsApplied[k].load();
    return n;
  }
  static void forgetSkippedRun(ZorvController& c) {
    c.starvedStop = false;
    c.skippedInARow = 0;
  }
};

}  // namespace TOLMZorv
