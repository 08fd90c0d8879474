/*
 * Checks how the process-wide event bus numbers events and hands them to subscribers. Types 0 and
 * 1 are delivered on the publisher's thread before publishEvent returns; types 2, 4, 5 and 6 pass
 * through a queue to handler threads, and type 3 is queued but not delivered. Recorders collect
 * what arrives, and tests wait on their counts before looking at queued events. The bus is shared
 * by the tests, so each one must unsubscribe its objects before they go out of scope.
 */
#include "framework/EventGenerator.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/testing/TestEnvironment.h"

using TOLMZorv::Events::_Event;
using TOLMZorv::Events::EventGenerator;

namespace {

_Event makeEvent(int type, int code, int sub = 0) {
  _Event e;
  e.type = type;
  e.code = code;
  e.argInt[0] = sub;
  return e;
}

// Records the events whose code lies in [low, high]; every test uses its own
// range, so events left in a queue by another test do not disturb it.
class Recorder {
 public:
  // Several recorders may share one order vector, but each locks only its own mutex, so they must
  // not receive events on two threads at once. An empty range such as (0, -1) records nothing.
  Recorder(int low, int high, std::vector<int>* order = nullptr, int id = 0)
      : _low(low), _high(high), _order(order), _id(id) {}
  void onEvent(const void* sender, _Event& e) {
    if (e.code < _low || e.code > _high) return;
    // Handler threads and publishers both get here while the test thread reads the lists, hence
    // the lock.
    std::lock_guard<std::mutex> lock(_m);
    EXPECT_EQ(sender, nullptr);
    _events.push_back(e);
    _threads.push_back(pthread_self());
    if (_order) _order->push_back(_id);
  }
  // Answers a copy, so a test can walk it while deliveries go on.
  std::vector<_Event> events() {
    std::lock_guard<std::mutex> lock(_m);
    return _events;
  }
  std::vector<pthread_t> threads() {
    std::lock_guard<std::mutex> lock(_m);
    return _threads;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_m);
    return _events.size();
  }
  // Polls every 2 ms; false means the deadline passed with fewer than n events. More than n is a
  // success too, so a test that needs an exact number must check it afterwards.
  bool waitForCount(size_t n, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void subscribe() { EventGenerator::getInstance()->subscribe(this, &Recorder::onEvent); }
  void unsubscribe() { EventGenerator::getInstance()->unsubscribe(this, &Recorder::onEvent); }

 private:
  int _low, _high;
  std::vector<int>* _order;
  int _id;
  std::mutex _m;
  std::vector<_Event> _events;
  std::vector<pthread_t> _threads;
};

class Thrower {
 public:
  void onEvent(const void*, _Event& e) {
    // Only 950 fails, so that 951 can show that delivery goes on after the fault.
    if (e.code == 950) throw std::runtime_error("subscriber fault");
  }
};

}  // namespace

TEST(EventBusTest, NumbersEventsAndWrapsAfterTheLargestNumber) {
  EventGenerator* bus = EventGenerator::getInstance();
  Recorder r(900, 909);
  r.subscribe();
  bus->publishEvent(makeEvent(0, 900));
  bus->publishEvent(makeEvent(0, 901));
  auto ev = r.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].seq, ev[0].seq + 1);

  // Dropped before numbering: type or code -1.
  bus->publishEvent(makeEvent(-1, 902));
  _Event noCode = makeEvent(0, -1);
  bus->publishEvent(noCode);
  // Numbered, then dropped: a type above 6, also a negative one as unsigned.
  bus->publishEvent(makeEvent(7, 903));
  bus->publishEvent(makeEvent(-2, 904));
  bus->publishEvent(makeEvent(0, 905));
  ev = r.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].code, 905);
  // The two events with a bad type used up a number each: if 901 had n, then 903 took n + 1, 904
  // took n + 2 and 905 got n + 3. The events with -1 took none.
  EXPECT_EQ(ev[2].seq, ev[1].seq + 3);

  // This is the last number used, so 906 gets 2147483646 and 907 gets 2147483647. Numbering then
  // goes on at 1, skipping 0 and the negative numbers.
  bus->_setLastSequence(2147483645);
  bus->publishEvent(makeEvent(0, 906));
  bus->publishEvent(makeEvent(0, 907));
  bus->publishEvent(makeEvent(0, 908));
  ev = r.events();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[3].seq, 2147483646);
  EXPECT_EQ(ev[4].seq, 2147483647);
  EXPECT_EQ(ev[5].seq, 1);
  r.unsubscribe();
}

