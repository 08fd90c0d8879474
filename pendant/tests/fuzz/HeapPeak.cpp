/*
 * Counts the heap bytes held while measuring is set and remembers the highest count. Allocations
 * reach took and releases reach gave, through sanitizer hooks or through replacements for the
 * malloc family. A HeapPeak object zeroes the counters and keeps measuring on for its lifetime.
 * The counters belong to the process, so a second live object would reset the first one's figures.
 */
#include "HeapPeak.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORV_HEAP_PEAK_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORV_HEAP_PEAK_HOOKS 1
#endif
#endif

namespace {

std::atomic<bool> measuring{false};
// Signed because freeing an older block subtracts bytes that were not added: freeing 64 and then
// allocating 48 leaves held at -16 and highest at 0.
std::atomic<int64_t> held{0};
std::atomic<int64_t> highest{0};

void took(size_t bytes) {
  const int64_t now =
      held.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed) + static_cast<int64_t>(bytes);
  int64_t high = highest.load(std::memory_order_relaxed);
  // A failed exchange reloads high, so the loop ends once another thread has stored an equal or
  // larger peak.
  while (now > high && !highest.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void gave(size_t bytes) { held.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed); }

}  // namespace

#ifdef ZORV_HEAP_PEAK_HOOKS

// The sanitizers' allocator interface (not every compiler ships its header).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                              void (*freeHook)(const volatile void*));
}

namespace {

void onMalloc(const volatile void*, size_t bytes) {
  if (measuring.load(std::memory_order_relaxed)) took(bytes);
}

void onFree(const volatile void* p) {
  if (p != nullptr && measuring.load(std::memory_order_relaxed)) gave(__sanitizer_get_allocated_size(p));
}

void installHooks() {
  // The static registers the hooks once per process; a second registration would count each block
  // twice.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  (void)installed;
}

}  // namespace

#else

// The C library's allocator under its other names; the usable size of a
// block counts on both sides.
extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* p, size_t bytes);
void __libc_free(void* p);

void* malloc(size_t bytes) noexcept {
  void* p = __libc_malloc(bytes);
  if (p != nullptr && measuring.load(std::memory_order_relaxed)) took(malloc_usable_size(p));
  return p;
}

void* calloc(size_t count, size_t bytes) noexcept {
  void* p = __libc_calloc(count, bytes);
  if (p != nullptr && measuring.load(std::memory_order_relaxed)) took(malloc_usable_size(p));
  return p;
}

void* realloc(void* p, size_t bytes) noexcept {
  const bool counted = measuring.load(std::memory_order_relaxed);
  // Read before the call, because p may no longer be valid after it.
  const size_t before = counted && p != nullptr ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, bytes);
  // A failed realloc leaves the old block alive, so the count stays. Growing 32 usable bytes to 64
  // subtracts 32, then adds 64.
  if (counted && (q != nullptr || bytes == 0)) {
    gave(before);
    if (q != nullptr) took(malloc_usable_size(q));
  }
  return q;
}

void free(void* p) noexcept {
  if (p != nullptr && measuring.load(std::memory_order_relaxed)) gave(malloc_usable_size(p));
  __libc_free(p);
}
}

namespace {
void installHooks() {}
}  // namespace

#endif

namespace PendantFuzz {

HeapPeak::HeapPeak() {
  installHooks();
  held.store(0);
  highest.store(0);
  // Set last, so that counting starts from zeroed counters.
  measuring.store(true);
}

HeapPeak::~HeapPeak() { measuring.store(false); }

size_t HeapPeak::peak() const {
  const int64_t high = highest.load();
  return high > 0 ? static_cast<size_t>(high) : 0;
}

}  // namespace PendantFuzz
