// The byte mutations and the run loop of the seeded fuzz runs: each kind of
// edit does what it says and leaves the kept bytes alone, a case replayed
// alone has the bytes it had in the whole run, and a failing case is named by
// its seed and index, also when it aborts the program.
#include "platform/testing/FuzzMutation.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using ZorvTesting::ByteMutator;
using ZorvTesting::FuzzCase;

namespace {

const std::vector<std::string> kCorpus = {"{\"method\":\"getSystemInfo\",\"id\":1}", std::string("\x02\x00\x00\x01", 4),
                                          "0123456789abcdefghijklmnopqrstuvwxyz"};

/// ZORV_FUZZ_REPLAY set for the life of the object.
class ReplayVariable {
 public:
  explicit ReplayVariable(const std::string& value) { setenv("ZORV_FUZZ_REPLAY", value.c_str(), 1); }
  ~ReplayVariable() { unsetenv("ZORV_FUZZ_REPLAY"); }
};

std::map<int, FuzzCase> run(unsigned seed, int runs, const ByteMutator& m) {
  std::map<int, FuzzCase> cases;
  ZorvTesting::forEachMutation(seed, runs, kCorpus, m, [&](const FuzzCase& c) { cases[c.index] = c; });
  return cases;
}

}  // namespace

TEST(FuzzMutation, EveryKindOfEditDoesWhatItSaysPastTheKeptBytes) {
  struct Case {
    ByteMutator::Kind kind;
    const char* name;
    bool (*holds)(const std::string& in, const std::string& out);
  };
  const Case cases[] = {
      {ByteMutator::kFlip, "flip",
       [](const std::string& in, const std::string& out) {
         size_t changed = 0;
         for (size_t k = 0; k < in.size(); ++k) changed += in[k] != out[k];
         return out.size() == in.size() && changed == 1;
       }},
      {ByteMutator::kInsert, "insert",
       [](const std::string& in, const std::string& out) {
         return out.size() > in.size() && out.size() <= in.size() + 8;
       }},
      {ByteMutator::kDelete, "delete",
       [](const std::string& in, const std::string& out) {
         return out.size() < in.size() && out.size() + 8 >= in.size();
       }},
      {ByteMutator::kDuplicate, "duplicate",
       [](const std::string& in, const std::string& out) {
         // Some part of the input appears twice: the output is the input
         // with a copy of one of its ranges put in somewhere.
         if (out.size() <= in.size() || out.size() > 2 * in.size()) return false;
         const size_t n = out.size() - in.size();
         for (size_t at = 0; at + n <= out.size(); ++at)
           if (out.substr(0, at) + out.substr(at + n) == in && in.find(out.substr(at, n)) != std::string::npos)
             return true;
         return false;
       }},
      {ByteMutator::kSplice, "splice",
       [](const std::string& in, const std::string& out) {
         return out != in && (out.find("TOKEN") != std::string::npos || out.find("@") != std::string::npos);
       }},
      {ByteMutator::kTruncate, "truncate",
       [](const std::string& in, const std::string& out) {
         return out.size() < in.size() && in.compare(0, out.size(), out) == 0;
       }},
      {ByteMutator::kCustom, "custom", [](const std::string& in, const std::string& out) { return out == in + "!"; }},
  };
  for (const Case& c : cases) {
    ByteMutator m({"TOKEN", "@"});
    m.keep = 2;
    m.maxEdits = 1;
    m.weights = {};
    m.weights[c.kind] = 1;
    m.custom = [](std::string& bytes, std::mt19937&) { bytes += '!'; };
    for (int i = 0; i < 300; ++i) {
      std::mt19937 rng = ZorvTesting::caseGenerator(7, i);
      const std::string& in = kCorpus[i % kCorpus.size()];
      const std::string out = m(in, rng);
      ASSERT_TRUE(c.holds(in, out)) << c.name << " of " << ::testing::PrintToString(in) << " gave "
                                    << ::testing::PrintToString(out);
      ASSERT_EQ(out.substr(0, 2), in.substr(0, 2)) << c.name << ": the kept bytes changed";
    }
  }
  // Nothing past the kept bytes: only insertions and splices (after them) apply.
  ByteMutator m({"TOKEN"});
  m.keep = 4;
  m.maxSize = 6;
  for (int i = 0; i < 100; ++i) {
    std::mt19937 rng = ZorvTesting::caseGenerator(8, i);
    const std::string out = m("abcd", rng);
    EXPECT_EQ(out.substr(0, 4), "abcd");
    EXPECT_LE(out.size(), 6u);
  }
}

