/*
 * Hands each libFuzzer input, unchanged, to the request text check.
 */
#include "PendantFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PendantFuzz::checkRequestText(reinterpret_cast<const char*>(data), size);
  return 0;
}
