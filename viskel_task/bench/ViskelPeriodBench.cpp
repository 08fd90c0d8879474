// One period of the streaming task: copying the control task's records, the
// model update, the 347-byte pose packet sent to a ready client on loopback
// (drained by a second thread) and the client's forces; and the idle period
// while no client is ready.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "control_task/records/RobotSharedData.h"
#include "viskel_task/ZorvViskelTask.h"
#include "viskel_task/tests/ControlBlocks.h"

namespace SD = TOLMZorv::SharedData;

namespace {

// The control task's blocks in a name space of this run, with a joint state.
struct OwnNames {
  OwnNames() { setenv("ZORV_SHM_PREFIX", ("viskelbench" + std::to_string(getpid()) + "_").c_str(), 1); }
};

struct Blocks : OwnNames {
  Blocks() {
    made.status()[0] = 1;
    for (int j = 0; j < 6; ++j) made.control()->q[j] = 0.1 * (j + 1);
  }
  ViskelTesting::ControlBlocks made;
};

void BM_PeriodStreamingToReadyClient(benchmark::State& state) {
  Blocks blocks;
  auto task = std::make_unique<ZorvViskelTask>(0, 0);
  task->start();
  task->configure();
  Poco::Net::StreamSocket client(
      Poco::Net::SocketAddress("127.0.0.1", task->simulationServer.GetSocket().address().port()));
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    unsigned char sink[65536];
    client.setReceiveTimeout(Poco::Timespan(0, 100000));
    while (!stop) {
      try {
        if (client.receiveBytes(sink, sizeof(sink)) <= 0) break;
      } catch (const Poco::TimeoutException&) {
      }
    }
  });
  const unsigned char ready = 'R';
  client.sendBytes(&ready, 1);
  while (!task->simulationServer.isReady()) std::this_thread::yield();
  // One force and one moment stay active.
  unsigned char force[37] = {'F', 0, 0, 3, 16, 2};
  unsigned char moment[37] = {'F', 0, 0, 3, 17, 4};
  client.sendBytes(force, sizeof(force));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.sendBytes(moment, sizeof(moment));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto _ : state) task->execute();
  task->cleanup();
  stop = true;
  drain.join();
}
BENCHMARK(BM_PeriodStreamingToReadyClient);

void BM_PeriodWithoutClient(benchmark::State& state) {
  Blocks blocks;
  ZorvViskelTask task(0, 0);
  task.start();
  for (auto _ : state) task.execute();
}
BENCHMARK(BM_PeriodWithoutClient);

}  // namespace
