// The logging task driven period by period over a real "zorvSHM" block, as
// the control task would fill it.
#include "logging_task/ZorvLoggingTask.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "logging_task/LogFiles.h"
#include "logging_task/tests/LoggingTestSupport.h"
#include "platform/testing/SimulatedDisk.h"
#include "platform/testing/TestEnvironment.h"

using namespace TOLMZorv::SharedData;
using LoggingTest::countOf;
using LoggingTest::filesStartingWith;
using LoggingTest::waitFor;

namespace {
class LoggingTaskTest : public ::testing::Test, protected LoggingTest::CapturesStdout {
 protected:
  void SetUp() override {
    dir = ZorvLogger::logDirectory();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    disk = std::make_unique<ZorvTesting::SimulatedDisk>(dir, LoggingTest::kRoomyDisk);
    shm = std::make_unique<TOLMFramework::ShmemManager>(kZorvShmBlock, kZorvShmSize);
    sys =
        std::make_unique<TOLMFramework::ShmemManager>(TOLMFramework::kSystemDataBlock, TOLMFramework::kSystemDataSize);
    status().controlTaskRunning = 1;
  }
  void TearDown() override {
    giveBackCapturedStdout();
    unsetenv(ZorvLoggingTask::kDataScopePortVariable);
    task.reset();
    shm.reset();
    sys.reset();
    disk.reset();
    ZorvTesting::removePrefixedObjects();
  }
  RobotStatusRecord& status() { return shm->getRefObjByAddr<RobotStatusRecord>(kRobotStatusOffset); }
  RobotEmergencySharedData& shmEmergency() { return shm->getRefObjByAddr<RobotEmergencySharedData>(kEmergencyOffset); }
  RobotControlSharedData& shmControl() { return shm->getRefObjByAddr<RobotControlSharedData>(kRobotControlOffset); }
  void record(int code, double time, int a0 = 0, int a1 = 0, int a2 = 0) {
    auto& e = shmEmergency();
    e.code = code;
    e.args[0] = a0;
    e.args[1] = a1;
    e.args[2] = a2;
    e.time = time;
  }
  void build(int port = 0) {  // 0: a free port the system chooses
    captureStdout();
    task = std::make_unique<ZorvLoggingTask>(port);
    bindOutput = capturedStdout();
  }
  std::string eventFile() { return ZorvTesting::readFile(task->eventFileLogger.getPath()); }

  std::string dir;
  std::unique_ptr<ZorvTesting::SimulatedDisk> disk;
  std::string bindOutput;
  std::unique_ptr<TOLMFramework::ShmemManager> shm, sys;
  std::unique_ptr<ZorvLoggingTask> task;
};
}  // namespace

