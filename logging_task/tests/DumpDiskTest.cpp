// The sample dump and the disk it shares with the user's settings: room is
// made before a dump so the disk stays at most 90 % full, a dump that cannot
// fit is not started, one that fails on the way leaves nothing behind, and
// events in quick succession write one dump. On a simulated disk, and on a
// real small file system (a RAM disk in a private mount namespace) where the
// machine lets a test make one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging_task/EventBufferLogger.h"
#include "logging_task/LogFiles.h"
#include "logging_task/tests/LoggingTestSupport.h"
#include "platform/AtomicFile.h"
#include "platform/Settings.h"
#include "platform/testing/SimulatedDisk.h"
#include "platform/testing/TestEnvironment.h"

namespace fs = std::filesystem;
using namespace ZorvLogger;
using LoggingTest::countOf;
using LoggingTest::DumpCount;
using LoggingTest::filesStartingWith;

namespace {
constexpr unsigned kSamples = 200;
using Logger = EventBufferLogger<kSamples>;

LogSample sampleAt(double t) {
  LogSample s;
  std::memset(&s, 0, sizeof s);
  s.control.time = t;
  for (unsigned i = 0; i < 6; ++i) s.control.q[i] = 0.01 * t * (i + 1);
  s.rt.ctrlTaskTime = static_cast<uint64_t>(t * 10);
  return s;
}

RobotEmergencySharedData emergencyAt(double time) {
  RobotEmergencySharedData r;
  std::memset(&r, 0, sizeof r);
  r.code = 2;
  r.args[0] = 1;
  r.time = time;
  return r;
}

void store(Logger& logger, double from, unsigned count) {
  for (unsigned k = 0; k < count; ++k) {
    const LogSample s = sampleAt(from + k);
    logger.updateBuffLoggingData(s.control, s.motor, s.rt, s.system);
  }
}

// The bytes of one dump of the samples t = 1 .. kSamples: the text the logger
// writes, built from the same row and preamble helpers.
uint64_t dumpBytesOfFirstSamples() {
  EventInfo e;
  e.code = 2;
  std::string text = bufferLogPreamble(e, "2024.01.01 00:00:00", 6);
  for (unsigned t = 1; t <= kSamples; ++t) {
    const LogSample s = sampleAt(t);
    appendBufferRow(text, s.control, s.motor, s.rt, s.system, 6);
  }
  return text.size() + 3;
}

DumpCount countDumps(const std::string& dir) { return LoggingTest::countDumps(dir, kSamples); }

void makeOldLog(const std::string& path, int age, uint64_t bytes) {
  ZorvTesting::writeFile(path, std::string(bytes, 'x'));
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class DumpDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = logDirectory();
    fs::remove_all(dir);
    fs::create_directories(dir);
    logger = std::make_unique<Logger>(6, dir + "/EventBuffLog_");
    store(*logger, 1, kSamples);
    dump = dumpBytesOfFirstSamples();
  }
  void TearDown() override {
    logger.reset();
    disk.reset();
    fs::remove_all(dir);
  }
  // A simulated disk of `sizeInDumps` dumps, `otherInDumps` of them in use
  // outside the log folder.
  void simulatedDisk(double sizeInDumps, double otherInDumps) {
    disk = std::make_unique<ZorvTesting::SimulatedDisk>(dir, static_cast<uint64_t>(sizeInDumps * dump));
    disk->otherUse = static_cast<uint64_t>(otherInDumps * dump);
  }
  std::string oldLogName(size_t i) const { return "Log_01_0" + std::to_string(i + 1) + ".txt"; }
  // Old log files of the given sizes (in dumps), the first the oldest.
  void oldLogs(const std::vector<double>& sizesInDumps) {
    for (size_t i = 0; i < sizesInDumps.size(); ++i)
      makeOldLog(dir + "/" + oldLogName(i), 1000 - static_cast<int>(i) * 10,
                 static_cast<uint64_t>(sizesInDumps[i] * dump));
  }
  // Hands an event over and writes it here, as the logger's thread would;
  // what it printed.
  std::string writeEvent(double time) {
    logger->triggerEvent(emergencyAt(time));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logger->writePendingEvent();
    std::string out = ::testing::internal::GetCapturedStdout();
    out += ::testing::internal::GetCapturedStderr();
    return out;
  }

  std::string dir;
  uint64_t dump = 0;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<ZorvTesting::SimulatedDisk> disk;
};
}  // namespace

