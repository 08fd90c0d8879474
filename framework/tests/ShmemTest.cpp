/*
 * Checks the layout of named shared-memory blocks and the rules for creating, opening and refusing
 * them. A block is a 64-byte header, with a magic and a 64-bit size, followed by the data. Tests
 * make blocks through the API or plant raw bytes under a name, then compare handles, error text
 * and object length. A second process opens the same names, so sharing and refusal are also seen
 * from outside; a test keeps its own handle open until that peer has run, because closing removes
 * the name.
 */
#include "framework/shmem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

namespace {

std::string objectPath(const std::string& name) { return TOLMPlatform::Settings::objectName("/" + name); }

// Returns -1 when the name cannot be opened, which is how a test sees that a block was removed.
long objectLength(const std::string& name) {
  int fd = shm_open(objectPath(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st;
  fstat(fd, &st);
  close(fd);
  return static_cast<long>(st.st_size);
}

// Makes a raw object with the given bytes, as a dead creator or a foreign
// program might leave it.
void makeRawObject(const std::string& name, const std::string& bytes) {
  // O_TRUNC drops the bytes of an earlier object, so a loop can reuse one name for cases of
  // different lengths.
  int fd = shm_open(objectPath(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  if (!bytes.empty()) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
}

std::string header(uint64_t size) {
  std::string h(64, '\0');
  std::memcpy(&h[0], "SMEM", 4);
  // The size goes in low byte first from offset 8: 4096 (0x1000) puts 0x10 in byte 9 and zero in
  // the other seven.
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<char>(size >> (8 * i));
  return h;
}

// The result is the peer's exit status, which carries either a byte it read or an error code. A
// read byte of 3 would therefore look like a refusal.
int peer(const std::vector<std::string>& args, const std::string& out = "") {
  return ZorvTesting::runProgram(SHM_PEER, args, out);
}

class Shmem : public ::testing::Test {
 protected:
  void TearDown() override { ZorvTesting::removePrefixedObjects(); }
};

}  // namespace

TEST_F(Shmem, CreatorWritesTheHeaderAndAnotherProcessSharesTheData) {
  shmem* h = shmem_create_or_open("blockA", 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(shmem_was_created(h), 1);
  EXPECT_STREQ(shmem_get_name(h), "blockA");
  EXPECT_EQ(shmem_get_size(h), 100u);
  EXPECT_EQ(shmem_ptr(h), static_cast<char*>(h->map) + 64);
  // 64 header bytes plus 100 data bytes.
  EXPECT_EQ(objectLength("blockA"), 164);
  const auto* bytes = static_cast<const unsigned char*>(h->map);
  const unsigned char expected[16] = {'S', 'M', 'E', 'M', 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
  for (int i = 16; i < 164; ++i) ASSERT_EQ(bytes[i], 0) << i;

  auto* data = static_cast<unsigned char*>(shmem_ptr(h));
  data[7] = 0x42;
  // The peer exits without closing its handle, so the name survives for the next peer call.
  EXPECT_EQ(peer({"read", "blockA", "100", "7"}), 0x42);
  EXPECT_EQ(peer({"write", "blockA", "100", "99", "0x17"}), 0);
  EXPECT_EQ(data[99], 0x17);

  // Opening again in this process gives a second view of the same data.
  shmem* again = shmem_create_or_open("blockA", 100);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(shmem_was_created(again), 0);
  EXPECT_EQ(static_cast<unsigned char*>(shmem_ptr(again))[99], 0x17);
  shmem_close(again);  // also removes the name
  // Only the name is gone; the first handle's mapping stays until it is closed below.
  EXPECT_EQ(objectLength("blockA"), -1);
  shmem_close(h);
}

TEST_F(Shmem, OpenerRefusesAnotherSizeAndLeavesTheBlockAlone) {
  shmem* h = shmem_create_or_open("blockB", 100);
  ASSERT_NE(h, nullptr);
  const std::string out = ZorvTesting::homeDir() + "/peer.txt";
  EXPECT_EQ(peer({"open", "blockB", "101"}, out), 3);
  EXPECT_NE(ZorvTesting::readFile(out).find("shmem(\"blockB\", 101) failed: size mismatch (found 100)\n"),
            std::string::npos);
  // Still 64 + 100: the refused open neither resized nor removed the object.
  EXPECT_EQ(objectLength("blockB"), 164);
  EXPECT_EQ(peer({"open", "blockB", "100"}), 0);
  shmem_close(h);
}

// Each case must be rejected before data is touched, since reading a mapped page wholly past the
// object's end raises SIGBUS. The last case claims 4096 data bytes, so it needs 4160 but holds 64.
// It and the foreign magic case request the very size their header claims, so a size mismatch
// cannot be what refuses them.
TEST_F(Shmem, OpenerRefusesInvalidHeadersWithoutFaulting) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t size;
  } cases[] = {
      {"empty object (creator died before sizing it)", "", 16},
      {"zero header (creator died before writing it)", std::string(80, '\0'), 16},
      {"foreign magic", "SMEX" + header(16).substr(4) + std::string(16, '\0'), 16},
      {"shorter than the header", "SMEM", 0},
      {"header claims more than the object holds", header(4096), 4096},
  };
  for (const auto& c : cases) {
    makeRawObject("blockC", c.bytes);
    ::testing::internal::CaptureStderr();
    shmem* h = shmem_create_or_open("blockC", c.size);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr) << c.what;
    EXPECT_EQ(err, "shmem(\"blockC\", " + std::to_string(c.size) + ") failed: invalid header\n") << c.what;
    // A refused block keeps its length, so plain opening never repairs or deletes what it finds.
    EXPECT_EQ(objectLength("blockC"), static_cast<long>(c.bytes.size())) << c.what;
  }
}

TEST_F(Shmem, OwnerRecreatesAnUnusableBlock) {
  // Ten bytes cannot hold a header, so the block has to be replaced; the new one is 64 + 32 = 96
  // bytes long.
  makeRawObject("blockD", std::string(10, '\0'));
  ::testing::internal::CaptureStderr();
  shmem* h = shmem_create_or_recreate("blockD", 32);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(shmem_was_created(h), 1);
  EXPECT_NE(err.find("removing the unusable block"), std::string::npos);
  EXPECT_EQ(objectLength("blockD"), 96);
  EXPECT_EQ(peer({"open", "blockD", "32"}), 0);
  // A healthy block is simply opened.
  shmem* again = shmem_create_or_recreate("blockD", 32);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(shmem_was_created(again), 0);
  shmem_close(again);
  shmem_close(h);
}

// Null handles give neutral answers instead of crashing, so callers may query or close the result
// of a failed open.
TEST_F(Shmem, NullHandles) {
  EXPECT_EQ(shmem_ptr(nullptr), nullptr);
  EXPECT_STREQ(shmem_get_name(nullptr), "");
  EXPECT_EQ(shmem_get_size(nullptr), 0u);
  EXPECT_EQ(shmem_was_created(nullptr), 0);
  shmem_close(nullptr);
  EXPECT_EQ(shmem_create_or_open(nullptr, 10), nullptr);
  // A zero data size gives a header-only object.
  shmem* h = shmem_create_or_open("blockE", 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(objectLength("blockE"), 64);
  shmem_close(h);
}