TEST_F(LoggingTaskTest, CopiesRecordsAndHandsEachNewEmergencyOnce) {
  record(6, 3.0, 1, 2, 3);  // left by the control task before the logging task came up
  build();
  EXPECT_EQ(task->name, "Zorv6DOFLoggingTask");
  EXPECT_EQ(task->model, "6DOF");
  EXPECT_NE(bindOutput.find("Zorv6DOFLoggingTask task: Binding \"zorvSHM\" success!\n"), std::string::npos);
  EXPECT_NE(bindOutput.find("Zorv6DOFLoggingTask task: Binding \"TOLMSystemData\" success!\n"), std::string::npos);
  EXPECT_EQ(task->emergency.code, -1);
  // The event file and its banner exist from the build on.
  EXPECT_EQ(task->eventFileLogger.getPath(), dir + "/EventLog_" + ZorvLogger::localTimeText("%m_%d.txt"));
  EXPECT_EQ(countOf(eventFile(), "Start Logging Date/Time"), 1u);
  EXPECT_EQ(task->fileLogger.getPath(), dir + "/Log_" + ZorvLogger::localTimeText("%m_%d.txt"));

  captureStdout();
  task->configure();
  task->start();
  EXPECT_EQ(task->getConfigureResult(), 1);
  EXPECT_TRUE(task->isLoggingActive());
  // configure replaced the recorded emergency by the no-emergency record.
  EXPECT_EQ(shmEmergency().code, -1);
  for (uint32_t i = 4; i < sizeof(RobotEmergencySharedData); ++i)
    ASSERT_EQ(shm->data[kEmergencyOffset + i], 0) << "byte " << i;

  shmControl().time = 1.25;
  shmControl().q[2] = 0.5;
  shmControl().cmode = 4;
  shm->getRefObjByAddr<RobotRTSharedData>(kRobotRTOffset).ctrlTaskWorst = 77;
  shm->getRefObjByAddr<RobotMotorSharedData>(kRobotMotorOffset).statusWord[3] = 0x637;
  sys->getRefObjByAddr<TOLMFramework::SystemSharedData>(0).cycle = 1234;
  status().programMode = 2;
  task->execute();
  EXPECT_EQ(task->control.time, 1.25);
  EXPECT_EQ(task->control.q[2], 0.5);
  EXPECT_EQ(task->rt.ctrlTaskWorst, 77u);
  EXPECT_EQ(task->motor.statusWord[3], 0x637);
  EXPECT_EQ(task->system.cycle, 1234u);
  EXPECT_EQ(task->status.programMode, 2);
  EXPECT_EQ(task->bufferLogger.getWriteIndex(), 1);

  // Code -1 and an emergency at time 0.0 right after configure are not events.
  record(-1, 9.0);
  task->execute();
  record(3, 0.0);
  task->execute();
  EXPECT_EQ(task->lastEmergency.code, -1);

  // A new emergency stays recorded for many periods and is handed over once.
  record(2, 5.0, 1, 180, 0);
  for (int i = 0; i < 5; ++i) task->execute();
  EXPECT_EQ(task->lastEmergency.code, 2);
  EXPECT_EQ(task->lastEmergency.time, 5.0);
  ASSERT_TRUE(waitFor([&] { return countOf(eventFile(), "Fext: ") == 1; }));
  ASSERT_TRUE(waitFor([&] {
    auto csv = filesStartingWith(dir, "EventBuffLog_");
    return !csv.empty() && countOf(ZorvTesting::readFile(dir + "/" + csv.back()), "\n\n\n") == 1 &&
           !task->bufferLogger.isBusy();
  }));
  // A second emergency with another time is handed over again.
  record(1, 6.0, 2, 150, 0);
  task->execute();
  ASSERT_TRUE(waitFor([&] { return countOf(eventFile(), "Fext: ") == 2; }));

  task->cleanup();
  const std::string out = capturedStdout();
  EXPECT_FALSE(task->isLoggingActive());
  EXPECT_NE(out.find("ZorvLoggingTask is cleaned up!\n"), std::string::npos);
  EXPECT_NE(out.find("DataScopeLogger : Waiting for Data Scope to connect...\n"), std::string::npos);
  // The console block of the first emergency, in red.
  EXPECT_NE(out.find("\x1b[31mevent time = 5.000000, event code = 2\n"), std::string::npos) << out;

  const std::string events = eventFile();
  EXPECT_EQ(countOf(events, "event time = 5.000000, event code = 2\nevent args = [1, 180, 0]\n"), 1u);
  EXPECT_EQ(countOf(events, "event time = 6.000000, event code = 1\nevent args = [2, 150, 0]\n"), 1u);
  EXPECT_EQ(countOf(events, "event code = 3"), 0u);
  EXPECT_NE(events.find("robot time = 1.250000\ncmode = 4\n"), std::string::npos);

  // The sample dump of the first emergency: 24000 rows, the periods before it last.
  const auto csv = filesStartingWith(dir, "EventBuffLog_");
  ASSERT_FALSE(csv.empty());
  const std::string dump = ZorvTesting::readFile(dir + "/" + csv.front());
  EXPECT_NE(dump.find("event time = 5.000000\nevent code = 2 / cmode = 0 / args = [1 180]\n"), std::string::npos);
  const size_t header = dump.find("\ntime,tasksExecPeriod");
  ASSERT_NE(header, std::string::npos);
  const size_t rowsStart = dump.find('\n', header + 1) + 1;
  const size_t rowsEnd = dump.find("\n\n\n", rowsStart);
  EXPECT_EQ(countOf(dump.substr(rowsStart, rowsEnd + 1 - rowsStart), "\n"), 24000u);
  EXPECT_NE(dump.find("\n1.250000, 0, 0, 0, 4, "), std::string::npos);
}