TEST(EventBusTest, ImmediateTypesReachEverySubscriberInOrderBeforePublishReturns) {
  std::vector<int> order;
  Recorder a(910, 911, &order, 1), b(910, 911, &order, 2);
  a.subscribe();
  b.subscribe();
  _Event e = makeEvent(0, 910, 3);
  e.argFloat[1] = 2.5;
  std::strcpy(e.text, "hello");
  EventGenerator::getInstance()->publishEvent(e);
  _Event full = makeEvent(1, 911);
  std::memset(full.text, 'x', sizeof(full.text));  // no terminator
  EventGenerator::getInstance()->publishEvent(full);
  // a subscribed before b and is called first for both events.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
  // The bus has to end the text itself, as the sender left no terminator: 255 characters arrive.
  EXPECT_EQ(std::strlen(a.events().at(1).text), 255u);
  const _Event got = a.events().at(0);
  EXPECT_EQ(got.argInt[0], 3);
  const double value = got.argFloat[1];  // a packed field: copy before binding a reference
  EXPECT_EQ(value, 2.5);
  EXPECT_STREQ(got.text, "hello");
  // Delivery runs on the publisher's own thread, so a slow subscriber holds up publishEvent.
  EXPECT_EQ(a.threads().at(0), pthread_self());
  a.unsubscribe();
  b.unsubscribe();
}

TEST(EventBusTest, SeventeenthSubscriberGetsQueuedTypesOnlyAndRemovalKeepsOrder) {
  EventGenerator* bus = EventGenerator::getInstance();
  const int before = bus->syncDelegateCount();
  // The table for immediate types takes 16 subscribers. One left behind by an earlier test would
  // use up a place and spoil the counts below.
  ASSERT_EQ(before, 0);
  std::vector<int> order;
  std::vector<std::unique_ptr<Recorder>> subs;
  for (int i = 0; i < 17; ++i) {
    subs.push_back(std::make_unique<Recorder>(920, 922, &order, i));
    subs.back()->subscribe();
  }
  EXPECT_EQ(bus->syncDelegateCount(), 16);
  bus->publishEvent(makeEvent(0, 920));
  EXPECT_EQ(subs[15]->count(), 1u);
  EXPECT_EQ(subs[16]->count(), 0u);
  bus->publishEvent(makeEvent(2, 921));
  ASSERT_TRUE(subs[16]->waitForCount(1));
  // The first sixteen got both events; the last one missed the immediate event and has only the
  // queued one.
  for (int i = 0; i < 17; ++i) EXPECT_TRUE(subs[i]->waitForCount(i < 16 ? 2 : 1)) << i;
  for (auto& s : subs) s->unsubscribe();
  EXPECT_EQ(bus->syncDelegateCount(), 0);

  order.clear();
  for (int i = 0; i < 5; ++i) subs[i]->subscribe();
  // Removal has to move the later entries up. Filling the gap with the last entry would give 0, 1,
  // 4, 3.
  subs[2]->unsubscribe();
  bus->publishEvent(makeEvent(0, 922));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  for (int i : {0, 1, 3, 4}) subs[i]->unsubscribe();
}

