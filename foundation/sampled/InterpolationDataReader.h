#pragma once
// Reader of the interpolation data format (binary and text, from memory or
// from a file). Binary layout, little-endian: five int32 (type, freq, dsNum,
// dsSize, trajLen), then per sample dsSize positions, dsSize velocities and
// dsSize accelerations as IEEE-754 doubles; exactly 20 + trajLen*dsNum*dsSize*8
// bytes. The text form holds the same numbers separated by white space.
//
// Every operation returns a new container (owned by the caller, deleted through
// the virtual destructor) or null, and reports on standard output.
#include <atomic>
#include <cstddef>
#include <streambuf>

#include "foundation/sampled/InterpolationData.h"

namespace TOLMZorv {
namespace HRI {

class InterpolationDataReader {
 public:
  /// Reads a caller's memory range without copying it.
  class membuf : public std::streambuf {
   public:
    membuf(const char* begin, std::size_t length) {
      char* b = const_cast<char*>(begin);
      setg(b, b, b + length);
    }
  };

  /// Joint count that joint data must have: -1 accepts 6 and 7, 6 or 7 only
  /// that count, any other value refuses all joint data.
  static void setDefaultJointDof(int dof);

  static TOLMMotion::AbstractInterpolationData* readBuffer(const void* buf, int size);
  static TOLMMotion::AbstractInterpolationData* readBufferTextFormat(char* buf, int size);
  /// Files must be regular files: devices, pipes and folders are refused, so a
  /// client naming one cannot block or flood the reading thread.
  static TOLMMotion::AbstractInterpolationData* readFile(const char* path);
  static TOLMMotion::AbstractInterpolationData* readFormattedTextFile(const char* path);

  // Written once by the control task during configuration and read by every
  // reader thread; atomic so that no reader ever sees a torn value.
  static std::atomic<int> _defaultJointDof;
};

}  // namespace HRI
}  // namespace TOLMZorv
