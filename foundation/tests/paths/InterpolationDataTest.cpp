// Sampled-trajectory containers, reader and writer. Files and buffers are built
// here byte by byte (packed little-endian header and doubles), independently of
// the writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sampled/InterpolationData.h"
#include "foundation/sampled/InterpolationDataReader.h"
#include "foundation/sampled/InterpolationDataWriter.h"
#include "platform/testing/TestEnvironment.h"

using TOLMMotion::AbstractInterpolationData;
using TOLMMotion::JointInterpolationData;
using TOLMMotion::TaskInterpolationData;
using TOLMZorv::HRI::InterpolationDataReader;
using TOLMZorv::HRI::InterpolationDataWriter;

namespace {

using Data = std::unique_ptr<AbstractInterpolationData>;

// Emits the low byte first whatever the host's byte order: 500 (0x1F4) becomes F4 01 00 00. The
// cast to unsigned keeps the shifts well defined for negative values such as the -6 used below.
void putInt(std::string& s, int32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
}
// The bit pattern is copied into an integer and then shifted out, so NaN payloads and signed zeros
// would survive unchanged and the result does not depend on the host's byte order.
void putDouble(std::string& s, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// Value of sample i, set j, axis k used throughout: distinct and exact.
double sampleValue(int i, int j, int k) { return i * 0.5 + j * 100.0 + k * 0.001 - 7.25; }

// Builds the 20-byte header, then the doubles ordered by sample, set and axis, so six axes take 3
// * 6 * 8 = 144 bytes per sample and seven take 168. Passing samples separately makes the header
// announce a different length from the one present; -1 means they agree.
std::string binary(int type, int freq, int dsNum, int dsSize, int trajLen, int samples = -1) {
  std::string s;
  putInt(s, type);
  putInt(s, freq);
  putInt(s, dsNum);
  putInt(s, dsSize);
  putInt(s, trajLen);
  if (samples < 0) samples = trajLen;
  for (int i = 0; i < samples; ++i)
    for (int j = 0; j < dsNum; ++j)
      for (int k = 0; k < dsSize; ++k) putDouble(s, sampleValue(i, j, k));
  return s;
}

// The header mixes spaces, a newline and a tab so that the reader has to accept each as a
// separator. The count in numbers caps the values written: one less than trajLen * 3 * dsSize
// gives a text that stops just short of its announced end.
std::string text(int type, int freq, int dsSize, int trajLen, int numbers) {
  std::string s = std::to_string(type) + " " + std::to_string(freq) + "\n3 " + std::to_string(dsSize) + "\t" +
                  std::to_string(trajLen) + "\n";
  int written = 0;
  for (int i = 0; i < trajLen; ++i) {
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < dsSize && written < numbers; ++k, ++written) {
        // Seventeen significant digits bring a double back exactly, which is why the tests can
        // compare parsed values with equality rather than a tolerance.
        char b[64];
        std::snprintf(b, sizeof b, "%.17g ", sampleValue(i, j, k));
        s += b;
      }
    s += "\n";
  }
  return s;
}

// Result and printed text are kept together because the reader's messages are checked as closely
// as the data. A null data means the input was refused.
struct Captured {
  Data data;
  std::string out;
};

// The callable returns a raw pointer, which the unique_ptr takes over and frees. GoogleTest allows
// one stdout capture at a time, so f must not start its own, and nothing may print between the two
// capture calls that a test does not expect.
template <class F>
Captured capture(F f) {
  testing::internal::CaptureStdout();
  Captured c;
  c.data.reset(f());
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

Captured readBuf(const std::string& b) {
  return capture([&] { return InterpolationDataReader::readBuffer(b.data(), static_cast<int>(b.size())); });
}
// Taken by value so that &b[0] is a writable pointer into a private copy, and the caller's text
// stays as it was.
Captured readText(std::string b) {
  return capture([&] { return InterpolationDataReader::readBufferTextFormat(&b[0], static_cast<int>(b.size())); });
}

// Mind the argument order: getTrajData takes set, sample, axis, while sampleValue takes sample,
// set, axis. A failed ASSERT leaves just this helper, so the calling test carries on with its next
// statement.
void expectSamples(const AbstractInterpolationData& d, int n, int axes) {
  ASSERT_EQ(d.trajLen, n);
  ASSERT_EQ(d.getTrajDataSetSize(), axes);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < axes; ++k) ASSERT_EQ(d.getTrajData(j, i, k), sampleValue(i, j, k)) << i << j << k;
}

// The joint count is a static setting shared by all tests in the process. Restoring it in a
// destructor also covers an early return from a failed ASSERT, which would otherwise make later
// tests refuse valid data.
struct DofGuard {
  ~DofGuard() { InterpolationDataReader::setDefaultJointDof(-1); }
};

// The line printed for an empty six-joint header, shared by the checks that expect the exact
// output.
const char* kHeader100 = "type=1, freq=100, dsNum=3, dsSize=6, trajLen=0\n";

}  // namespace

