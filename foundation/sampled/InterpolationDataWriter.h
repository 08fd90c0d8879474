#pragma once
// Writer of the binary interpolation data format (see InterpolationDataReader).
#include "foundation/sampled/InterpolationData.h"

namespace TOLMZorv {
namespace HRI {

class InterpolationDataWriter {
 public:
  /// Writes header and samples; the number of bytes written, or -1 when the
  /// buffer is too small (a larger one is fine).
  static int writeToBuffer(TOLMMotion::AbstractInterpolationData* data, void* buf, int size);
  /// Replaces the file at `path` atomically (temporary file in the same folder,
  /// then rename): 0, or -1 when it could not be written, in which case an
  /// earlier file at that path is left as it was.
  static int writeToFile(TOLMMotion::AbstractInterpolationData* data, const char* path);
  /// Writes the sample part; its size in bytes.
  static int _writeToData(TOLMMotion::AbstractInterpolationData* data, double* out);
};

}  // namespace HRI
}  // namespace TOLMZorv
