// Per-period work of the logging task: storing one sample in the 24000-entry
// ring and publishing the latest sample to the loggers on a clock.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "logging_task/EventBufferLogger.h"

using namespace ZorvLogger;

static void BM_StoreSampleInRing(benchmark::State& state) {
  auto logger = std::make_unique<EventBufferLogger<24000u>>(6, "/nonexistent/EventBuffLog_");
  LogSample s;
  std::memset(&s, 0, sizeof s);
  for (auto _ : state) {
    s.control.time += 0.00025;
    logger->updateBuffLoggingData(s.control, s.motor, s.rt, s.system);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StoreSampleInRing);

static void BM_PublishSnapshot(benchmark::State& state) {
  SharedSnapshot snapshot;
  LogSample s;
  std::memset(&s, 0, sizeof s);
  for (auto _ : state) {
    s.control.time += 0.00025;
    snapshot.publish(s.control, s.motor, s.rt, s.system);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PublishSnapshot);

static void BM_FormatDumpRow(benchmark::State& state) {
  LogSample s;
  std::memset(&s, 0, sizeof s);
  std::string row;
  row.reserve(4096);
  for (auto _ : state) {
    row.clear();
    appendBufferRow(row, s.control, s.motor, s.rt, s.system, 6);
    benchmark::DoNotOptimize(row.data());
  }
}
BENCHMARK(BM_FormatDumpRow);