// Two samples of six axes fill arrays of 12, and the offsets 0, 10 and 20 show which set a value
// came from. The flat index is sample * 6 + axis, so qddotd(1, 2) reads element 8, which is 28,
// and qdotd(1, 5) reads element 11, which is 21.
TEST(InterpolationData, ContainerAccessors) {
  auto d = std::make_unique<JointInterpolationData<6>>();
  EXPECT_EQ(d->type, 1);
  EXPECT_EQ(d->getDIM(), 6);
  EXPECT_EQ(d->getTrajDataSetNum(), 3);
  std::vector<double> q(12), qd(12), qdd(12);
  for (int i = 0; i < 12; ++i) q[i] = i, qd[i] = 10 + i, qdd[i] = 20 + i;
  ASSERT_TRUE(d->setData(250, q.data(), qd.data(), qdd.data(), 2));
  EXPECT_EQ(d->freq, 250);
  EXPECT_DOUBLE_EQ(d->period, 0.004);
  EXPECT_EQ(d->qddotd(1, 2), 28.0);
  EXPECT_EQ(d->qddotd()[0], 20.0);
  EXPECT_EQ(d->qdotd(1, 5), 21.0);
  EXPECT_EQ(d->getTrajData(0, 1, 3), 9.0);
  EXPECT_EQ(d->getTrajData(0, 1, 6), 0.0);  // axis out of range
  EXPECT_EQ(d->getTrajData(3, 1, 0), 0.0);  // set out of range
  EXPECT_EQ(d->getTrajData(-1, 1, 0), 0.0);
  EXPECT_EQ(d->getTrajDataSet(2), d->qddotd());
  EXPECT_EQ(d->getTrajDataSet(3), nullptr);
  // Refused lengths change nothing.
  EXPECT_FALSE(d->setData(1, q.data(), qd.data(), qdd.data(), AbstractInterpolationData::MAX_SAMPLES + 1));
  // The source arrays hold 12 values, so a bad length has to be refused before anything is copied.
  // The different frequency, 1 instead of 250, would reveal a call that stored some fields before
  // refusing.
  EXPECT_FALSE(d->setData(1, q.data(), qd.data(), qdd.data(), -1));
  EXPECT_EQ(d->trajLen, 2);
  EXPECT_EQ(d->freq, 250);

  auto t = std::make_unique<TaskInterpolationData>();
  EXPECT_EQ(t->type, 2);
  EXPECT_EQ(t->getTrajDataSetSize(), 6);
  ASSERT_TRUE(t->setData(1000, q.data(), qd.data(), qdd.data(), 2));
  // Set 1 is the velocity array here: element 1 * 6 + 4 = 10 holds 10 + 10 = 20. Axis 6 on the
  // next line would be element 12, just past the stored samples, and must give 0.
  EXPECT_EQ(t->getTrajData(1, 1, 4), 20.0);
  EXPECT_EQ(t->getTrajData(1, 1, 6), 0.0);
}

