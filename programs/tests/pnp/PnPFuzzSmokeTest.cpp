// A short, seeded mutation run of the pick-and-place fuzz entry in every
// build: values of the seed programs' trees replaced by values of other kinds,
// members removed, a few bytes of the text broken. The libFuzzer target
// (where clang's fuzzer runtime is) explores further from the same seeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/PickPlaceFuzz.h"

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

/// Replaces or removes one node somewhere in the tree.
void mutateTree(Json::Value& node, std::mt19937& rng, int depth = 0) {
  if (!(node.isArray() || node.isObject()) || node.empty() || (depth > 0 && rng() % 5 == 0)) {
    node = randomValue(rng);
    return;
  }
  const std::vector<std::string> keys = node.isObject() ? node.getMemberNames() : std::vector<std::string>();
  const Json::ArrayIndex pick = static_cast<Json::ArrayIndex>(rng() % node.size());
  if (node.isObject() && rng() % 8 == 0) {
    node.removeMember(keys[pick]);
    return;
  }
  mutateTree(node.isObject() ? node[keys[pick]] : node[pick], rng, depth + 1);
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

int runsFromEnvironment(int fallback) {
  const char* text = std::getenv("ZORV_FUZZ_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : fallback;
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
  const int runs = runsFromEnvironment(400);
  std::printf("seed %u, %d runs\n", seed, runs);
  std::fflush(stdout);
  std::mt19937 rng(seed);
  // The builder reports every step on standard output; keep the run quiet.
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  int built = 0;
  for (int run = 0; run < runs; ++run) {
    Json::Value tree = corpus[rng() % corpus.size()];
    for (int m = 0, n = 1 + static_cast<int>(rng() % 2); m < n; ++m) mutateTree(tree, rng);
    std::string text = Json::writeString(writer, tree);
    if (rng() % 8 == 0 && !text.empty()) text.resize(rng() % text.size());
    if (fuzzPickPlaceProgram(reinterpret_cast<const uint8_t*>(text.data()), text.size())) ++built;
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devnull);
  std::printf("%d of %d built\n", built, runs);
  EXPECT_GT(built, runs / 10);
  EXPECT_LT(built, runs - runs / 10);
}

}  // namespace
