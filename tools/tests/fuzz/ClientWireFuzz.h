#pragma once
// Fuzz entry of zorv_client's parsers of what a server sends: the pendant
// link's frames and the JSON in them, and the direct-control answers. It
// aborts on a broken rule; the libFuzzer target and the seeded mutation test
// of every build call it.
#include <cstddef>
#include <cstdint>

namespace ClientWireFuzz {

/// The first byte picks the parser. Pendant (even): the rest is a server's
/// stream, read whole and in pieces of (second byte % 7 + 1) bytes by a
/// reader with a 64-byte limit; both readings give the same frames, each
/// frame within the limit and its text a part of the input, and a broken
/// stream stays broken. Direct control (odd): the next 56 bytes are an
/// answer's header and the rest its data, read as the answer of every
/// command. What became of it: the frames delivered, or 1 when the header
/// was taken.
int check(const uint8_t* data, size_t size);

}  // namespace ClientWireFuzz