// Covers the three accepted kinds: type 1 with six or seven axes, and type 2 with six. The period
// is the inverse of the frequency, so 500 gives 0.002. The whole output is compared, so a change
// to a message breaks this test too.
TEST(InterpolationDataReader, BinaryBufferKindsAndValues) {
  struct Case {
    int type, dsSize, axes;
  } cases[] = {{1, 6, 6}, {1, 7, 7}, {2, 6, 6}};
  for (const Case& c : cases) {
    Captured r = readBuf(binary(c.type, 500, 3, c.dsSize, 5));
    ASSERT_TRUE(r.data) << r.out;
    EXPECT_EQ(r.data->type, c.type);
    EXPECT_EQ(r.data->freq, 500);
    EXPECT_DOUBLE_EQ(r.data->period, 0.002);
    expectSamples(*r.data, 5, c.axes);
    EXPECT_EQ(r.out, "InterpolationDataReader::readBuffer()\ntype=" + std::to_string(c.type) +
                         ", freq=500, dsNum=3, dsSize=" + std::to_string(c.dsSize) +
                         ", trajLen=5\nInterpolationDataReader : readBuffer() Buffer read success!\n");
  }
  Captured seven = readBuf(binary(1, 500, 3, 7, 2));
  // The cast proves that the reader built the seven-axis class itself and did not just report
  // seven axes. Axis 6 is the one a six-axis container does not have.
  if (auto* j7 = dynamic_cast<JointInterpolationData<7>*>(seven.data.get()))
    EXPECT_EQ(j7->qd(1, 6), sampleValue(1, 0, 6));
  else
    ADD_FAILURE() << "seven-joint data expected";
}

TEST(InterpolationDataReader, BinaryBufferRefusals) {
  // Empty six-joint trajectory.
  Captured empty = readBuf(binary(1, 100, 3, 6, 0));
  ASSERT_TRUE(empty.data);
  EXPECT_EQ(empty.data->trajLen, 0);
  EXPECT_DOUBLE_EQ(empty.data->period, 0.01);
  EXPECT_EQ(empty.out, std::string("InterpolationDataReader::readBuffer()\n") + kHeader100 +
                           "InterpolationDataReader : readBuffer() Buffer read success!\n");

  // A single surplus byte is enough for refusal: the size has to match the header exactly, not
  // merely be large enough.
  Captured extra = readBuf(binary(1, 100, 3, 6, 0) + "x");
  EXPECT_FALSE(extra.data);
  EXPECT_EQ(extra.out, std::string("InterpolationDataReader::readBuffer()\n") + kHeader100 +
                           "InterpolationDataReader : readBuffer() Buffer size Error!\n");

  // Nineteen bytes cannot hold the five header integers. The buffer form then returns null without
  // printing even its opening line, unlike the file form, which prints a zeroed header for a file
  // that is too small.
  Captured shortBuf = readBuf(binary(1, 100, 3, 6, 0).substr(0, 19));
  EXPECT_FALSE(shortBuf.data);
  EXPECT_EQ(shortBuf.out, "");

  // The header announces three samples, 20 + 3 * 144 = 452 bytes, but two are present, 308 bytes.
  Captured truncated = readBuf(binary(1, 100, 3, 6, 3, 2));
  EXPECT_FALSE(truncated.data);
  EXPECT_NE(truncated.out.find("Buffer size Error!"), std::string::npos);

  // One fault in each: seven axes for type 2, an unknown type, two sets instead of three, and
  // three axes. Each body has the size its own header announces, so the refusal must come from the
  // format and not from a size mismatch.
  for (auto header :
       {binary(2, 100, 3, 7, 1), binary(3, 100, 3, 6, 1), binary(1, 100, 2, 6, 1), binary(1, 100, 3, 3, 1)}) {
    Captured bad = readBuf(header);
    EXPECT_FALSE(bad.data);
    EXPECT_NE(bad.out.find("InterpolationDataReader : readBuffer() Buffer format error!\n"), std::string::npos)
        << bad.out;
  }

  // Non-finite samples never reach a controller.
  std::string nan = binary(1, 100, 3, 6, 2);
  const double q = std::nan("");
  // Double 20 lies in the second sample, since each sample has 18: it is set 0, axis 2. A check
  // limited to the first sample would miss it.
  std::memcpy(&nan[20 + 8 * 20], &q, 8);
  Captured withNan = readBuf(nan);
  EXPECT_FALSE(withNan.data);
  EXPECT_NE(withNan.out.find("readBuffer() Buffer read failed!"), std::string::npos);
}

TEST(InterpolationDataReader, CraftedSizesDoNotWrap) {
  // trajLen chosen so that 20 + 144*trajLen wraps to 20 in 32-bit arithmetic;
  // the 20-byte buffer must still be refused as a size error.
  std::string h;
  // 144 * 2^28 equals 9 * 2^32, whose low 32 bits are all zero, so a wrapped product would add
  // nothing to the header size.
  for (int32_t v : {1, 100, 3, 6, static_cast<int32_t>(1u << 28)}) putInt(h, v);
  Captured r = readBuf(h);
  EXPECT_FALSE(r.data);
  EXPECT_NE(r.out.find("Buffer size Error!"), std::string::npos);
  std::string neg;
  // With zero samples the data size is 0 whatever the axis count, so the 20 bytes match and a size
  // check alone would let the -6 through.
  for (int32_t v : {1, 100, 3, -6, 0}) putInt(neg, v);
  EXPECT_FALSE(readBuf(neg).data);
}

