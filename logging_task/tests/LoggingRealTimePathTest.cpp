// The logging task's period allocates nothing, also in the period that hands
// an emergency to the loggers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "logging_task/LogFiles.h"
#include "logging_task/ZorvLoggingTask.h"
#include "logging_task/tests/LoggingTestSupport.h"
#include "platform/testing/TestEnvironment.h"

namespace {
thread_local long tAllocations = 0;
}

void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n ? n : 1);
}
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace TOLMZorv::SharedData;

TEST(LoggingRealTimePathTest, ExecuteAllocatesNothing) {
  std::filesystem::create_directories(ZorvLogger::logDirectory());
  ZorvLogger::setDiskUsageSource([] { return 10.0; });
  TOLMFramework::ShmemManager shm(kZorvShmBlock, kZorvShmSize);
  shm.getRefObjByAddr<RobotStatusRecord>(kRobotStatusOffset).controlTaskRunning = 1;
  ::testing::internal::CaptureStdout();
  auto task = std::make_unique<ZorvLoggingTask>(LoggingTest::freePort());
  task->configure();
  task->start();

  tAllocations = 0;
  for (int i = 0; i < 100; ++i) task->execute();
  EXPECT_EQ(tAllocations, 0);
  auto& e = shm.getRefObjByAddr<RobotEmergencySharedData>(kEmergencyOffset);
  e.code = 1;
  e.time = 3.0;
  tAllocations = 0;
  task->execute();
  EXPECT_EQ(tAllocations, 0);
  EXPECT_EQ(task->lastEmergency.code, 1);

  task->cleanup();
  task.reset();
  ::testing::internal::GetCapturedStdout();
  ZorvLogger::setDiskUsageSource(nullptr);
  ZorvTesting::removePrefixedObjects();
}