TEST(EventBusTest, QueuedTypesArriveOnTheirHandlerThreadsAndTypeThreeNever) {
  EventGenerator* bus = EventGenerator::getInstance();
  Recorder r(930, 939);
  r.subscribe();
  bus->publishEvent(makeEvent(3, 930));
  bus->publishEvent(makeEvent(2, 932));
  bus->publishEvent(makeEvent(4, 934));
  bus->publishEvent(makeEvent(5, 935));
  bus->publishEvent(makeEvent(6, 936));
  ASSERT_TRUE(r.waitForCount(4));
  // The four expected events are in; the pause gives a wrongly delivered type 3 event time to show
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto ev = r.events();
  const auto threads = r.threads();
  ASSERT_EQ(ev.size(), 4u);
  // The handler threads run independently, so the order of arrival is open and the codes are
  // compared as a set.
  std::set<int> codes;
  for (size_t i = 0; i < ev.size(); ++i) {
    codes.insert(ev[i].code);
    EXPECT_FALSE(pthread_equal(threads[i], pthread_self()));
    EXPECT_TRUE(pthread_equal(threads[i], bus->handlerThread(ev[i].type).tid())) << ev[i].type;
  }
  EXPECT_EQ(codes, (std::set<int>{932, 934, 935, 936}));
  EXPECT_GE(bus->queuedEventCount(3), 1);
  r.unsubscribe();
  // No thread takes type 3 events out, so without this call the event would stay queued.
  bus->clearAsyncEventQueue();
  EXPECT_EQ(bus->queuedEventCount(3), 0);
}

TEST(EventBusTest, FiftyQueuedEventsAtOnceKeepTheFortyNewestInOrder) {
  EventGenerator* bus = EventGenerator::getInstance();
  Recorder r(1000, 1049);
  r.subscribe();
  // The queue holds 40 events and gives up the oldest: of 1000 to 1049, the codes 1010 to 1049
  // remain. The last check counts from the end, so one event taken early does not shift it.
  for (int i = 0; i < 50; ++i) bus->publishEvent(makeEvent(5, 1000 + i));
  ASSERT_TRUE(r.waitForCount(40));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto ev = r.events();
  // The handler may have taken one event while the 50 were published.
  ASSERT_LE(ev.size(), 41u);
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_LT(ev[i - 1].code, ev[i].code);
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(ev[ev.size() - 40 + i].code, 1010 + int(i));
  r.unsubscribe();
}

TEST(EventBusTest, FailingSubscriberNeitherReachesThePublisherNorStopsOthers) {
  EventGenerator* bus = EventGenerator::getInstance();
  Thrower t;
  Recorder r(950, 951);
  // The failing subscriber comes first, so the recorder gets 950 only if the bus carries on after
  // the exception.
  bus->subscribe(&t, &Thrower::onEvent);
  r.subscribe();
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(bus->publishEvent(makeEvent(0, 950)));
  EXPECT_EQ(r.count(), 1u);
  // Here the handler thread itself must survive the exception, or 951 would not arrive. The
  // recorder then holds three events: 950 twice and 951.
  bus->publishEvent(makeEvent(4, 950));
  bus->publishEvent(makeEvent(4, 951));
  ASSERT_TRUE(r.waitForCount(3));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("subscriber fault"), std::string::npos);
  bus->unsubscribe(&t, &Thrower::onEvent);
  r.unsubscribe();
}

TEST(EventBusTest, HandlerThreadsRunAtTheirPriorities) {
  EventGenerator* bus = EventGenerator::getInstance();
  // Without permission for real-time scheduling the handlers must still run, under SCHED_OTHER,
  // whose priority is 0 on Linux.
  const bool fifo = ZorvTesting::fifoPermitted();
  struct Expect {
    int type, policy, priority;
  } rows[] = {{2, fifo ? SCHED_FIFO : SCHED_OTHER, fifo ? 90 : 0},
              {4, fifo ? SCHED_FIFO : SCHED_OTHER, fifo ? 89 : 0},
              {5, SCHED_OTHER, 0},
              {6, SCHED_OTHER, 0}};
  for (const auto& row : rows) {
    int policy = -1;
    sched_param p{};
    ASSERT_EQ(pthread_getschedparam(bus->handlerThread(row.type).tid(), &policy, &p), 0);
    EXPECT_EQ(policy, row.policy) << "type " << row.type;
    EXPECT_EQ(p.sched_priority, row.priority) << "type " << row.type;
  }
  EXPECT_FALSE(bus->handlerThread(3).isRunning());
}

