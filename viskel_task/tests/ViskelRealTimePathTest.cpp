// One period of the streaming task allocates nothing and takes no blocking
// lock on the periodic thread: record copies, the model update, the pose
// packet sent to a ready client, a forwarded key and the client's forces. Its
// own program: it replaces operator new and counts per thread, and counts the
// blocking locks of the periodic thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "control_task/records/RobotSharedData.h"
#include "framework/shmem.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/RealtimeWindow.h"
#include "platform/testing/TestEnvironment.h"
#include "viskel_task/ZorvViskelTask.h"
#include "viskel_task/tests/ControlBlocks.h"
#include "viskel_task/tests/ViskelTestSupport.h"

using namespace ViskelTesting;
namespace SD = TOLMZorv::SharedData;

TEST(ViskelRealTimePath, OnePeriodAllocatesNothing) {
  ControlBlocks blocks;
  ASSERT_TRUE(blocks.ok());
  blocks.status()[0] = 1;
  auto task = std::make_unique<ZorvViskelTask>(0, 0);
  task->start();
  task->configure();
  ASSERT_TRUE(task->configured());
  Client client(task->simulationServer.GetSocket().address().port());
  client.send("R");
  ASSERT_TRUE(eventually([&] { return task->simulationServer.isReady(); }));
  const float p[3] = {0.1f, 0.2f, 0.3f}, e[3] = {1, 1, 1};
  client.send(forceMessage(3, 16, 3, p, e));
  SimulationSocketZorv::ForceRecords r;
  ASSERT_TRUE(eventually([&] { return task->simulationServer.forceRecords(r) && r[3].active == 1; }));
  task->execute();  // the first key print sets up the output stream
  ASSERT_EQ(client.read(347).size(), 347u);

  SD::RobotControlSharedData* control = blocks.control();
  client.send("k");
  ASSERT_TRUE(eventually([&] { return task->simulationServer.key() == 'k'; }));
  {
    const long probe = ZorvTesting::threadAllocations();
    auto counted = std::make_unique<int>(1);
    ASSERT_EQ(ZorvTesting::threadAllocations(), probe + 1);  // the counter sees this thread's allocations
  }
  {
    ZorvTesting::RealtimeWindow rt;
    for (int i = 0; i < 50; ++i) {
      control->q[i % 6] = 0.01 * i;
      control->time = 0.001 * i;
      task->execute();
    }
    rt.close();
    EXPECT_EQ(rt.allocations(), 0);
    EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  }
  EXPECT_EQ(blocks.shortCmd[0], 'k');
  EXPECT_EQ(client.read(50 * 347).size(), 50u * 347);
  EXPECT_TRUE(task->model.bodies[3]->useExtWrench);

  task->cleanup();
  task.reset();
}
