// A short, seeded mutation run of the request-stream fuzz entry, so every
// build checks it: well-formed requests of every kind, then copies with bytes
// changed, sizes and ids replaced, frames cut and repeated. Every input must
// be served to its end with well-formed answers. The libFuzzer target (where
// clang's fuzzer runtime is present) explores further.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "services/tests/DcpClient.h"
#include "services/tests/fuzz/DcpStreamFuzz.h"

using namespace DcpTesting;

namespace {

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  auto frame = [](int cmd, const Bytes& data) {
    Request r;
    r.cmd = cmd;
    r.data = data;
    return r.bytes();
  };
  Bytes many;
  for (int cmd : {0, 31, 62, 200, 203, 300, 302, 320, 322, 380, 401, 407, 420, 9999, 13, 801})
    for (uint8_t b : frame(cmd, {})) many.push_back(b);
  out.push_back(many);
  out.push_back(frame(9, doubles({1, 2, 3, 4, 5, 6})));
  out.push_back(frame(90, doubles({1, 2, 3, 4, 5, 6})));
  Bytes vars = frame(462, [] {
    Bytes b = ints({2, 5, -7});
    return b;
  }());
  for (uint8_t b : frame(461, ints({5, 990, 10}))) vars.push_back(b);
  for (uint8_t b : frame(463, [] {
         Bytes b = ints({0, 10, 3});
         b.insert(b.end(), {1, 2, 3});
         return b;
       }()))
    vars.push_back(b);
  out.push_back(vars);
  Bytes prog;
  for (int cmd : {500, 501, 504, 511}) {
    const Bytes f = frame(cmd, doubles({1.0}));
    prog.insert(prog.end(), f.begin(), f.end());
  }
  out.push_back(prog);
  Bytes ext = frame(800, ints({11, 96}));
  const Bytes wps = doubles({0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1});
  ext.insert(ext.end(), wps.begin(), wps.end());
  out.push_back(ext);
  Bytes traj = frame(800, ints({1, 20 + 2 * 144}));
  const Bytes head = ints({1, 1000, 3, 6, 2});
  traj.insert(traj.end(), head.begin(), head.end());
  traj.resize(traj.size() + 2 * 144, 0);
  out.push_back(traj);
  Bytes settings;
  for (const auto& f : {frame(111, doubles({2.0})), frame(106, ints({3})), frame(402, Bytes{1, 0, 0, 0, 1}),
                        frame(405, ints({1, 70000})), frame(4, Bytes{2, 0, 0, 0, 0, 0}), frame(19, ints({0}))})
    settings.insert(settings.end(), f.begin(), f.end());
  out.push_back(settings);
  return out;
}

Bytes mutate(Bytes b, std::mt19937& rng) {
  static const int32_t ids[] = {0,   3,   4,   6,   9,   12,  14,  18,  19,  20,  90,  94,  100, 104, 111, 113,  116,
                                302, 380, 400, 402, 405, 460, 461, 462, 463, 502, 505, 510, 800, 801, -1,  77777};
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < rounds && !b.empty(); ++k) {
    const size_t at = rng() % b.size();
    switch (rng() % 7) {
      case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: b[at] = static_cast<uint8_t>(rng()); break;
      case 2: b.resize(at); break;  // cut anywhere
      case 3: {                     // a field of a header near here
        const size_t frameStart = at - at % 56;
        if (frameStart + 56 <= b.size()) {
          const int32_t v =
              (rng() % 2) ? ids[rng() % (sizeof ids / sizeof ids[0])] : static_cast<int32_t>(rng() % 260) - 4;
          std::memcpy(b.data() + frameStart + ((rng() % 2) ? 52 : 38), &v, 4);
        }
        break;
      }
      case 4: b.insert(b.begin() + static_cast<long>(at), b.begin(), b.begin() + static_cast<long>(at)); break;
      case 5: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
      default: b.erase(b.begin() + static_cast<long>(at)); break;
    }
  }
  if (b.size() > 4096) b.resize(4096);
  return b;
}

}  // namespace

TEST(DcpStreamFuzzSmoke, SeededMutations) {
  const char* env = std::getenv("ZORV_FUZZ_SMOKE_CASES");
  const int cases = env ? std::atoi(env) : 250;
  const unsigned seed = 20261214u;
  std::printf("DcpStreamFuzzSmoke seed %u, %d cases\n", seed, cases);
  std::mt19937 rng(seed);
  const std::vector<Bytes> base = seeds();
  for (const Bytes& s : base) DcpFuzz::dcpStreamFuzzOne(s.data(), s.size());
  const long afterSeeds = DcpFuzz::answeredFrames();
  EXPECT_GE(afterSeeds, 30);  // the seeds were served, frame by frame
  for (int i = 0; i < cases; ++i) {
    const Bytes b = mutate(base[rng() % base.size()], rng);
    DcpFuzz::dcpStreamFuzzOne(b.data(), b.size());
  }
  EXPECT_GT(DcpFuzz::answeredFrames(), afterSeeds);
}
