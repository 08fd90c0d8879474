// Event loggers with their threads: hand-over, collapsing events, records held
// still while a block is written, and the sample-dump ring.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "logging_task/EventBufferLogger.h"
#include "logging_task/EventFileLogger.h"
#include "logging_task/LogFiles.h"
#include "logging_task/tests/LoggingTestSupport.h"
#include "platform/testing/SimulatedDisk.h"
#include "platform/testing/TestEnvironment.h"

using namespace ZorvLogger;
using LoggingTest::countOf;
using LoggingTest::waitFor;

namespace {
// Plays the periodic side from the test thread, handing samples and emergency records to event
// loggers, and checks what comes out as blocks or files. The two builders derive or take their
// values from plain numbers, so a block can be traced back to its hand-over. RecordingLogger swaps
// the output for a list behind a gate, which lets a test stop the writer in the middle of a block.
// Once a logger is activated its blocks come from another thread, so tests poll with waitFor
// before they compare.
RobotEmergencySharedData emergencyRecord(int code, double time, int a0 = 0, int a1 = 0, int a2 = 0) {
  RobotEmergencySharedData r;
  std::memset(&r, 0, sizeof r);
  r.code = code;
  r.args[0] = a0;
  r.args[1] = a1;
  r.args[2] = a2;
  r.time = time;
  // EventInfo has no place for this text. The exact comparison of the file block with formatBlock
  // would fail if it leaked into the output.
  std::strcpy(r.text, "not passed on");
  return r;
}

// Spreads one number over several records so that each can be recognised: t = 4.0 gives time 4.0,
// ctrlTaskTime 40, tasksExec 400 and status word 4.
LogSample sampleAt(double t) {
  LogSample s;
  std::memset(&s, 0, sizeof s);
  s.control.time = t;
  s.control.q[0] = t;
  s.rt.ctrlTaskTime = static_cast<uint64_t>(t * 10);
  s.system.tasksExec = static_cast<uint64_t>(t * 100);
  s.motor.statusWord[0] = static_cast<uint16_t>(t);
  s.motor.monitorMax[0] = 99.0;  // not kept by the loggers
  return s;
}

// Writes each event into a list and can be held inside a block.
class RecordingLogger : public EventLogger {
 public:
  RecordingLogger() : EventLogger(6) {}
  // Deactivating here, not just in the base class, matters: the thread calls _writeEvent, which
  // uses the mutex, gate and list below, and these are gone once this destructor has finished.
  ~RecordingLogger() override { deactivate(); }
  struct Block {
    EventInfo event;
    double recordTime;
  };
  // Returns a copy made under the lock, so the caller can inspect it while the thread goes on
  // adding blocks.
  std::vector<Block> blocks() {
    std::lock_guard<std::mutex> l(m);
    return written;
  }
  // The gate stays shut until release, so it holds every block that starts meanwhile, not just
  // one.
  void holdNextBlock() {
    std::lock_guard<std::mutex> l(m);
    hold = true;
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    hold = false;
    cv.notify_all();
  }
  // True from the entry into _writeEvent until its block is stored. A test uses it to know that
  // the thread has already taken the event.
  bool insideBlock() {
    std::lock_guard<std::mutex> l(m);
    return inside;
  }
  // Stands for deactivate in the middle of handing over its stop.
  void holdStopHandOver() { (void)eventWriter.test_and_set(); }
  // Clears the flag without checking who set it, so it belongs strictly after holdStopHandOver.
  void releaseStopHandOver() { eventWriter.clear(); }

 protected:
  // Runs on the logger's thread after activate, or on the caller's when a test uses
  // writePendingEvent. Waiting on the condition variable gives up the mutex, so insideBlock and
  // release still work while a block is held.
  void _writeEvent(const EventInfo& e) override {
    std::unique_lock<std::mutex> l(m);
    inside = true;
    cv.wait(l, [this] { return !hold; });
    // The record time is read after the gate opens. Had an update slipped in during the hold, the
    // newer time would show up here.
    written.push_back({e, data.control.time});
    inside = false;
  }

 private:
  // Guards the gate, the inside flag and the list, which both threads touch.
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool inside = false;
  std::vector<Block> written;
};

class EventLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ZorvTesting::homeDir() + "/events";
    // Event files are appended to, so leftovers of an earlier run would spoil the counts of
    // banners and blocks.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    disk = std::make_unique<ZorvTesting::SimulatedDisk>(dir, LoggingTest::kRoomyDisk);
  }
  void TearDown() override { disk.reset(); }
  std::string dir;
  std::unique_ptr<ZorvTesting::SimulatedDisk> disk;
};
}  // namespace

