// Typed access to a shared-memory block through the manager's range check, as
// every record copy of the control cycle does it.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "framework/ShmemManager.h"
#include "platform/Settings.h"

static void BM_ShmemManagerTypedRead(benchmark::State& state) {
  const std::string name = "benchShmem" + std::to_string(getpid());
  TOLMFramework::ShmemManager m(shmem_create_or_open(name.c_str(), 1 << 20));
  uint32_t offset = 0;
  double sum = 0;
  for (auto _ : state) {
    sum += m.getRefObjByAddr<double>(offset);
    offset = (offset + 8) & ((1 << 20) - 1);
    benchmark::DoNotOptimize(sum);
  }
  shm_unlink(TOLMPlatform::Settings::objectName("/" + name).c_str());
}
BENCHMARK(BM_ShmemManagerTypedRead);
