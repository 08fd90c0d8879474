/*
 * Turns the binary or text form of a sampled trajectory into a newly allocated container that the
 * caller owns. The binary readers decode the header and hand readBinary a callback that fills in
 * the samples; the text readers wrap their source in a stream buffer and share readText. Both
 * paths go through prepare, which classifies the header and creates the container before any
 * sample is stored, and both set the length only after the samples are in. A Target owns the
 * container until success, so an early return frees it. Calls share only the atomic joint count.
 */
#include "foundation/sampled/InterpolationDataReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/sampled/InterpolationDataFormat.h"

namespace TOLMZorv {
namespace HRI {

using TOLMMotion::AbstractInterpolationData;
using TOLMMotion::JointInterpolationData;
using TOLMMotion::TaskInterpolationData;
namespace fmt = InterpolationDataFormat;

std::atomic<int> InterpolationDataReader::_defaultJointDof{-1};

void InterpolationDataReader::setDefaultJointDof(int dof) { _defaultJointDof.store(dof); }

namespace {

// RefusedJointCount is separate from BadFormat because prepare turns the first away silently and
// prints the format message for the second.
enum class Kind { Joint6, Joint7, Task, RefusedJointCount, BadFormat };

Kind classify(const fmt::Header& h) {
  // Loaded once, so both joint tests of a call judge by the same value even if another thread
  // stores a new one in between.
  const int dof = InterpolationDataReader::_defaultJointDof.load();
  // With a stored count of 7, a joint header with dsSize 6 gives RefusedJointCount; with 6 or -1
  // it gives Joint6. A joint header with dsSize 5 matches no test and ends as BadFormat whatever
  // the setting.
  if (h.type == AbstractInterpolationData::JOINT_DATA && h.dsNum == 3 && h.dsSize == 6)
    return dof == 6 || dof == -1 ? Kind::Joint6 : Kind::RefusedJointCount;
  if (h.type == AbstractInterpolationData::JOINT_DATA && h.dsNum == 3 && h.dsSize == 7)
    return dof == 7 || dof == -1 ? Kind::Joint7 : Kind::RefusedJointCount;
  // Task data also has six values per set, so only the type tells it from six-joint data, and the
  // joint count setting plays no part.
  if (h.type == AbstractInterpolationData::TASK_DATA && h.dsNum == 3 && h.dsSize == 6) return Kind::Task;
  return Kind::BadFormat;
}

// Uniform access to the three containers the reader creates.
struct Target {
  // Sole owner of the container. The pointers in `sets` were obtained from it, so they must not be
  // used after it is deleted; moving the Target leaves the container where it is.
  std::unique_ptr<AbstractInterpolationData> data;
  double* sets[3] = {nullptr, nullptr, nullptr};
  int axes = 0;

