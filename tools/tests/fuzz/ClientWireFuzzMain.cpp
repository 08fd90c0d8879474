/*
 * Hands each libFuzzer input to the shared check, ignoring its count.
 */
#include "ClientWireFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClientWireFuzz::check(data, size);
  return 0;
}
