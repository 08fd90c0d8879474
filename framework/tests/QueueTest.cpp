#include "framework/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/Event.h"

using TOLMZorv::Events::_Event;
using TOLMZorv::Utils::Queue;
using TOLMZorv::Utils::QueueFullPolicy;

namespace {
_Event eventWithCode(int code) {
  _Event e;
  e.type = 5;
  e.code = code;
  return e;
}

// A 320-byte element whose every word depends on its producer and number, so
// a torn copy shows.
struct Stamped {
  uint32_t producer = 0;
  uint32_t number = 0;
  uint64_t words[39] = {};
  void fill(uint32_t p, uint32_t n) {
    producer = p;
    number = n;
    for (int i = 0; i < 39; ++i) words[i] = (uint64_t(p) << 40) ^ (uint64_t(n) << 8) ^ uint64_t(i);
  }
  bool intact() const {
    for (int i = 0; i < 39; ++i)
      if (words[i] != ((uint64_t(producer) << 40) ^ (uint64_t(number) << 8) ^ uint64_t(i))) return false;
    return true;
  }
};
}  // namespace

TEST(QueueTest, OverwritingQueueKeepsTheNewestAndWrapsCleanly) {
  auto q = std::make_unique<Queue<_Event, 40>>();
  EXPECT_EQ(q->capacity, 40);
  // One producer never meets a slot still being written: every push is taken.
  for (int i = 1; i <= 41; ++i) ASSERT_TRUE(q->push(eventWithCode(i)));
  EXPECT_EQ(q->size(), 40);
  _Event e;
  for (int i = 2; i <= 41; ++i) {
    ASSERT_TRUE(q->pop(e));
    EXPECT_EQ(e.code, i);
  }
  EXPECT_EQ(q->size(), 0);
  // Many more rounds around the ring, each partly filled and overfilled.
  int next = 100;
  for (int round = 0; round < 50; ++round) {
    const int pushes = 1 + (round * 7) % 90;
    const int first = next;
    for (int i = 0; i < pushes; ++i) q->push(eventWithCode(next++));
    const int expectFirst = pushes > 40 ? next - 40 : first;
    for (int c = expectFirst; c < next; ++c) {
      ASSERT_TRUE(q->pop(e));
      ASSERT_EQ(e.code, c);
    }
    ASSERT_FALSE(q->pop(e));
  }
}

TEST(QueueTest, RefusingQueueDropsTheNewest) {
  auto q = std::make_unique<Queue<std::string, 1000, QueueFullPolicy::RefuseNewest>>();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(q->push("line " + std::to_string(i)));
  EXPECT_FALSE(q->push("line 1000"));
  EXPECT_EQ(q->size(), 1000);
  std::string s;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(q->pop(s));
    EXPECT_EQ(s, "line " + std::to_string(i));
  }
  EXPECT_FALSE(q->pop(s));
  EXPECT_TRUE(q->push("again"));
  ASSERT_TRUE(q->pop(s));
  EXPECT_EQ(s, "again");
}

// A consumer that reports the oldest element and removes it only after the
// report went out: a newer element that took the reported one's place (the
// ring overflowed meanwhile) stays for the next report.
TEST(QueueTest, PeekAndRemoveOnlyTheReportedFront) {
  auto q = std::make_unique<Queue<_Event, 16>>();
  _Event out = eventWithCode(77);
  EXPECT_FALSE(q->peek(out));
  EXPECT_EQ(out.code, 77);
  EXPECT_FALSE(q->popIfFront([](const _Event&) { return true; }));
  for (int i = 1; i <= 3; ++i) q->push(eventWithCode(i));
  ASSERT_TRUE(q->peek(out));
  EXPECT_EQ(out.code, 1);
  ASSERT_TRUE(q->peek(out));
  EXPECT_EQ(out.code, 1) << "peeking removes nothing";
  EXPECT_FALSE(q->popIfFront([](const _Event& e) { return e.code == 2; }));
  EXPECT_EQ(q->size(), 3);
  EXPECT_TRUE(q->popIfFront([](const _Event& e) { return e.code == 1; }));
  ASSERT_TRUE(q->peek(out));
  EXPECT_EQ(out.code, 2);
  // The reported element is overwritten before its removal: the newer front
  // does not match and stays.
  for (int i = 4; i <= 18; ++i) q->push(eventWithCode(i));
  EXPECT_FALSE(q->popIfFront([](const _Event& e) { return e.code == 2; }));
  ASSERT_TRUE(q->peek(out));
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(q->size(), 16);
  for (int i = 3; i <= 18; ++i) {
    ASSERT_TRUE(q->popIfFront([i](const _Event& e) { return e.code == i; })) << i;
  }
  EXPECT_EQ(q->size(), 0);
}

