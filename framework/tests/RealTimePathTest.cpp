// The paths the real-time cycle takes through the framework allocate nothing
// and take no blocking lock: publishing an event (immediate or queued),
// pushing into an event queue and logging through the real-time logger.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "framework/EventGenerator.h"
#include "framework/RTLogger.h"
#include "platform/testing/RealtimeWindow.h"
#include "platform/testing/TestEnvironment.h"

using TOLMZorv::Events::_Event;
using TOLMZorv::Events::EventGenerator;

namespace {
struct Counter {
  void onEvent(const void*, _Event& e) {
    if (e.code == 4242) ++calls;
  }
  int calls = 0;
};
}  // namespace

TEST(RealTimePathTest, PublishingAndRealTimeLoggingAllocateNothing) {
  EventGenerator* bus = EventGenerator::getInstance();
  Counter counter;
  bus->subscribe(&counter, &Counter::onEvent);
  auto logger = std::make_unique<TOLMZorv::Utils::RTLogger>("RT", ZorvTesting::homeDir() + "/rt.log", false);
  auto queue = std::make_unique<TOLMZorv::Utils::Queue<_Event, 40>>();
  _Event e;
  e.code = 4242;

  ZorvTesting::RealtimeWindow rt;
  for (int i = 0; i < 100; ++i) {
    e.type = 0;
    bus->publishEvent(e);
    e.type = 1 + i % 6;
    bus->publishEvent(e);
    queue->push(e);
    logger->doLogging("cycle");
    logger->printf("cycle %d", i);
  }
  rt.close();
  EXPECT_EQ(rt.allocations(), 0);
  EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  EXPECT_GE(counter.calls, 117);  // the 100 type-0 and 17 type-1 events at once
  bus->unsubscribe(&counter, &Counter::onEvent);
}
