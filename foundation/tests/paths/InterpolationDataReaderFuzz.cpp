/*
 * Runs one input through the binary or text trajectory reader and aborts if an accepted result
 * breaks a length, axis or finiteness rule; a refused input simply returns 0.
 */
#include "foundation/tests/paths/InterpolationDataReaderFuzz.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/sampled/InterpolationDataReader.h"

using TOLMMotion::AbstractInterpolationData;
using TOLMZorv::HRI::InterpolationDataReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] & 3;
  const int dofs[4] = {-1, 6, 7, 0};
  // Bits 2 and 3 index the table: byte 4 means binary with 6, byte 9 means text with 7.
  InterpolationDataReader::setDefaultJointDof(dofs[(data[0] >> 2) & 3]);
  const size_t n = size - 1;
  std::unique_ptr<char[]> copy(new char[n ? n : 1]);
  if (n) std::memcpy(copy.get(), data + 1, n);
  std::unique_ptr<AbstractInterpolationData> result(
      mode & 1 ? InterpolationDataReader::readBufferTextFormat(copy.get(), static_cast<int>(n))
               : InterpolationDataReader::readBuffer(copy.get(), static_cast<int>(n)));
  if (result) {
    // Every accepted container holds what it announces, within capacity.
    if (result->trajLen < 0 || result->trajLen > AbstractInterpolationData::MAX_SAMPLES) std::abort();
    const int axes = result->getTrajDataSetSize();
    if (!((result->type == 1 && (axes == 6 || axes == 7)) || (result->type == 2 && axes == 6))) std::abort();
    double sum = 0;
    for (int i = 0; i < result->trajLen; ++i)
      for (int s = 0; s < 3; ++s)
        for (int k = 0; k < axes; ++k) sum += result->getTrajData(s, i, k);
    // A sum of finite doubles may overflow to infinity but cannot become NaN.
    if (sum != sum && (mode & 1) == 0) std::abort();  // binary samples are finite
  }
  // The setting outlives the call, so it is put back before the next input.
  InterpolationDataReader::setDefaultJointDof(-1);
  return 0;
}
