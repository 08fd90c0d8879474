// The real-time cycle's paths through the event bus and the ring queue:
// publishing an immediate event to one subscriber, publishing a queued event,
// pushing into an event queue and logging through the real-time logger. The
// counter "allocs" reports heap allocations per iteration (must be 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "framework/EventGenerator.h"
#include "framework/RTLogger.h"
#include "platform/testing/AllocationCounter.h"

using TOLMZorv::Events::_Event;
using TOLMZorv::Events::EventGenerator;

namespace {
struct Subscriber {
  void onEvent(const void*, _Event& e) { sum += e.code; }
  long sum = 0;
};

template <typename F>
void runCounted(benchmark::State& state, F body) {
  const long before = ZorvTesting::totalAllocations();
  for (auto _ : state) body();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(ZorvTesting::totalAllocations() - before) / state.iterations());
}
}  // namespace

static void BM_PublishImmediateOneSubscriber(benchmark::State& state) {
  EventGenerator* bus = EventGenerator::getInstance();
  Subscriber s;
  bus->subscribe(&s, &Subscriber::onEvent);
  _Event e;
  e.type = 0;
  e.code = 14;
  runCounted(state, [&] { bus->publishEvent(e); });
  benchmark::DoNotOptimize(s.sum);
  bus->unsubscribe(&s, &Subscriber::onEvent);
}
BENCHMARK(BM_PublishImmediateOneSubscriber);

static void BM_PublishQueued(benchmark::State& state) {
  EventGenerator* bus = EventGenerator::getInstance();
  _Event e;
  e.type = 4;
  e.code = 301;
  runCounted(state, [&] { bus->publishEvent(e); });
}
BENCHMARK(BM_PublishQueued);

static void BM_QueuePushEvent(benchmark::State& state) {
  auto q = std::make_unique<TOLMZorv::Utils::Queue<_Event, 40>>();
  _Event e;
  e.type = 2;
  e.code = 100;
  runCounted(state, [&] { q->push(e); });
}
BENCHMARK(BM_QueuePushEvent);

// A push while a consumer drains the same queue on another thread.
static void BM_QueuePushEventWithConsumer(benchmark::State& state) {
  auto q = std::make_unique<TOLMZorv::Utils::Queue<_Event, 40>>();
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    _Event out;
    while (!stop.load(std::memory_order_relaxed)) q->pop(out);
  });
  _Event e;
  e.type = 2;
  e.code = 100;
  runCounted(state, [&] { q->push(e); });
  stop = true;
  consumer.join();
}
BENCHMARK(BM_QueuePushEventWithConsumer)->UseRealTime();

static void BM_RTLoggerDoLogging(benchmark::State& state) {
  auto logger = std::make_unique<TOLMZorv::Utils::RTLogger>("bench", "/dev/null", false);
  runCounted(state, [&] { logger->doLogging("control cycle overrun"); });
}
BENCHMARK(BM_RTLoggerDoLogging);
