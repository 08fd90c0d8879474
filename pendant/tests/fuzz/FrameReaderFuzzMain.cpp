/*
 * Feeds each libFuzzer input to checkFrameStream; the frame count is dropped.
 */
#include "PendantFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PendantFuzz::checkFrameStream(data, size);
  return 0;
}
