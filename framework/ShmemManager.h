#pragma once
#include <semaphore.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "framework/shmem.h"

namespace TOLMFramework {

/// One attached shared-memory block with range-checked typed access. The block
/// stays mapped when the manager goes; the manager only owns the block's named
/// semaphore handle.
class ShmemManager {
 public:
  /// Over a block the caller bound; throws "Invalid Address" for a null handle
  /// or a handle without data.
  explicit ShmemManager(shmem* handle);
  /// Binds the block itself; throws "Binding shared memory failed" or
  /// "Invalid Address".
  ShmemManager(const std::string& blockName, uint32_t dataSize);
  ~ShmemManager();
  ShmemManager(const ShmemManager&) = delete;
  ShmemManager& operator=(const ShmemManager&) = delete;

  /// The T at byte offset `offset` of the data; throws std::runtime_error
  /// "Invalid Address" unless all of it lies inside the data.
  template <typename T>
  T& getRefObjByAddr(uint32_t offset) {
    if (!fits(offset, sizeof(T))) throw std::runtime_error("Invalid Address");
    return *reinterpret_cast<T*>(data + offset);
  }

  /// Whether `length` bytes at `offset` lie inside the data (no wrap-around).
  bool fits(uint64_t offset, uint64_t length) const {
    return data != nullptr && offset <= size && length <= size - offset;
  }

  shmem* handle = nullptr;
  unsigned char* data = nullptr;
  std::string name;
  uint32_t size = 0;
  bool valid = false;
  sem_t* sem = SEM_FAILED;

 private:
  void openSemaphore();
};

}  // namespace TOLMFramework
