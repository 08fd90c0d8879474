// The logging task's period allocates nothing and takes no blocking lock,
// also in the period that hands an emergency to the loggers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "logging_task/LogFiles.h"
#include "logging_task/ZorvLoggingTask.h"
#include "logging_task/tests/LoggingTestSupport.h"
#include "platform/testing/RealtimeWindow.h"
#include "platform/testing/SimulatedDisk.h"
#include "platform/testing/TestEnvironment.h"

using namespace TOLMZorv::SharedData;

// Runs the task on the test's own thread and counts allocations and blocking locks inside two
// windows: 100 quiet periods, then the one period that meets a new emergency. Building,
// configuring and cleaning up stay outside the windows, so they may allocate and lock.
TEST(LoggingRealTimePathTest, ExecuteAllocatesNothing) {
  std::filesystem::create_directories(ZorvLogger::logDirectory());
  ZorvTesting::SimulatedDisk disk(ZorvLogger::logDirectory(), LoggingTest::kRoomyDisk);
  TOLMFramework::ShmemManager shm(kZorvShmBlock, kZorvShmSize);
  shm.getRefObjByAddr<RobotStatusRecord>(kRobotStatusOffset).controlTaskRunning = 1;
  ::testing::internal::CaptureStdout();
  auto task = std::make_unique<ZorvLoggingTask>(0);
  task->configure();
  task->start();

  {
    ZorvTesting::RealtimeWindow rt;
    for (int i = 0; i < 100; ++i) task->execute();
    rt.close();
    EXPECT_EQ(rt.allocations(), 0);
    EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  }
  // Recorded after configure, which resets the record to code -1, and with a non-zero time, since
  // a record at time 0.0 right after configure is not handed over.
  auto& e = shm.getRefObjByAddr<RobotEmergencySharedData>(kEmergencyOffset);
  e.code = 1;
  e.time = 3.0;
  {
    ZorvTesting::RealtimeWindow rt;
    task->execute();
    rt.close();
    EXPECT_EQ(rt.allocations(), 0) << "the emergency's period";
    EXPECT_EQ(rt.blockingLocks(), 0u) << "the emergency's period\n" << rt.lockReport();
  }
  // Shows that the second window held a real hand-over and not another quiet period.
  EXPECT_EQ(task->lastEmergency.code, 1);

  task->cleanup();
  task.reset();
  ::testing::internal::GetCapturedStdout();
  ZorvTesting::removePrefixedObjects();
}
