#pragma once
// Fuzz entries of the pendant link's parsers of outside input. Each
// aborts on a broken rule; the libFuzzer targets and the seeded mutation
// tests of every build call them.
#include <cstddef>
#include <cstdint>

namespace PendantFuzz {

/// Reads the bytes as a pendant connection's stream, once whole and once
/// split into small pieces, and checks that both readings give the same
/// frames and outcomes and that every frame is a well-formed part of the
/// input. The number of frames delivered.
int checkFrameStream(const uint8_t* data, size_t size);

/// Answers the bytes as one request text with the real procedure table on a
/// controller and checks the answer: a JSON-RPC 2.0 answer object (or an
/// array of them), with the request's method name in a result. What became
/// of it: 0 no answer text, 1 an error answer, 2 a result.
int checkRequestText(const char* data, size_t size);

/// Scans the bytes as a request text under small limits, checks the verdict
/// against the limits, and for a text the scan lets through checks that the
/// JSON-RPC layer's parser builds no more values and levels than the scan
/// counted (exactly as many when `wellFormed`: one value, no comment, no
/// trailing text, no repeated key) and holds no more memory while it reads
/// than a multiple of the scan's count allows. What became of it: 0 the
/// parser refused it, 1 too many values, 2 too deep, 3 parsed, 4 a string
/// or number too long.
int checkRequestScan(const char* data, size_t size, bool wellFormed);

}  // namespace PendantFuzz
