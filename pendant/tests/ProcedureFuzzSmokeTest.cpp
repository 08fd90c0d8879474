// A short, seeded mutation run over requests of the settings, IO, tool,
// variable and teaching procedures, answered by the real procedure table (the
// libFuzzer target starts from the same seeds).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/PendantFuzz.h"
#include "platform/testing/FuzzMutation.h"

namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  std::ifstream in(ZORV_PENDANT_PROCEDURE_SEEDS);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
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
  const std::vector<std::string> tokens = {
      "{",  "}",        "[",          "]",         ",",     ":",         "null",        "true",       "\"x\"",
      "-1", "0",        "6",          "32",        "65536", "1e300",     "-2147483649", "4294967296", "[]",
      "{}", "\"idx\":", "\"value\":", "\"name\":", "\"M\"", "\"B1000\"", "0.5"};
  // One edit a mutant, mostly a token put in, so that many still reach their
  // procedure.
  ZorvTesting::ByteMutator mutator(tokens);
  mutator.maxEdits = 1;
  mutator.weights = {};
  mutator.weights[ZorvTesting::ByteMutator::kFlip] = 1;
  mutator.weights[ZorvTesting::ByteMutator::kInsert] = 1;
  mutator.weights[ZorvTesting::ByteMutator::kDelete] = 1;
  mutator.weights[ZorvTesting::ByteMutator::kSplice] = 3;
  ZorvTesting::forEachMutation(seed, 2500, all, mutator, [&](const ZorvTesting::FuzzCase& c) {
    ++outcomes[PendantFuzz::checkRequestText(c.bytes.data(), c.size())];
  });
  std::printf("empty %d, errors %d, results %d\n", outcomes[0], outcomes[1], outcomes[2]);
  if (ZorvTesting::fuzzReplaying()) return;
  // Most mutants no longer parse; a good share still reach a procedure.
  EXPECT_GT(outcomes[1], 1000);
  EXPECT_GT(outcomes[2], 250);
}
