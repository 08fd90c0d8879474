// The atomic rewrite's own choices; the full failure table (full disk, links,
// permissions, unusable folders) runs through its users' tests.
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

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
