#pragma once
// Named POSIX shared-memory blocks with a 64-byte header in front of the data:
//   offset 0  "SMEM"
//   offset 8  data size, 64-bit little-endian
//   offset 64 the data
// The object is "/" + name (with the installation's name prefix).
#include <cstdint>

/// Handle of one block; owned by whoever holds it.
struct shmem {
  char* name;     ///< block name, owned copy, without the leading '/'
  void* map;      ///< start of the whole mapping, MAP_FAILED while nothing is mapped
  int fd;         ///< descriptor of the object, -1 when closed
  uint32_t size;  ///< data size (header not counted)
  bool created;   ///< this call created the object
};

/// Length of the header in front of the data.
constexpr uint32_t SHMEM_HEADER_SIZE = 64;

extern "C" {
/// Creates the block, or opens it and checks its header. Null on failure.
shmem* shmem_create_or_open(const char* name, uint32_t size);
/// Unmaps, closes, removes the object's name and frees the handle (null ignored).
void shmem_close(shmem* handle);
/// Start of the data (mapping + 64); null for a null or unmapped handle.
void* shmem_ptr(shmem* handle);
/// The block name; "" for a null handle.
const char* shmem_get_name(shmem* handle);
/// The data size; 0 for a null handle.
uint32_t shmem_get_size(shmem* handle);
/// 1 when this handle created the object, else 0.
int shmem_was_created(shmem* handle);

/// For the block's owner: as shmem_create_or_open, but an existing object that
/// cannot be opened (left without a header by a creator that died, or kept from
/// an installation with another size) is removed and created afresh, with a
/// line on standard error. Processes that still map the old object keep it.
shmem* shmem_create_or_recreate(const char* name, uint32_t size);
}
