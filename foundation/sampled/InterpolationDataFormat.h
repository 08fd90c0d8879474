#pragma once
// Pieces of the interpolation data format shared by its reader and writer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/sampled/InterpolationData.h"

namespace TOLMZorv {
namespace HRI {
namespace InterpolationDataFormat {

constexpr int HEADER_SIZE = 20;
constexpr int SET_NUM = 3;

struct Header {
  int32_t type = 0;
  int32_t freq = 0;
  int32_t dsNum = 0;
  int32_t dsSize = 0;
  int32_t trajLen = 0;
};

inline void printHeader(const Header& h) {
  std::printf("type=%d, freq=%d, dsNum=%d, dsSize=%d, trajLen=%d\n", h.type, h.freq, h.dsNum, h.dsSize, h.trajLen);
}

inline void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
}

// The format is little-endian whatever the host is.
inline int32_t loadInt32(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline void storeInt32(unsigned char* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}
inline double loadDouble(const unsigned char* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}
inline void storeDouble(unsigned char* p, double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

inline Header loadHeader(const unsigned char* p) {
  Header h;
  h.type = loadInt32(p);
  h.freq = loadInt32(p + 4);
  h.dsNum = loadInt32(p + 8);
  h.dsSize = loadInt32(p + 12);
  h.trajLen = loadInt32(p + 16);
  return h;
}
inline void storeHeader(unsigned char* p, const Header& h) {
  storeInt32(p, h.type);
  storeInt32(p + 4, h.freq);
  storeInt32(p + 8, h.dsNum);
  storeInt32(p + 12, h.dsSize);
  storeInt32(p + 16, h.trajLen);
}

/// Bytes of the whole binary form the header announces; -1 when a field is
/// negative or the product does not fit (a crafted header cannot wrap it into
/// a small size).
inline int64_t binarySize(const Header& h) {
  if (h.dsNum < 0 || h.dsSize < 0 || h.trajLen < 0) return -1;
  int64_t n = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(h.dsNum), static_cast<int64_t>(h.dsSize), &n) ||
      __builtin_mul_overflow(n, static_cast<int64_t>(h.trajLen), &n) ||
      __builtin_mul_overflow(n, static_cast<int64_t>(8), &n) ||
      __builtin_add_overflow(n, static_cast<int64_t>(HEADER_SIZE), &n))
    return -1;
  return n;
}

}  // namespace InterpolationDataFormat
}  // namespace HRI
}  // namespace TOLMZorv