TEST(EventBusTest, PublishersOnManyThreadsGetDistinctNumbersWhileSubscribersComeAndGo) {
  EventGenerator* bus = EventGenerator::getInstance();
  Recorder r(960, 961);
  r.subscribe();
  std::atomic<bool> stop{false};
  // Subscribers joining and leaving while publishers walk the table: no
  // delegate may be freed under a walk (ASan/TSan watch this).
  std::thread churn([&] {
    // The empty range keeps this recorder silent; it only adds and removes table entries. Each
    // round ends unsubscribed, so it can be destroyed with the lambda.
    Recorder other(0, -1);
    while (!stop.load()) {
      other.subscribe();
      other.unsubscribe();
    }
  });
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) bus->publishEvent(makeEvent(0, 960, t));
      bus->publishEvent(makeEvent(4, 961, t));
    });
  for (auto& p : publishers) p.join();
  stop = true;
  churn.join();
  // The joins finish the immediate events, but the four of type 4 may still be queued. The total
  // is 4 * 3000 + 4 = 12004.
  ASSERT_TRUE(r.waitForCount(kThreads * kEach + kThreads));
  std::set<int> seqs;
  int perThread[kThreads] = {};
  for (const auto& e : r.events()) {
    seqs.insert(e.seq);
    if (e.code == 960) ++perThread[e.argInt[0]];
  }
  // A number given out twice would make the set smaller than the list of events.
  EXPECT_EQ(seqs.size(), size_t(kThreads * kEach + kThreads));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kEach);
  r.unsubscribe();
}

namespace {
class SelfRemover {
 public:
  void onEvent(const void*, _Event& e) {
    if (e.code != 970) return;
    ++calls;
    // This runs inside publishEvent, so the bus must let its table change during a delivery,
    // without a deadlock and without passing over the next subscriber.
    EventGenerator::getInstance()->unsubscribe(this, &SelfRemover::onEvent);
  }
  std::atomic<int> calls{0};
};
}  // namespace

TEST(EventBusTest, SubscriberMayUnsubscribeItselfDuringDelivery) {
  EventGenerator* bus = EventGenerator::getInstance();
  SelfRemover s;
  Recorder after(970, 970);
  bus->subscribe(&s, &SelfRemover::onEvent);
  after.subscribe();
  bus->publishEvent(makeEvent(0, 970));
  bus->publishEvent(makeEvent(0, 970));
  EXPECT_EQ(s.calls.load(), 1);
  EXPECT_EQ(after.count(), 2u);
  after.unsubscribe();
  EXPECT_EQ(bus->syncDelegateCount(), 0);
}

// Last, because it tears the bus down and builds it again.
TEST(EventBusTest, RebuiltAfterDestructionAndNumbersFromOneAgain) {
  EventGenerator* bus = EventGenerator::getInstance();
  EventGenerator::killInstance();
  EventGenerator* again = EventGenerator::getInstance();
  // The rebuilt bus lies at the same address, so comparing pointers cannot tell whether it was
  // rebuilt; the numbers starting at 1 can.
  EXPECT_EQ(again, bus);
  EXPECT_EQ(EventGenerator::getInstance(), again);
  Recorder r(980, 981);
  r.subscribe();
  // The immediate event is recorded before the next one is published, so indexes 0 and 1 below are
  // certain.
  again->publishEvent(makeEvent(0, 980));
  again->publishEvent(makeEvent(2, 981));
  ASSERT_TRUE(r.waitForCount(2));
  EXPECT_EQ(r.events()[0].seq, 1);
  EXPECT_EQ(r.events()[1].seq, 2);
  r.unsubscribe();
}

TEST(EventBusTest, BusAskedForDuringExitIsRebuiltAndTornDownCleanly) {
  const std::string out = ZorvTesting::homeDir() + "/exit-peer.txt";
  // This takes a process of its own, because it happens at exit. The peer registers its exit
  // handler before it first uses the bus, and such handlers run in reverse order, so the bus is
  // already destroyed when the handler asks for it. Status 0 covers the second teardown as well.
  EXPECT_EQ(ZorvTesting::runProgram(EVENT_EXIT_PEER, {}, out), 0);
  const std::string text = ZorvTesting::readFile(out);
  EXPECT_NE(text.find("delivered after exit: 2"), std::string::npos) << text;
}
