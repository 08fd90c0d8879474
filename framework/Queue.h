#pragma once
// Fixed-capacity ring queue from many producer threads to one consumer.
//
// Producers take no lock and never wait for the consumer, so the real-time
// cycle can hand over an event or a log item at any moment. The consumer side
// (pop, clear) is serialised by the queue's mutex.
//
// Each instance has one full policy:
//  - OverwriteOldest (events, real-time log items): a push into a full queue
//    replaces the oldest element. Elements are trivially copyable; every slot
//    carries a sequence word that a producer makes odd while it writes and even
//    when done, and the consumer checks it before and after its copy. A copy
//    that a producer overwrote meanwhile is thrown away: that element was the
//    oldest one and is lost to the overwrite, exactly as if the push had come
//    first. The consumer therefore never delivers a torn element and never makes
//    a producer wait. Nor does a producer wait for another: a push whose slot
//    an earlier push is still writing (more pushes under way than slots, one of
//    them preempted) drops its own element and marks its place as given up,
//    so that the consumer passes over it.
//  - RefuseNewest (buffered log lines): a push into a full queue is dropped.
//    Slots are handed between producers and the consumer with per-slot
//    sequence numbers (a bounded multi-producer queue); the consumer frees a
//    slot only after it has moved the element out.
#include <Poco/Mutex.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/SeqLock.h"

namespace TOLMZorv {
namespace Utils {

enum class QueueFullPolicy { OverwriteOldest, RefuseNewest };

template <typename T, int N, QueueFullPolicy Policy = QueueFullPolicy::OverwriteOldest>
class Queue {
  static_assert(N > 0, "a queue holds at least one element");
  static_assert(Policy != QueueFullPolicy::OverwriteOldest || std::is_trivially_copyable<T>::value,
                "an overwriting queue copies its elements word by word");

 public:
  Queue() : capacity(N) { _init(); }
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  /// Producer side, any thread, no lock, no wait. Answers false when the
  /// element was dropped: a refusing queue was full, or the slot of an
  /// overwriting queue was still being written by an earlier push (see above).
  bool push(const T& item) {
    if constexpr (Policy == QueueFullPolicy::OverwriteOldest) {
      const uint64_t ticket = _tail.fetch_add(1, std::memory_order_acq_rel);
      OverwriteSlot& slot = _slots[ticket % N];
      // The slot is taken from whichever earlier push finished it last (the
      // one N tickets earlier, or an older one when that one has not come
      // yet: arriving late, it finds a newer mark and gives up). Odd: an
      // earlier push is writing it; waiting for it would make this producer,
      // the real-time cycle perhaps, wait for a preempted thread.
      uint64_t seen = slot.seq.load(std::memory_order_acquire);
      for (;;) {
        if ((seen & 1) != 0 || seen > 2 * ticket) {
          _giveUp(slot, ticket);
          return false;
        }
        if (slot.seq.compare_exchange_weak(seen, 2 * ticket + 1, std::memory_order_acquire, std::memory_order_acquire))
          break;
      }
      _storeWords(slot, item);
      slot.seq.store(2 * ticket + 2, std::memory_order_release);
      return true;
    } else {
      uint64_t pos = _tail.load(std::memory_order_relaxed);
      for (;;) {
        RefuseSlot& slot = _slots[pos % N];
        const uint64_t seq = slot.seq.load(std::memory_order_acquire);
        const int64_t diff = static_cast<int64_t>(seq - pos);
        if (diff == 0) {
          if (_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
            slot.item = item;
            slot.seq.store(pos + 1, std::memory_order_release);
            return true;
          }
        } else if (diff < 0) {
          return false;  // the slot still holds the element pushed N earlier: full
        } else {
          pos = _tail.load(std::memory_order_relaxed);
        }
      }
    }
  }

  /// Consumer side: pops the oldest element into `out` under the queue's
  /// mutex. False (and `out` untouched) when the queue is empty.
  bool pop(T& out) {
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _doPop(out);
  }

