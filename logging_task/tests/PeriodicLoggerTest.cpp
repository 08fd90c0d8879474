// Loggers on a clock: the snapshot file's schedule, deactivation during the
// start wait, the console snapshot, and the hand-over of the latest sample.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "logging_task/ConsoleLogger.h"
#include "logging_task/FileLogger.h"
#include "logging_task/LogFiles.h"
#include "logging_task/tests/LoggingTestSupport.h"
#include "platform/testing/SimulatedDisk.h"
#include "platform/testing/TestEnvironment.h"

using namespace ZorvLogger;
using LoggingTest::countOf;
using LoggingTest::waitFor;

namespace {
// Drives the file and console loggers from a SharedSnapshot that the tests publish into directly,
// without a logging task or a shared memory block. A test publishes a sample under a recognizable
// robot time, activates a logger and looks for that time in its output. The log folder is emptied
// before each test of the fixture. The last test uses neither fixture nor logger: it races one
// publishing thread against a reader.
class PeriodicLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ZorvTesting::homeDir() + "/periodic";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    disk = std::make_unique<ZorvTesting::SimulatedDisk>(dir, LoggingTest::kRoomyDisk);
  }
  void TearDown() override { disk.reset(); }
  void publishTime(double t) {
    LogSample s;
    // Without this the fields other than the time would be published with indeterminate values.
    std::memset(&s, 0, sizeof s);
    s.control.time = t;
    source.publish(s.control, s.motor, s.rt, s.system);
  }
  std::string dir;
  std::unique_ptr<ZorvTesting::SimulatedDisk> disk;
  SharedSnapshot source;
};
}  // namespace

TEST_F(PeriodicLoggerTest, SnapshotsFollowTheFirstWaitAndTheInterval) {
  // One-millisecond ticks: the first snapshot after 60 ticks, then every 600.
  FileLogger logger(6, source, dir + "/Log_", 1);
  EXPECT_FALSE(std::filesystem::exists(logger.getPath()));  // nothing written at build
  publishTime(42.0);
  logger.activate();
  ASSERT_TRUE(waitFor([&] { return countOf(ZorvTesting::readFile(logger.getPath()), "Time = ") >= 1; }));
  // Published once the first snapshot has begun: a snapshot takes the latest sample, so an earlier
  // 43.0 would have replaced 42.0 before it was written.
  publishTime(43.0);
  ASSERT_TRUE(waitFor([&] { return countOf(ZorvTesting::readFile(logger.getPath()), "\nrobot time = ") >= 2; }));
  logger.deactivate();
  const std::string text = ZorvTesting::readFile(logger.getPath());
  EXPECT_EQ(text.rfind("Time = ", 0), 0u);
  EXPECT_NE(text.find("robot time = 42.000000\n"), std::string::npos);
  EXPECT_NE(text.find("robot time = 43.000000\n"), std::string::npos);
  EXPECT_EQ(text.find("Last ErrorCode"), std::string::npos);
  EXPECT_NE(text.find("  \n\nTime = "), std::string::npos);  // snapshots separated by an empty line
}

TEST_F(PeriodicLoggerTest, DeactivatingDuringTheStartWaitWritesNothing) {
  FileLogger logger(6, source, dir + "/Log_");  // one-second ticks: 60 s before the first snapshot
  logger.activate();
  EXPECT_TRUE(logger.isActive());
  // Comes long before tick 60, so the missing file shows that ending the wait early does not bring
  // the first snapshot forward.
  logger.deactivate();
  EXPECT_FALSE(logger.isActive());
  EXPECT_FALSE(std::filesystem::exists(logger.getPath()));
}

TEST_F(PeriodicLoggerTest, ConsoleLoggerPrintsAtOnceOnActivation) {
  ConsoleLogger logger(6, source);
  publishTime(7.0);
  ::testing::internal::CaptureStdout();
  logger.activate();
  // With no pause after activate, the sample has to be printed by the time deactivate returns, and
  // once, not twice.
  logger.deactivate();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(out, "robot time = 7.000000\n"), 1u) << out;
}

TEST(SharedSnapshotTest, ReadersNeverSeeTwoPeriodsMixed) {
  SharedSnapshot snapshot;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    LogSample s;
    std::memset(&s, 0, sizeof s);
    for (uint64_t k = 1; !stop; ++k) {
      s.control.time = static_cast<double>(k);
      s.control.tau[9] = static_cast<double>(k);
      s.rt.ctrlTaskTime = k;
      s.system.cycle = k;
      // Sixteen bits wrap: k = 65537 is stored as 1, which is why the reader casts its k the same
      // way before comparing.
      s.motor.errorCode[9] = static_cast<uint16_t>(k);
      snapshot.publish(s.control, s.motor, s.rt, s.system);
    }
  });
  LogSample r;
  uint64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    snapshot.read(r);
    const uint64_t k = r.system.cycle;
    ASSERT_EQ(r.control.time, static_cast<double>(k));
    ASSERT_EQ(r.control.tau[9], static_cast<double>(k));
    ASSERT_EQ(r.rt.ctrlTaskTime, k);
    ASSERT_EQ(r.motor.errorCode[9], static_cast<uint16_t>(k));
    // Equal is allowed, because the reader can take the same sample several times between two
    // publishes; a smaller k would mean an older sample came back.
    ASSERT_GE(k, last);
    last = k;
  }
  stop = true;
  writer.join();
}
