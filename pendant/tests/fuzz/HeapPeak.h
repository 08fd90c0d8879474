#pragma once
// The most heap a stretch of code holds at once: every allocation of the
// program (malloc and what goes through it: operator new, the JSON library's
// own strings) made while a HeapPeak lives counts until it is freed. Under a
// sanitizer its allocator's hooks see them; otherwise this program's own
// malloc, calloc, realloc and free in front of the C library's count them.
// One at a time, on one thread (what other threads allocate meanwhile counts
// too).
#include <cstddef>

namespace PendantFuzz {

class HeapPeak {
 public:
  HeapPeak();
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  /// Bytes held at the most since the start by what was allocated since then
  /// (memory from before that is freed meanwhile lowers the count: the peak
  /// is never overstated).
  size_t peak() const;
};

}  // namespace PendantFuzz
