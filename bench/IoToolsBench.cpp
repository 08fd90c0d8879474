// IO, tools and user configuration:
//  - the real-time cycle's IO exchange through the smart IO image (three DI
//    byte writes, the AI words, three DO byte reads, the AO words and the
//    end-tool byte); "allocs" counts heap allocations per iteration (must be 0);
//  - one holding-register write plus one read on the loopback interface
//    against a libmodbus server in this process;
//  - loading a "UserConfig.json" with 32 DI and 32 DO mappings.
// Runs in a temporary home folder and shared-memory namespace of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/ShmemManager.h"
#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "io_tools/tests/CycleIoExchange.h"
#include "io_tools/tests/ModbusTestServer.h"
#include "platform/testing/AllocationCounter.h"

using namespace TOLMZorv::HRI;

namespace {

// A home folder and a name prefix of this process, removed at exit.
const std::string& benchHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/zorv-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("ZORV_HOME_DIR", dir.c_str(), 1);
    setenv("ZORV_SHM_PREFIX", ("zb" + std::to_string(getpid()) + "_").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(benchHome(), ec);
    });
    return dir;
  }();
  return home;
}

// Standard output to /dev/null while it lives (the managers report every load).
class Silence {
 public:
  Silence() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Silence() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

static void BM_CycleIoExchange(benchmark::State& state) {
  benchHome();
  shmem* handle = shmem_create_or_open("zorvSHM", 0x1000000);
  auto shm = std::make_unique<TOLMFramework::ShmemManager>(handle);
  SmartIOManager* io = SmartIOManager::getInstance();
  io->setShmemManager(shm.get());
  io->setSmartDO(3, true);
  io->setSmartAO(1, 500);
  io->setEndToolDO(1, true);
  ZorvTesting::IoModuleInputs in;
  ZorvTesting::IoModuleOutputs out;
  const long before = ZorvTesting::totalAllocations();
  uint8_t n = 0;
  for (auto _ : state) {
    in.di0to7 = ++n;
    in.ai[0] = n;
    ZorvTesting::cycleIoExchange(*io, in, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(ZorvTesting::totalAllocations() - before) / state.iterations());
  io->setShmemManager(nullptr);
  shm.reset();
  shmem_close(handle);
}
BENCHMARK(BM_CycleIoExchange);

static void BM_ModbusWriteAndReadOneRegister(benchmark::State& state) {
  benchHome();
  ZorvTesting::ModbusTestServer server(1000);
  setenv("ZORV_MODBUS_PORT", std::to_string(server.port()).c_str(), 1);
  ModbusTCPConnector* client = nullptr;
  {
    Silence quiet;
    client = ModbusTCPConnector::getInstance();
    client->disconnect();
    client->tryConnect();
  }
  uint16_t value = 0, back = 0;
  bool ok = true;
  for (auto _ : state) {
    ok = client->writeRegister(100, ++value) && client->readRegister(100, back) && ok;
  }
  if (!ok || back != value) state.SkipWithError("a transfer failed");
  Silence quiet;
  client->disconnect();
}
BENCHMARK(BM_ModbusWriteAndReadOneRegister)->Unit(benchmark::kMicrosecond);

static void BM_LoadConfig32DI32DO(benchmark::State& state) {
  benchHome();
  Json::Value config(Json::objectValue);
  config["onStart"]["autoServoOn"] = false;
  config["onStart"]["defProgConfig"]["onStartProgramIdx"] = 2;
  config["onStart"]["defProgConfig"]["onStartLoadType"] = 1;
  for (int i = 0; i < 32; ++i) {
    Json::Value di;
    di["mapId"] = i % 10;
    for (int k = 0; k < 3; ++k) {
      di["diList"][k]["idx"] = (i + k) % 32;
      di["diList"][k]["value"] = k % 2;
    }
    di["successDoList"][0]["idx"] = i;
    di["successDoList"][0]["value"] = 1;
    di["failDoList"][0]["idx"] = 31 - i;
    di["failDoList"][0]["value"] = 1;
    config["diConfig"].append(di);
    Json::Value dout;
    dout["mapId"] = 11 + i % 8;
    dout["trueDoList"][0]["idx"] = i;
    dout["trueDoList"][0]["value"] = 1;
    dout["falseDoList"][0]["idx"] = i;
    dout["falseDoList"][0]["value"] = 0;
    config["doConfig"].append(dout);
  }
  Silence quiet;
  UserConfigManager* mgr = UserConfigManager::getInstance();
  mgr->setJsonConfig(config);
  if (!mgr->saveConfig()) state.SkipWithError("cannot write the file");
  bool ok = true;
  for (auto _ : state) ok = mgr->loadConfig() && ok;
  if (!ok || mgr->getDIConfigList().size() != 32 || mgr->getDOConfigList().size() != 32)
    state.SkipWithError("the file did not load whole");
}
BENCHMARK(BM_LoadConfig32DI32DO)->Unit(benchmark::kMicrosecond);
