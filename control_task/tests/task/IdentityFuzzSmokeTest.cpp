// A short, seeded mutation run of the identity readers' fuzz entry (the
// robot-spec files through the test's home), so every build checks them; the
// libFuzzer target (where clang's fuzzer runtime is present) explores
// further.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "control_task/tests/task/IdentityFuzz.h"
#include "platform/testing/FuzzMutation.h"

namespace {

struct Seed {
  int reader;
  std::string text;
};

// Inputs that their readers must take unmutated, at least one for each reader, because the
// mutations start from them and the counts at the end need all five. Some rows use permitted
// variants, such as eight counts from the end tool, a lower-case revision or a power of "200W".
const std::vector<Seed> kSeeds = {
    {0, "1.07\n"},
    {0, "v2.10 (build 7)\r\n"},
    {1, "1\nZV7-SIM-0001\n123456 -234567 345678 -456789 567890 -678901\n"},
    {1, "1\r\nSN\r\n1 2 3 4 5 6 7 8\r\n"},
    {2, "<?xml version=\"1.0\"?>\n<SerialNumber>\n\t<robotSN value=\"ZV7-1\"/>\n</SerialNumber>\n"},
    {3,
     "<ZeroPosition><zeropos index=\"0\" value=\"123456\"/><zeropos index=\"1\" value=\"-234567\"/><zeropos "
     "index=\"2\" value=\"345678\"/><zeropos index=\"3\" value=\"-456789\"/><zeropos index=\"4\" "
     "value=\"567890\"/><zeropos index=\"5\" value=\"-678901\"/></ZeroPosition>"},
    {4,
     "<TorqueConstants><constant index=\"0\" power=\"400\" rev=\"C\" value=\"0.005664\"/><constant index=\"1\" "
     "power=\"400\" rev=\"c\" value=\"0.0056\"/><constant index=\"2\" power=\"400\" rev=\"C\" "
     "value=\"0.011136\"/><constant index=\"3\" power=\"200\" rev=\"C\" value=\"0.007488\"/><constant "
     "index=\"4\" power=\"200\" rev=\"C\" value=\"7.5e-3\"/><constant index=\"5\" power=\"200W\" rev=\"C\" "
     "value=\"0.0074\"/></TorqueConstants>"},
};

// Fragments for the mutator, aimed at parser edges: 2147483648 and -2147483649 lie one past either
// end of the 32-bit range, and 1e400 is beyond a double. The NUL is built by length, because a
// string made from a NUL literal would be empty.
const std::vector<std::string> kTokens = {
    ".",
    "\n",
    "\r\n",
    " ",
    "  ",
    "-",
    "0",
    "9",
    "2147483648",
    "00",
    "e-3",
    "-2147483649",
    "1e400",
    "nan",
    "inf",
    "\"",
    "<",
    ">",
    "/>",
    "</ZeroPosition>",
    "<zeropos index=\"5\" value=\"",
    "<constant index=\"",
    "rev=\"",
    "value=\"",
    "&amp;",
    "\xff",
    std::string(1, '\0'),
};

}  // namespace

TEST(IdentityFuzz, SeededMutations) {
  const unsigned seed = 20260201;
  std::printf("seed %u\n", seed);
  // The plain seeds go first: one that its reader refuses fails here with its text, while a broken
  // rule aborts the whole process.
  for (const Seed& s : kSeeds) EXPECT_TRUE(checkIdentityInput(s.reader, s.text.data(), s.text.size())) << s.text;
  int taken[5] = {0, 0, 0, 0, 0}, refused[5] = {0, 0, 0, 0, 0};
  const ZorvTesting::ByteMutator mutator(kTokens);
  ZorvTesting::forEachMutation(
      seed, 6000, kSeeds, [&](const Seed& s, std::mt19937& rng) { return mutator(s.text, rng); },
      [&](const ZorvTesting::FuzzCase& c) {
        // A mutated case keeps the reader of the seed it came from, so the counts below are kept
        // by reader and not by seed.
        const int reader = kSeeds[c.origin].reader;
        if (checkIdentityInput(reader, c.bytes.data(), c.size()))
          ++taken[reader];
        else
          ++refused[reader];
      });
  // The counts are demanded of a full run only; a replay ends before them.
  if (ZorvTesting::fuzzReplaying()) return;
  // Every reader saw inputs it took and inputs it refused.
  for (int r = 0; r < 5; ++r) {
    std::printf("reader %d: taken %d, refused %d\n", r, taken[r], refused[r]);
    EXPECT_GT(taken[r], 0) << r;
    EXPECT_GT(refused[r], 0) << r;
  }
}
