// The sequence lock: a reader that overlaps the writer gets whole values only,
// never older than one it already had.
#include "platform/SeqLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

TEST(SeqLock, ReaderNeverSeesAHalfWrittenValue) {
  struct Value {
    int64_t words[10];
  };
  TOLMFramework::SeqLock<Value> cell;
  std::atomic<bool> readerStarted{false}, readerQuit{false}, done{false};
  std::atomic<long> consistent{0};
  // The writer starts once the reader runs and goes on until the reader has
  // had copies while it wrote: the two always overlap, however the machine
  // schedules them.
  std::thread writer([&] {
    while (!readerStarted) std::this_thread::yield();
    Value v;
    for (int64_t n = 1; (n <= 20000 || consistent < 100) && !readerQuit; ++n) {
      for (auto& w : v.words) w = n;
      cell.store(v);
      if (n > 20000) std::this_thread::yield();
    }
    done = true;
  });
  int64_t last = 0;
  bool torn = false, older = false;
  readerStarted = true;
  while (!done && !torn && !older) {
    Value v;
    if (!cell.tryLoad(v)) continue;
    for (auto w : v.words) torn = torn || w != v.words[0];
    older = v.words[0] < last;  // never older than a copy already had
    last = v.words[0];
    ++consistent;
  }
  readerQuit = true;
  writer.join();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(older);
  Value v;
  ASSERT_TRUE(cell.tryLoad(v));
  EXPECT_GE(v.words[9], 20000);
  EXPECT_GE(consistent, 100);
}
