// A short, seeded mutation run of zorv_client's parsers of a server's bytes,
// so every build checks them; the libFuzzer target (where clang's fuzzer
// runtime is present) explores further.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/ClientWireFuzz.h"
#include "platform/testing/FuzzMutation.h"

namespace {

// The length field counts the text alone, least significant byte first, so a frame is six bytes
// longer than its text: start 2, "{}" and end 3 give 02 02 00 00 00 7b 7d 03.
std::string frame(uint8_t start, const std::string& text, uint8_t end) {
  std::string f(1, static_cast<char>(start));
  const uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return f + text + static_cast<char>(end);
}

/// A direct-control answer: mode byte, the 56-byte header, the data.
std::string dcpAnswer(uint8_t mode, int32_t command, const std::string& data, uint8_t sof = 0x12) {
  std::string h(56, '\0');
  // Copies the ten characters without a terminator; header bytes that no line here sets stay zero
  // from the fill above.
  std::memcpy(&h[0], "TOLM-Zorv7", 10);
  std::memcpy(&h[20], "2.3.0", 5);
  h[32] = 2;
  h[33] = static_cast<char>(sof);
  const int32_t invoke = 1, size = static_cast<int32_t>(data.size());
  // The fields go in by memcpy, in the machine's own byte order, because offsets such as 34 and 38
  // are not aligned for a 32-bit store. The size is taken from the data, so an unmutated answer
  // agrees with its own header.
  std::memcpy(&h[34], &invoke, 4);
  std::memcpy(&h[38], &size, 4);
  std::memcpy(&h[52], &command, 4);
  return std::string(1, static_cast<char>(mode)) + h + data;
}

const std::string kAnswer = R"({"id":1,"jsonrpc":"2.0","result":{"message":"Success","method":"moveJointRel"}})";

}  // namespace

TEST(ClientWireFuzz, ServerBytesSeededMutations) {
  // A fixed seed, so that a failing run can be repeated.
  const unsigned seed = 20260611;
  std::printf("seed %u\n", seed);
  // Lengths are given explicitly where a literal holds zero bytes, which would otherwise end the
  // string early: "\x00\x03" would come out empty.
  const std::vector<std::string> seeds = {
      std::string("\x00\x03", 2) + frame(4, R"({"result":{"message":"x"}})", 5) + frame(2, "{}", 3),
      std::string("\x02\x00", 2) + frame(2, R"({"method":"updateCurrentData","params":{}})", 3) + frame(4, "[", 5),
      std::string("\x00\x01", 2) + frame(4, std::string(70, 'a'), 5),
      dcpAnswer(1, 320, std::string(48, '\x01')),
      dcpAnswer(3, 9999, std::string("\x10\x00\x00\x00", 4)),
      dcpAnswer(5, 461, std::string(16, '\x7f')),
      dcpAnswer(7, 302, std::string(12, '\x01'), 0x34),
  };
  const std::vector<std::string> tokens = {std::string("\x02", 1),
                                           std::string("\x03", 1),
                                           std::string("\x04", 1),
                                           std::string("\x05", 1),
                                           std::string("\xff\xff\xff\xff", 4),
                                           std::string("\x12", 1),
                                           "{\"error\":",
                                           "\"message\":"};
  // The seeds as written: the frames they hold, the headers taken.
  EXPECT_EQ(ClientWireFuzz::check(reinterpret_cast<const uint8_t*>(seeds[0].data()), seeds[0].size()), 2);
  EXPECT_EQ(ClientWireFuzz::check(reinterpret_cast<const uint8_t*>(seeds[2].data()), seeds[2].size()), 0);
  EXPECT_EQ(ClientWireFuzz::check(reinterpret_cast<const uint8_t*>(seeds[3].data()), seeds[3].size()), 1);
  // This seed carries 0x34 where the others have 0x12 as start of frame, and no header may be
  // counted for it.
  EXPECT_EQ(ClientWireFuzz::check(reinterpret_cast<const uint8_t*>(seeds[6].data()), seeds[6].size()), 0);
  int productive = 0;
  ZorvTesting::ByteMutator mutator(tokens);
  mutator.keep = 1;
  const int runs = ZorvTesting::fuzzRuns(6000);
  ZorvTesting::forEachMutation(seed, runs, seeds, mutator, [&](const ZorvTesting::FuzzCase& c) {
    if (ClientWireFuzz::check(c.data(), c.size()) > 0) ++productive;
  });
  std::printf("mutants with frames or a header taken: %d\n", productive);
  if (ZorvTesting::fuzzReplaying()) return;
  // Guards against a run whose mutants are nearly all turned away early and test little: of 6000
  // runs, more than 600 must get a frame or header through.
  EXPECT_GT(productive, runs / 10);
}
