/*
 * Replaces the global allocation operators with counting ones. The forms of operator new all end
 * in allocate, which raises a per-thread and a process-wide counter before it asks for memory; the
 * throwing forms get there through allocateOrThrow. The deletes only free, so the counters never
 * fall, and a caller measures a stretch of code by the difference of two readings.
 */
#include "platform/testing/AllocationCounter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Touched by its own thread alone, so a plain long will do. The constant initial value means that
// no allocation is made to set it up.
thread_local long tAllocations = 0;
std::atomic<long> allAllocations{0};

void* allocate(std::size_t n, std::size_t alignment = 0) {
  ++tAllocations;
  // Relaxed is enough: the sum must be exact, but it orders no other memory.
  allAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which allocateOrThrow would take for exhausted memory.
  if (n == 0) n = 1;
  void* p = nullptr;
  // malloc already aligns for max_align_t. Where that is 16, a request for 64 takes the first
  // branch, while 16 or the default 0 takes malloc.
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&p, alignment, n) != 0) p = nullptr;
  } else {
    p = std::malloc(n);
  }
  return p;
}

void* allocateOrThrow(std::size_t n, std::size_t alignment = 0) {
  if (void* p = allocate(n, alignment)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace ZorvTesting {
long threadAllocations() { return tAllocations; }
long totalAllocations() { return allAllocations.load(std::memory_order_relaxed); }
}  // namespace ZorvTesting

void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<std::size_t>(a)); }
// The nothrow forms skip allocateOrThrow, so a failure reaches the caller as null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}

// Every replaced operator new takes its memory from malloc or posix_memalign.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// free also takes blocks from posix_memalign, so the alignment is not needed here.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
