#pragma once
#include <cstddef>
#include <cstdint>

// Feeds one program JSON text to the program builder and checks what comes
// back: a program whose tree keeps its invariants, or null with a reason.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

/// The same check; true when a program was built, false when it was refused.
bool fuzzProgramBuilder(const uint8_t* data, size_t size);
