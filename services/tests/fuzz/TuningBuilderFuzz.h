#pragma once
// Fuzz entry of the tuning program's builder over program text: builds, and
// when a program comes out, checks what the tuning run relies on (tree links,
// move pointers into the move list, loops run once, only moves and loops
// enabled, every move at level 1). Aborts on a broken invariant; true when a
// program was built.
#include <cstddef>
#include <cstdint>

bool fuzzTuningBuilder(const uint8_t* data, size_t size);