  // Finds the concrete type by trial casts. With no container every cast gives null and the result
  // is false.
  bool setLength(int freq, int len) {
    if (auto* j6 = dynamic_cast<JointInterpolationData<6>*>(data.get())) return j6->setLength(freq, len);
    if (auto* j7 = dynamic_cast<JointInterpolationData<7>*>(data.get())) return j7->setLength(freq, len);
    if (auto* t = dynamic_cast<TaskInterpolationData*>(data.get())) return t->setLength(freq, len);
    return false;
  }
};

template <class T>
Target makeTarget() {
  Target t;
  // The arrays are left uninitialised: pages are only touched for the rows
  // that are read.
  T* d = new (std::nothrow) T;
  // An empty Target stands for lack of memory; readBinary and readText test `data` and report a
  // failed read.
  if (!d) return t;
  t.data.reset(d);
  // Keeping the base pointers lets the decoding loops index memory directly: row i of set s starts
  // at sets[s] + i * axes.
  for (int s = 0; s < 3; ++s) t.sets[s] = d->getTrajDataSet(s);
  t.axes = d->getTrajDataSetSize();
  return t;
}

Target create(Kind kind) {
  switch (kind) {
    case Kind::Joint6: return makeTarget<JointInterpolationData<6>>();
    case Kind::Joint7: return makeTarget<JointInterpolationData<7>>();
    case Kind::Task: return makeTarget<TaskInterpolationData>();
    default: return Target();
  }
}

// The length comes from the input and later drives the row index, so it must be checked before any
// row is written. Zero is accepted and gives an empty trajectory.
bool validLength(const fmt::Header& h) { return h.trajLen >= 0 && h.trajLen <= AbstractInterpolationData::MAX_SAMPLES; }

// Decodes `count` binary samples starting at row `first`. Non-finite values are
// refused: a NaN or infinite reference would reach the joint torques.
bool decodeSamples(Target& t, const unsigned char* p, int first, int count) {
  // The input is ordered by sample, the container by set. With 6 axes a sample takes 144 bytes, so
  // for `first` 0 the values of sample 2, set 1 start at byte 2 * 144 + 48 = 336 and go to sets[1]
  // + 12. `p` starts at the current block, while `first` counts from the start of the trajectory.
  const int axes = t.axes;
  for (int i = first; i < first + count; ++i)
    for (int s = 0; s < 3; ++s) {
      double* row = t.sets[s] + static_cast<size_t>(i) * axes;
      for (int k = 0; k < axes; ++k, p += 8) {
        row[k] = fmt::loadDouble(p);
        // The refused value is already stored, which does no harm because readBinary drops the
        // whole container on false.
        if (!std::isfinite(row[k])) return false;
      }
    }
  return true;
}

struct Texts {
  const char* title;
  const char* sizeError;
  const char* formatError;
  const char* success;
  const char* failed;
};

const Texts bufferTexts = {"InterpolationDataReader::readBuffer()",
                           "InterpolationDataReader : readBuffer() Buffer size Error!",
                           "InterpolationDataReader : readBuffer() Buffer format error!",
                           "InterpolationDataReader : readBuffer() Buffer read success!",
                           "InterpolationDataReader : readBuffer() Buffer read failed!"};
// No title here: readFile prints its own heading with the file size.
const Texts fileTexts = {nullptr, "InterpolationDataReader : readFile() File size error!",
                         "InterpolationDataReader : readFile() File format error!",
                         "InterpolationDataReader : readFile() Buffer read success!",
                         "InterpolationDataReader : readFile() Buffer read failed!"};

// Header check of every form: false (after the format message where one is
// due) when the header is refused; otherwise `t` holds the new container, or
// nothing when the length is out of range or memory is short.
bool prepare(const fmt::Header& h, const char* formatError, Kind& kind, Target& t) {
  kind = classify(h);
  if (kind == Kind::RefusedJointCount) return false;
  if (kind == Kind::BadFormat) {
    fmt::say(formatError);
    return false;
  }
  // An empty `t` is not a refusal, so callers print their `failed` text rather than the format
  // message.
  if (validLength(h)) t = create(kind);
  return true;
}

// Steps shared by the binary readers once the header is known: size check,
// container, samples through `fill`, result.
template <class Fill>
AbstractInterpolationData* readBinary(const fmt::Header& h, int64_t size, const Texts& texts, Fill fill) {
  // Checked before the container is created, so a header that claims more samples than the input
  // holds costs no allocation. By the documented layout, 10 samples of 3 sets of 6 values need 20
  // + 1440 = 1460 bytes.
  if (fmt::binarySize(h) != size) {
    fmt::say(texts.sizeError);
    return nullptr;
  }
  Kind kind;
  Target t;
  if (!prepare(h, texts.formatError, kind, t)) return nullptr;
  // The order matters: `fill` writes through pointers that exist only with a container, and the
  // length is set only once the samples have been accepted.
  if (!t.data || !fill(t, h.trajLen) || !t.setLength(h.freq, h.trajLen)) {
    fmt::say(texts.failed);
    return nullptr;
  }
  fmt::say(texts.success);
  return t.data.release();
}

// A file descriptor that closes itself on every path.
struct FileHandle {
  int fd = -1;
  explicit FileHandle(const char* path) {
    // Non-blocking open so a named pipe cannot stall the caller; only regular
    // files are read.
    if (!path) return;
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // The check uses the open descriptor, not the path, so the file checked is the one that will
    // be read.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      // Keeps the destructor from closing the descriptor a second time and tells the readers that
      // the open failed.
      fd = -1;
    }
  }
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  int64_t size() const {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  // Reads up to n bytes; the count actually read.
  size_t read(unsigned char* p, size_t n) const {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      // An interrupted call has delivered nothing, so it is repeated.
      if (r < 0 && errno == EINTR) continue;
      // End of file and a read error both end the loop; the caller sees only a short count.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
};

// Stream buffer over a FileHandle for the text reader.
class FileStreamBuf : public std::streambuf {
 public:
  // Keeps a reference only, so the FileHandle must outlive this buffer.
  explicit FileStreamBuf(const FileHandle& f) : file(f) {}

 protected:
  int_type underflow() override {
    const size_t n = file.read(reinterpret_cast<unsigned char*>(buffer), sizeof buffer);
    if (n == 0) return traits_type::eof();
    setg(buffer, buffer, buffer + n);
    // The conversion keeps a byte of 0xFF distinct from the end-of-file value. The character stays
    // in the get area, as underflow must not consume it.
    return traits_type::to_int_type(buffer[0]);
  }

 private:
  const FileHandle& file;
  char buffer[1 << 16];
};

struct TextTexts {
  const char* title;
  const char* formatError;
  const char* success;
  const char* failed;
  // Printed with fputs, which adds no newline, so the text carries its own.
  const char* exceptionLine;
  bool progress;  // the file reader reports its steps
};

const TextTexts bufferTextTexts = {
    "InterpolationDataReader::readBufferTextFormat()",
    "InterpolationDataReader : readBufferTextFormat() Buffer format error!",
    "InterpolationDataReader : readBufferTextFormat() Buffer read success!",
    "InterpolationDataReader : readBufferTextFormat() Buffer read failed!",
    "InterpolationDataReader : readBufferTextFormat() Buffer read failed (Check the format)\n",
    false};
const TextTexts fileTextTexts = {
    "InterpolationDataReader::readFormattedTextFile()",
    "InterpolationDataReader : readFormattedTextFile() File format error!",
    "InterpolationDataReader : readFormattedTextFile() Buffer read success!",
    "InterpolationDataReader : readFormattedTextFile() Buffer read failed!",
    "InterpolationDataReader : readFormattedTextFile() File read failed (Check the format)\n",
    true};

AbstractInterpolationData* readText(std::istream& in, const TextTexts& texts) {
  fmt::Header h;
  in >> h.type >> h.freq >> h.dsNum >> h.dsSize >> h.trajLen;
  if (!in) h = fmt::Header();  // a header that cannot be read counts as zeros
  fmt::say(texts.title);
  fmt::printHeader(h);
  Kind kind;
  Target t;
  if (!prepare(h, texts.formatError, kind, t)) return nullptr;
  // The created, read and set progress lines are printed for six-joint files only; the allocated
  // and removed lines do not depend on the kind.
  const bool sixJoints = kind == Kind::Joint6;
  if (texts.progress && sixJoints && t.data) fmt::say("InterpolationDataReader: Data created");
  if (!t.data) {
    fmt::say(texts.failed);
    return nullptr;
  }
  if (texts.progress) fmt::say("InterpolationDataReader: Data allocated.");
  try {
    // Two samples with 7 axes read 2 * 3 * 7 = 42 numbers. A malformed number stops the loop just
    // as the end of the input does, with the same reason text.
    for (int i = 0; i < h.trajLen; ++i)
      for (int s = 0; s < 3; ++s) {
        double* row = t.sets[s] + static_cast<size_t>(i) * t.axes;
        for (int k = 0; k < t.axes; ++k)
          if (!(in >> row[k])) throw std::runtime_error("File Eof");
      }
  } catch (const std::exception& e) {
    std::fputs(texts.exceptionLine, stdout);
    std::fputs(" - exception reason : ", stdout);
    fmt::say(e.what());
    return nullptr;
  }
  if (texts.progress && sixJoints) fmt::say("InterpolationDataReader: Data read.");
  const bool ok = t.setLength(h.freq, h.trajLen);
  if (texts.progress && sixJoints && ok) fmt::say("InterpolationDataReader: Data set.");
  if (texts.progress) fmt::say("InterpolationDataReader: Buffer removed.");
  if (!ok) {
    fmt::say(texts.failed);
    return nullptr;
  }
  fmt::say(texts.success);
  return t.data.release();
}

}  // namespace

AbstractInterpolationData* InterpolationDataReader::readBuffer(const void* buf, int size) {
  // Also turns away negative sizes, before loadHeader touches the bytes.
  if (!buf || size < fmt::HEADER_SIZE) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  const fmt::Header h = fmt::loadHeader(bytes);
  fmt::say(bufferTexts.title);
  fmt::printHeader(h);
  return readBinary(h, size, bufferTexts,
                    [&](Target& t, int len) { return decodeSamples(t, bytes + fmt::HEADER_SIZE, 0, len); });
}

AbstractInterpolationData* InterpolationDataReader::readFile(const char* path) {
  FileHandle file(path);
  if (file.fd < 0) return nullptr;
  const int64_t fileSize = file.size();
  unsigned char head[fmt::HEADER_SIZE] = {};
  // A file shorter than the header reads as zeros and fails the size check.
  if (file.read(head, sizeof head) != sizeof head) std::memset(head, 0, sizeof head);
  const fmt::Header h = fmt::loadHeader(head);
  std::printf("InterpolationDataReader::readFile() \t//fileSize=%lld\n", static_cast<long long>(fileSize));
  fmt::printHeader(h);
  // The descriptor already stands just behind the header, so the first block read here starts with
  // sample 0.
  return readBinary(h, fileSize, fileTexts, [&](Target& t, int len) {
    // Read in blocks of samples rather than value by value: a full file is
    // 69 MB and should load at disk speed.
    const size_t sampleBytes = static_cast<size_t>(3) * t.axes * 8;
    const int perBlock = 8192;
    std::vector<unsigned char> block;
    try {
      // 8192 samples of 6 axes take 1,179,648 bytes; a shorter trajectory gets a smaller block.
      block.resize(sampleBytes * static_cast<size_t>(std::min(len, perBlock)));
    } catch (const std::bad_alloc&) {
      return false;
    }
    // For 20000 samples the blocks start at 0, 8192 and 16384, and the last one holds 3616.
    for (int first = 0; first < len; first += perBlock) {
      const int count = std::min(perBlock, len - first);
      const size_t n = sampleBytes * static_cast<size_t>(count);
      if (file.read(block.data(), n) != n || !decodeSamples(t, block.data(), first, count)) return false;
    }
    return true;
  });
}

AbstractInterpolationData* InterpolationDataReader::readBufferTextFormat(char* buf, int size) {
  // A null buffer or a size below 1 becomes an empty range, whose header cannot be read and is
  // refused as a format error. The length bounds the reading, so no terminating zero is needed.
  membuf mb(buf ? buf : "", buf && size > 0 ? static_cast<std::size_t>(size) : 0);
  std::istream in(&mb);
  return readText(in, bufferTextTexts);
}

AbstractInterpolationData* InterpolationDataReader::readFormattedTextFile(const char* path) {
  FileHandle file(path);
  if (file.fd < 0) return nullptr;
  FileStreamBuf sb(file);
  std::istream in(&sb);
  return readText(in, fileTextTexts);
}

}  // namespace HRI
}  // namespace TOLMZorv