  /// The unlocked core of pop: the caller holds consumerMutex() or is the only
  /// consumer. Waits for a producer that is still writing the oldest element.
  bool _doPop(T& out) {
    if constexpr (Policy == QueueFullPolicy::OverwriteOldest) {
      uint64_t pos = _head.load(std::memory_order_relaxed);
      for (int waits = 0;;) {
        const uint64_t tail = _tail.load(std::memory_order_acquire);
        if (tail - pos > static_cast<uint64_t>(N)) pos = tail - N;  // older ones were overwritten
        if (pos == tail) {
          _head.store(pos, std::memory_order_release);
          return false;
        }
        OverwriteSlot& slot = _slots[pos % N];
        const uint64_t before = slot.seq.load(std::memory_order_acquire);
        if (before == 2 * pos + 2) {
          _loadWords(slot, out);
          if (slot.seq.load(std::memory_order_relaxed) == before) {
            _head.store(pos + 1, std::memory_order_release);
            return true;
          }
          // Overwritten during the copy. The newer pushes guarantee that a
          // later element exists, so `out` is always refilled before we answer.
          ++pos;
        } else if (before > 2 * pos + 2 || _givenUp(slot, pos)) {
          ++pos;  // overwritten before we got to it, or its push gave up
        } else {
          _waitForProducer(waits++);  // pushed, but its producer is still writing
        }
      }
    } else {
      const uint64_t pos = _head.load(std::memory_order_relaxed);
      RefuseSlot& slot = _slots[pos % N];
      for (int waits = 0; slot.seq.load(std::memory_order_acquire) != pos + 1;) {
        if (_tail.load(std::memory_order_acquire) <= pos) return false;
        _waitForProducer(waits++);
      }
      out = std::move(slot.item);
      slot.item = T();
      slot.seq.store(pos + N, std::memory_order_release);
      _head.store(pos + 1, std::memory_order_release);
      return true;
    }
  }

  /// Consumer side of an overwriting queue: copies the oldest element into
  /// `out` without removing it. False (and `out` untouched) when empty.
  bool peek(T& out) {
    static_assert(Policy == QueueFullPolicy::OverwriteOldest, "peek reads an overwriting queue");
    Poco::FastMutex::ScopedLock lock(_mutex);
    uint64_t pos = 0;
    return _findOldest(out, pos);
  }

  /// Consumer side of an overwriting queue: removes the oldest element when
  /// `same(oldest)` holds (a consumer that reported what it peeked removes
  /// exactly that element, not a newer one that took its place). True when
  /// an element was removed.
  template <class Same>
  bool popIfFront(Same same) {
    static_assert(Policy == QueueFullPolicy::OverwriteOldest, "popIfFront reads an overwriting queue");
    Poco::FastMutex::ScopedLock lock(_mutex);
    T front;
    uint64_t pos = 0;
    if (!_findOldest(front, pos) || !same(front)) return false;
    // Overwritten meanwhile or not, the element at pos is gone after this.
    _head.store(pos + 1, std::memory_order_release);
    return true;
  }

  /// Consumer side: drops every element held now.
  void clear() {
    Poco::FastMutex::ScopedLock lock(_mutex);
    if constexpr (Policy == QueueFullPolicy::OverwriteOldest) {
      _head.store(_tail.load(std::memory_order_acquire), std::memory_order_release);
    } else {
      T dropped;
      for (int i = 0; i < N && _doPop(dropped); ++i) {
      }
    }
  }

  /// Number of elements held (read without the lock; exact only while no
  /// producer is pushing).
  int size() const {
    const uint64_t tail = _tail.load(std::memory_order_acquire);
    const uint64_t head = _head.load(std::memory_order_acquire);
    return tail <= head ? 0 : static_cast<int>(std::min<uint64_t>(tail - head, N));
  }

  /// The consumer's mutex, for consumers that only try it (the loggers' writers).
  Poco::FastMutex& consumerMutex() { return _mutex; }

  const int32_t capacity;

 private:
  /// Tests stall a producer in the middle of its push through it.
  friend struct QueueTestAccess;

