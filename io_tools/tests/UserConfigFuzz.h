#pragma once
#include <cstddef>
#include <cstdint>

/// Fuzz entry of the user-configuration parser: the bytes are a
/// "UserConfig.json" text; it is read, checked and taken as the store does it,
/// and every accepted document is checked against its parsed lists. Aborts on
/// a broken rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

/// The same for a text; what became of it: 0 it did not parse, 1 it parsed
/// but is not an object (refused as a whole), 2 it was taken.
int checkUserConfigText(const char* data, size_t size);
