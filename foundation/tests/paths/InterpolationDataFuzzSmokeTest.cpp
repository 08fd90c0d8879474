// A short, seeded mutation run of the reader's fuzz entry, so every build checks
// it; the libFuzzer target (clang builds) explores further.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/tests/paths/InterpolationDataReaderFuzz.h"
#include "platform/testing/FuzzMutation.h"

namespace {

std::string header(int32_t type, int32_t freq, int32_t dsNum, int32_t dsSize, int32_t len) {
  std::string s;
  for (int32_t v : {type, freq, dsNum, dsSize, len})
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
  return s;
}

std::vector<std::string> seeds() {
  std::vector<std::string> s;
  for (int mode : {0, 4, 8}) {
    s.push_back(std::string(1, char(mode)) + header(1, 100, 3, 6, 2) + std::string(2 * 144, '\x01'));
    s.push_back(std::string(1, char(mode)) + header(1, 100, 3, 7, 1) + std::string(168, '\x3f'));
    s.push_back(std::string(1, char(mode)) + header(2, 100, 3, 6, 0));
    s.push_back(std::string(1, char(mode | 1)) + "1 100 3 6 1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18");
    s.push_back(std::string(1, char(mode | 1)) + "2 1000\n3 6 2\n0.5 -1e-3 +4 .5 6. 1e2\n");
  }
  return s;
}

/// Edits past the mode byte: bits flipped, bytes put in, removed, repeated,
/// the input cut; and a field of the binary header written with a value the
/// reader stumbles on, or the mode byte changed.
ZorvTesting::ByteMutator mutator() {
  ZorvTesting::ByteMutator m;
  m.keep = 1;
  m.maxEdits = 4;
  m.weights[ZorvTesting::ByteMutator::kCustom] = 2;
  m.custom = [](std::string& in, std::mt19937& rng) {
    static const int32_t interesting[] = {0, 1, 2, 3, 6, 7, -1, 480000, 480001, 0x7fffffff, INT32_MIN, 1 << 28};
    if (rng() % 3 == 0) {
      if (!in.empty()) in[0] = static_cast<char>(rng());
    } else if (in.size() >= 21) {
      const int32_t v = interesting[rng() % (sizeof interesting / sizeof *interesting)];
      std::memcpy(&in[1 + 4 * (rng() % 5)], &v, 4);
    }
  };
  return m;
}

}  // namespace

TEST(InterpolationDataFuzz, SeededMutations) {
  const unsigned seed = 20261214;
  std::printf("seed %u\n", seed);
  // The reader reports on standard output; keep the run quiet.
  const ZorvTesting::QuietStdout quiet;
  ZorvTesting::forEachMutation(seed, 4000, seeds(), mutator(),
                               [](const ZorvTesting::FuzzCase& c) { LLVMFuzzerTestOneInput(c.data(), c.size()); });
  SUCCEED();
}
