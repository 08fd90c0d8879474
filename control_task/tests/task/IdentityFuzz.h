#pragma once
#include <cstddef>
#include <cstdint>

/// Fuzz entry of the readers of the arm's identity: the first byte picks the
/// reader (firmware text, end-tool reader output, or the serial-number,
/// zero-position or torque-constant file, which the rest becomes in the
/// robot-spec folder of the settings), the rest is its input. Every result is
/// checked against the readers' rules: a refused or unreadable file changes
/// nothing and says why, a taken one holds every joint within its bounds. A
/// broken rule aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

/// The same for one reader and text; true when the reader took the input.
bool checkIdentityInput(int reader, const char* data, size_t size);