// Sizes in dumps. Before a dump the oldest logs go until the dump fits below
// 90 %; a dump that would not fit even then is not started and costs no log.
TEST_F(DumpDiskTest, RoomIsMadeBeforeTheDumpOrItIsNotStarted) {
  struct Case {
    const char* what;
    double size, other;
    std::vector<double> logs;
    bool written;
    size_t logsKept;  // the newest ones
  };
  const Case cases[] = {
      {"room already", 10, 2, {0.5, 0.5}, true, 2},
      {"70 % in use: the two oldest go", 4, 2.2, {0.15, 0.15, 0.15, 0.15}, true, 2},
      {"92.5 % in use: old logs go until the dump fits", 4, 2.2, {1.0, 0.3, 0.2}, true, 1},
      {"no room even with every old log gone", 4, 3, {0.2, 0.2}, false, 2},
      {"larger than the disk", 0.5, 0, {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    simulatedDisk(c.size, c.other);
    oldLogs(c.logs);
    const std::string out = writeEvent(5.0);
    const DumpCount written = countDumps(dir);
    EXPECT_EQ(written.dumps, c.written ? 1u : 0u) << out;
    EXPECT_TRUE(written.whole);
    EXPECT_LE(disk->usePercent(), kCleanupThreshold);
    for (size_t i = 0; i < c.logs.size(); ++i)
      EXPECT_EQ(fs::exists(dir + "/" + oldLogName(i)), i >= c.logs.size() - c.logsKept) << oldLogName(i);
    if (!c.written) {
      EXPECT_NE(out.find("EventBuffLog: no sample dump for the event at 5.000000 (code 2): it needs "),
                std::string::npos)
          << out;
    }
  }
}

// Unreadable statistics keep the fallback use of 25 %: the dump is written and
// nothing is deleted.
TEST_F(DumpDiskTest, UnreadableStatisticsWriteTheDumpAndDeleteNothing) {
  simulatedDisk(4, 3.9);
  disk->unreadable = true;
  oldLogs({0.1});
  const std::string out = writeEvent(5.0);
  EXPECT_EQ(countDumps(dir).dumps, 1u);
  EXPECT_TRUE(fs::exists(dir + "/" + oldLogName(0)));
  EXPECT_NE(out.find("LogFileManage: Failed to get disk information\n"), std::string::npos);
}

// A write that fails half-way (here the process's file-size limit; on the box
// a disk filled by something else) leaves no cut-off dump behind.
TEST_F(DumpDiskTest, DumpThatFailsOnTheWayIsRemoved) {
  simulatedDisk(100, 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  small.rlim_cur = dump / 2;
  logger->triggerEvent(emergencyAt(5.0));
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  logger->writePendingEvent();
  setrlimit(RLIMIT_FSIZE, &saved);
  const std::string out = ::testing::internal::GetCapturedStdout();
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_TRUE(filesStartingWith(dir, "EventBuffLog_").empty());
  EXPECT_NE(out.find("EventBuffLog: the sample dump for the event at 5.000000 (code 2) could not be written"),
            std::string::npos)
      << out;
  // The next dump, with the disk writable again, is whole.
  store(*logger, kSamples + 1, 10 * kSamples);
  writeEvent(6.0);
  EXPECT_EQ(countDumps(dir).dumps, 1u);
  EXPECT_TRUE(countDumps(dir).whole);
}

// One dump per ten ring lengths of stored samples: the events in between get
// a line and no dump. Counted in samples, so it holds at any period.
TEST_F(DumpDiskTest, EventsInQuickSuccessionWriteOneDump) {
  simulatedDisk(1000, 0);
  writeEvent(5.0);
  ASSERT_EQ(countDumps(dir).dumps, 1u);
  store(*logger, 1000, 10);
  const std::string second = writeEvent(6.0);
  EXPECT_EQ(countDumps(dir).dumps, 1u);
  EXPECT_NE(second.find("EventBuffLog: no sample dump for the event at 6.000000 (code 2): the last dump was due 10 "
                        "samples ago, one dump per 2000 samples\n"),
            std::string::npos)
      << second;
  store(*logger, 2000, 10 * kSamples - 11);
  writeEvent(7.0);
  EXPECT_EQ(countDumps(dir).dumps, 1u);
  store(*logger, 5000, 1);
  writeEvent(8.0);
  EXPECT_EQ(countDumps(dir).dumps, 2u);
  EXPECT_TRUE(countDumps(dir).whole);
}

// The flood on a real RAM disk of four dumps, 70 % full: thirty
// emergencies write one whole dump, the disk stays at most 90 % full, and the
// user's settings can be saved afterwards. A child process makes the disk in
// a mount namespace of its own, which needs unprivileged user namespaces.
namespace {
using ZorvTesting::kNoNamespaces;

double usePercentOf(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return 100.0;
  const double used = static_cast<double>(st.f_blocks - st.f_bfree);
  return used / (used + static_cast<double>(st.f_bavail)) * 100.0;
}

// Runs in the child; the report goes to `report` as text.
int floodOnRamDisk(const std::string& mountPoint, FILE* report) {
  const uint64_t dump = dumpBytesOfFirstSamples();
  const uint64_t size = (4 * dump + 4095) / 4096 * 4096;
  std::string why;
  if (!ZorvTesting::mountOwnRamDisk(mountPoint, size, why)) {
    std::fprintf(report, "%s", why.c_str());
    return kNoNamespaces;
  }
  ::setenv("ZORV_HOME_DIR", mountPoint.c_str(), 1);
  const std::string dir = logDirectory();
  fs::create_directories(dir);
  const std::string settings = TOLMPlatform::Settings::path("/home/user/Druxo/Zorv7/UserConfig.json");
  const std::string settingsText(8000, ' ');
  const bool savedBefore =
      TOLMPlatform::writeFileAtomically(settings, settingsText, TOLMPlatform::MissingFolder::kCreate).ok;
  // 70 % in use: other files and four old logs of 0.15 dumps.
  for (int i = 0; i < 4; ++i) makeOldLog(dir + "/Log_01_0" + std::to_string(i + 1) + ".txt", 100 - i, dump * 15 / 100);
  struct statvfs st;
  statvfs(mountPoint.c_str(), &st);
  const uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
  const uint64_t target = static_cast<uint64_t>(0.7 * static_cast<double>(size));
  if (target > used) ZorvTesting::writeFile(mountPoint + "/other", std::string(target - used, 'o'));
  const double useBefore = usePercentOf(mountPoint);

  auto logger = std::make_unique<Logger>(6, dir + "/EventBuffLog_");
  store(*logger, 1, kSamples);
  for (int i = 0; i < 30; ++i) {
    logger->triggerEvent(emergencyAt(10.0 + i));
    logger->writePendingEvent();
    store(*logger, kSamples + 1 + 50 * i, 50);
  }
  const double useAfter = usePercentOf(mountPoint);
  const DumpCount c = countDumps(dir);
  const bool savedAfter =
      TOLMPlatform::writeFileAtomically(settings, std::string(8000, '\n'), TOLMPlatform::MissingFolder::kCreate).ok;
  std::fprintf(report, "before=%.1f after=%.1f dumps=%u whole=%d settings=%d/%d", useBefore, useAfter, c.dumps,
               c.whole ? 1 : 0, savedBefore ? 1 : 0, savedAfter ? 1 : 0);
  return 0;
}
}  // namespace

TEST(DumpOnSmallFileSystem, FloodKeepsTheSettingsSaveable) {
  const std::string mountPoint = ZorvTesting::homeDir() + "/ramdisk";
  fs::create_directories(mountPoint);
  const std::string reportPath = ZorvTesting::homeDir() + "/ramdisk-report.txt";
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    FILE* report = std::fopen(reportPath.c_str(), "w");
    const int status = report ? floodOnRamDisk(mountPoint, report) : 1;
    if (report) std::fclose(report);
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string report = ZorvTesting::readFile(reportPath);
  ASSERT_TRUE(WIFEXITED(status)) << report;
  if (WEXITSTATUS(status) == kNoNamespaces) GTEST_SKIP() << "no RAM disk of its own for a test here: " << report;
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;
  double before = 0, after = 0;
  unsigned dumps = 0;
  int whole = 0, savedBefore = 0, savedAfter = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "before=%lf after=%lf dumps=%u whole=%d settings=%d/%d", &before, &after,
                        &dumps, &whole, &savedBefore, &savedAfter),
            6)
      << report;
  std::printf("RAM disk: %s\n", report.c_str());
  EXPECT_NEAR(before, 70.0, 2.0) << report;
  EXPECT_LE(after, kCleanupThreshold) << report;
  EXPECT_EQ(dumps, 1u) << report;
  EXPECT_EQ(whole, 1) << report;
  EXPECT_EQ(savedBefore, 1) << report;
  EXPECT_EQ(savedAfter, 1) << report;
}
