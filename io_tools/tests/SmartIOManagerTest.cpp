// The smart IO image on a real 16 MiB "zorvSHM" block: its bytes as a second
// process sees them, the packing rules, the end-tool rule, indices from
// outside, the binding thresholds, the life cycle and the cycle's exchange
// without allocation.
#include "io_tools/SmartIOManager.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/ShmemManager.h"
#include "io_tools/tests/CycleIoExchange.h"
#include "platform/testing/AllocationCounter.h"
#include "platform/testing/RealtimeWindow.h"
#include "platform/testing/TestEnvironment.h"

using TOLMFramework::ShmemManager;
using TOLMZorv::HRI::SmartIOManager;

namespace {

// Must reach beyond the highest bytes the tests touch, 0x3FF000 to 0x400FFF in the test of outside
// indices.
constexpr uint32_t kBlockSize = 0x1000000;  // 16 MiB, as the control task makes it

// Each test gets the manager bound to a real block, while the raw accessors below reach the same
// bytes without it. The manager is a singleton that outlives a test, so SetUp also resets the two
// emergency flags an earlier test may have left on.
class SmartIO : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = shmem_create_or_open("zorvSHM", kBlockSize);
    ASSERT_NE(handle, nullptr);
    shm = std::make_unique<ShmemManager>(handle);
    io = SmartIOManager::getInstance();
    io->setShmemManager(shm.get());
    io->setEmgDI(false);
    io->setEmgDO(false);
  }
  void TearDown() override {
    SmartIOManager::getInstance()->setShmemManager(nullptr);  // before the block goes
    shm.reset();
    shmem_close(handle);
  }

  uint8_t* data() { return shm->data; }
  // One byte per digital signal. The 32 inputs end at 0x38001F and the outputs start right behind
  // them, so index 32 here is output 0, and a fill of 64 bytes from di(0) covers both areas.
  uint8_t& di(int i) { return data()[0x380000 + i]; }
  uint8_t& dout(int i) { return data()[0x380020 + i]; }
  uint8_t& endTool(int i) { return data()[0x380C00 + i]; }
  // Puts the word together low byte first, whatever the byte order of the machine.
  uint16_t word(uint32_t offset) { return static_cast<uint16_t>(data()[offset] | (data()[offset + 1] << 8)); }
  std::vector<int> diBytes() { return std::vector<int>(&di(0), &di(0) + 32); }
  std::vector<int> doBytes() { return std::vector<int>(&dout(0), &dout(0) + 32); }
  std::vector<int> endToolBytes() { return std::vector<int>(&endTool(0), &endTool(0) + 4); }

  // What the peer process prints for one area.
  std::vector<int> peerLine(const std::string& dump, const std::string& label) {
    // Compares the first word of each line with the label and takes the numbers behind it. An
    // absent label gives an empty list, so the caller's comparison fails.
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (first != label) continue;
      std::vector<int> values;
      int v;
      while (words >> v) values.push_back(v);
      return values;
    }
    return {};
  }
  // A non-zero exit code fails the test: the peer returns 4 when it had to create the block
  // itself, 3 when it got no block and 2 for a wrong call. What it prints goes through a file in
  // the test's home folder.
  std::string runPeer(const std::string& command) {
    const std::string out = ZorvTesting::homeDir() + "/peer.txt";
    EXPECT_EQ(ZorvTesting::runProgram(SMART_IO_PEER, {"zorvSHM", std::to_string(kBlockSize), command}, out), 0);
    return ZorvTesting::readFile(out);
  }

  shmem* handle = nullptr;
  std::unique_ptr<ShmemManager> shm;
  SmartIOManager* io = nullptr;
};

// Lowest bit first, as the image orders its bytes: 0x80000005 gives 1 at positions 0, 2 and 31.
std::vector<int> bitsOf(uint64_t v, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<int>((v >> i) & 1));
  return out;
}

}  // namespace