  static constexpr int kWords = static_cast<int>((sizeof(T) + 7) / 8);
  struct OverwriteSlot {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> givenUp{0};  // the newest ticket whose push gave this slot up
    std::atomic<uint64_t> words[kWords];
  };
  struct RefuseSlot {
    std::atomic<uint64_t> seq{0};
    T item{};
  };
  using Slots = typename std::conditional<Policy == QueueFullPolicy::OverwriteOldest, OverwriteSlot, RefuseSlot>::type;

  void _init() {
    if constexpr (Policy == QueueFullPolicy::OverwriteOldest) {
      // Tickets start at N, so slot i looks as if ticket i had been written
      // and consumed already.
      _tail.store(N);
      _head.store(N);
      // Nothing else sees the queue yet: plain copies are enough.
      const T empty{};
      for (int i = 0; i < N; ++i) {
        TOLMFramework::SeqLockWords::store(_slots[i].words, empty);
        _slots[i].seq.store(2 * static_cast<uint64_t>(i) + 2, std::memory_order_relaxed);
      }
    } else {
      _tail.store(0);
      _head.store(0);
      for (int i = 0; i < N; ++i) _slots[i].seq.store(static_cast<uint64_t>(i));
    }
  }

  // Word-wise atomic copies (the sequence locks' own): a consumer may read a
  // slot while a producer rewrites it; the slot's sequence check tells it to
  // discard such a copy.
  static void _storeWords(OverwriteSlot& slot, const T& item) { TOLMFramework::SeqLockWords::store(slot.words, item); }
  static void _loadWords(OverwriteSlot& slot, T& out) { TOLMFramework::SeqLockWords::load(slot.words, out); }

  // The oldest complete element of an overwriting queue and its position; the
  // head skips what was overwritten but stays on the element found.
  bool _findOldest(T& out, uint64_t& found) {
    uint64_t pos = _head.load(std::memory_order_relaxed);
    for (int waits = 0;;) {
      const uint64_t tail = _tail.load(std::memory_order_acquire);
      if (tail - pos > static_cast<uint64_t>(N)) pos = tail - N;
      if (pos == tail) {
        _head.store(pos, std::memory_order_release);
        return false;
      }
      OverwriteSlot& slot = _slots[pos % N];
      const uint64_t before = slot.seq.load(std::memory_order_acquire);
      if (before == 2 * pos + 2) {
        T copy;
        _loadWords(slot, copy);
        if (slot.seq.load(std::memory_order_relaxed) == before) {
          _head.store(pos, std::memory_order_release);
          out = copy;
          found = pos;
          return true;
        }
        ++pos;
      } else if (before > 2 * pos + 2 || _givenUp(slot, pos)) {
        ++pos;
      } else {
        _waitForProducer(waits++);
      }
    }
  }

  // A push that found its slot busy: the newest ticket given up in a slot is
  // kept (a later one of the same slot can only come after it was reserved).
  static void _giveUp(OverwriteSlot& slot, uint64_t ticket) {
    uint64_t last = slot.givenUp.load(std::memory_order_relaxed);
    while (last < ticket &&
           !slot.givenUp.compare_exchange_weak(last, ticket, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  // Whether the element at `pos` will never be written: its push, or a later
  // one of the same slot (which makes it overwritten anyway), gave up.
  static bool _givenUp(const OverwriteSlot& slot, uint64_t pos) {
    return slot.givenUp.load(std::memory_order_acquire) >= pos;
  }

  // A producer between its reservation and its commit is a few hundred
  // nanoseconds from done unless it was preempted; yield a little, then sleep.
  static void _waitForProducer(int waits) {
    if (waits < 64)
      std::this_thread::yield();
    else
      Poco::Thread::sleep(1);
  }

  alignas(64) std::atomic<uint64_t> _tail{0};  // next ticket of the producers
  alignas(64) std::atomic<uint64_t> _head{0};  // oldest position not yet popped
  alignas(64) Slots _slots[N];
  Poco::FastMutex _mutex;
};

}  // namespace Utils
}  // namespace TOLMZorv
