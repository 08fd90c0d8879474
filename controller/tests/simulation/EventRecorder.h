#pragma once
// Records the events the controller publishes, in the order they are
// delivered: immediate types on the publishing thread, queued types on the
// bus's handler threads. On a real-time cycle's thread it takes no lock and
// allocates nothing (the tests count both there): the event goes into a
// lock-free ring that every other call empties into the record first.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Event.h"
#include "framework/Queue.h"

namespace ZorvSimulation {

struct RecordedEvent {
  int type, code, sub, value, third;
  double time;
  double amount = 0.0;  ///< the first of the record's doubles
  char text[96] = {};   ///< the record's text, cut (no allocation on the cycle's thread)
  bool operator==(const RecordedEvent& o) const {
    return type == o.type && code == o.code && sub == o.sub && value == o.value;
  }
};

class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();

  void onEvent(const void* sender, TOLMZorv::Events::_Event& event);
  /// Waits (bounded by `timeoutSeconds` of wall time, for the bus's handler
  /// threads) until `count` events with a code in 1..999 were recorded.
  bool waitFor(size_t count, double timeoutSeconds = 5.0);
  /// Waits until the bus's queues are drained and a short grace has passed.
  void settle();
  std::vector<RecordedEvent> events();
  /// Events of one type and code, in order.
  std::vector<RecordedEvent> events(int type, int code);
  void clear();

 private:
  /// Moves what the cycle's thread delivered into `recorded` (mutex held).
  void takeFromCycle();

  TOLMZorv::Utils::Queue<RecordedEvent, 1024> fromCycle;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedEvent> recorded;
};

}  // namespace ZorvSimulation