TEST_F(EventLoggerTest, FileLoggerWritesBannerAtBuildAndOneBlockPerEvent) {
  const std::string prefix = dir + "/EventLog_";
  EventFileLogger logger(6, prefix);
  EXPECT_EQ(logger.getPath(), prefix + localTimeText("%m_%d.txt"));
  // Read before activate, which shows that the constructor itself writes the banner.
  const std::string banner = ZorvTesting::readFile(logger.getPath());
  EXPECT_TRUE(std::regex_match(banner, std::regex("\\*{39}\nStart Logging Date/Time : \\d{4}/\\d{1,2}/\\d{1,2} - "
                                                  "\\d{1,2}:\\d{1,2}:\\d{1,2}\n\\*{39}\n")))
      << banner;

  logger.activate();
  const LogSample s = sampleAt(4.0);
  logger.updateLoggingData(s.control, s.motor, s.rt, s.system);
  logger.triggerEvent(emergencyRecord(2, 4.5, 1, 175, 0));
  // "Fext: " labels the last line of a block, so the poll does not stop at a half-written one.
  ASSERT_TRUE(waitFor([&] { return countOf(ZorvTesting::readFile(logger.getPath()), "Fext: ") == 1; }));
  logger.deactivate();

  const std::string text = ZorvTesting::readFile(logger.getPath());
  std::smatch m;
  // The test cannot know the second in which the block was written, so it takes the time text from
  // the file and rebuilds the block with it.
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex("Logging Time = (\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d)\n")));
  // The block after the banner is the event with the records handed over.
  EXPECT_EQ(text.substr(banner.size()), logger.formatBlock(EventInfo{2, {1, 175, 0}, {0, 0, 0}, 4.5}, s, m[1].str()));
  // Literal text as well, because the comparison above uses formatBlock on both sides and would
  // miss a mistake in it.
  EXPECT_NE(text.find("event time = 4.500000, event code = 2\nevent args = [1, 175, 0]\n"), std::string::npos);
  EXPECT_NE(text.find("Status Word: 0x4,  "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

  // A second logger of the same day appends to the same file after a new banner.
  EventFileLogger again(6, prefix);
  EXPECT_EQ(countOf(ZorvTesting::readFile(prefix + localTimeText("%m_%d.txt")), "Start Logging Date/Time"), 2u);
}

TEST_F(EventLoggerTest, UnopenableEventFileDropsBannerAndEvents) {
  EventFileLogger logger(6, dir + "/missing/EventLog_");
  logger.activate();
  logger.triggerEvent(emergencyRecord(3, 1.0));
  logger.deactivate();
  // The logger must not create the missing folder either.
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

TEST_F(EventLoggerTest, EventsHandedOverBeforeTheThreadLooksCollapseIntoTheLatest) {
  RecordingLogger logger;
  logger.triggerEvent(emergencyRecord(1, 1.0));
  logger.triggerEvent(emergencyRecord(4, 2.0, 7));
  logger.activate();
  ASSERT_TRUE(waitFor([&] { return logger.blocks().size() == 1; }));
  logger.deactivate();
  const auto blocks = logger.blocks();
  // Counted again after deactivate, to catch a second block arriving late.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].event.code, 4);
  EXPECT_EQ(blocks[0].event.args[0], 7);
  EXPECT_EQ(blocks[0].event.time, 2.0);
}

TEST_F(EventLoggerTest, AnEventMeetingTheStopHandOverIsDroppedWithoutWaiting) {
  // The periodic thread never spins on deactivate: the event goes (this call
  // would not return if it waited for the hand-over, which this thread holds).
  RecordingLogger logger;
  logger.holdStopHandOver();
  logger.triggerEvent(emergencyRecord(3, 1.0));
  // Nothing is pending, so the event was dropped rather than postponed.
  EXPECT_FALSE(logger.hasPendingEvent());
  logger.releaseStopHandOver();
  logger.triggerEvent(emergencyRecord(4, 2.0));
  EXPECT_TRUE(logger.hasPendingEvent());
  // This logger was never activated, so the block is written on the test thread.
  EXPECT_TRUE(logger.writePendingEvent());
  ASSERT_EQ(logger.blocks().size(), 1u);
  EXPECT_EQ(logger.blocks()[0].event.code, 4);
}

TEST_F(EventLoggerTest, EventDuringABlockFollowsWithTheFirstEventsRecords) {
  RecordingLogger logger;
  logger.activate();
  const LogSample a = sampleAt(1.0), b = sampleAt(2.0);
  logger.updateLoggingData(a.control, a.motor, a.rt, a.system);
  logger.holdNextBlock();
  logger.triggerEvent(emergencyRecord(1, 10.0));
  // Without this wait the second event could replace the first before the thread took it, leaving
  // one block instead of two.
  ASSERT_TRUE(waitFor([&] { return logger.insideBlock(); }));
  EXPECT_TRUE(logger.isBusy());
  // While the block is written the records stay still; the event is replaced.
  logger.updateLoggingData(b.control, b.motor, b.rt, b.system);
  logger.triggerEvent(emergencyRecord(2, 20.0));
  logger.release();
  ASSERT_TRUE(waitFor([&] { return logger.blocks().size() == 2; }));
  logger.deactivate();
  const auto blocks = logger.blocks();
  EXPECT_EQ(blocks[0].event.code, 1);
  EXPECT_EQ(blocks[1].event.code, 2);
  EXPECT_EQ(blocks[1].event.time, 20.0);
  EXPECT_EQ(blocks[0].recordTime, 1.0);
  // The update to 2.0 came during the first block and was refused, so the second block still shows
  // 1.0.
  EXPECT_EQ(blocks[1].recordTime, 1.0);
  EXPECT_FALSE(logger.isBusy());
}

TEST_F(EventLoggerTest, DeactivateWithoutEventWritesNothingAndTimedWaitReturns) {
  RecordingLogger logger;
  logger.activate();
  EXPECT_TRUE(logger.isActive());
  logger.deactivate();
  EXPECT_FALSE(logger.isActive());
  EXPECT_TRUE(logger.blocks().empty());

  RecordingLogger idle;  // never activated: the test thread waits itself
  EXPECT_FALSE(idle.waitForEvent(20));
  idle.triggerEvent(emergencyRecord(0, 1.0));
  EXPECT_TRUE(idle.waitForEvent(20));
  // The successful wait above consumed the event, so nothing is left to find.
  EXPECT_FALSE(idle.waitForEvent(0));
}

TEST_F(EventLoggerTest, BufferDumpHoldsTheRingOldestFirst) {
  const std::string prefix = dir + "/EventBuffLog_";
  EventBufferLogger<5> logger(6, prefix);
  logger.activate();
  for (double t : {1.0, 2.0, 3.0}) {
    const LogSample s = sampleAt(t);
    logger.updateBuffLoggingData(s.control, s.motor, s.rt, s.system);
  }
  EXPECT_EQ(logger.getWriteIndex(), 3);
  logger.triggerEvent(emergencyRecord(1, 3.0, 2, 150, 3));
  // Three newlines close a dump. The logger must also be idle, since the samples added below have
  // to be taken for the index to move on.
  ASSERT_TRUE(waitFor([&] {
    auto files = LoggingTest::filesStartingWith(dir, "EventBuffLog_");
    return files.size() == 1 && countOf(ZorvTesting::readFile(dir + "/" + files[0]), "\n\n\n") == 1 && !logger.isBusy();
  }));
  const auto files = LoggingTest::filesStartingWith(dir, "EventBuffLog_");
  EXPECT_TRUE(std::regex_match(files[0], std::regex("EventBuffLog_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.csv")))
      << files[0];
  const std::string text = ZorvTesting::readFile(dir + "/" + files[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Logging Time = ([^\n]*)\n")));
  std::string expected = bufferLogPreamble(EventInfo{1, {2, 150, 3}, {0, 0, 0}, 3.0}, m[1].str(), 6);
  // Two zero entries first (never written), then the samples in order.
  const LogSample zero = sampleAt(0.0);
  // The dump starts at the write index: with index 3 of 5 it reads entries 3, 4, 0, 1, 2, giving
  // 0, 0, 1, 2, 3.
  for (double t : {0.0, 0.0, 1.0, 2.0, 3.0}) {
    const LogSample s = t == 0.0 ? zero : sampleAt(t);
    appendBufferRow(expected, s.control, s.motor, s.rt, s.system, 6);
  }
  expected += "\n\n\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find("12.5"), std::string::npos);

  // Two more samples wrap the ring: the next dump runs entries 0..4 in order.
  for (double t : {4.0, 5.0}) {
    const LogSample s = sampleAt(t);
    logger.updateBuffLoggingData(s.control, s.motor, s.rt, s.system);
  }
  // Five samples in five entries: 3 + 2 wraps to 0.
  EXPECT_EQ(logger.getWriteIndex(), 0);
  logger.deactivate();
}

TEST_F(EventLoggerTest, BufferRowsMatchTheRingAfterWrapping) {
  EventBufferLogger<3> logger(6, dir + "/wrap_");
  for (double t : {1.0, 2.0, 3.0, 4.0}) {
    const LogSample s = sampleAt(t);
    logger.updateBuffLoggingData(s.control, s.motor, s.rt, s.system);
  }
  // The fourth sample overwrote the first in entry 0, so the oldest is now 2.0 in entry 1.
  EXPECT_EQ(logger.getWriteIndex(), 1);
  logger.triggerEvent(emergencyRecord(5, 4.0));
  logger.activate();
  ASSERT_TRUE(waitFor([&] {
    auto files = LoggingTest::filesStartingWith(dir, "wrap_");
    return files.size() == 1 && countOf(ZorvTesting::readFile(dir + "/" + files[0]), "\n\n\n") == 1;
  }));
  logger.deactivate();
  const auto files = LoggingTest::filesStartingWith(dir, "wrap_");
  const std::string text = ZorvTesting::readFile(dir + "/" + files[0]);
  // Time is the first column, so the leading newline ties each match to the start of a row.
  const size_t p2 = text.find("\n2.000000, "), p3 = text.find("\n3.000000, "), p4 = text.find("\n4.000000, ");
  ASSERT_NE(p2, std::string::npos);
  EXPECT_LT(p2, p3);
  EXPECT_LT(p3, p4);
  EXPECT_EQ(text.find("\n1.000000, "), std::string::npos);
}
