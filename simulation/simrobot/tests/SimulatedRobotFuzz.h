#pragma once
// Fuzz entry of the simulated robot's description reader, shared by the
// libFuzzer target and the seeded mutation test.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
