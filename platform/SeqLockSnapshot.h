#pragma once
// A value that one writer thread publishes and a reader copies without a lock.
// The reader never waits for the writer: a writer preempted in the middle of a
// store (the socket thread runs at normal priority, the reader on the periodic
// real-time thread) makes tryLoad fail after a few attempts, and the reader goes
// on with the copy it already has.
//
// The atomics are lock-free, so a snapshot placed in shared memory also works
// between processes (the simulator's control block publishes one that way).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace TOLMHelper {

template <typename T>
class SeqLockSnapshot {
  static_assert(std::is_trivially_copyable<T>::value, "a snapshot holds plain bytes");
  static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
                "lock-free words, usable in shared memory");

 public:
  SeqLockSnapshot() {
    for (auto& w : words_) w.store(0, std::memory_order_relaxed);
  }
  explicit SeqLockSnapshot(const T& initial) : SeqLockSnapshot() { store(initial); }

  /// Publishes a new value. Only one thread may store.
  void store(const T& value) {
    uint64_t tmp[kWords] = {};
    std::memcpy(tmp, &value, sizeof(T));
    const uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    // Each word is released: a reader that sees a new word also sees the odd
    // sequence number written before it (no fences, which x86 does not need
    // and the thread sanitizer cannot follow).
    for (size_t i = 0; i < kWords; ++i) words_[i].store(tmp[i], std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
  }

  /// Copies the value into `out` when a consistent copy was had within
  /// `attempts` tries; otherwise leaves `out` alone and answers false.
  bool tryLoad(T& out, int attempts = 8) const {
    uint64_t tmp[kWords];
    for (int a = 0; a < attempts; ++a) {
      const uint32_t s0 = seq_.load(std::memory_order_acquire);
      if (s0 & 1u) continue;
      for (size_t i = 0; i < kWords; ++i) tmp[i] = words_[i].load(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) != s0) continue;
      std::memcpy(&out, tmp, sizeof(T));
      return true;
    }
    return false;
  }

 private:
  static constexpr size_t kWords = (sizeof(T) + 7) / 8;
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint64_t> words_[kWords];
};

}  // namespace TOLMHelper