TEST_F(SmartIO, AnotherProcessSeesTheImageAtItsOffsetsAndWritesInputsThere) {
  // Bits 0, 2 and 31, so both ends of the input area are covered.
  const uint32_t inputs = 0x80000005;
  io->setSmartDIBits(&inputs, 0, 32);
  io->setSmartDO(0, true);
  io->setSmartDO(17, true);
  io->setSmartDO(31, true);
  // 300 is 0x012C, stored as the bytes 0x2C and 0x01; a swapped byte order would come back as
  // 11265.
  const uint16_t ai[4] = {1, 2, 300, 65535};
  io->setSmartAIPtr(ai, 0, 4);
  io->setSmartAO(0, 0xA5A5);
  io->setSmartAO(3, 4);
  // Outputs 1 and 3 may be on together; 0 and 1 may not, and 2 would not come on.
  io->setEndToolDO(1, true);
  io->setEndToolDO(3, true);

  const std::string dump = runPeer("dump");
  EXPECT_EQ(peerLine(dump, "DI"), bitsOf(inputs, 32));
  std::vector<int> outputs(32, 0);
  outputs[0] = outputs[17] = outputs[31] = 1;
  EXPECT_EQ(peerLine(dump, "DO"), outputs);
  EXPECT_EQ(peerLine(dump, "AI"), (std::vector<int>{1, 2, 300, 65535}));
  EXPECT_EQ(peerLine(dump, "AO"), (std::vector<int>{0xA5A5, 0, 0, 4}));
  EXPECT_EQ(peerLine(dump, "ET"), (std::vector<int>{0, 1, 0, 1}));

  // The peer writes straight into the block, and the manager reads the new values without being
  // bound again.
  runPeer("inputs");
  uint32_t packed = 0;
  io->getSmartDIBits(&packed, 0, 32);
  uint32_t expected = 0;
  // Sets bits 0, 3, 6 up to 30, which makes 0x49249249.
  for (int i = 0; i < 32; i += 3) expected |= 1u << i;
  EXPECT_EQ(packed, expected);
  const auto vec = io->getSmartDIVec();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(vec[i], i % 3 == 0) << i;
  EXPECT_EQ(io->getSmartAIVec(), (std::array<uint16_t, 4>{0x1234, 0xBEEF, 7, 0xFFFF}));
}