// The setting restricts type 1 data: 6 or 7 admits that joint count and refuses the other, while
// -1 admits both. Type 2 data is accepted under the settings 6 and 5 tried here, although it has
// six axes of its own.
TEST(InterpolationDataReader, JointCountSetting) {
  DofGuard guard;
  const std::string seven = binary(1, 100, 3, 7, 4);
  InterpolationDataReader::setDefaultJointDof(6);
  Captured refused = readBuf(seven);
  EXPECT_FALSE(refused.data);
  // Only the header lines: the refusal itself is silent.
  EXPECT_EQ(refused.out, "InterpolationDataReader::readBuffer()\ntype=1, freq=100, dsNum=3, dsSize=7, trajLen=4\n");
  EXPECT_TRUE(readBuf(binary(1, 100, 3, 6, 4)).data);
  EXPECT_TRUE(readBuf(binary(2, 100, 3, 6, 4)).data);
  InterpolationDataReader::setDefaultJointDof(7);
  EXPECT_FALSE(readBuf(binary(1, 100, 3, 6, 4)).data);
  EXPECT_TRUE(readBuf(seven).data);
  // Five matches no supported joint count, so seven-joint data is refused, yet type 2 data still
  // passes.
  InterpolationDataReader::setDefaultJointDof(5);
  EXPECT_FALSE(readBuf(seven).data);
  EXPECT_TRUE(readBuf(binary(2, 100, 3, 6, 4)).data);
  InterpolationDataReader::setDefaultJointDof(-1);
  EXPECT_TRUE(readBuf(seven).data);
}

TEST(InterpolationDataReader, CapacityLimit) {
  const int cap = AbstractInterpolationData::MAX_SAMPLES;
  // Passing 0 samples writes the header alone; resize then fills in the body with zero bytes,
  // which read as 0.0. This avoids building millions of doubles one by one.
  std::string full = binary(1, 4000, 3, 6, cap, 0);
  full.resize(20 + static_cast<size_t>(cap) * 144, '\0');
  Captured ok = readBuf(full);
  ASSERT_TRUE(ok.data);
  EXPECT_EQ(ok.data->trajLen, cap);
  // The last axis of the last sample in the last set is the far end of the storage, where an
  // off-by-one in the capacity would show.
  EXPECT_EQ(ok.data->getTrajData(2, cap - 1, 5), 0.0);

  // The buffer has the full size for cap + 1 samples, so the size check passes and the refusal
  // comes from the capacity, with a different message.
  std::string over = binary(1, 4000, 3, 6, cap + 1, 0);
  over.resize(20 + static_cast<size_t>(cap + 1) * 144, '\0');
  Captured refused = readBuf(over);
  EXPECT_FALSE(refused.data);
  EXPECT_NE(refused.out.find("InterpolationDataReader : readBuffer() Buffer read failed!\n"), std::string::npos);
}

