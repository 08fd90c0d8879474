/*
 * Subscribes to the event bus for the object's lifetime and keeps a fixed-size copy of each event.
 * onEvent splits by thread: a real-time thread pushes into the ring, other threads append to the
 * record under the mutex. Readers drain the ring under that mutex before they look, so a cycle's
 * event enters the record only when a later call drains it.
 */
#include "EventRecorder.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "framework/EventGenerator.h"
#include "platform/RealtimeThread.h"

namespace ZorvSimulation {

using TOLMZorv::Events::EventGenerator;

EventRecorder::EventRecorder() {
  recorded.reserve(4096);
  EventGenerator::getInstance()->subscribe(this, &EventRecorder::onEvent);
}

EventRecorder::~EventRecorder() { EventGenerator::getInstance()->unsubscribe(this, &EventRecorder::onEvent); }

void EventRecorder::onEvent(const void*, TOLMZorv::Events::_Event& e) {
  RecordedEvent r{e.type, e.code, e.argInt[0], e.argInt[1], e.argInt[2], e.time, e.argFloat[0]};
  // Stops at 95 of the 96 bytes, leaving room for the terminator.
  const size_t n = strnlen(e.text, sizeof r.text - 1);
  std::memcpy(r.text, e.text, n);
  r.text[n] = '\0';
  if (TOLMPlatform::RealtimeThread::current()) {
    fromCycle.push(r);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Drained first, so events the cycle pushed earlier stay ahead of this one.
  takeFromCycle();
  recorded.push_back(r);
  changed.notify_all();
}

void EventRecorder::takeFromCycle() {
  RecordedEvent r;
  while (fromCycle.pop(r)) recorded.push_back(r);
}

bool EventRecorder::waitFor(size_t count, double timeoutSeconds) {
  // The cycle's thread does not notify: look again every millisecond.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    takeFromCycle();
    if (recorded.size() >= count) return true;
    // Tested after the count, so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() >= end) return false;
    changed.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void EventRecorder::settle() {
  EventGenerator* bus = EventGenerator::getInstance();
  // Gives up after 5000 sleeps of a millisecond, about five seconds, and returns without reporting
  // that a queue was still filled.
  for (int i = 0; i < 5000; ++i) {
    bool empty = true;
    for (int type = 2; type <= 6; ++type)
      if (type != 3 && bus->queuedEventCount(type) != 0) empty = false;
    if (empty) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last popped event may still be on its way to the subscribers.
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

std::vector<RecordedEvent> EventRecorder::events() {
  std::lock_guard<std::mutex> lock(mutex);
  takeFromCycle();
  return recorded;
}

std::vector<RecordedEvent> EventRecorder::events(int type, int code) {
  std::lock_guard<std::mutex> lock(mutex);
  takeFromCycle();
  std::vector<RecordedEvent> out;
  for (const auto& e : recorded)
    if (e.type == type && e.code == code) out.push_back(e);
  return out;
}

void EventRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  // Without this, events still in the ring would reappear after the clear.
  takeFromCycle();
  recorded.clear();
}

}  // namespace ZorvSimulation
