// A short, seeded mutation run of the builder's fuzz entry, so every build
// checks it; the libFuzzer target (built where clang's fuzzer runtime is)
// explores further. Two kinds of mutation: bytes of the text, and values of
// the parsed tree replaced by values of other kinds, which reach the builder's
// reading far more often than broken text does.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/JsonMutation.h"
#include "programs/tests/fuzz/ProgramBuilderFuzz.h"

namespace {

// Feeds the builder's fuzz entry with seeded mutants of these two programs and checks that both
// results, built and refused, come up often enough. The seeds are parsed once into a corpus of
// trees. For each run, one lambda changes a tree and writes it back as text, and a second lambda
// hands that text to the fuzz entry and counts the programs built. The first seed covers
// waypoints, moves and nested commands, the second the settings item with its tools and monitoring
// data. A value that no seed holds is reached only through a mutation.
const char* kSeeds[] = {
    R"({"wpList": [{"id": 1, "name": "a", "q": [0, 10, 20, 30, 40, 50], "p": [0.5, 0, 0.3, 180, 0, 90],
        "stopBlend": false, "blendRadius": 5}, {"id": 2, "q": [1, 2, 3, 4, 5, 6]}],
       "moveList": [{"name": "m", "type": 102, "wpList": [{"id": 1, "t": 2}, {"id": 2}], "boundary": {"velLevel": 3},
                     "tcp": [0, 0, 0.1, 0, 0, 0], "refFrame": {"type": 1, "tref": [1, 2, 3, 4, 5, 6]},
                     "offset": {"type": 0, "pos": [0, 0, 0.01]}, "blendOpt": 1},
                    {"name": "t", "type": 103, "wpList": [{"id": 2}], "refFrame": {"type": 3, "points": [[1,0,0],[0,1,0],[0,0,1]]}}],
       "program": [
         {"id": 1, "type": 2, "varList": [{"type": 1, "name": "n", "value": 0}, {"type": 5, "name": "B001", "value": 3}]},
         {"id": 2, "type": 20, "count": 3},
         {"id": 3, "type": 102, "name": "m", "pId": 2},
         {"id": 4, "type": 24, "pId": 2, "cond": {"op": 0, "left": {"type": 10, "value": "n"}, "right": {"type": 1, "value": 1}}},
         {"id": 5, "type": 3, "pId": 4, "varList": [{"type": 1, "name": "n", "value": 2}]},
         {"id": 6, "type": 25, "pId": 2, "cond": {"op": 3, "left": {"type": 12, "value": 1}, "right": {"type": 2, "value": 0.5}}},
         {"id": 7, "type": 26, "pId": 2},
         {"id": 8, "type": 29, "diList": [{"idx": 3, "value": 1}]},
         {"id": 9, "type": 30, "diList": [{"idx": 4, "value": 0}]},
         {"id": 10, "type": 4, "doList": [{"idx": 1, "value": 1}]},
         {"id": 11, "type": 5, "aoList": [{"idx": 1, "value": 100}]},
         {"id": 12, "type": 22, "time": 0.5},
         {"id": 13, "type": 23, "time": 0.1, "cond": {"op": 1, "left": {"type": 5, "value": "M001"}, "right": {"type": 1, "value": 0}}},
         {"id": 14, "type": 28, "time": 0.1, "diList": [{"idx": 0, "value": 1}]},
         {"id": 15, "type": 40, "toolCmd": {"toolId": 1, "cmdId": 1}},
         {"id": 16, "type": 200, "name": "g"},
         {"id": 17, "type": 100, "pId": 16},
         {"id": 18, "type": 103, "name": "t", "pId": 16},
         {"id": 19, "type": 21, "pId": 2},
         {"id": 20, "type": 1}]})",
    R"({"program": [
         {"id": 900, "type": 999, "collisionPolicy": {"policy": 2, "time": 3},
          "toolInfo": [{"id": 1, "name": "g", "appType": 1, "toolCommand": [
            {"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 1, "value": 1}], "prewait": 0.1},
            {"id": 2, "name": "Release", "commType": 6, "endToolDO": {"toolType": 1, "value": 1}},
            {"id": 3, "name": "Init", "commType": 4, "varList": [{"name": "M002", "value": 3}, {"name": "x", "value": "t"}]}]}],
          "quenvoInfo": {"useQuenvo": true, "ipAddr": "10.1.2.3",
            "dataConfig": [{"type": 1, "name": "count", "target": 1}, {"type": 2, "name": "value", "target": 100}]}},
         {"id": 1, "type": 300, "careIdx": 0},
         {"id": 2, "type": 301, "careIdx": 1},
         {"id": 3, "type": 0, "enable": false}]})",
};

