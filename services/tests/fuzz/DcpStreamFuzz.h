#pragma once
// Fuzz entry of the direct-control request stream: the bytes arrive on a
// socket pair as a client would send them (headers, data parts, extended
// blocks, in any order and cut anywhere) and the connection serves them
// through the command table against a controller that is not ticked.
#include <cstddef>
#include <cstdint>

namespace DcpFuzz {
/// Serves one input; returns 0. Every answer is read back and checked for a
/// well-formed header.
int dcpStreamFuzzOne(const uint8_t* data, size_t size);
/// Frames (headers with data) that the fuzz run checked, over the process.
long answeredFrames();
}  // namespace DcpFuzz
