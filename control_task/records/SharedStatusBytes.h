#pragma once
// Reading the status bytes other threads and processes keep in "zorvSHM"
// (robot status at 0x62000, control status at 0x63000, the monitoring
// service's two bytes at 0x68000): each byte with one relaxed atomic load, as
// every user of the block accesses single bytes, and only when the block
// holds them (a block too small reads as zeros and `false`).
#include <cstdint>
#include <cstring>

#include "framework/ShmemManager.h"

namespace TOLMZorv {
namespace HRI {

/// Copies `count` bytes at `offset`; false (and zeros) when the block is
/// missing or too small.
inline bool readSharedBytes(const TOLMFramework::ShmemManager* shm, uint32_t offset, uint8_t* out, uint32_t count) {
  if (shm == nullptr || !shm->fits(offset, count)) {
    std::memset(out, 0, count);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) out[i] = __atomic_load_n(shm->data + offset + i, __ATOMIC_RELAXED);
  return true;
}

/// Writes one byte the same way (tests and the event handler's stand-ins).
inline bool writeSharedByte(TOLMFramework::ShmemManager* shm, uint32_t offset, uint8_t value) {
  if (shm == nullptr || !shm->fits(offset, 1)) return false;
  __atomic_store_n(shm->data + offset, value, __ATOMIC_RELAXED);
  return true;
}

}  // namespace HRI
}  // namespace TOLMZorv
