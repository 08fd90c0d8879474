// Short, seeded mutation runs of the slot-file and tools-file fuzz entries,
// so every build checks the two readers on real files; the libFuzzer targets
// (built where clang's fuzzer runtime is) explore further. Mutations: values
// of the parsed tree, bytes of the text, and the damage a file suffers (nested
// beyond the reader's limit, cut short, random bytes, empty).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/JsonMutation.h"
#include "programs/tests/fuzz/PendantFileFuzz.h"

namespace {

const char* const kSlotSeeds[] = {
    R"({"idx": 3, "info": {"name": "pick", "date": "today"},
        "wpList": [{"id": 1, "q": [0, 10, 20, 30, 40, 50]}, {"id": 2, "q": [5, 10, 20, 30, 40, 50]}],
        "moveList": [{"name": "m", "type": 102, "wpList": [{"id": 1, "t": 2}, {"id": 2}]}],
        "program": [{"id": 1, "type": 102, "name": "m"}, {"id": 2, "type": 22, "time": 0.5},
                    {"id": 3, "type": 4, "doList": [{"idx": 1, "value": 1}]}]})",
    R"(// saved by hand
       {"program": [{"id": 1, "type": 20, "count": 2}, {"id": 2, "type": 22, "pId": 1, "time": 1}]})",
};

const char* const kToolSeeds[] = {
    R"([{"id": 1, "name": "gripper", "appType": 1, "toolCommand": [
         {"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 1, "value": 1}], "prewait": 0.1},
         {"id": 2, "name": "Tip", "commType": 6, "endToolDO": {"toolType": 1, "value": 1}},
         {"id": 3, "name": "Init", "commType": 4, "varList": [{"name": "M002", "value": 3}]}]},
        {"id": 2, "name": "vacuum"}])",
};

Json::Value randomValue(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<int>(rng() % 40) - 5);
    case 2: return Json::Value(static_cast<Json::Int64>(1) << 40);
    case 3: return Json::Value(static_cast<double>(rng() % 2000) / 7.0 - 100.0);
    case 4: return Json::Value(std::string(rng() % 20, 'x'));
    case 5: return Json::Value(Json::arrayValue);
    case 6: return Json::Value(Json::objectValue);
    default: return Json::Value(rng() % 2 == 0);
  }
}

/// One mutant of a seed: a changed tree, changed bytes, or a damaged file.
std::string mutant(const char* seed, std::mt19937& rng) {
  const std::string text = seed;
  switch (rng() % 4) {
    case 0: {
      Json::Value tree = ZorvTesting::parseJson(text, true);
      for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m) ZorvTesting::mutateTree(tree, rng, randomValue);
      return ZorvTesting::writeJson(tree);
    }
    case 1: {
      std::string bytes = text;
      ZorvTesting::mutateBytes(bytes, rng, "{}[],:\"0-e./*");
      return bytes;
    }
    default: {
      const auto kind = static_cast<ZorvTesting::FileDamage>(rng() % static_cast<int>(ZorvTesting::FileDamage::kCount));
      return ZorvTesting::damage(text, kind, rng);
    }
  }
}

template <size_t N>
void run(const char* name, const char* const (&seeds)[N], bool (*check)(const uint8_t*, size_t), int runs,
         unsigned seed) {
  std::printf("%s: seed %u, %d runs\n", name, seed, runs);
  int taken = 0, seedsTaken = 0;
  {
    // The readers and the builder report on standard output; keep the run quiet.
    const ZorvTesting::QuietStdout quiet;
    for (const char* s : seeds) taken += check(reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s));
    seedsTaken = taken;
    ZorvTesting::forEachMutation(seed, runs, seeds, &mutant, [&](const ZorvTesting::FuzzCase& c) {
      if (check(c.data(), c.size())) ++taken;
    });
  }
  EXPECT_EQ(seedsTaken, static_cast<int>(N)) << name << ": every seed is taken";
  if (ZorvTesting::fuzzReplaying()) return;
  // Both outcomes are exercised.
  EXPECT_GT(taken - seedsTaken, runs / 20) << name;
  EXPECT_LT(taken - seedsTaken, runs - runs / 5) << name;
}

}  // namespace

TEST(PendantFileFuzz, SlotFileSeededMutations) {
  run("slot file", kSlotSeeds, &PendantFileFuzz::checkSlotFile, ZorvTesting::fuzzRuns(600), 20260412);
}

TEST(PendantFileFuzz, ToolsFileSeededMutations) {
  run("tools file", kToolSeeds, &PendantFileFuzz::checkToolsFile, ZorvTesting::fuzzRuns(600), 20260413);
}
