#pragma once
// Byte layout shared by the simulation and graphics protocols: every packet
// starts with 'N', 'S' and a type byte and ends with 'N', 'U', '\r', '\n'
// ('N', 'E', '\r', '\n' for description packets); integers and reals are
// little-endian, reals are 32-bit floats, whatever the machine is.
#include <cstdint>
#include <cstring>

#include "foundation/model/LieGroup.h"

namespace TOLMHelper {
namespace ViskelWire {

/// Twelve floats per pose: rotation column 0, 1, 2 (rows 0 to 2 each), then the
/// position in metres.
constexpr int kPoseFloats = 12;
constexpr int kPoseBytes = kPoseFloats * 4;

inline void putUInt32(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v >> 16);
  out[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t getUInt32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

inline void putInt32(unsigned char* out, int32_t v) { putUInt32(out, static_cast<uint32_t>(v)); }
inline int32_t getInt32(const unsigned char* in) { return static_cast<int32_t>(getUInt32(in)); }

inline void putFloat(unsigned char* out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  putUInt32(out, bits);
}

inline float getFloat(const unsigned char* in) {
  const uint32_t bits = getUInt32(in);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

/// 'N', 'S', type.
inline void putHead(unsigned char* out, unsigned char type) {
  out[0] = 'N';
  out[1] = 'S';
  out[2] = type;
}

/// 'N', 'U', '\r', '\n': the end of a data packet.
inline void putDataTail(unsigned char* out) {
  out[0] = 'N';
  out[1] = 'U';
  out[2] = '\r';
  out[3] = '\n';
}

/// 'N', 'E', '\r', '\n': the end of a description packet.
inline void putDescriptionTail(unsigned char* out) {
  out[0] = 'N';
  out[1] = 'E';
  out[2] = '\r';
  out[3] = '\n';
}

/// The twelve floats of a pose, in wire order.
inline void poseFloats(const LieGroup::HTransform& T, float out[kPoseFloats]) {
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) out[3 * c + r] = static_cast<float>(T(r, c));
  for (int r = 0; r < 3; ++r) out[9 + r] = static_cast<float>(T(r, 3));
}

/// Writes the twelve floats of a pose (48 bytes).
inline void putPose(unsigned char* out, const LieGroup::HTransform& T) {
  float f[kPoseFloats];
  poseFloats(T, f);
  for (int i = 0; i < kPoseFloats; ++i) putFloat(out + 4 * i, f[i]);
}

}  // namespace ViskelWire
}  // namespace TOLMHelper