/// A value of a random kind, with the sizes and limits readers stumble on.
Json::Value randomValue(std::mt19937& rng) {
  // Twelve kinds with about equal chance, so a null or an empty container turns up as often as a
  // plausible number.
  switch (rng() % 12) {
    case 0: return Json::Value();
    // Gives -1 to 5. The cast comes before the subtraction, because in unsigned arithmetic 0 - 1
    // would wrap to a huge number instead of giving -1.
    case 1: return Json::Value(static_cast<int>(rng() % 7) - 1);
    case 2: return Json::Value(static_cast<Json::Int64>(1) << 40);
    // -2147483649, one below the smallest 32-bit integer, held as a double: reading it as an int
    // is out of range by the least possible amount.
    case 3: return Json::Value(-2147483648.0 - 1.0);
    case 4: return Json::Value(static_cast<double>(rng() % 2000) / 7.0 - 100.0);
    case 5: return Json::Value("M999");
    // A text of 0 to 99 characters, so both the empty text and ones longer than the 63 characters
    // a variable's value keeps are drawn.
    case 6: return Json::Value(std::string(rng() % 100, 'x'));
    case 7: return Json::Value(rng() % 2 == 0);
    case 8: return Json::Value(Json::arrayValue);
    case 9: return Json::Value(Json::objectValue);
    case 10: {
      Json::Value list(Json::arrayValue);
      // The list has 0 to 7 numbers, each from -5 to 34. Where a joint position or pose wants six,
      // one draw in eight has the right length and the others test the length check.
      for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) list.append(static_cast<int>(rng() % 40) - 5);
      return list;
    }
    // -50 to 1049, a range that takes in the command types the seeds use, up to 999, so a replaced
    // "type" can turn into another real command.
    default: return Json::Value(static_cast<int>(rng() % 1100) - 50);
  }
}

Json::Value parse(const std::string& text) { return ZorvTesting::parseJson(text); }

}  // namespace

TEST(ProgramBuilderFuzz, SeededMutations) {
  const unsigned seed = 20261215;
  const int runs = ZorvTesting::fuzzRuns(3000);
  std::printf("seed %u, %d runs\n", seed, runs);
  std::vector<Json::Value> corpus;
  // Parsed once, before the output is silenced; the runs then work on trees and need not read the
  // seed texts again.
  for (const char* text : kSeeds) corpus.push_back(parse(text));

  int built = 0;
  {
    // The builder reports every step on standard output; keep the run quiet.
    const ZorvTesting::QuietStdout quiet;
    // The tree reaches the first lambda by value, so a mutation leaves the corpus as it was and
    // each run starts from an unchanged seed.
    ZorvTesting::forEachMutation(
        seed, runs, corpus,
        [](Json::Value tree, std::mt19937& rng) {
          // One to three changes per mutant; n is drawn once, when the loop starts. Few changes
          // keep much of the program intact, so the builder gets past its first checks.
          for (int m = 0, n = 1 + static_cast<int>(rng() % 3); m < n; ++m)
            ZorvTesting::mutateTree(tree, rng, randomValue);
          std::string text = ZorvTesting::writeJson(tree);
          // About one text in five also has bytes changed after it is written, which can break the
          // JSON itself, something a change to the tree cannot do.
          if (rng() % 5 == 0) ZorvTesting::mutateBytes(text, rng, "{}[],:\"0-e.");
          return text;
        },
        [&](const ZorvTesting::FuzzCase& c) {
          if (fuzzProgramBuilder(c.data(), c.size())) ++built;
        });
  }
  // The bounds below are shares of a full seeded run and do not fit a replay, so a replay ends
  // here.
  if (ZorvTesting::fuzzReplaying()) return;
  // Both outcomes are exercised, not only the early refusals.
  EXPECT_GT(built, runs / 10);
  // With 3000 runs, built must lie between 301 and 2699: a builder that refuses nearly everything
  // fails the check above, one that accepts nearly everything fails here.
  EXPECT_LT(built, runs - runs / 10);
}
