// Deleting the oldest log files while the disk is nearly full, on a simulated
// disk: no test ever fills a real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cmath>
#include <cstdlib>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging_task/LogFiles.h"
#include "platform/testing/SimulatedDisk.h"
#include "platform/testing/TestEnvironment.h"

namespace fs = std::filesystem;
using namespace ZorvLogger;

namespace {
class LogCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = logDirectory();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    disk.reset();
    fs::remove_all(dir);
  }
  // A file of `bytes` bytes whose modification time is `age` seconds in the past.
  void makeFile(const std::string& name, int age, size_t bytes = 1) {
    const std::string p = dir + "/" + name;
    ZorvTesting::writeFile(p, std::string(bytes, 'x'));
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // A disk of `size` bytes counted in single bytes, `otherUse` of them taken
  // outside the log folder.
  void smallDisk(uint64_t size, uint64_t otherUse) {
    disk = std::make_unique<ZorvTesting::SimulatedDisk>(dir, size, 1);
    disk->otherUse = otherUse;
  }
  std::vector<std::string> remaining() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir;
  std::unique_ptr<ZorvTesting::SimulatedDisk> disk;
};
}  // namespace

TEST_F(LogCleanupTest, DeletesOldestFirstUntilUseIsNotAboveThreshold) {
  makeFile("Log_03_01.txt", 400, 45);
  makeFile("EventLog_03_02.txt", 300, 5);
  makeFile("EventBuffLog_03_03_10_00_00.csv", 200);
  makeFile("Log_03_04.txt", 100);
  // Asked before each deletion: 95 -> delete, 90.5 -> delete, 90.0 -> stop.
  smallDisk(1000, 950 - 52);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cleanupOldLogs(), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "LogFileManage: Remove Log_03_01.txt\nLogFileManage: Remove EventLog_03_02.txt\n");
  EXPECT_EQ(remaining(), (std::vector<std::string>{"EventBuffLog_03_03_10_00_00.csv", "Log_03_04.txt"}));
}

TEST_F(LogCleanupTest, ExactlyNinetyPercentDeletesNothing) {
  makeFile("Log_03_01.txt", 10);
  smallDisk(1000, 899);
  EXPECT_EQ(cleanupOldLogs(), 1);
  EXPECT_EQ(remaining().size(), 1u);
}

TEST_F(LogCleanupTest, DirectoriesAndHiddenEntriesAreLeftAndListRunsOut) {
  fs::create_directories(dir + "/old_dir");
  ZorvTesting::writeFile(dir + "/old_dir/inner.txt", "keep");
  makeFile(".hidden", 500);
  makeFile("Log_03_05.txt", 5);
  smallDisk(1000, 990);  // never gets better
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cleanupOldLogs(), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(remaining(), (std::vector<std::string>{".hidden", "old_dir"}));
  EXPECT_NE(out.find("LogFileManage: Remove old_dir\n"), std::string::npos);
  EXPECT_EQ(out.find(".hidden"), std::string::npos);
  EXPECT_EQ(ZorvTesting::readFile(dir + "/old_dir/inner.txt"), "keep");
}

TEST_F(LogCleanupTest, OddNamesAreDeletedAsThatOneFile) {
  makeFile("a b'c\";touch pwned; rm -rf x", 50, 10);
  makeFile("x", 10);
  smallDisk(100, 80);  // 91 %, then 81 %
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cleanupOldLogs(), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(remaining(), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(LogCleanupTest, MissingDirectoryAnswersZero) {
  fs::remove_all(dir);
  smallDisk(100, 99);
  EXPECT_EQ(cleanupOldLogs(), 0);
}

TEST(LogDiskUse, LogFolderUseIsAPercentage) {
  fs::create_directories(logDirectory());
  const double use = __getAvailableDiskSpace();
  EXPECT_GE(use, 0.0);
  EXPECT_LE(use, 100.0);
}

// The clean-up deletes in the log folder, so it must measure the file system
// that holds it: with the folder on a file system of its own (a RAM disk here),
// measuring "/" would empty the folder without freeing anything.
TEST(LogDiskUse, MeasuresTheFileSystemOfTheLogFolder) {
  struct statvfs shm, root;
  if (statvfs("/dev/shm", &shm) != 0 || statvfs("/", &root) != 0 || shm.f_fsid == root.f_fsid)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const auto useOf = [](const struct statvfs& st) {
    const double used = static_cast<double>(st.f_blocks - st.f_bfree);
    return used / (used + static_cast<double>(st.f_bavail)) * 100.0;
  };
  const std::string home = "/dev/shm/" + ZorvTesting::shmPrefix() + "home";
  const char* saved = std::getenv("ZORV_HOME_DIR");
  const std::string savedHome = saved ? saved : "";
  ::setenv("ZORV_HOME_DIR", home.c_str(), 1);
  fs::create_directories(logDirectory());
  const double use = __getAvailableDiskSpace();
  statvfs("/dev/shm", &shm);
  const double expected = useOf(shm);
  fs::remove_all(home);
  ::setenv("ZORV_HOME_DIR", savedHome.c_str(), 1);
  EXPECT_NEAR(use, expected, 0.5);
  if (std::abs(useOf(root) - expected) > 1.0) {
    EXPECT_GT(std::abs(use - useOf(root)), 0.5);
  }
}
