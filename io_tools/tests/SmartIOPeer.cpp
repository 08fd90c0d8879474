// Second process of the smart IO tests: reads and writes the image in
// "zorvSHM" from the raw offsets, without the manager.
//   smart_io_peer NAME SIZE dump     prints the image, one line per area:
//                                    DI, DO and ET as bytes, AI and AO as
//                                    little-endian 16-bit words
//   smart_io_peer NAME SIZE inputs   writes DI i = 1 for i % 3 == 0 (else 0)
//                                    and AI = 0x1234, 0xBEEF, 7, 0xFFFF
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/shmem.h"

namespace {
void printBytes(const char* label, const unsigned char* p, int n) {
  std::printf("%s", label);
  for (int i = 0; i < n; ++i) std::printf(" %d", p[i]);
  std::printf("\n");
}
void printWords(const char* label, const unsigned char* p, int n) {
  std::printf("%s", label);
  for (int i = 0; i < n; ++i) std::printf(" %d", p[2 * i] | (p[2 * i + 1] << 8));
  std::printf("\n");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  shmem* h = shmem_create_or_open(argv[1], static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)));
  if (!h) return 3;
  if (shmem_was_created(h)) return 4;  // the peer must find the block, never make it
  auto* data = static_cast<unsigned char*>(shmem_ptr(h));
  if (std::strcmp(argv[3], "dump") == 0) {
    printBytes("DI", data + 0x380000, 32);
    printBytes("DO", data + 0x380020, 32);
    printWords("AI", data + 0x380040, 4);
    printWords("AO", data + 0x380048, 4);
    printBytes("ET", data + 0x380C00, 4);
    return 0;
  }
  if (std::strcmp(argv[3], "inputs") == 0) {
    for (int i = 0; i < 32; ++i) data[0x380000 + i] = i % 3 == 0 ? 1 : 0;
    const unsigned words[4] = {0x1234, 0xBEEF, 7, 0xFFFF};
    for (int i = 0; i < 4; ++i) {
      data[0x380040 + 2 * i] = words[i] & 0xFF;
      data[0x380040 + 2 * i + 1] = words[i] >> 8;
    }
    return 0;
  }
  return 2;
}