TEST_F(LoggingTaskTest, StopsItselfInEveryPeriodThatFindsTheControlTaskStopped) {
  build();
  captureStdout();
  task->configure();
  task->start();
  task->execute();
  EXPECT_TRUE(task->isRunning());
  status().controlTaskRunning = 0;
  task->execute();
  EXPECT_FALSE(task->isRunning());
  EXPECT_FALSE(task->isLoggingActive());
  // Logging stays off: a new emergency is not looked at any more.
  record(2, 8.0);
  task->execute();
  task->cleanup();
  const std::string out = capturedStdout();
  EXPECT_EQ(countOf(out, "ZorvLoggingTask : Control Task was stopped. Stop also this Task.\n"), 2u);
  EXPECT_EQ(task->lastEmergency.code, -1);
  EXPECT_EQ(countOf(eventFile(), "event code"), 0u);
}

TEST_F(LoggingTaskTest, TakenDataScopePortLeavesTheOtherLoggersRunning) {
  Poco::Net::ServerSocket taken(0);
  build(taken.address().port());
  captureStdout();
  task->configure();
  const std::string out = capturedStdout();
  EXPECT_EQ(task->getConfigureResult(), 0);
  EXPECT_NE(out.find("ZorvLoggingTask: DataScope Logging Server cannot be initialized. Please try again after a few "
                     "seconds of minutes.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(task->isLoggingActive());
  EXPECT_TRUE(task->eventFileLogger.isActive());
  EXPECT_TRUE(task->bufferLogger.isActive());
  EXPECT_TRUE(task->eventConsoleLogger.isActive());
  EXPECT_TRUE(task->fileLogger.isActive());
  EXPECT_FALSE(task->dataScopeLogger.isActive());
  captureStdout();
  task->cleanup();
  capturedStdout();
}

// The task the host builds takes its data-scope port from ZORV_DATASCOPE_PORT;
// a value that is not a port keeps 3001 and says so.
TEST_F(LoggingTaskTest, DataScopePortComesFromTheEnvironment) {
  int freePort = 0;
  {
    Poco::Net::ServerSocket probe(0);
    freePort = probe.address().port();
  }
  struct Case {
    std::string value;
    int port;  // before configure; 0: the system chooses one then
    bool reported;
  };
  const Case cases[] = {{std::to_string(freePort), freePort, false},
                        {"0", 0, false},
                        {"abc", 3001, true},
                        {"70000", 3001, true},
                        {"-1", 3001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("ZORV_DATASCOPE_PORT=" + c.value);
    setenv(ZorvLoggingTask::kDataScopePortVariable, c.value.c_str(), 1);
    task.reset();
    captureStdout();
    task = std::make_unique<ZorvLoggingTask>();
    const std::string out = capturedStdout();
    const std::string line = "ZorvLoggingTask : ZORV_DATASCOPE_PORT=\"" + c.value + "\" is not a port; using 3001\n";
    EXPECT_EQ(countOf(out, line), c.reported ? 1u : 0u) << out;
    EXPECT_EQ(task->dataScopeLogger.getPort(), c.port);
    if (c.reported) continue;  // 3001 may be another run's: not bound here

    // The server listens there: a client on the loopback interface gets the
    // channel description for its 'O'.
    captureStdout();
    task->configure();
    ASSERT_EQ(task->getConfigureResult(), 1) << capturedStdout();
    const int port = task->dataScopeLogger.getPort();
    if (c.port != 0) {
      EXPECT_EQ(port, c.port);
    }
    Poco::Net::StreamSocket client;
    client.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(20, 0));
    client.setReceiveTimeout(Poco::Timespan(10, 0));
    client.sendBytes("O", 1);
    std::string description(203, '\0');
    size_t got = 0;
    for (int n = 1; got < description.size() && n > 0; got += static_cast<size_t>(n))
      n = client.receiveBytes(&description[got], static_cast<int>(description.size() - got));
    EXPECT_EQ(description.substr(0, 2), "NS");
    EXPECT_EQ(description.substr(199), "NE\r\n");
    client.close();
    task->cleanup();
    capturedStdout();
  }
}

TEST_F(LoggingTaskTest, BlockThatCannotBeBoundFailsTheBuild) {
  shm.reset();
  ZorvTesting::removePrefixedObjects();
  // A block of another size under the name: the binding fails.
  TOLMFramework::ShmemManager other(kZorvShmBlock, 0x1000);
  captureStdout();
  ::testing::internal::CaptureStderr();
  try {
    auto t = std::make_unique<ZorvLoggingTask>(0);
    ADD_FAILURE() << "built over a block of the wrong size";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid Address");
  }
  const std::string out = capturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Zorv6DOFLoggingTask task: Binding \"zorvSHM\" failed!\n"), std::string::npos) << out;
}

