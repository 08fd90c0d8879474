#pragma once
// A producer of an overwriting queue stopped between taking its slot and
// finishing its element, as a preempted thread would be: what a push of
// another producer meets when it comes round to that slot.
#include <cstdint>

namespace TOLMZorv {
namespace Utils {

struct QueueTestAccess {
  /// Takes the next slot and marks it as being written; the ticket to finish it with.
  template <class Q>
  static uint64_t beginPush(Q& q) {
    const uint64_t ticket = q._tail.fetch_add(1);
    auto& slot = q._slots[ticket % q.capacity];
    slot.seq.store(2 * ticket + 1);
    return ticket;
  }
  template <class Q, class T>
  static void finishPush(Q& q, uint64_t ticket, const T& item) {
    auto& slot = q._slots[ticket % q.capacity];
    Q::_storeWords(slot, item);
    slot.seq.store(2 * ticket + 2);
  }
};

}  // namespace Utils
}  // namespace TOLMZorv
