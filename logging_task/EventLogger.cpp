#include "logging_task/EventLogger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace ZorvLogger {

EventLogger::EventLogger(unsigned axisCount_) : axisCount(std::min(axisCount_, 10u)) {
  std::memset(&data, 0, sizeof data);
}

EventLogger::~EventLogger() { deactivate(); }

int EventLogger::activate() {
  if (started) return 1;
  active = true;
  started = true;
  thread.start(*this);
  return 1;
}

int EventLogger::deactivate() {
  _storeEvent(EventInfo{});
  active = false;
  eventPending = true;
  if (started) {
    Poco::Thread::yield();
    thread.join();
    started = false;
  }
  return 1;
}

void EventLogger::_storeEvent(const EventInfo& e) {
  while (!_tryStoreEvent(e)) Poco::Thread::yield();
}

bool EventLogger::_tryStoreEvent(const EventInfo& e) {
  if (eventWriter.test_and_set(std::memory_order_acquire)) return false;
  event.store(e);
  eventWriter.clear(std::memory_order_release);
  return true;
}

EventInfo EventLogger::_currentEvent() const { return event.load(); }

void EventLogger::triggerEvent(const RobotEmergencySharedData& event) {
  EventInfo e;
  e.code = event.code;
  std::memcpy(e.args, event.args, sizeof e.args);
  std::memcpy(e.values, event.values, sizeof e.values);
  e.time = event.time;
  // The only other writer is deactivate, which ends the logger: the event
  // goes rather than the periodic thread spinning on it.
  if (!_tryStoreEvent(e)) return;
  eventPending = true;
}

void EventLogger::updateLoggingData(const RobotControlSharedData& control, const RobotMotorSharedData& motor,
                                    const RobotRTSharedData& rt, const SystemSharedData& system) {
  std::unique_lock<std::mutex> lock(dataMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a block is being written from these records
  data.control = control;
  copyMotorWords(data.motor, motor);
  data.rt = rt;
  data.system = system;
}

void EventLogger::waitForEvent() {
  while (!eventPending.exchange(false)) Poco::Thread::sleep(5);
}

bool EventLogger::waitForEvent(unsigned timeoutMs) {
  for (unsigned waited = 0;; waited += 5) {
    if (eventPending.exchange(false)) return true;
    if (waited >= timeoutMs) return false;
    Poco::Thread::sleep(5);
  }
}

void EventLogger::run() {
  while (active) {
    waitForEvent();
    try {
      _writeCurrentEvent();
    } catch (const std::exception& e) {
      // A block that cannot be built (no memory) costs that block, not the
      // logger.
      std::fprintf(stderr, "EventLogger: the event block was not written: %s\n", e.what());
    }
  }
}

bool EventLogger::writePendingEvent() { return eventPending.exchange(false) && _writeCurrentEvent(); }

bool EventLogger::_writeCurrentEvent() {
  // Read after the hand-over: a later event replaces an earlier one that the
  // thread has not taken yet.
  const EventInfo event = _currentEvent();
  if (event.code == -1) return false;
  std::lock_guard<std::mutex> lock(dataMutex);
  struct Busy {
    std::atomic<bool>& flag;
    explicit Busy(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
  } busyWhileWriting(busy);
  _writeEvent(event);
  return true;
}

}  // namespace ZorvLogger
