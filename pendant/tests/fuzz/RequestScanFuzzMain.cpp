/*
 * Runs the scan check on raw fuzzer bytes, with no claim of well-formedness.
 */
#include "PendantFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PendantFuzz::checkRequestScan(reinterpret_cast<const char*>(data), size, false);
  return 0;
}
