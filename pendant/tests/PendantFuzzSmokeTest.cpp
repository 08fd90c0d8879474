// Short, seeded mutation runs of the pendant link's fuzz entries, so every
// build checks them; the libFuzzer targets (where clang's fuzzer runtime is
// present) explore further.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/PendantFuzz.h"
#include "platform/testing/FuzzMutation.h"

namespace {

// Lays the length out low byte first by shifting, so the result is the same on any host: the 61
// bytes of `kRequest` give 3d 00 00 00. The start and end bytes are taken as given, without a
// check, which lets the seeds below build frames with a wrong marker. An empty text gives six
// bytes: the two markers around a zero length.
std::string frame(uint8_t start, const std::string& text, uint8_t end) {
  std::string f(1, static_cast<char>(start));
  const uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return f + text + static_cast<char>(end);
}

const std::string kRequest = R"({"jsonrpc":"2.0","method":"getSystemInfo","params":{},"id":1})";

}  // namespace

// Runs the plain seeds first, where the number of frames is known, then mutants of them, where
// only a floor can be asked for. The return value of `checkFrameStream` serves as the number of
// frames found in the stream.
TEST(PendantFuzz, FrameStreamSeededMutations) {
  // Fixed, so that each run starts from the same seed, and printed so that a failure's log names
  // it.
  const unsigned seed = 20260517;
  std::printf("seed %u\n", seed);
  // From the top: two good frames; an empty text and a wrong start byte before a good frame; a
  // wrong end byte before good ones; then two bad lengths. The bytes fe ff ff 03 read as
  // 0x03fffffe, about 67 million, far more than the stream holds, and 10 00 00 80 as 0x80000010,
  // which is negative when taken as a signed 32-bit number.
  const std::vector<std::string> seeds = {
      frame(2, kRequest, 3) + frame(4, "{}", 5),
      frame(2, "", 3) + frame(1, kRequest, 3) + frame(2, kRequest, 3),
      frame(2, kRequest, 5) + frame(2, kRequest, 3) + frame(2, "x", 3),
      std::string("\x02\xfe\xff\xff\x03", 5) + frame(2, kRequest, 3),
      std::string("\x02\x10\x00\x00\x80", 5),
  };
  // The sizes are spelled out because some tokens hold zero bytes: without the 4, the string of
  // four zeros would end at its first byte and be empty.
  const std::vector<std::string> tokens = {std::string("\x02", 1),
                                           std::string("\x03", 1),
                                           std::string("\x04", 1),
                                           std::string("\x05", 1),
                                           std::string("\x00\x00\x00\x00", 4),
                                           std::string("\x04\x00\x00\x00", 4),
                                           frame(2, "{}", 3)};
  int frames = 0, withFrames = 0;
  for (const std::string& s : seeds)
    frames += PendantFuzz::checkFrameStream(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  // One term for each seed, in their order. The last two are 0: even the good frame behind the
  // oversized length must not be reported, since the length claims its bytes.
  EXPECT_EQ(frames, 2 + 2 + 1 + 0 + 0);
  ZorvTesting::forEachMutation(seed, 4000, seeds, ZorvTesting::ByteMutator(tokens),
                               [&](const ZorvTesting::FuzzCase& c) {
                                 if (PendantFuzz::checkFrameStream(c.data(), c.size()) > 0) ++withFrames;
                               });
  std::printf("mutants with frames: %d\n", withFrames);
  if (ZorvTesting::fuzzReplaying()) return;
  // Guards the run's worth: if nearly all mutants were rejected early, the test would pass while
  // hardly exercising whole frames.
  EXPECT_GT(withFrames, 1000);
}

// Sends whole request texts through `checkRequestText`, whose return value is used directly as an
// index: 0 for an empty outcome, 1 for an error, 2 for a result.
TEST(PendantFuzz, RequestTextSeededMutations) {
  const unsigned seed = 20260518;
  std::printf("seed %u\n", seed);
  const std::vector<std::string> seeds = {
      kRequest,
      R"({"jsonrpc":"2.0","method":"setServoOnOff","params":{"jointIdx":2,"state":0},"id":2})",
      R"({"jsonrpc":"2.0","method":"setBrakeOnOff","params":{"jointIdx":2,"state":1},"id":3})",
      R"({"jsonrpc":"2.0","method":"getMotorStatus","params":{},"id":"x"})",
      R"({"jsonrpc":"2.0","method":"getBasicConfiguration","params":[1,2],"id":4.5})",
      R"([{"jsonrpc":"2.0","method":"getMotorVersions","id":5},{"jsonrpc":"2.0","method":"moveJointAbs","params":{"qdes":[1,2,3]},"id":6}])",
      R"({"jsonrpc":"2.0","method":"setServoOnOff","params":{"jointIdx":5000000000,"state":1},"id":7})",
  };
  // Fragments of JSON and of the request's own keys, so that mutants stay close to real requests.
  // Some values sit just outside a range: -2147483649 is one below the smallest 32-bit integer,
  // and 1e400 overflows a double. "3" in quotes offers a number of the wrong type.
  const std::vector<std::string> tokens = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           ":",
                                           "\"jointIdx\":",
                                           "\"state\":",
                                           "\"params\":",
                                           "\"method\":",
                                           "\"id\":",
                                           "-1",
                                           "6",
                                           "1e400",
                                           "-2147483649",
                                           "\"3\"",
                                           "null",
                                           "true",
                                           "[]",
                                           "{}",
                                           "\"getSystemInfo\"",
                                           "\"setBrakeOnOff\""};
  // Shared by the seeds and the mutants, so the floors at the end include the seeds' outcomes.
  int outcomes[3] = {0, 0, 0};
  for (const std::string& s : seeds) {
    const int outcome = PendantFuzz::checkRequestText(s.data(), s.size());
    std::printf("seed outcome %d: %s\n", outcome, s.c_str());
    ++outcomes[outcome];
  }
  // Every seed has a result but positional parameters for named ones and the
  // index beyond 32 bits.
  EXPECT_EQ(outcomes[2], 5);
  ZorvTesting::forEachMutation(
      seed, 3000, seeds, ZorvTesting::ByteMutator(tokens),
      [&](const ZorvTesting::FuzzCase& c) { ++outcomes[PendantFuzz::checkRequestText(c.bytes.data(), c.size())]; });
  std::printf("empty %d, errors %d, results %d\n", outcomes[0], outcomes[1], outcomes[2]);
  if (ZorvTesting::fuzzReplaying()) return;
  EXPECT_GT(outcomes[1], 300);
  // At least 51 results, of which the seeds supplied 5, so 46 or more must come from mutants.
  EXPECT_GT(outcomes[2], 50);
}