TEST(QueueTest, EmptyPopLeavesTheOutputAloneAndClearEmpties) {
  auto q = std::make_unique<Queue<_Event, 40>>();
  _Event out = eventWithCode(77);
  EXPECT_FALSE(q->pop(out));
  EXPECT_EQ(out.code, 77);
  for (int i = 0; i < 30; ++i) q->push(eventWithCode(i));
  q->clear();
  EXPECT_EQ(q->size(), 0);
  EXPECT_FALSE(q->pop(out));
  EXPECT_EQ(out.code, 77);
  q->push(eventWithCode(5));
  ASSERT_TRUE(q->pop(out));
  EXPECT_EQ(out.code, 5);

  Queue<std::string, 4, QueueFullPolicy::RefuseNewest> lines;
  for (int i = 0; i < 4; ++i) lines.push("x");
  lines.clear();
  EXPECT_EQ(lines.size(), 0);
  EXPECT_TRUE(lines.push("y"));
}

// Several producers against one consumer: every element arrives whole, no
// producer's element arrives twice or out of its order, each push is either
// taken or refused (given up), only taken elements arrive, and a queue
// delivers no more than it took (a refusing queue exactly that).
template <QueueFullPolicy Policy>
void runProducersAgainstConsumer() {
  constexpr int kProducers = 4;
  constexpr uint32_t kPerProducer = 20000;
  auto q = std::make_unique<Queue<Stamped, 40, Policy>>();
  std::atomic<int> running{kProducers};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  // Each producer's answers, element by element (read after the joins).
  std::vector<std::vector<char>> taken(kProducers, std::vector<char>(kPerProducer + 1, 0));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      Stamped s;
      for (uint32_t n = 1; n <= kPerProducer; ++n) {
        s.fill(p, n);
        const bool ok = q->push(s);
        taken[p][n] = ok ? 1 : 0;
        (ok ? accepted : refused).fetch_add(1);
      }
      running.fetch_sub(1);
    });
  }
  uint32_t lastSeen[kProducers] = {};
  std::vector<std::pair<uint32_t, uint32_t>> arrived;
  arrived.reserve(size_t(kProducers) * kPerProducer);
  Stamped s;
  for (;;) {
    const bool done = running.load() == 0;
    while (q->pop(s)) {
      ASSERT_TRUE(s.intact()) << "torn element";
      ASSERT_LT(s.producer, uint32_t(kProducers));
      ASSERT_GT(s.number, lastSeen[s.producer]) << "duplicate or reordered element";
      lastSeen[s.producer] = s.number;
      arrived.emplace_back(s.producer, s.number);
    }
    if (done) break;
    std::this_thread::yield();
  }
  for (auto& t : producers) t.join();
  const uint64_t popped = arrived.size();
  std::printf("taken %llu, refused %llu, delivered %llu\n", static_cast<unsigned long long>(accepted.load()),
              static_cast<unsigned long long>(refused.load()), static_cast<unsigned long long>(popped));
  EXPECT_EQ(accepted.load() + refused.load(), uint64_t(kProducers) * kPerProducer);
  for (const auto& a : arrived) ASSERT_TRUE(taken[a.first][a.second]) << "a refused element arrived";
  if (Policy == QueueFullPolicy::RefuseNewest) {
    EXPECT_EQ(popped, accepted.load());
  } else {
    // A push that met a slot another producer was still writing (preempted
    // while the others went round the ring) gave its element up.
    EXPECT_GT(popped, 0u);
    EXPECT_LE(popped, accepted.load());
  }
}

TEST(QueueConcurrencyTest, OverwritingQueueUnderManyProducers) {
  runProducersAgainstConsumer<QueueFullPolicy::OverwriteOldest>();
}

TEST(QueueConcurrencyTest, RefusingQueueUnderManyProducers) {
  runProducersAgainstConsumer<QueueFullPolicy::RefuseNewest>();
}

TEST(QueueConcurrencyTest, PopWaitsForAProducerStillWriting) {
  // A producer holding many slots busy at once (more pushes in flight than
  // slots) must not make the consumer see half an element.
  auto q = std::make_unique<Queue<Stamped, 4>>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p)
    producers.emplace_back([&, p] {
      Stamped s;
      for (uint32_t n = 1; !stop.load(); ++n) {
        s.fill(p, n);
        q->push(s);
      }
    });
  Stamped s;
  uint32_t lastSeen[8] = {};
  for (int i = 0; i < 5000; ++i) {
    if (!q->pop(s)) continue;
    ASSERT_TRUE(s.intact());
    ASSERT_GT(s.number, lastSeen[s.producer]);
    lastSeen[s.producer] = s.number;
  }
  stop = true;
  for (auto& t : producers) t.join();
}