// Thirty emergencies within 7 s of periods at 4 kHz, on a 200 MB disk 75 %
// full: one whole dump of the 24,000 samples, the oldest log deleted to make
// room for it first, and the disk at most 90 % full afterwards, so the
// settings beside the logs can still be saved.
TEST_F(LoggingTaskTest, EmergencyFloodWritesOneDumpAndLeavesTheDiskAtMostNinetyPercentFull) {
  constexpr uint64_t kMB = 1000 * 1000;
  disk = std::make_unique<ZorvTesting::SimulatedDisk>(dir, 200 * kMB);
  disk->otherUse = 120 * kMB;
  for (int i = 0; i < 3; ++i) {  // sparse: the simulated disk counts them, the real one does not
    const std::string old = dir + "/Log_01_0" + std::to_string(i + 1) + ".txt";
    ZorvTesting::writeFile(old, "");
    std::filesystem::resize_file(old, 10 * kMB);
    std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::now() - std::chrono::hours(30 - i));
  }
  const double useBefore = disk->usePercent();
  build();
  captureStdout();
  task->configure();
  task->start();
  constexpr int kPeriods = 28000, kEvents = 30;
  for (int period = 0; period < kPeriods; ++period) {
    shmControl().time = period * 0.00025;
    if (period % (kPeriods / kEvents) == 0 && period / (kPeriods / kEvents) < kEvents)
      record(2, shmControl().time + 1.0, 1, 180, 0);
    task->execute();
  }
  ASSERT_TRUE(waitFor([&] { return !task->bufferLogger.hasPendingEvent() && !task->bufferLogger.isBusy(); }, 120.0));
  task->cleanup();
  const std::string out = capturedStdout();
  const LoggingTest::DumpCount dumps = LoggingTest::countDumps(dir, ZorvLoggingTask::kBufferSamples);
  std::printf("flood of %d emergencies: %u dump(s), disk use %.1f %% before, %.1f %% after\n", kEvents, dumps.dumps,
              useBefore, disk->usePercent());
  EXPECT_EQ(dumps.dumps, 1u);
  EXPECT_TRUE(dumps.whole);
  EXPECT_LE(disk->usePercent(), ZorvLogger::kCleanupThreshold);
  EXPECT_FALSE(std::filesystem::exists(dir + "/Log_01_01.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/Log_01_03.txt"));
  EXPECT_NE(out.find("LogFileManage: Remove Log_01_01.txt\n"), std::string::npos);
}