// Checks the scan that bounds a request by number of values, nesting and length. The outcomes are
// 0 unparsed, 1 too many values, 2 too deep, 3 parsed and 4 too long.
TEST(PendantFuzz, RequestScanSeededMutations) {
  const unsigned seed = 20260519;
  std::printf("seed %u\n", seed);
  // Several seeds sit at an edge. Brackets inside the string "[[[{{{" must not count as levels.
  // The object and five arrays around a single 0 make exactly six levels, which is still allowed.
  // In the row of zeros, the object and the array count as values too. The last name has 36 bytes,
  // over the limit of 32.
  const std::vector<std::string> seeds = {
      kRequest,
      R"({"jsonrpc":"2.0","method":"setDOList","params":{"doList":[{"idx":1,"value":1},{"idx":2,"value":0}]},"id":"a\"b"})",
      R"([{"jsonrpc":"2.0","method":"getMotorVersions","id":5},{"id":[1],"a":[[[[true]]]],"b":{"c":{"d":null}}}])",
      R"({"id":-1.5e3,"s":"[[[{{{","e":"\\","k":[],"o":{}})",
      R"({"a":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
      R"({"a":[[[[[0]]]]]})",
      R"({"id":7,"name":"a name of more than thirty-two bytes"})",
  };
  // Comment marks, line breaks and lone quotes or backslashes can change where a string or value
  // ends. The 16-byte pieces let mutants outgrow the string limit: two in one string make 32
  // bytes, still allowed, and a third makes 48.
  const std::vector<std::string> tokens = {"{",
                                           "}",
                                           "[",
                                           "]",
                                           ",",
                                           ":",
                                           "\"",
                                           "\\",
                                           "/*",
                                           "*/",
                                           "//",
                                           "\n",
                                           "\r",
                                           "\"id\":",
                                           "0",
                                           "-",
                                           "1e",
                                           "null",
                                           "true",
                                           " ",
                                           "/",
                                           "0123456789abcdef",
                                           "\"0123456789abcdef\""};
  int outcomes[5] = {0, 0, 0, 0, 0};
  // The seeds are well formed: each is counted exactly.
  for (const std::string& s : seeds) ++outcomes[PendantFuzz::checkRequestScan(s.data(), s.size(), true)];
  // With the two below, this accounts for all seven seeds, so none ends as unparsed or too deep;
  // those outcomes are left to the mutants.
  EXPECT_EQ(outcomes[3], 5) << "the seeds within the limits parse";
  EXPECT_EQ(outcomes[1], 1) << "one seed holds more values than the fuzz limits";
  EXPECT_EQ(outcomes[4], 1) << "one seed holds a string longer than the fuzz limits";
  ZorvTesting::forEachMutation(seed, 20000, seeds, ZorvTesting::ByteMutator(tokens),
                               [&](const ZorvTesting::FuzzCase& c) {
                                 // Passes false, unlike the seeds' loop: a mutant may be
                                 // malformed, so no exact count is claimed for it.
                                 ++outcomes[PendantFuzz::checkRequestScan(c.bytes.data(), c.size(), false)];
                               });
  std::printf("unparsed %d, too many %d, too deep %d, parsed %d, too long %d\n", outcomes[0], outcomes[1], outcomes[2],
              outcomes[3], outcomes[4]);
  if (ZorvTesting::fuzzReplaying()) return;
  // Each of the five outcomes must be common, so a change to seeds or tokens that stops reaching
  // one limit shows up here.
  for (int outcome : outcomes) EXPECT_GT(outcome, 200);
}

// Inputs the fuzz target once found, kept as cases of their own.
TEST(PendantFuzz, RequestScanKnownCases) {
  // Gives n zeros separated by commas, without brackets: `zeros(3)` is "0,0,0". Any n below 1
  // still gives a single "0".
  auto zeros = [](int n) {
    std::string text = "0";
    for (int i = 1; i < n; ++i) text += ",0";
    return text;
  };
  // In the first case the six open arrays are values themselves: 6 + 42 zeros = 48, so the inner
  // array is the 49th. It breaks both limits, and the expected 1 says that the count is reported
  // before the depth. The last case holds 64 bytes of text in two strings, showing that the limit
  // of 32 applies to each string and not to their sum.
  struct {
    const char* what;
    std::string text;
    int outcome;
  } cases[] = {
      // Under the fuzz limits (48 values, 6 levels) the 49th value opens a
      // seventh level: the count stops there, the level is not entered.
      {"the value too many is an array", std::string(6, '[') + zeros(42) + ",[0]" + std::string(6, ']'), 1},
      // One value, and yet the reader copies it more than once: refused by
      // its length, not by the count.
      {"one long string", "\"" + std::string(1000, 's') + "\"", 4},
      {"one long number", "[" + std::string(1000, '7') + "]", 4},
      {"one long key", "{\"" + std::string(1000, 'k') + "\":0}", 4},
      {"strings at the limit", "[\"" + std::string(32, 's') + "\",\"" + std::string(32, 't') + "\"]", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PendantFuzz::checkRequestScan(c.text.data(), c.text.size(), false), c.outcome) << c.what;
}
