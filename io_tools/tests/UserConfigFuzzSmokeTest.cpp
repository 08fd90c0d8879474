// A short, seeded mutation run of the user-configuration parser's fuzz entry,
// so every build checks it; the libFuzzer target (where clang's fuzzer runtime
// is present) explores further.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "io_tools/tests/UserConfigFuzz.h"
#include "platform/testing/JsonMutation.h"

namespace {

const std::vector<std::string> kSeeds = {
    R"({"onStart": {"autoServoOn": false, "defProgConfig": {"onStartProgramIdx": 3, "onStartLoadType": 2}},
        "diConfig": [{"mapId": 10, "diList": [{"idx": 0, "value": 1}, {"idx": 1, "value": true}],
                      "successDoList": [{"idx": 4, "value": 1}], "failDoList": [{"idx": 5, "value": 0}]}],
        "doConfig": [{"mapId": 83, "trueDoList": [{"idx": 31, "value": 1}], "falseDoList": []}]})",
    "// comment\n{\"onStart\": {/* inner */ \"defProgConfig\": {\"onStartProgramIdx\": -1}}, \"diConfig\": {}}",
    R"({"diConfig": [5, {"mapId": "x"}, {"mapId": 1.5, "diList": [{"idx": 2.7, "value": -0.5}]}], "doConfig": null})",
    R"([{"onStart": true}])",
    R"({"onStart": {"autoServoOn": 1e300, "defProgConfig": 7}, "doConfig": [{"mapId": 4294967296}]})",
};

const std::vector<std::string> kTokens = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"idx\":",
    "\"value\":",
    "\"mapId\":",
    "\"diList\":",
    "\"onStart\":",
    "\"defProgConfig\":",
    "-1",
    "32",
    "31",
    "1e400",
    "-2147483649",
    "\"3\"",
    "null",
    "true",
    "[]",
    "{}",
    "//c\n",
    "/*",
    "*/",
    "0.5",
};

}  // namespace

TEST(UserConfigFuzz, SeededMutations) {
  const unsigned seed = 20260113;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  int outcomes[3] = {0, 0, 0};
  for (const std::string& s : kSeeds) ++outcomes[checkUserConfigText(s.data(), s.size())];
  EXPECT_EQ(outcomes[2], 4) << "every seed but the array is taken";
  for (int iter = 0; iter < 4000; ++iter) {
    std::string in = kSeeds[rng() % kSeeds.size()];
    const int edits = 1 + rng() % 3;
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (in.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (!in.empty()) in[rng() % in.size()] = static_cast<char>(rng());
          break;
        case 1: in.resize(at); break;
        case 2: in.insert(at, kTokens[rng() % kTokens.size()]); break;
        default:
          if (at < in.size()) in.erase(at, 1 + rng() % 8);
          break;
      }
    }
    ++outcomes[checkUserConfigText(in.data(), in.size())];
  }
  // The run reaches all three outcomes, so the rules of taken documents were
  // checked on many mutants.
  std::printf("not parsed %d, refused %d, taken %d\n", outcomes[0], outcomes[1], outcomes[2]);
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  EXPECT_GT(outcomes[2], 300);

  // The damage a file suffers (nested beyond the reader's limit, cut short,
  // random bytes, emptied) never parses and never throws.
  for (int iter = 0; iter < 200; ++iter) {
    const auto kind = static_cast<ZorvTesting::FileDamage>(iter % static_cast<int>(ZorvTesting::FileDamage::kCount));
    const std::string in = ZorvTesting::damage(kSeeds[rng() % kSeeds.size()], kind, rng);
    EXPECT_EQ(checkUserConfigText(in.data(), in.size()), 0)
        << ZorvTesting::damageName(kind) << ", " << in.size() << " bytes";
  }
}
