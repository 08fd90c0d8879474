#pragma once
// Sequence locks: a value that a writer publishes and readers copy without a
// lock. The writer marks the sequence odd, stores the value word by word and
// marks it even again; a reader copies the words between two looks at the
// sequence and keeps the copy only when both looks saw the same even number.
// Readers never make the writer wait.
//
// Every word is an atomic with release stores and acquire loads (plain moves
// on x86), so the ordering is the one the language guarantees and the thread
// checker can follow: a reader that sees a word of a newer store also sees
// that store's odd mark (or a later one) on its second look.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace TOLMFramework {

/// The word copies every sequence lock of the framework uses (also the ring
/// queue's overwriting slots, which keep their own per-slot sequence).
namespace SeqLockWords {

template <typename T>
constexpr size_t count() {
  return (sizeof(T) + 7) / 8;
}

/// Stores `value` into `words` (count<T>() of them), each word released.
template <typename T>
void store(std::atomic<uint64_t>* words, const T& value) {
  const char* src = reinterpret_cast<const char*>(&value);
  for (size_t i = 0; i < count<T>(); ++i) {
    uint64_t w = 0;
    std::memcpy(&w, src + 8 * i, sizeof(T) - 8 * i < 8 ? sizeof(T) - 8 * i : 8);
    words[i].store(w, std::memory_order_release);
  }
}

/// Loads `out` from `words`, each word acquired.
template <typename T>
void load(const std::atomic<uint64_t>* words, T& out) {
  char* dst = reinterpret_cast<char*>(&out);
  for (size_t i = 0; i < count<T>(); ++i) {
    const uint64_t w = words[i].load(std::memory_order_acquire);
    std::memcpy(dst + 8 * i, &w, sizeof(T) - 8 * i < 8 ? sizeof(T) - 8 * i : 8);
  }
}

}  // namespace SeqLockWords

/// A value of plain bytes behind a sequence lock. One thread stores at a time
/// (callers with several writers serialise them); any number of threads load.
template <typename T>
class SeqLock {
  static_assert(std::is_trivially_copyable<T>::value, "a sequence lock holds plain bytes");
  static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
                "lock-free words, usable in shared memory between processes");

 public:
  SeqLock() {
    for (auto& w : words_) w.store(0, std::memory_order_relaxed);
  }
  explicit SeqLock(const T& initial) : SeqLock() { store(initial); }
  SeqLock(const SeqLock&) = delete;
  SeqLock& operator=(const SeqLock&) = delete;

  /// Publishes a new value; never waits.
  void store(const T& value) {
    const uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    SeqLockWords::store(words_, value);
    seq_.store(s + 2, std::memory_order_release);
  }

  /// Copies the value into `out` when a consistent copy was had within
  /// `attempts` tries; otherwise leaves `out` alone and answers false (a
  /// writer preempted in the middle of a store). Never waits.
  bool tryLoad(T& out, int attempts = 8) const {
    T tmp;
    for (int a = 0; a < attempts; ++a) {
      const uint32_t s0 = seq_.load(std::memory_order_acquire);
      if (s0 & 1u) continue;
      SeqLockWords::load(words_, tmp);
      if (seq_.load(std::memory_order_relaxed) != s0) continue;
      out = tmp;
      return true;
    }
    return false;
  }

  /// A consistent copy, yielding to the writer until there is one (for
  /// readers that may wait).
  T load() const {
    T out;
    while (!tryLoad(out)) std::this_thread::yield();
    return out;
  }

 private:
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint64_t> words_[SeqLockWords::count<T>()];
};

}  // namespace TOLMFramework
