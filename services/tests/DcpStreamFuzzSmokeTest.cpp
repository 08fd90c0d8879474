// A short, seeded mutation run of the request-stream fuzz entry, so every
// build checks it: well-formed requests of every kind, then copies with bytes
// changed, sizes and ids replaced, frames cut and repeated. Every input must
// be served to its end with well-formed answers. The libFuzzer target (where
// clang's fuzzer runtime is present) explores further.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/testing/FuzzMutation.h"
#include "services/tests/DcpClient.h"
#include "services/tests/fuzz/DcpStreamFuzz.h"

using namespace DcpTesting;

namespace {

std::vector<std::string> seeds() {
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
  std::vector<std::string> texts;
  for (const Bytes& b : out) texts.emplace_back(b.begin(), b.end());
  return texts;
}

/// Bytes changed, put in, removed, repeated or cut, and sizes and ids of the
/// headers replaced; at most 4096 bytes.
ZorvTesting::ByteMutator mutator() {
  ZorvTesting::ByteMutator m;
  m.maxEdits = 4;
  m.maxSize = 4096;
  m.weights[ZorvTesting::ByteMutator::kCustom] = 2;
  m.custom = [](std::string& b, std::mt19937& rng) {  // a field of a header near a random place
    static const int32_t ids[] = {0,   3,   4,   6,   9,   12,  14,  18,  19,  20,  90,  94,  100, 104, 111, 113,  116,
                                  302, 380, 400, 402, 405, 460, 461, 462, 463, 502, 505, 510, 800, 801, -1,  77777};
    if (b.empty()) return;
    const size_t at = rng() % b.size();
    const size_t frameStart = at - at % 56;
    if (frameStart + 56 <= b.size()) {
      const int32_t v = (rng() % 2) ? ids[rng() % (sizeof ids / sizeof ids[0])] : static_cast<int32_t>(rng() % 260) - 4;
      std::memcpy(&b[frameStart + ((rng() % 2) ? 52 : 38)], &v, 4);
    }
  };
  return m;
}

}  // namespace

TEST(DcpStreamFuzzSmoke, SeededMutations) {
  const int cases = ZorvTesting::fuzzRuns(250);
  const unsigned seed = 20261214u;
  std::printf("DcpStreamFuzzSmoke seed %u, %d cases\n", seed, cases);
  const std::vector<std::string> base = seeds();
  for (const std::string& s : base) DcpFuzz::dcpStreamFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  const long afterSeeds = DcpFuzz::answeredFrames();
  EXPECT_GE(afterSeeds, 30);  // the seeds were served, frame by frame
  ZorvTesting::forEachMutation(seed, cases, base, mutator(),
                               [](const ZorvTesting::FuzzCase& c) { DcpFuzz::dcpStreamFuzzOne(c.data(), c.size()); });
  if (ZorvTesting::fuzzReplaying()) return;
  EXPECT_GT(DcpFuzz::answeredFrames(), afterSeeds);
}