TEST(InterpolationDataReader, TextBuffer) {
  // Three samples of 18 values need 54 numbers. Parsing stops once they are read, so the words
  // after them do no harm, in contrast to the binary form, where one extra byte is refused.
  Captured r = readText(text(1, 200, 6, 3, 54) + "  trailing words are ignored");
  ASSERT_TRUE(r.data) << r.out;
  expectSamples(*r.data, 3, 6);
  EXPECT_DOUBLE_EQ(r.data->period, 0.005);
  EXPECT_EQ(r.out,
            "InterpolationDataReader::readBufferTextFormat()\n"
            "type=1, freq=200, dsNum=3, dsSize=6, trajLen=3\n"
            "InterpolationDataReader : readBufferTextFormat() Buffer read success!\n");

  // 53 of the 54 numbers are present, so the header is accepted and printed before the read fails
  // on the last value.
  Captured early = readText(text(2, 200, 6, 3, 53));
  EXPECT_FALSE(early.data);
  EXPECT_EQ(early.out,
            "InterpolationDataReader::readBufferTextFormat()\n"
            "type=2, freq=200, dsNum=3, dsSize=6, trajLen=3\n"
            "InterpolationDataReader : readBufferTextFormat() Buffer read failed (Check the format)\n"
            " - exception reason : File Eof\n");

  std::string word = text(1, 200, 7, 2, 42);
  // The text ends in a space and a newline, so searching back from size - 3, the last digit, finds
  // the space before the final number. Its first character becomes x, turning 193.256 into
  // x93.256. The reader reports a word that is not a number with the same "File Eof" reason as
  // missing data.
  word.replace(word.rfind(' ', word.size() - 3) + 1, 1, "x");
  Captured notNumber = readText(word);
  EXPECT_FALSE(notNumber.data);
  EXPECT_NE(notNumber.out.find(" - exception reason : File Eof\n"), std::string::npos);

  // Three of the five header fields are given. The printed line shows zeros for all five, so the
  // values already parsed are not reported.
  Captured badHeader = readText("1 100 3");
  EXPECT_FALSE(badHeader.data);
  EXPECT_EQ(badHeader.out,
            "InterpolationDataReader::readBufferTextFormat()\n"
            "type=0, freq=0, dsNum=0, dsSize=0, trajLen=0\n"
            "InterpolationDataReader : readBufferTextFormat() Buffer format error!\n");

  // No samples follow the header, yet the message is the plain "read failed!" and not the "Check
  // the format" one, so the length is refused before any sample is parsed.
  Captured tooLong = readText("1 100 3 6 480001");
  EXPECT_FALSE(tooLong.data);
  EXPECT_NE(tooLong.out.find("readBufferTextFormat() Buffer read failed!\n"), std::string::npos);

  // The reader stays inside the given range: no terminating zero needed.
  std::string exact = text(2, 10, 6, 1, 18);
  while (exact.back() == ' ' || exact.back() == '\n') exact.pop_back();
  // With the trailing blanks stripped, the last number ends exactly where the range does. A parser
  // that ran on would take the '7' as one more digit of it.
  std::vector<char> unterminated(exact.begin(), exact.end());
  unterminated.push_back('7');  // outside the range handed over
  testing::internal::CaptureStdout();
  Data d(InterpolationDataReader::readBufferTextFormat(unterminated.data(), static_cast<int>(exact.size())));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->getTrajData(2, 0, 5), sampleValue(0, 2, 5));
}

// Checks the binary file form, which words its errors as "File" where the buffer form says
// "Buffer", though success still reads "Buffer read success!". Four samples make 20 + 4 * 144 =
// 596 bytes, the size in the first printed line.
TEST(InterpolationDataReader, Files) {
  const std::string dir = ZorvTesting::homeDir() + "/traj";
  const std::string bin = dir + "/a.bin";
  ZorvTesting::writeFile(bin, binary(1, 100, 3, 6, 4));
  Captured b = capture([&] { return InterpolationDataReader::readFile(bin.c_str()); });
  ASSERT_TRUE(b.data) << b.out;
  expectSamples(*b.data, 4, 6);
  EXPECT_EQ(b.out,
            "InterpolationDataReader::readFile() \t//fileSize=596\n"
            "type=1, freq=100, dsNum=3, dsSize=6, trajLen=4\n"
            "InterpolationDataReader : readFile() Buffer read success!\n");

  const std::string cut = dir + "/cut.bin";
  // The header is whole and announces 596 bytes, but the file ends at 500.
  ZorvTesting::writeFile(cut, binary(1, 100, 3, 6, 4).substr(0, 500));
  Captured c = capture([&] { return InterpolationDataReader::readFile(cut.c_str()); });
  EXPECT_FALSE(c.data);
  EXPECT_NE(c.out.find("InterpolationDataReader : readFile() File size error!\n"), std::string::npos);

  const std::string tiny = dir + "/tiny.bin";
  ZorvTesting::writeFile(tiny, "abc");
  Captured t = capture([&] { return InterpolationDataReader::readFile(tiny.c_str()); });
  EXPECT_FALSE(t.data);
  EXPECT_NE(t.out.find("type=0, freq=0, dsNum=0, dsSize=0, trajLen=0\n"), std::string::npos);
  EXPECT_NE(t.out.find("File size error!"), std::string::npos);

  const std::string fmtErr = dir + "/fmt.bin";
  ZorvTesting::writeFile(fmtErr, binary(2, 100, 3, 7, 1));
  Captured f = capture([&] { return InterpolationDataReader::readFile(fmtErr.c_str()); });
  EXPECT_NE(f.out.find("InterpolationDataReader : readFile() File format error!\n"), std::string::npos);

  // Missing files, folders and pipes: null and no message.
  const std::string fifo = dir + "/pipe";
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // reader that opened it that way would hang the test. The folder already exists from the writes
  // above.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {dir + "/missing.bin", dir, fifo}) {
    Captured m = capture([&] { return InterpolationDataReader::readFile(p.c_str()); });
    EXPECT_FALSE(m.data);
    EXPECT_EQ(m.out, "");
    Captured mt = capture([&] { return InterpolationDataReader::readFormattedTextFile(p.c_str()); });
    EXPECT_FALSE(mt.data);
    EXPECT_EQ(mt.out, "");
  }
}

