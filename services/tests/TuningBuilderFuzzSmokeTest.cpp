// A short, seeded mutation run of the tuning builder's fuzz entry, so every
// build checks it; the libFuzzer target (built where clang's fuzzer runtime
// is) explores further. Values of the parsed tree are replaced by values of
// other kinds, which reach the builder's reading far more often than broken
// text does; a fifth of the runs also break the text itself.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/JsonMutation.h"
#include "services/tests/fuzz/TuningBuilderFuzz.h"

namespace {

const char* kSeeds[] = {
    R"({"wpList": [{"id": 1, "name": "a", "q": [0, 10, 20, 30, 40, 50], "p": [0.5, 0, 0.3, 180, 0, 90],
        "stopBlend": false, "blendRadius": 5}, {"id": 2, "q": [1, 2, 3, 4, 5, 6], "blendRadius": 0.05},
        {"id": 3, "type": 2, "tBase": 1, "p": [0.01, 0, 0, 0, 0, 0], "stopBlend": true}],
       "moveList": [{"name": "j", "type": 102, "wpList": [{"id": 1, "t": 2}, {"id": 2}], "boundary": {"velLevel": 3, "accLevel": 2},
                     "tcp": [0, 0, 0.1, 0, 0, 0], "refFrame": {"type": 1, "tref": [1, 2, 3, 4, 5, 6]},
                     "offset": {"type": 0, "pos": [0, 0, 0.01]}, "blendOpt": 1, "intpl": 0},
                    {"name": "c", "type": 103, "wpList": [{"id": 3}], "blendOpt": {"constant": true, "processLoop": true},
                     "boundary": {"velLevel": 4}, "refFrame": {"type": 3, "points": [[1,0,0],[0,1,0],[0,0,1]]}},
                    {"name": "c2", "type": 103, "wpList": [{"id": 2}], "blendOpt": 2}],
       "program": [
         {"id": 1, "type": 2, "varList": [{"type": 1, "name": "n", "value": 0}]},
         {"id": 2, "type": 20, "count": 3},
         {"id": 3, "type": 102, "name": "j", "pId": 2},
         {"id": 4, "type": 20, "count": -1, "pId": 2},
         {"id": 5, "type": 103, "name": "c", "pId": 4, "enable": false},
         {"id": 6, "type": 21, "pId": 4},
         {"id": 7, "type": 200, "name": "g"},
         {"id": 8, "type": 100, "pId": 7},
         {"id": 9, "type": 101},
         {"id": 10, "type": 22, "time": 1},
         {"id": 11, "type": 103, "name": "c2"},
         {"id": 12, "type": 0},
         {"id": 13, "type": 1, "pId": 99}]})",
    R"(/* a comment */ {"wpList": [{"id": 7, "q": [0, 0, 0, 0, 0, 0]}],
       "moveList": [{"name": "m", "type": 102, "wpList": [{"id": 7}]}],
       "program": [{"id": 1, "type": 102, "name": "m"}, {"id": 2, "type": 999, "collisionPolicy": {"policy": 0}}]})",
};

/// A value of a random kind, with the sizes and limits readers stumble on.
Json::Value randomValue(std::mt19937& rng) {
  switch (rng() % 13) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<int>(rng() % 12) - 2);
    case 2: return Json::Value(static_cast<Json::Int64>(1) << 40);
    case 3: return Json::Value(INT_MAX);
    case 4: return Json::Value(static_cast<double>(rng() % 2000) / 7.0 - 100.0);
    case 5: return Json::Value(std::string(rng() % 1000, 'x'));
    case 6: return Json::Value(rng() % 2 == 0);
    case 7: return Json::Value(Json::arrayValue);
    case 8: return Json::Value(Json::objectValue);
    case 9: {
      Json::Value list(Json::arrayValue);
      for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) list.append(static_cast<int>(rng() % 40) - 5);
      return list;
    }
    case 10: return Json::Value(std::numeric_limits<double>::quiet_NaN());
    case 11: return Json::Value(INT_MIN);
    default: return Json::Value(static_cast<int>(rng() % 1100) - 50);
  }
}

Json::Value parse(const std::string& text) { return ZorvTesting::parseJson(text, true); }

}  // namespace

TEST(TuningBuilderFuzz, SeededMutations) {
  const unsigned seed = 20261215;
  const int runs = ZorvTesting::fuzzRuns(3000);
  std::printf("seed %u, %d runs\n", seed, runs);
  std::vector<Json::Value> corpus;
  for (const char* text : kSeeds) corpus.push_back(parse(text));
  ASSERT_TRUE(fuzzTuningBuilder(reinterpret_cast<const uint8_t*>(kSeeds[1]), std::strlen(kSeeds[1])));

  int built = 0;
  {
    // The builder reports every step on standard output; keep the run quiet.
    const ZorvTesting::QuietStdout quiet;
    ZorvTesting::forEachMutation(
        seed, runs, corpus,
        [](Json::Value tree, std::mt19937& rng) {
          for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m)
            ZorvTesting::mutateTree(tree, rng, randomValue);
          std::string text = ZorvTesting::writeJson(tree);
          if (rng() % 5 == 0) ZorvTesting::mutateBytes(text, rng, "{}[],:\"0-e./*");
          return text;
        },
        [&](const ZorvTesting::FuzzCase& c) {
          if (fuzzTuningBuilder(c.data(), c.size())) ++built;
        });
  }
  if (ZorvTesting::fuzzReplaying()) return;
  // Both outcomes are exercised, not only the early refusals.
  EXPECT_GT(built, runs / 10);
  EXPECT_LT(built, runs - runs / 10);
}
