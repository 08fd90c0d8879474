#pragma once
// Fuzz entry of the pick-and-place items: program JSON text in, the program
// built with the real controller's geometry, its pick-and-place commands
// checked. Aborts on a broken invariant; true when the program was built.
#include <cstddef>
#include <cstdint>

bool fuzzPickPlaceProgram(const uint8_t* data, size_t size);
