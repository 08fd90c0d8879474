// Second process of the shared-memory tests.
//   shm_peer open NAME SIZE              exit 0 when the block opens, 3 when refused
//   shm_peer write NAME SIZE OFFSET BYTE write a byte into the opened block
//   shm_peer read NAME SIZE OFFSET       exit with the byte at OFFSET
#include <cstdlib>
#include <cstring>

#include "framework/shmem.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* cmd = argv[1];
  shmem* h = shmem_create_or_open(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  if (!h) return 3;
  if (shmem_was_created(h)) return 4;  // the peer must find the block, never make it
  auto* data = static_cast<unsigned char*>(shmem_ptr(h));
  if (std::strcmp(cmd, "write") == 0 && argc >= 6) {
    data[std::strtoul(argv[4], nullptr, 10)] = static_cast<unsigned char>(std::strtoul(argv[5], nullptr, 0));
    return 0;
  }
  if (std::strcmp(cmd, "read") == 0 && argc >= 5) return data[std::strtoul(argv[4], nullptr, 10)];
  return 0;
}
