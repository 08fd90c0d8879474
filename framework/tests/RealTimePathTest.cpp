// The paths the real-time cycle takes through the framework allocate nothing
// and take no blocking lock: publishing an event (immediate or queued),
// pushing into an event queue (also past a producer stalled in its push) and
// logging through the real-time logger.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "framework/EventGenerator.h"
#include "framework/RTLogger.h"
#include "framework/tests/QueueTestAccess.h"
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

// The real-time cycle pushes into a queue that other threads push into too
// (the event bus's queues): when one of them is preempted in the middle of
// its push and the cycle comes round to that slot, the cycle's push gives its
// element up instead of waiting, and the consumer still gets every other
// element whole and in order.
TEST(RealTimePathTest, AnOverwritingPushNeverWaitsForAStalledProducer) {
  using TOLMZorv::Utils::QueueTestAccess;
  constexpr int kSlots = 4;
  auto queue = std::make_unique<TOLMZorv::Utils::Queue<_Event, kSlots>>();
  _Event stalledItem;
  stalledItem.code = 1000;
  const uint64_t stalled = QueueTestAccess::beginPush(*queue);

  // The stalled producer finishes once the cycle's push yields to it (the
  // way a waiting push would let it run), or when the test is done.
  ASSERT_EQ(ZorvTesting::waitsNotCounted(), "");
  const uint64_t waitsBefore = ZorvTesting::realtimeBlockingLocks();
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load() && ZorvTesting::realtimeBlockingLocks() == waitsBefore) std::this_thread::yield();
    QueueTestAccess::finishPush(*queue, stalled, stalledItem);
  });
  ZorvTesting::RealtimeWindow rt;
  bool pushed[kSlots + 1];
  for (int i = 0; i <= kSlots; ++i) {
    _Event e;
    e.code = 1001 + i;
    pushed[i] = queue->push(e);
  }
  rt.close();
  done = true;
  other.join();
  EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  EXPECT_EQ(rt.allocations(), 0);
  // The push that met the stalled slot (the fourth) gave its element up.
  for (int i = 0; i <= kSlots; ++i) EXPECT_EQ(pushed[i], i != kSlots - 1) << "push " << i;

  // The consumer gets the newest elements in order and passes over the one
  // given up; the stalled element, finished late, was the oldest.
  std::vector<int> popped;
  _Event out;
  while (queue->pop(out)) popped.push_back(out.code);
  EXPECT_EQ(popped, (std::vector<int>{1002, 1003, 1005}));
  // The slot is in use again afterwards.
  for (int i = 0; i < kSlots; ++i) {
    _Event e;
    e.code = 2000 + i;
    EXPECT_TRUE(queue->push(e));
  }
  popped.clear();
  while (queue->pop(out)) popped.push_back(out.code);
  EXPECT_EQ(popped, (std::vector<int>{2000, 2001, 2002, 2003}));
}