// The areas differ in what limits a packed copy. For DI the count is capped at the width of the
// value and for AI at 4, before the range is cut to the image; DO and AO copies know only the
// image's end. DO bits beyond the value's width are therefore still written, as 0.
TEST_F(SmartIO, PackedAccessCapsDIAndAICopiesButNotDOAndAOCopies) {
  struct Case {
    const char* name;
    uint8_t start;  // every DI and DO byte before the call
    std::function<void(SmartIOManager&)> call;
    std::vector<int> di, dout;  // expected bytes afterwards
  };
  // Builds the expected bytes: all equal to fill, except that the half-open ranges hold the
  // opposite. With fill 0 and {4, 12}, bytes 4 to 11 are 1.
  auto set = [](uint8_t fill, std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<int> v(32, fill);
    for (auto r : ranges)
      for (int i = r.first; i < r.second; ++i) v[i] = fill ? 0 : 1;
    return v;
  };
  const std::vector<Case> cases = {
      {"u8 with count 12 writes 8 inputs", 0,
       [](SmartIOManager& m) {
         // Eight bits from input 4 on fill inputs 4 to 11; 12 to 15, which the count also asks
         // for, stay as they were.
         const uint8_t v = 0xFF;
         m.setSmartDIBits(&v, 4, 12);
       },
       set(0, {{4, 12}}), set(0, {})},
      {"count 0 writes nothing", 0,
       [](SmartIOManager& m) {
         const uint8_t v = 0xFF;
         m.setSmartDIBits(&v, 0, 0);
       },
       set(0, {}), set(0, {})},
      {"negative count writes nothing", 0,
       [](SmartIOManager& m) {
         const uint16_t v = 0xFFFF;
         m.setSmartDIBits(&v, 0, -3);
       },
       set(0, {}), set(0, {})},
      {"clear bits store 0", 1,
       [](SmartIOManager& m) {
         // The bytes start at 1, so that a stored 0 can be told from a byte left alone.
         const uint8_t v = 0x00;
         m.setSmartDIBits(&v, 0, 8);
       },
       set(1, {{0, 8}}), set(1, {})},
      {"u16 with count 20 writes 16 inputs", 0,
       [](SmartIOManager& m) {
         // The count 20 is capped at 16, so inputs 10 to 25 change.
         const uint16_t v = 0xFFFF;
         m.setSmartDIBits(&v, 10, 20);
       },
       set(0, {{10, 26}}), set(0, {})},
      {"u32 past DI 31 stops at the image's end, DO untouched", 0,
       [](SmartIOManager& m) {
         // Only 12 of the 32 bits fit behind input 20. The next one would land on output 0.
         const uint32_t v = 0xFFFFFFFF;
         m.setSmartDIBits(&v, 20, 32);
       },
       set(0, {{20, 32}}), set(0, {})},
      {"a bit before DI 0 is skipped", 0,
       [](SmartIOManager& m) {
         // Bit 0 belongs to input -1 and is dropped, and bit 1 lands on input 0. The bits are not
         // shifted to make the range fit.
         const uint8_t v = 0x03;
         m.setSmartDIBits(&v, -1, 8);
       },
       set(0, {{0, 1}}), set(0, {})},
      {"DO u8 with count 12 writes 12 outputs, the upper 4 as 0", 1,
       [](SmartIOManager& m) {
         // Outputs 0 to 7 take the ones of the value. Outputs 8 to 11 have no bit in it and go
         // from 1 to 0.
         const uint8_t v = 0xFF;
         m.setSmartDOBits(&v, 0, 12);
       },
       set(1, {}), set(1, {{8, 12}})},
      {"DO u16 into 16..19 as the cycle does", 0,
       [](SmartIOManager& m) {
         // 0xA has bits 1 and 3 set, which are outputs 17 and 19 when counted from 16.
         const uint16_t v = 0xA;
         m.setSmartDOBits(&v, 16, 4);
       },
       set(0, {}), set(0, {{17, 18}, {19, 20}})},
      {"DO from a bool array indexed like the image", 0,
       [](SmartIOManager& m) {
         // The range is outputs 5 to 7, and each reads the source at its own index: 5 and 6 come
         // on, 7 is false, and src[9] lies outside and has no effect.
         bool src[32] = {};
         src[5] = src[6] = src[9] = true;
         m.setSmartDO(src, 5, 3);
       },
       set(0, {}), set(0, {{5, 7}})},
  };
  for (const Case& c : cases) {
    // Fills inputs and outputs together. Both are compared after every call, so a write that
    // spills from one area into the other shows.
    std::memset(&di(0), c.start, 64);
    c.call(*io);
    EXPECT_EQ(diBytes(), c.di) << c.name;
    EXPECT_EQ(doBytes(), c.dout) << c.name;
  }

  // Reads: DI capped at the value's width, DO not (its upper bits are lost).
  std::memset(&di(0), 1, 64);
  uint16_t w16 = 0;
  io->getSmartDIBits(&w16, 0, 20);
  EXPECT_EQ(w16, 0xFFFF);
  // Starts non-zero, so the check shows that a count of 0 still stores a result.
  uint8_t w8 = 0x5A;
  io->getSmartDIBits(&w8, 0, 0);
  EXPECT_EQ(w8, 0) << "count 0 reads 0";
  di(29) = 0;
  di(31) = 7;  // any non-zero byte is a set bit
  // Inputs 28 to 31 now hold 1, 0, 1 and 7, which pack to bits 0, 2 and 3, or 0x0D. The other four
  // bits asked for lie past the image and read 0.
  io->getSmartDIBits(&w8, 28, 8);
  EXPECT_EQ(w8, 0x0D) << "DI 28..31 only";
  io->getSmartDOBits(&w8, 0, 12);
  EXPECT_EQ(w8, 0xFF);
  dout(18) = 0;
  // Outputs 16 to 19 hold 1, 1, 0, 1, which is 0x0B.
  io->getSmartDOBits(&w8, 16, 4);
  EXPECT_EQ(w8, 0x0B);

  // AI copies cap the count at 4; AO copies stop at the image's end.
  const uint16_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Clears AI, AO and the 16 bytes behind them, so that any word written too far is non-zero.
  std::memset(data() + 0x380040, 0, 0x20);
  // Without the cap, words 4 to 7 would run on into AO 0 to 3, which directly follow AI 3.
  io->setSmartAIPtr(src, 0, 12);
  EXPECT_EQ(io->getSmartAIVec(), (std::array<uint16_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(io->getSmartAOVec(), (std::array<uint16_t, 4>{0, 0, 0, 0}));
  // The source is indexed like the image: AO 2 takes src[2] and AO 3 takes src[3]. AO 4 to 6 do
  // not exist and are dropped.
  io->setSmartAOPtr(src, 2, 5);
  EXPECT_EQ(io->getSmartAOVec(), (std::array<uint16_t, 4>{0, 0, 3, 4}));
  EXPECT_EQ(word(0x380050), 0) << "nothing behind AO 3";
  uint16_t dst[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // Only dst[1] to dst[3] are filled. The nines before and behind show that the destination is
  // indexed like the image too.
  io->getSmartAIPtr(dst, 1, 10);
  EXPECT_EQ(std::vector<uint16_t>(dst, dst + 8), (std::vector<uint16_t>{9, 2, 3, 4, 9, 9, 9, 9}));
}

TEST_F(SmartIO, EndToolOutputsZeroAndOneExcludeEachOtherAndTwoNeverComesOn) {
  struct Step {
    int index;
    bool value;
    std::vector<int> after;
  };
  std::memset(&endTool(0), 0, 4);
  // Output 2 is turned on behind the manager's back, and the first step already expects it off
  // again.
  endTool(2) = 1;
  // The steps build on each other. Turning on 0 turns off 1 and the reverse, while turning one off
  // leaves the other alone; asking for 2 or an index outside 0 to 3 changes none of the other
  // outputs.
  const std::vector<Step> steps = {
      {0, true, {1, 0, 0, 0}},   {1, true, {0, 1, 0, 0}},  {2, true, {0, 1, 0, 0}},
      {3, true, {0, 1, 0, 1}},   {0, false, {0, 1, 0, 1}}, {7, true, {0, 1, 0, 1}},
      {-1, false, {0, 1, 0, 1}}, {1, false, {0, 0, 0, 1}}, {0, true, {1, 0, 0, 1}},
  };
  for (const Step& s : steps) {
    io->setEndToolDO(s.index, s.value);
    EXPECT_EQ(endToolBytes(), s.after) << "after (" << s.index << ", " << s.value << ")";
  }
  endTool(2) = 1;
  io->setEndToolDO(3, false);
  EXPECT_EQ(endToolBytes(), (std::vector<int>{1, 0, 0, 0})) << "(3, false) clears 2 and 3, keeps 0 and 1";

  const std::vector<int> pattern = {1, 0, 0, 1};
  for (int k = 0; k < 4; ++k) endTool(k) = static_cast<uint8_t>(pattern[k]);
  uint8_t bits = 0;
  // Outputs 0 and 3 are on, so the value is 1 + 8 = 9, both returned and stored.
  EXPECT_EQ(io->getEndToolDOBits(&bits), 9);
  EXPECT_EQ(bits, 9);
  const uint8_t all = 0xFF;
  io->setEndToolDOBits(&all);  // no rule here
  EXPECT_EQ(endToolBytes(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_TRUE(io->getEndToolDO(2));
}

TEST_F(SmartIO, IndicesOutsideTheImageWriteNothingAndReadZero) {
  // Every byte around the image is non-zero, so a stray read shows.
  std::memset(data() + 0x37F000, 0x5A, 0x3000);
  std::memset(data() + 0x3FF000, 0x5A, 0x2000);  // 0x400000: request byte of shared-memory command 0
  const std::vector<uint8_t> before(data(), data() + kBlockSize);

  // Unchecked, these would hit real neighbours: input 32 is output 0, output 32 is the low byte of
  // AI 0, and output 524256 is 0x380020 + 0x7FFE0 = 0x400000.
  const int badDigital[] = {-1, 32, 64, 524256, INT_MIN, INT_MAX};
  // AI 4 would be AO 0, and AO -4 would be AI 0.
  const int badAnalog[] = {-1, 4, 8, -4, INT_MIN, INT_MAX};
  const int badEndTool[] = {-1, 4, 255, -1024, INT_MAX};
  for (int i : badDigital) {
    io->setSmartDO(i, false);
    EXPECT_FALSE(io->getSmartDO(i)) << i;
    EXPECT_FALSE(io->getSmartDI(i)) << i;
  }
  for (int i : badAnalog) {
    io->setSmartAI(i, 0);
    io->setSmartAO(i, 0);
    EXPECT_EQ(io->getSmartAI(i), 0) << i;
    EXPECT_EQ(io->getSmartAO(i), 0) << i;
  }
  for (int i : badEndTool) {
    io->setEndToolDO(i, false);  // clears output 2, which is 0x5A... and inside the image
    EXPECT_FALSE(io->getEndToolDO(i)) << i;
  }
  // Output 2 was cleared by the rule: put the byte back before comparing.
  data()[0x380C02] = 0x5A;

  const uint32_t ones = 0xFFFFFFFF;
  const uint16_t ones16 = 0xFFFF;
  bool boolSrc[64] = {};
  bool boolDst[64];
  uint16_t words[16] = {};
  // Ranges without a single valid index: right behind the image, well before it, and ending at -1.
  // For {INT_MAX, INT_MAX} the sum of start and count does not fit an int, so an end computed in
  // int would overflow.
  const std::pair<int, int> ranges[] = {{32, 32}, {-40, 32}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MAX}, {-5, 5}};
  for (auto r : ranges) {
    io->setSmartDIBits(&ones, r.first, r.second);
    io->setSmartDOBits(&ones16, r.first, r.second);
    io->setSmartDO(boolSrc, r.first, r.second);
    io->setSmartAIPtr(words, r.first, r.second);
    io->setSmartAOPtr(words, r.first, r.second);
    // Starts at 1 to show that an empty range still stores 0.
    uint32_t packed = 1;
    io->getSmartDIBits(&packed, r.first, r.second);
    EXPECT_EQ(packed, 0u);
    uint16_t packedDO = 1;
    io->getSmartDOBits(&packedDO, r.first, r.second);
    EXPECT_EQ(packedDO, 0u);
    // Destinations are indexed like the image: nothing outside it is written.
    std::memset(boolDst, 1, sizeof boolDst);
    io->getSmartDI(boolDst, r.first, r.second);
    io->getSmartDO(boolDst, r.first, r.second);
    for (bool b : boolDst) EXPECT_TRUE(b);
  }
  EXPECT_TRUE(std::vector<uint8_t>(data(), data() + kBlockSize) == before) << "a byte of the block changed";
}

// Each threshold is tried with the last size that is too small and the first that fits: 0x380040
// is the end of DO, 0x380050 the end of AO and 0x380C04 the end of the end-tool outputs.
TEST_F(SmartIO, EachAreaIsBoundOnlyWhenTheBlockHoldsIt) {
  struct Case {
    uint32_t size;
    bool dio, aio, endTool;
  };
  const Case cases[] = {
      {0x38003F, false, false, false}, {0x380040, true, false, false}, {0x38004F, true, false, false},
      {0x380050, true, true, false},   {0x380C03, true, true, false},  {0x380C04, true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A name of its own for each case, so that each block is made with its own size.
    const std::string name = "bind" + std::to_string(n++);
    shmem* h = shmem_create_or_open(name.c_str(), c.size);
    ASSERT_NE(h, nullptr);
    {
      // The inner scope ends the wrapper before its block is closed. The manager has to be unbound
      // inside it, as it would otherwise keep a pointer to a dead local.
      ShmemManager small(h);
      io->setShmemManager(&small);
      // An unbound area must not be touched at all: the block ends before it
      // (a write there would be caught by the address sanitizer or fault).
      io->setSmartDO(31, true);
      io->setSmartAO(3, 7);
      io->setEndToolDO(3, true);
      EXPECT_EQ(io->getSmartDO(31), c.dio) << std::hex << c.size;
      EXPECT_EQ(io->getSmartAO(3), c.aio ? 7 : 0) << std::hex << c.size;
      EXPECT_EQ(io->getEndToolDO(3), c.endTool) << std::hex << c.size;
      if (c.dio) {
        EXPECT_EQ(small.data[0x38003F], 1);
      }
      if (c.aio) {
        // AO 3 starts at 0x380048 + 2 * 3, and its low byte comes first.
        EXPECT_EQ(small.data[0x38004E], 7);
      }
      if (c.endTool) {
        EXPECT_EQ(small.data[0x380C03], 1);
      }
      io->stop();  // clears only what is bound
      io->setShmemManager(nullptr);
    }
    shmem_close(h);
  }
}

TEST_F(SmartIO, StopRaisesTheEmergencyOutputAndClearsTheImage) {
  // 0x50 bytes cover DI, DO, AI and AO without a gap; the end-tool bytes lie apart and are filled
  // separately.
  std::memset(data() + 0x380000, 1, 0x50);
  std::memset(&endTool(0), 1, 4);
  io->stop();
  EXPECT_TRUE(io->getEmgDO());
  EXPECT_EQ(diBytes(), std::vector<int>(32, 0));
  EXPECT_EQ(doBytes(), std::vector<int>(32, 0));
  EXPECT_EQ(io->getSmartAIVec(), (std::array<uint16_t, 4>{}));
  EXPECT_EQ(io->getSmartAOVec(), (std::array<uint16_t, 4>{}));
  EXPECT_EQ(endToolBytes(), std::vector<int>(4, 0));

  io->setShmemManager(nullptr);
  io->setEmgDO(false);
  io->stop();
  EXPECT_TRUE(io->getEmgDO()) << "also with nothing bound";
}

// Digital signals print with index 31 on the left, in groups of eight, so output 8 is the last
// digit of the third group. The emergency pair shows the input before the output.
TEST_F(SmartIO, PrintIOStateFormat) {
  di(0) = 1;
  dout(31) = 1;
  dout(8) = 1;
  io->setEmgDI(true);
  const uint16_t ai[4] = {1, 2, 3, 4};
  io->setSmartAIPtr(ai, 0, 4);
  io->setSmartAO(0, 65535);
  testing::internal::CaptureStdout();
  io->printIOState();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SmartDI : [ 00000000 00000000 00000000 00000001]\n"
            "SmartDO : [ 10000000 00000000 00000001 00000000]\n"
            "EmgIO : [1, 0]\n"
            "SmartAI : [1, 2, 3, 4]\n"
            "SmartAO : [65535, 0, 0, 0]\n");
}

TEST_F(SmartIO, TheInstanceIsRebuiltInPlaceAfterItsDestruction) {
  // A flag and an output are left on, so that both the clearing at destruction and the fresh state
  // afterwards can be seen.
  io->setEmgDI(true);
  dout(3) = 1;
  testing::internal::CaptureStdout();
  SmartIOManager::killInstance();
  SmartIOManager::killInstance();  // a second kill does nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SmartIOManager : Destroying!\nSmartIOManager : Destroyed!\n");
  EXPECT_EQ(dout(3), 0) << "destruction stops the image";

  testing::internal::CaptureStdout();
  // Because the storage is the same, the pointer the fixture holds is usable again after this
  // call.
  SmartIOManager* again = SmartIOManager::getInstance();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SmartIOManager : Created!\n");
  EXPECT_EQ(again, io) << "same storage";
  EXPECT_FALSE(again->getEmgDI());
  EXPECT_FALSE(again->getEmgDO());
  // Written through the fixture's raw access; the rebuilt manager reads false until it is given a
  // block.
  dout(3) = 1;
  EXPECT_FALSE(again->getSmartDO(3)) << "nothing bound after a rebuild";
  EXPECT_TRUE(again->start());
}

TEST_F(SmartIO, TheCycleExchangeAllocatesNothing) {
  ZorvTesting::IoModuleInputs in;
  ZorvTesting::IoModuleOutputs out;
  io->setSmartDO(9, true);
  io->setSmartDO(18, true);
  io->setSmartAO(1, 1234);
  io->setEndToolDO(1, true);
  ZorvTesting::RealtimeWindow rt;
  // The inputs change from round to round, so the exchange carries new data each time.
  for (int i = 0; i < 1000; ++i) {
    in.di0to7 = static_cast<uint8_t>(i);
    in.di8to15 = static_cast<uint8_t>(i >> 2);
    in.di16to19 = 0x0F;
    in.ai[0] = static_cast<uint16_t>(i);
    ZorvTesting::cycleIoExchange(*io, in, out);
  }
  // Closed before the checks, so that what the test framework allocates is not counted.
  rt.close();
  EXPECT_EQ(rt.allocations(), 0);
  EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
  EXPECT_EQ(out.do0to7, 0);
  // Output 9 is bit 1 of the second byte, and output 18 is bit 2 of the last group.
  EXPECT_EQ(out.do8to15, 0x02);
  EXPECT_EQ(out.do16to19, 0x04);
  EXPECT_EQ(out.ao[1], 1234);
  EXPECT_EQ(out.endTool, 0x02);
  uint32_t inputs = 0;
  io->getSmartDIBits(&inputs, 0, 32);
  // The last round has i = 999, or 0x3E7: the low byte is 0xE7, 999 >> 2 is 249 or 0xF9, and the
  // four upper inputs are on, together 0x0FF9E7.
  EXPECT_EQ(inputs, (999u & 0xFF) | (((999u >> 2) & 0xFF) << 8) | (0xFu << 16));
  EXPECT_EQ(io->getSmartAI(0), 999);
}
