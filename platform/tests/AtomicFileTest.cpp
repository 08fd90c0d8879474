// The atomic rewrite's own choices; the full failure table (full disk, links,
// permissions, unusable folders) runs through its users' tests.
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/TestEnvironment.h"

namespace fs = std::filesystem;
using TOLMPlatform::MissingFolder;
using TOLMPlatform::writeFileAtomically;

namespace {
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

TEST(AtomicFile, AMissingFolderFailsOrIsCreatedAsAsked) {
  const std::string dir = ZorvTesting::homeDir() + "/atomic/a/b";
  const auto refused = writeFileAtomically(dir + "/f.txt", "x");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find(dir + "/f.txt"), std::string::npos) << refused.error;
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_TRUE(writeFileAtomically(dir + "/f.txt", "first", MissingFolder::kCreate));
  EXPECT_EQ(ZorvTesting::readFile(dir + "/f.txt"), "first");
}

TEST(AtomicFile, ARewriteKeepsModeAndAFailedOneKeepsTheOldBytes) {
  const std::string dir = ZorvTesting::homeDir() + "/atomic2";
  fs::create_directories(dir);
  const std::string file = dir + "/f.txt";
  ASSERT_TRUE(writeFileAtomically(file, std::string(100, 'a')));
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomically(file, std::string(50, 'b')));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ZorvTesting::readFile(file), std::string(50, 'b'));

  // A write stopped after 10 bytes (as by a full disk) leaves the old file.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldSignal = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 10;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto failed = writeFileAtomically(file, std::string(200, 'c'));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("write failed"), std::string::npos) << failed.error;
  EXPECT_EQ(ZorvTesting::readFile(file), std::string(50, 'b'));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"f.txt"});
}

// A writer killed in the middle of a save leaves its temporary beside the
// file; the next save removes it, but only once that writer no longer runs.
TEST(AtomicFile, ATemporaryOfAKilledWriterGoesWithTheNextSave) {
  const std::string dir = ZorvTesting::homeDir() + "/atomic3";
  fs::create_directories(dir);
  const std::string file = dir + "/UserConfig.json";
  ASSERT_TRUE(writeFileAtomically(file, std::string("{}")));

  // The writer stops in the middle of writing its temporary: its file-size
  // limit is 10 bytes, and the signal that reports the limit stops it.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    rlimit small{};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 10;
    setrlimit(RLIMIT_FSIZE, &small);
    signal(
        SIGXFSZ, +[](int) { raise(SIGSTOP); });
    writeFileAtomically(file, std::string(1000, 'x'));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, WUNTRACED), writer);
  ASSERT_TRUE(WIFSTOPPED(status));
  const std::vector<std::string> withTemporary = listing(dir);
  ASSERT_EQ(withTemporary.size(), 2u);
  EXPECT_EQ(withTemporary[0].rfind(".UserConfig.json.tmp." + std::to_string(writer) + ".", 0), 0u) << withTemporary[0];

  // A running writer's temporary stays.
  ASSERT_TRUE(writeFileAtomically(file, std::string("{\"a\": 1}")));
  EXPECT_EQ(listing(dir), withTemporary);

  // kill -9.
  ASSERT_EQ(kill(writer, SIGKILL), 0);
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(writeFileAtomically(file, std::string("{\"a\": 2}")));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"UserConfig.json"});
  EXPECT_EQ(ZorvTesting::readFile(file), "{\"a\": 2}");
}
