#pragma once
// The frame of the pendant link, the same in both directions:
//
//   offset  size  field
//   0       1     start byte: 0x02 a JSON-RPC request (a call from the pendant
//                 or a push from the robot), 0x04 an answer from the robot
//   1       4     N, the length of the JSON text, 32-bit little-endian
//   5       N     the JSON text, no terminator
//   5 + N   1     end byte: 0x03 after 0x02, 0x05 after 0x04
//
// A frame is N + 6 bytes; a receiver accepts N from 0 to 67,108,862.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TOLMZorv {
namespace HRI {
namespace GUIPacket {

constexpr uint8_t kRequestStart = 0x02;
constexpr uint8_t kRequestEnd = 0x03;
constexpr uint8_t kAnswerStart = 0x04;
constexpr uint8_t kAnswerEnd = 0x05;

constexpr size_t kHeaderSize = 5;
/// Bytes around the text: start byte, length, end byte.
constexpr size_t kFrameOverhead = 6;
/// The receive buffer the JSON text of a frame is read into.
constexpr size_t kReceiveBufferSize = 67108864;
/// Largest N a receiver accepts.
constexpr uint32_t kMaxTextLength = 67108862;

/// Socket event raised for a length outside 0..kMaxTextLength (the connection
/// is then closed).
constexpr unsigned int kEventOversizedLength = 3843;

/// The end byte that belongs to a start byte (0 for an unknown start byte).
inline uint8_t endByteFor(uint8_t start) {
  return start == kRequestStart ? kRequestEnd : start == kAnswerStart ? kAnswerEnd : 0;
}

inline uint32_t readLength(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

/// The whole frame of `text` with the given start byte.
inline std::vector<unsigned char> encode(uint8_t start, const std::string& text) {
  std::vector<unsigned char> frame(text.size() + kFrameOverhead);
  const uint32_t n = static_cast<uint32_t>(text.size());
  frame[0] = start;
  frame[1] = static_cast<unsigned char>(n);
  frame[2] = static_cast<unsigned char>(n >> 8);
  frame[3] = static_cast<unsigned char>(n >> 16);
  frame[4] = static_cast<unsigned char>(n >> 24);
  if (!text.empty()) text.copy(reinterpret_cast<char*>(frame.data()) + kHeaderSize, text.size());
  frame[kHeaderSize + text.size()] = endByteFor(start);
  return frame;
}

}  // namespace GUIPacket
}  // namespace HRI
}  // namespace TOLMZorv