TEST(FuzzMutation, ACaseReplayedAloneHasTheBytesOfTheWholeRun) {
  ByteMutator m({"null", "[", "}"});
  const std::map<int, FuzzCase> whole = run(20260601, 400, m);
  ASSERT_EQ(whole.size(), 400u);
  // The cases differ: the run explores.
  std::map<std::string, int> distinct;
  for (const auto& c : whole) ++distinct[c.second.bytes];
  EXPECT_GT(distinct.size(), 350u);

  for (int index : {0, 1, 173, 399}) {
    const ReplayVariable replay("20260601:" + std::to_string(index));
    EXPECT_TRUE(ZorvTesting::fuzzReplaying());
    const std::map<int, FuzzCase> alone = run(20260601, 400, m);
    ASSERT_EQ(alone.size(), 1u) << index;
    const FuzzCase& c = alone.begin()->second;
    EXPECT_EQ(c.index, index);
    EXPECT_EQ(c.origin, whole.at(index).origin) << index;
    EXPECT_EQ(c.bytes, whole.at(index).bytes) << index;
    // A run with another seed checks nothing.
    EXPECT_TRUE(run(20260602, 400, m).empty());
  }
  EXPECT_FALSE(ZorvTesting::fuzzReplaying());
  // The same seed makes the same run; another seed another one.
  EXPECT_EQ(run(20260601, 400, m).at(250).bytes, whole.at(250).bytes);
  int same = 0;
  for (const auto& c : run(20260602, 400, m)) same += c.second.bytes == whole.at(c.first).bytes;
  EXPECT_LT(same, 40);

  const ReplayVariable malformed("20260601");
  EXPECT_NONFATAL_FAILURE(run(20260601, 10, m), "is not seed:index");
}

TEST(FuzzMutation, ACaseThatThrowsIsNamedBySeedAndIndex) {
  const ByteMutator m;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ZorvTesting::forEachMutation(32, 50, kCorpus, m,
                                            [](const FuzzCase& c) {
                                              if (c.index == 4) throw 4;
                                            }),
               int);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("seed 32 index 4 failed (ZORV_FUZZ_REPLAY=32:4 runs it alone)"), std::string::npos) << told;
  EXPECT_EQ(told.find("index 3 "), std::string::npos) << told;
}

// A failed expectation (the run goes on and names every failing case) and an
// abort, each in a child process.
TEST(FuzzMutationDeathTest, AFailingCaseIsNamedBySeedAndIndex) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ByteMutator m;
  EXPECT_EXIT(
      {
        ZorvTesting::forEachMutation(31, 50, kCorpus, m, [](const FuzzCase& c) { EXPECT_NE(c.index % 20, 17); });
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3),
      "seed 31 index 17 failed \\(ZORV_FUZZ_REPLAY=31:17 runs it alone\\).*seed 31 index 37 failed");
  EXPECT_DEATH(ZorvTesting::forEachMutation(33, 50, kCorpus, m,
                                            [](const FuzzCase& c) {
                                              if (c.index == 12) std::abort();
                                            }),
               "seed 33 index 12 failed \\(ZORV_FUZZ_REPLAY=33:12 runs it alone\\)");
}
