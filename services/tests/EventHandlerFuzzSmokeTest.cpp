// A short, seeded mutation run of the event handler's fuzz entry, so every
// build checks it: command-block contents through one pass of the command
// loop, and event records through the bus subscriber. The libFuzzer target
// (where clang's fuzzer runtime is present) explores further.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "framework/Event.h"
#include "services/SharedMemoryCommand.h"
#include "services/tests/fuzz/EventHandlerFuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

void appendDouble(Bytes& b, uint8_t index, double v) {
  b.push_back(2);
  b.push_back(index);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + 8);
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  // Commands: one request with arguments, and several requests at once.
  Bytes one = {0};
  appendDouble(one, 0, 0.75);
  one.insert(one.end(), {0, 15});  // request #15 in priority order (0x002)
  out.push_back(one);
  Bytes many = {0, 0, 30, 0, 23, 0, 8, 1, 0, 2, 0, 0, 0, 3, 2, 'w', 'p'};
  out.push_back(many);
  Bytes nan = {0};
  appendDouble(nan, 2, std::nan(""));
  nan.insert(nan.end(), {0, 25});
  out.push_back(nan);
  // Events: a collision, a motion event, a program state and a configuration event.
  Bytes events = {1};
  const int32_t rows[][4] = {{0, 1, 0, 2}, {4, 301, 1, 0}, {2, 100, 7, 2}, {2, 101, 3, 0}};
  for (const auto& row : rows) {
    TOLMZorv::Events::_Event e;
    e.type = row[0];
    e.code = row[1];
    e.argInt[0] = row[2];
    e.argInt[1] = row[3];
    e.filler[0] = 0;  // taken as it is
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
    events.insert(events.end(), p, p + sizeof e);
  }
  out.push_back(events);
  return out;
}

}  // namespace

TEST(EventHandlerFuzz, SeededMutations) {
  const unsigned seed = 20261214;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const std::vector<Bytes> base = seeds();
  std::set<int> served;
  int eventInputs = 0;
  for (const Bytes& s : base) {
    const int r = checkEventHandlerInput(s.data(), s.size());
    if (r == -2)
      ++eventInputs;
    else
      served.insert(r);
  }
  EXPECT_TRUE(served.count(0x002)) << "the waypoint-time seed is served";
  for (int iter = 0; iter < 400; ++iter) {
    Bytes in = base[rng() % base.size()];
    const int edits = 1 + rng() % 6;
    for (int e = 0; e < edits; ++e) {
      const size_t at = 1 + rng() % in.size();
      switch (rng() % 4) {
        case 0:
          if (in.size() > 1) in[1 + rng() % (in.size() - 1)] = static_cast<uint8_t>(rng());
          break;
        case 1: in.insert(in.begin() + std::min(at, in.size()), {0, static_cast<uint8_t>(rng())}); break;
        case 2:
          if (at < in.size()) in.erase(in.begin() + at, in.begin() + std::min(in.size(), at + 1 + rng() % 16));
          break;
        default:
          for (int k = 0; k < 8; ++k) in.insert(in.begin() + std::min(at, in.size()), static_cast<uint8_t>(rng()));
          break;
      }
    }
    const int r = checkEventHandlerInput(in.data(), in.size());
    if (r == -2)
      ++eventInputs;
    else
      served.insert(r);
  }
  std::printf("%zu different commands served, %d event inputs\n", served.size(), eventInputs);
  EXPECT_GE(served.size(), 10u);
  EXPECT_GT(eventInputs, 50);
}
