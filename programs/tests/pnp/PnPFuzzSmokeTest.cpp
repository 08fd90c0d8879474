// A short, seeded mutation run of the pick-and-place fuzz entry in every
// build: values of the seed programs' trees replaced by values of other kinds,
// members removed, a few bytes of the text broken. The libFuzzer target
// (where clang's fuzzer runtime is) explores further from the same seeds.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/PickPlaceFuzz.h"
#include "platform/testing/JsonMutation.h"

namespace {

Json::Value randomValue(std::mt19937& rng) {
  switch (rng() % 10) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<int>(rng() % 9) - 2);
    case 2: return Json::Value(static_cast<Json::Int64>(1) << 40);
    case 3: return Json::Value(static_cast<double>(rng() % 2000) / 7.0 - 100.0);
    case 4: return Json::Value(std::string(rng() % 80, 'x'));
    case 5: return Json::Value(rng() % 2 == 0);
    case 6: return Json::Value(Json::arrayValue);
    case 7: return Json::Value(Json::objectValue);
    case 8: {
      Json::Value list(Json::arrayValue);
      for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) list.append(static_cast<int>(rng() % 40) - 5);
      return list;
    }
    default: return Json::Value(static_cast<double>(rng() % 400) / 1000.0);
  }
}

Json::Value readSeed(const std::string& name) {
  std::ifstream file(std::string(ZORV_PNP_FUZZ_SEEDS) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  Json::Value value;
  std::string errors;
  const std::string s = text.str();
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(s.data(), s.data() + s.size(), &value, &errors)) << name << ": " << errors;
  return value;
}

TEST(PickPlaceFuzz, SeededMutations) {
  const std::vector<Json::Value> corpus = {readSeed("point.json"), readSeed("pallet.json")};
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  for (const Json::Value& seed : corpus) {
    const std::string text = Json::writeString(writer, seed);
    ASSERT_TRUE(fuzzPickPlaceProgram(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  const unsigned seed = 20260316;
  const int runs = ZorvTesting::fuzzRuns(400);
  std::printf("seed %u, %d runs\n", seed, runs);
  int built = 0;
  {
    // The builder reports every step on standard output; keep the run quiet.
    const ZorvTesting::QuietStdout quiet;
    ZorvTesting::forEachMutation(
        seed, runs, corpus,
        [](Json::Value tree, std::mt19937& rng) {
          for (int m = 0, n = 1 + static_cast<int>(rng() % 2); m < n; ++m)
            ZorvTesting::mutateTree(tree, rng, randomValue);
          std::string text = ZorvTesting::writeJson(tree);
          if (rng() % 8 == 0 && !text.empty()) text.resize(rng() % text.size());
          return text;
        },
        [&](const ZorvTesting::FuzzCase& c) {
          if (fuzzPickPlaceProgram(c.data(), c.size())) ++built;
        });
  }
  std::printf("%d of %d built\n", built, runs);
  if (ZorvTesting::fuzzReplaying()) return;
  EXPECT_GT(built, runs / 10);
  EXPECT_LT(built, runs - runs / 10);
}

}  // namespace
