#include "EventRecorder.h"

#include <chrono>
#include <thread>

#include "framework/EventGenerator.h"

namespace ZorvSimulation {

using TOLMZorv::Events::EventGenerator;

EventRecorder::EventRecorder() {
  recorded.reserve(4096);
  EventGenerator::getInstance()->subscribe(this, &EventRecorder::onEvent);
}

EventRecorder::~EventRecorder() { EventGenerator::getInstance()->unsubscribe(this, &EventRecorder::onEvent); }

void EventRecorder::onEvent(const void*, TOLMZorv::Events::_Event& e) {
  std::lock_guard<std::mutex> lock(mutex);
  recorded.push_back({e.type, e.code, e.argInt[0], e.argInt[1], e.argInt[2], e.time});
  changed.notify_all();
}

bool EventRecorder::waitFor(size_t count, double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                          [&] { return recorded.size() >= count; });
}

void EventRecorder::settle() {
  EventGenerator* bus = EventGenerator::getInstance();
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
  return recorded;
}

std::vector<RecordedEvent> EventRecorder::events(int type, int code) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<RecordedEvent> out;
  for (const auto& e : recorded)
    if (e.type == type && e.code == code) out.push_back(e);
  return out;
}

void EventRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  recorded.clear();
}

}  // namespace ZorvSimulation
