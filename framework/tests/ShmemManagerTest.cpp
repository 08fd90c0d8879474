/*
 * Exercises a manager around one shared-memory block, built either from a handle the test opened
 * or from a name and size that it binds itself. Each test uses small blocks to check
 * bounds-checked typed access, the exact failure texts and what outlives the manager. Failures
 * arrive as exception messages through one helper.
 */
#include "framework/ShmemManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

using TOLMFramework::ShmemManager;

namespace {
class ShmemManagerTest : public ::testing::Test {
 protected:
  // An ASSERT that fails leaves the test early, so leftover names are removed here and cannot
  // affect the next test.
  void TearDown() override { ZorvTesting::removePrefixedObjects(); }
};

// An empty string means nothing was thrown; other exception types pass through.
template <typename F>
std::string thrownMessage(F f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST_F(ShmemManagerTest, RangeChecksCannotWrap) {
  ShmemManager m(shmem_create_or_open("mgr16", 16));
  EXPECT_TRUE(m.valid);
  EXPECT_EQ(m.size, 16u);
  EXPECT_EQ(m.name, "mgr16");
  m.getRefObjByAddr<int32_t>(12) = 77;
  EXPECT_EQ(*reinterpret_cast<int32_t*>(m.data + 12), 77);
  // Four bytes at 12 end exactly at 16 and fit; at 13 they would end at 17.
  EXPECT_EQ(thrownMessage([&] { m.getRefObjByAddr<int32_t>(13); }), "Invalid Address");
  EXPECT_EQ(thrownMessage([&] { m.getRefObjByAddr<uint8_t>(16); }), "Invalid Address");
  // In 32 bits 0xFFFFFFFC + 8 wraps to 4, which a plain end <= 16 test would accept.
  EXPECT_EQ(thrownMessage([&] { m.getRefObjByAddr<uint64_t>(0xFFFFFFFCu); }), "Invalid Address");
  EXPECT_EQ(thrownMessage([&] { m.getRefObjByAddr<uint8_t>(0xFFFFFFFFu); }), "Invalid Address");
  EXPECT_EQ(m.getRefObjByAddr<uint8_t>(15), 0);

  ShmemManager empty(shmem_create_or_open("mgr0", 0));
  EXPECT_EQ(thrownMessage([&] { empty.getRefObjByAddr<uint8_t>(0); }), "Invalid Address");
}

TEST_F(ShmemManagerTest, RefusesMissingBlocks) {
  EXPECT_EQ(thrownMessage([] { ShmemManager m(nullptr); }), "Invalid Address");
  shmem* other = shmem_create_or_open("mgrSize", 8);
  ASSERT_NE(other, nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::string msg = thrownMessage([] { ShmemManager m("mgrSize", 9); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(msg, "Binding shared memory failed");
  EXPECT_EQ(out, "ShmemManager: Binding \"mgrSize\" failed!\n");
}

TEST_F(ShmemManagerTest, BindsItselfAndLeavesNoSemaphoreName) {
  ::testing::internal::CaptureStdout();
  auto m = std::make_unique<ShmemManager>("mgrSelf", 4096);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ShmemManager: Binding \"mgrSelf\" success!\n");
  EXPECT_FALSE(m->valid);
  EXPECT_NE(m->sem, SEM_FAILED);
  // Linux shows a named semaphore as a file here. Its absence while sem is open means the name was
  // already unlinked.
  const std::string semFile = "/dev/shm/sem." + TOLMPlatform::Settings::objectName("/mgrSelf_sem").substr(1);
  EXPECT_NE(access(semFile.c_str(), F_OK), 0) << semFile;
  unsigned char* data = m->data;
  m.reset();
  // The block stays mapped after the manager is gone.
  data[4095] = 1;
  EXPECT_EQ(data[4095], 1);
}
