#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PendantFuzz.h"
#include "pendant/GUIFrameReader.h"

namespace PendantFuzz {

namespace {

using TOLMZorv::HRI::GUIFrameReader;
namespace GUIPacket = TOLMZorv::HRI::GUIPacket;

void check(bool ok, const char* rule) {
  if (!ok) {
    std::fprintf(stderr, "frame reader rule broken: %s\n", rule);
    std::abort();
  }
}

struct Delivered {
  int start;
  size_t offset;  ///< where the text starts in the input
  std::string text;
};

// A connection over memory: receives come in pieces of at most `piece`
// bytes; the end of the input is the end of the connection.
class MemoryLink : public GUIFrameReader::Link {
 public:
  MemoryLink(const uint8_t* data, size_t size, size_t piece) : _data(data), _size(size), _piece(piece) {}

  int receive(unsigned char* out, unsigned long length) override {
    check(length > 0, "receives ask for at least one byte");
    if (_at >= _size) return -1;
    const size_t n = std::min<size_t>({length, _piece, _size - _at});
    std::memcpy(out, _data + _at, n);
    _at += n;
    return static_cast<int>(n);
  }
  bool isOpen() const override { return _open; }
  void raiseEvent(unsigned int event) override {
    check(event == 2 || event == GUIPacket::kEventOversizedLength, "known events only");
    // Event 2 closes the connection, as the socket's event slot does.
    if (event == 2) _open = false;
    events.push_back(static_cast<int>(event));
  }
  void close() override { _open = false; }
  void pauseAfterError() override { ++pauses; }
  void frameReceived(unsigned char* body, int start, int length) override {
    check(length >= 0 && static_cast<uint32_t>(length) <= GUIPacket::kMaxTextLength, "length in range");
    check(start == GUIPacket::kRequestStart || start == GUIPacket::kAnswerStart, "start byte known");
    // The text lies right before the end byte the reader just consumed.
    check(_at >= static_cast<size_t>(length) + 1, "text inside the input");
    const size_t offset = _at - 1 - static_cast<size_t>(length);
    check(std::memcmp(body, _data + offset, static_cast<size_t>(length)) == 0, "text is the input's bytes");
    check(offset >= GUIPacket::kHeaderSize && _data[offset - GUIPacket::kHeaderSize] == start, "header before text");
    check(_data[_at - 1] == GUIPacket::endByteFor(static_cast<uint8_t>(start)), "matching end byte");
    frames.push_back({start, offset, std::string(reinterpret_cast<char*>(body), static_cast<size_t>(length))});
  }

  size_t consumed() const { return _at; }
  std::vector<Delivered> frames;
  std::vector<int> events;
  std::vector<int> outcomes;
  int pauses = 0;

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _piece;
  size_t _at = 0;
  bool _open = true;
};

unsigned char* buffer() {
  // One receive buffer for the process; its pages are touched only by what
  // the inputs announce and deliver.
  static std::unique_ptr<unsigned char[]> b(new unsigned char[GUIPacket::kReceiveBufferSize]);
  return b.get();
}

void readAll(MemoryLink& link) {
  for (int guard = 0; link.isOpen(); ++guard) {
    const size_t before = link.consumed();
    const GUIFrameReader::Outcome outcome = GUIFrameReader::readOne(link, buffer());
    link.outcomes.push_back(static_cast<int>(outcome));
    check(link.consumed() > before || !link.isOpen(), "every frame read consumes input or ends the connection");
  }
}

}  // namespace

int checkFrameStream(const uint8_t* data, size_t size) {
  MemoryLink whole(data, size, size + 1);
  readAll(whole);
  // The same stream in pieces of 1, 2 or 3 bytes, steered by the first byte.
  MemoryLink pieces(data, size, size ? 1 + data[0] % 3 : 1);
  readAll(pieces);
  check(whole.outcomes == pieces.outcomes, "same outcomes whatever the pieces");
  check(whole.events == pieces.events, "same events whatever the pieces");
  check(whole.frames.size() == pieces.frames.size(), "same frames whatever the pieces");
  for (size_t i = 0; i < whole.frames.size(); ++i) {
    check(whole.frames[i].offset == pieces.frames[i].offset, "same frame positions");
    check(whole.frames[i].text == pieces.frames[i].text, "same frame texts");
  }
  return static_cast<int>(whole.frames.size());
}

}  // namespace PendantFuzz
