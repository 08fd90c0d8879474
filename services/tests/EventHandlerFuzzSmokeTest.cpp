// A short, seeded mutation run of the event handler's fuzz entry, so every
// build checks it: command-block contents through one pass of the command
// loop, and event records through the bus subscriber. The libFuzzer target
// (where clang's fuzzer runtime is present) explores further.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framework/Event.h"
#include "platform/testing/FuzzMutation.h"
#include "services/events/SharedMemoryCommand.h"
#include "services/tests/fuzz/EventHandlerFuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

void appendDouble(Bytes& b, uint8_t index, double v) {
  b.push_back(2);
  b.push_back(index);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + 8);
}

std::vector<std::string> seeds() {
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
  std::vector<std::string> texts;
  for (const Bytes& b : out) texts.emplace_back(b.begin(), b.end());
  return texts;
}

/// Edits past the first byte (commands or events): bytes changed, put in,
/// removed, repeated or cut, and requests (0, n) put in.
ZorvTesting::ByteMutator mutator() {
  ZorvTesting::ByteMutator m;
  m.keep = 1;
  m.maxEdits = 6;
  for (int n = 0; n < 256; ++n) m.dictionary.push_back(std::string{'\0', static_cast<char>(n)});
  return m;
}

}  // namespace

TEST(EventHandlerFuzz, SeededMutations) {
  const unsigned seed = 20261214;
  std::printf("seed %u\n", seed);
  const std::vector<std::string> base = seeds();
  std::set<int> served;
  int eventInputs = 0;
  auto check = [&](const uint8_t* data, size_t size) {
    const int r = checkEventHandlerInput(data, size);
    if (r == -2)
      ++eventInputs;
    else
      served.insert(r);
  };
  for (const std::string& s : base) check(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_TRUE(served.count(0x002)) << "the waypoint-time seed is served";
  ZorvTesting::forEachMutation(seed, 400, base, mutator(),
                               [&](const ZorvTesting::FuzzCase& c) { check(c.data(), c.size()); });
  std::printf("%zu different commands served, %d event inputs\n", served.size(), eventInputs);
  if (ZorvTesting::fuzzReplaying()) return;
  EXPECT_GE(served.size(), 10u);
  EXPECT_GT(eventInputs, 50);
}
