/*
 * Serialises a trajectory container into the binary format, a header followed by the samples.
 * writeToFile sizes a heap buffer, lets writeToBuffer fill it and passes the bytes to the atomic
 * file writer, so a failed conversion never touches the target path. The sample layout is produced
 * in writeSamples alone, and the public methods check the length before they call it.
 */
#include "foundation/sampled/InterpolationDataWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "foundation/sampled/InterpolationDataFormat.h"
#include "platform/AtomicFile.h"

namespace TOLMZorv {
namespace HRI {

using TOLMMotion::AbstractInterpolationData;
namespace fmt = InterpolationDataFormat;

namespace {

fmt::Header headerOf(const AbstractInterpolationData* data) {
  fmt::Header h;
  h.type = data->type;
  h.freq = data->freq;
  h.dsNum = data->getTrajDataSetNum();
  h.dsSize = data->getTrajDataSetSize();
  h.trajLen = data->trajLen;
  return h;
}

// The sample part goes 20 bytes into the caller's buffer, so it is written
// byte-wise, never through a (misaligned) double pointer.
int writeSamples(const AbstractInterpolationData* data, unsigned char* out) {
  const int sets = data->getTrajDataSetNum();
  const int axes = data->getTrajDataSetSize();
  unsigned char* p = out;
  // Sample, then set, then axis: the order in which the reader's decodeSamples consumes the
  // values.
  for (int i = 0; i < data->trajLen; ++i)
    for (int j = 0; j < sets; ++j)
      for (int k = 0; k < axes; ++k, p += 8) fmt::storeDouble(p, data->getTrajData(j, i, k));
  return static_cast<int>(p - out);
}

}  // namespace

int InterpolationDataWriter::_writeToData(AbstractInterpolationData* data, double* out) {
  // No size is passed in, so the caller must provide room for trajLen * sets * axes doubles. A
  // refusal gives 0 here, not -1 as in the other methods.
  if (!data || !out || data->trajLen < 0 || data->trajLen > AbstractInterpolationData::MAX_SAMPLES) return 0;
  return writeSamples(data, reinterpret_cast<unsigned char*>(out));
}

int InterpolationDataWriter::writeToBuffer(AbstractInterpolationData* data, void* buf, int size) {
  if (!data) return -1;
  const fmt::Header h = headerOf(data);
  fmt::say("InterpolationDataWriter::writeBuffer()");
  fmt::printHeader(h);
  // A container whose trajLen was set out of range by hand has no valid form.
  const int64_t need = h.trajLen <= AbstractInterpolationData::MAX_SAMPLES ? fmt::binarySize(h) : -1;
  // `need` is 64 bits wide, so the comparison with `size` is made without narrowing it.
  if (need < 0 || !buf || size < need) {
    fmt::say("InterpolationDataWriter : writeToBuffer() Buffer size is not matched.");
    return -1;
  }
  auto* bytes = static_cast<unsigned char*>(buf);
  fmt::storeHeader(bytes, h);
  return fmt::HEADER_SIZE + writeSamples(data, bytes + fmt::HEADER_SIZE);
}

int InterpolationDataWriter::writeToFile(AbstractInterpolationData* data, const char* path) {
  if (!data || !path) return -1;
  const int64_t need = data->trajLen >= 0 && data->trajLen <= AbstractInterpolationData::MAX_SAMPLES
                           ? fmt::binarySize(headerOf(data))
                           : -1;
  // An invalid length or a failed allocation both leave the buffer empty, and the next step
  // reports them alike.
  std::unique_ptr<unsigned char[]> buffer(need > 0 ? new (std::nothrow) unsigned char[need] : nullptr);
  fmt::say("InterpolationDataWriter : writeToFile() Try write to buffer.");
  const int written = buffer ? writeToBuffer(data, buffer.get(), static_cast<int>(need)) : -1;
  // A successful conversion returns at least the header size, even for an empty trajectory, so
  // zero can only mean failure.
  if (written <= 0) {
    fmt::say("InterpolationDataWriter : writeToFile() write to buffer failed.");
    return -1;
  }
  if (!TOLMPlatform::writeFileAtomically(path, buffer.get(), static_cast<size_t>(written))) {
    fmt::say("InterpolationDataWriter : writeToFile() file write failed.");
    return -1;
  }
  fmt::say("InterpolationDataWriter : writeToFile() file write done.");
  return 0;
}

}  // namespace HRI
}  // namespace TOLMZorv
