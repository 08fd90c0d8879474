// The frame reader over a connection in memory: for each way a stream can go
// wrong, the lines the pendant link prints, the socket events it raises, and
// what it reads next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pendant/GUIFrameReader.h"

using TOLMZorv::HRI::GUIFrameReader;
namespace GUIPacket = TOLMZorv::HRI::GUIPacket;

namespace {

std::string frame(uint8_t start, const std::string& text, uint8_t end) {
  std::string f(1, static_cast<char>(start));
  const uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return f + text + static_cast<char>(end);
}

std::string lengthHeader(uint8_t start, uint32_t n) {
  std::string h(1, static_cast<char>(start));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return h;
}

// Receives of at most `piece` bytes; the end of the input ends the connection.
class MemoryLink : public GUIFrameReader::Link {
 public:
  MemoryLink(const std::string& bytes, size_t piece) : _bytes(bytes), _piece(piece) {}
  int receive(unsigned char* out, unsigned long length) override {
    if (_at >= _bytes.size()) return -1;
    const size_t n = std::min<size_t>({length, _piece, _bytes.size() - _at});
    std::memcpy(out, _bytes.data() + _at, n);
    _at += n;
    return static_cast<int>(n);
  }
  bool isOpen() const override { return _open; }
  void raiseEvent(unsigned int event) override {
    events.push_back(static_cast<int>(event));
    if (event == 2) _open = false;
  }
  void close() override { _open = false; }
  void pauseAfterError() override { ++pauses; }
  void frameReceived(unsigned char* body, int, int length) override {
    texts.push_back(std::string(reinterpret_cast<char*>(body), static_cast<size_t>(length)));
  }
  std::vector<int> events;
  std::vector<std::string> texts;
  int pauses = 0;

 private:
  std::string _bytes;
  size_t _piece;
  size_t _at = 0;
  bool _open = true;
};

}  // namespace

TEST(PendantFrameReader, MessagesEventsAndRecoveryPerFault) {
  const std::string good = frame(0x02, "{\"a\":1}", 0x03);
  struct Row {
    const char* what;
    std::string bytes;
    std::string printed;             ///< everything printed, line by line
    std::vector<int> events;         ///< socket events raised
    std::vector<std::string> texts;  ///< frames delivered
    int pauses;
  };
  const std::vector<Row> rows = {
      {"two frames, one empty", good + frame(0x02, "", 0x03), "", {2}, {"{\"a\":1}", ""}, 0},
      {"answer frame", frame(0x04, "x", 0x05), "", {2}, {"x"}, 0},
      {"connection ends after 3 header bytes",
       std::string("\x02\x07\x00", 3),
       "AbstractGUISocket : Header Data None! (only STX), Read byte = 3\n",
       {2},
       {},
       0},
      {"connection ends between frames", good, "", {2}, {"{\"a\":1}"}, 0},
      {"bad start byte",
       frame(0x01, "skipped", 0x03) + good,
       "AbstractGUISocket : Header STX Error! value = 0x01\n",
       {2},
       {"{\"a\":1}"},
       1},
      // The search for an end byte runs through the next frame: it is lost
      // with the bad one, the one after it is read.
      {"bad end byte",
       frame(0x02, "bad", 0x05) + good + good,
       "AbstractGUISocket : Footer Data Not Matched[0x05]!\n",
       {2},
       {"{\"a\":1}"},
       1},
      {"no end byte before the end",
       frame(0x01, "xx", 0x01),
       "AbstractGUISocket : Header STX Error! value = 0x01\n"
       "AbstractGUISocket : Lost Connection... by Header Read Failed.\n",
       {2},
       {},
       1},
      {"no end byte after a bad footer",
       frame(0x04, "xx", 0x03) + "yy",
       "AbstractGUISocket : Footer Data Not Matched[0x03]!\n"
       "AbstractGUISocket : Lost Connection... by Footer Read Failed.\n",
       {2},
       {},
       1},
      {"body cut",
       frame(0x02, "{\"abc\":2}", 0x03).substr(0, 9),
       "AbstractGUISocket : Data Read Failed!\n",
       {2},
       {},
       0},
      {"end byte missing",
       frame(0x02, "{}", 0x03).substr(0, 7),
       "AbstractGUISocket : Footer Read Failed!\n",
       {2},
       {},
       0},
      {"length 67,108,863", lengthHeader(0x02, 67108863) + good, "", {3843}, {}, 0},
      {"length with the top bit set", lengthHeader(0x04, 0x80000001u), "", {3843}, {}, 0},
  };
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[GUIPacket::kReceiveBufferSize]);
  for (const Row& row : rows) {
    // Whole, and a byte per receive: TCP may cut anywhere, the outcome is the same.
    for (size_t piece : {size_t(1 << 20), size_t(1)}) {
      SCOPED_TRACE(std::string(row.what) + (piece == 1 ? ", byte by byte" : ""));
      MemoryLink link(row.bytes, piece);
      testing::internal::CaptureStdout();
      for (int guard = 0; link.isOpen() && guard < 100; ++guard) GUIFrameReader::readOne(link, buffer.get());
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(printed, row.printed);
      EXPECT_EQ(link.events, row.events);
      EXPECT_EQ(link.texts, row.texts);
      EXPECT_EQ(link.pauses, row.pauses);
    }
  }
}
