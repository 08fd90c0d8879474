/*
 * Passes each libFuzzer input to the tools file check.
 */
#include "programs/tests/fuzz/PendantFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PendantFileFuzz::checkToolsFile(data, size);
  return 0;
}
