#pragma once
#include <cstddef>
#include <cstdint>

// Feeds one input to the trajectory reader: the first byte chooses the form
// (binary or text) and the joint-count setting, the rest is the data, copied
// into a buffer of exactly its size so that any read past it is caught.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