// The progress lines depend on the kind: six-joint data prints five of them, the other two kinds
// print two. The table keeps this difference, so making the branches uniform means changing the
// expected text here.
TEST(InterpolationDataReader, TextFiles) {
  const std::string dir = ZorvTesting::homeDir() + "/traj";
  struct Case {
    int type, dsSize;
    const char* progress;
  } cases[] = {{1, 6,
                "InterpolationDataReader: Data created\nInterpolationDataReader: Data allocated.\n"
                "InterpolationDataReader: Data read.\nInterpolationDataReader: Data set.\n"
                "InterpolationDataReader: Buffer removed.\n"},
               {1, 7, "InterpolationDataReader: Data allocated.\nInterpolationDataReader: Buffer removed.\n"},
               {2, 6, "InterpolationDataReader: Data allocated.\nInterpolationDataReader: Buffer removed.\n"}};
  for (const Case& c : cases) {
    const std::string p = dir + "/t" + std::to_string(c.type) + std::to_string(c.dsSize) + ".txt";
    ZorvTesting::writeFile(p, text(c.type, 1000, c.dsSize, 20, 20 * 3 * c.dsSize));
    Captured r = capture([&] { return InterpolationDataReader::readFormattedTextFile(p.c_str()); });
    ASSERT_TRUE(r.data) << r.out;
    expectSamples(*r.data, 20, c.dsSize);
    EXPECT_EQ(r.out, "InterpolationDataReader::readFormattedTextFile()\ntype=" + std::to_string(c.type) +
                         ", freq=1000, dsNum=3, dsSize=" + std::to_string(c.dsSize) + ", trajLen=20\n" + c.progress +
                         "InterpolationDataReader : readFormattedTextFile() Buffer read success!\n");
  }
  const std::string cut = dir + "/cut.txt";
  // Twenty samples of 18 values need 360 numbers and 359 are written, so the failure comes at the
  // very last one.
  ZorvTesting::writeFile(cut, text(1, 1000, 6, 20, 20 * 18 - 1));
  Captured r = capture([&] { return InterpolationDataReader::readFormattedTextFile(cut.c_str()); });
  EXPECT_FALSE(r.data);
  EXPECT_NE(r.out.find("InterpolationDataReader : readFormattedTextFile() File read failed (Check the format)\n"
                       " - exception reason : File Eof\n"),
            std::string::npos);
  // Type 2 does not go with seven axes. No samples follow, so a format error rather than a read
  // failure shows that the header is judged first.
  ZorvTesting::writeFile(cut, "2 100 3 7 1");
  r = capture([&] { return InterpolationDataReader::readFormattedTextFile(cut.c_str()); });
  EXPECT_NE(r.out.find("InterpolationDataReader : readFormattedTextFile() File format error!\n"), std::string::npos);
}

