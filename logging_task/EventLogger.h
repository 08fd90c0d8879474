#pragma once
// Base of the loggers that write a description of the moment an emergency was
// recorded: one thread per logger, woken by the periodic thread's hand-over.
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "logging_task/LogSample.h"
#include "platform/SeqLock.h"

namespace ZorvLogger {

using TOLMZorv::SharedData::RobotEmergencySharedData;

/// The fields of an emergency the loggers write; code -1 means none.
struct EventInfo {
  int32_t code = -1;
  int32_t args[3] = {0, 0, 0};
  double values[3] = {0.0, 0.0, 0.0};
  double time = 0.0;
};

class EventLogger : public Poco::Runnable {
 public:
  /// `axisCount` joints are shown per joint vector (at most 10).
  explicit EventLogger(unsigned axisCount);
  ~EventLogger() override;
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  /// Starts the thread; 1.
  int activate();
  /// Wakes the thread with no event, lets it end and joins it; 1.
  int deactivate();

  /// Hands an emergency to the thread (code, args, values and time; not the
  /// text). Events handed over faster than the thread takes them collapse into
  /// the latest. Never blocks: while deactivate hands over its stop, the
  /// event is dropped.
  void triggerEvent(const RobotEmergencySharedData& event);
  /// Refreshes the records the next block shows; does nothing while a block is
  /// being written. Never blocks.
  virtual void updateLoggingData(const RobotControlSharedData& control, const RobotMotorSharedData& motor,
                                 const RobotRTSharedData& rt, const SystemSharedData& system);

  /// Polls the hand-over flag every 5 ms until it is set, then clears it.
  void waitForEvent();
  /// As waitForEvent, for at most `timeoutMs` (counted in 5 ms polls): true
  /// when an event came, false when the time ran out.
  bool waitForEvent(unsigned timeoutMs);

  /// The thread body: waits for events and writes one block per wake-up.
  void run() override;
  /// Takes an event handed over and not yet taken and writes its block in the
  /// calling thread, as the logger's own thread would; whether there was one.
  /// Tests drive a logger that was never activated with it.
  bool writePendingEvent();

  bool isBusy() const { return busy.load(); }
  /// An event was handed over and the thread has not taken it yet.
  bool hasPendingEvent() const { return eventPending.load(); }
  bool isActive() const { return active.load(); }
  unsigned getAxisCount() const { return axisCount; }

 protected:
  /// Writes the block of one event, in the logger's thread, while the records
  /// are held still.
  virtual void _writeEvent(const EventInfo& event) = 0;
  /// The latest event fields, read consistently.
  EventInfo _currentEvent() const;
  /// Stores `event`, taking turns with the other writer.
  void _storeEvent(const EventInfo& event);
  /// Stores `event` unless the other writer is storing; whether it did.
  bool _tryStoreEvent(const EventInfo& event);
  /// Writes the block of the latest event (none for code -1) with the
  /// records held still.
  bool _writeCurrentEvent();

  Poco::Thread thread;
  std::atomic<bool> eventPending{false};
  std::atomic<bool> active{false};
  std::atomic<bool> busy{false};
  unsigned axisCount;

  /// The records shown by the next block; `dataMutex` is held by the thread
  /// while it writes and only tried by the periodic thread.
  std::mutex dataMutex;
  LogSample data;

 private:
  // The event behind a sequence lock: the periodic thread never waits for
  // the logger thread, and the logger thread never reads a half-written
  // event. The two writers (the periodic thread and deactivate) take turns
  // through `eventWriter`.
  TOLMFramework::SeqLock<EventInfo> event{EventInfo{}};

 protected:
  std::atomic_flag eventWriter = ATOMIC_FLAG_INIT;

 private:
  bool started = false;
};

}  // namespace ZorvLogger
