// A short, seeded mutation run over requests of the settings, IO, tool,
// variable and teaching procedures, answered by the real procedure table (the
// libFuzzer target starts from the same seeds).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fuzz/PendantFuzz.h"

namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  std::ifstream in(ZORV_PENDANT_PROCEDURE_SEEDS);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string mutate(std::string in, std::mt19937& rng, const std::vector<std::string>& tokens) {
  const int edits = 1 + rng() % 3;
  for (int e = 0; e < edits; ++e) {
    const size_t at = rng() % (in.size() + 1);
    switch (rng() % 4) {
      case 0:
        if (!in.empty()) in[rng() % in.size()] = static_cast<char>(rng());
        break;
      case 1:
        if (at > in.size() / 2) in.resize(at);
        break;
      case 2: in.insert(at, tokens[rng() % tokens.size()]); break;
      default:
        if (at < in.size()) in.erase(at, 1 + rng() % 6);
        break;
    }
  }
  return in;
}

}  // namespace

TEST(PendantProcedureFuzz, SeededMutationsOfEveryProcedure) {
  const std::vector<std::string> all = seeds();
  ASSERT_GE(all.size(), 80u);
  int outcomes[3] = {0, 0, 0};
  for (const std::string& s : all) ++outcomes[PendantFuzz::checkRequestText(s.data(), s.size())];
  // Every seed is answered with a result ("method" and a message).
  EXPECT_EQ(outcomes[2], static_cast<int>(all.size()));

  const unsigned seed = 20261214;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::vector<std::string> tokens = {
      "{",  "}",        "[",          "]",         ",",     ":",         "null",        "true",       "\"x\"",
      "-1", "0",        "6",          "32",        "65536", "1e300",     "-2147483649", "4294967296", "[]",
      "{}", "\"idx\":", "\"value\":", "\"name\":", "\"M\"", "\"B1000\"", "0.5"};
  for (int iter = 0; iter < 2500; ++iter) {
    const std::string in = mutate(all[rng() % all.size()], rng, tokens);
    ++outcomes[PendantFuzz::checkRequestText(in.data(), in.size())];
  }
  std::printf("empty %d, errors %d, results %d\n", outcomes[0], outcomes[1], outcomes[2]);
  // Most mutants no longer parse; a good share still reach a procedure.
  EXPECT_GT(outcomes[1], 1000);
  EXPECT_GT(outcomes[2], 250);
}