// The expected bytes come from the helpers above and not from the writer, so a layout mistake
// shared by reader and writer would still be caught. For seven samples the result is 20 + 7 * 144
// = 1028 bytes.
TEST(InterpolationDataWriter, BufferMatchesIndependentLayout) {
  for (int type : {1, 2}) {
    Captured src = readBuf(binary(type, 250, 3, 6, 7));
    ASSERT_TRUE(src.data);
    const std::string expected = binary(type, 250, 3, 6, 7);
    // Five spare bytes filled with 'z' show whether the writer touches anything beyond the length
    // it returns. A buffer larger than needed is accepted.
    std::vector<char> out(expected.size() + 5, 'z');
    testing::internal::CaptureStdout();
    const int n = InterpolationDataWriter::writeToBuffer(src.data.get(), out.data(), static_cast<int>(out.size()));
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(out.data(), n), expected);
    EXPECT_EQ(out[n], 'z');
    EXPECT_EQ(printed, "InterpolationDataWriter::writeBuffer()\ntype=" + std::to_string(type) +
                           ", freq=250, dsNum=3, dsSize=6, trajLen=7\n");

    // One byte less than needed must give -1 and a message.
    testing::internal::CaptureStdout();
    EXPECT_EQ(InterpolationDataWriter::writeToBuffer(src.data.get(), out.data(), static_cast<int>(expected.size()) - 1),
              -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "InterpolationDataWriter : writeToBuffer() Buffer size is not matched.\n"),
              std::string::npos);
  }
  auto d7 = std::make_unique<JointInterpolationData<7>>();
  std::vector<double> q(21, 1.5);
  d7->setData(100, q.data(), q.data(), q.data(), 3);
  std::vector<double> samples(63);
  // This call writes the samples without a header and returns bytes, not doubles: 3 samples * 3
  // sets * 7 axes = 63 values, 504 bytes.
  EXPECT_EQ(InterpolationDataWriter::_writeToData(d7.get(), samples.data()), 63 * 8);
  EXPECT_EQ(samples[62], 1.5);
}

TEST(InterpolationDataWriter, FileRoundTripReplaceAndFailure) {
  const std::string dir = ZorvTesting::homeDir() + "/out";
  const std::string path = dir + "/traj.bin";
  // An existing file at the target makes the write below a replacement, and also puts the folder
  // in place.
  ZorvTesting::writeFile(path, "old content that is longer than nothing");
  Captured src = readBuf(binary(1, 100, 3, 7, 9));
  ASSERT_TRUE(src.data);
  testing::internal::CaptureStdout();
  // Success is 0 here, not a byte count as with writeToBuffer.
  EXPECT_EQ(InterpolationDataWriter::writeToFile(src.data.get(), path.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "InterpolationDataWriter : writeToFile() Try write to buffer.\n"
            "InterpolationDataWriter::writeBuffer()\ntype=1, freq=100, dsNum=3, dsSize=7, trajLen=9\n"
            "InterpolationDataWriter : writeToFile() file write done.\n");
  EXPECT_EQ(ZorvTesting::readFile(path), binary(1, 100, 3, 7, 9));
  Captured back = capture([&] { return InterpolationDataReader::readFile(path.c_str()); });
  ASSERT_TRUE(back.data);
  expectSamples(*back.data, 9, 7);

  // A folder that does not exist: reported, nothing left behind.
  const std::string bad = dir + "/missing/traj.bin";
  // The earlier write created the parent folder but not this one, and the writer is expected to
  // report the failure rather than create it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(InterpolationDataWriter::writeToFile(src.data.get(), bad.c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("InterpolationDataWriter : writeToFile() file write failed.\n"),
            std::string::npos);

  // A read-only folder: the write fails and the earlier file is intact.
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  // Overwriting a file in place needs write permission on the file, not on its folder. Expecting
  // -1 therefore relies on the writer having to create an entry in the folder, which also leaves
  // the earlier file intact.
  testing::internal::CaptureStdout();
  const int r = InterpolationDataWriter::writeToFile(src.data.get(), path.c_str());
  testing::internal::GetCapturedStdout();
  // Permissions are restored before any check runs, since the last part of the test writes to this
  // folder again.
  chmod(dir.c_str(), 0700);
  // Root is not bound by the permission bits, so its write may succeed. The content check after
  // this holds either way, because the same trajectory is written.
  if (geteuid() != 0) {
    EXPECT_EQ(r, -1);
  }
  EXPECT_EQ(ZorvTesting::readFile(path), binary(1, 100, 3, 7, 9));

  // An empty container still has a header to write.
  auto empty = std::make_unique<TaskInterpolationData>();
  // Null arrays are acceptable because there are no samples to copy. The frequency must still be
  // stored, as the header written below shows.
  empty->setData(50, nullptr, nullptr, nullptr, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(InterpolationDataWriter::writeToFile(empty.get(), path.c_str()), 0);
  testing::internal::GetCapturedStdout();
  // The new content is 20 bytes and the previous file had 20 + 9 * 168 = 1532, so equality also
  // proves that no old tail remains.
  EXPECT_EQ(ZorvTesting::readFile(path), binary(2, 50, 3, 6, 0));
}
