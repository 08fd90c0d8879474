/*
 * Reads one framed message from a link: a header made of a start byte and the text length, then
 * the text, then an end byte that must match the start byte. readOne hands a complete frame to the
 * link's frameReceived and reports through its Outcome how the read ended. A wrong start or end
 * byte makes _resynchronise skip ahead to an end byte, so that the next call can look for a new
 * frame there.
 */
#include "pendant/GUIFrameReader.h"

#include <cstdio>

namespace TOLMZorv {
namespace HRI {

namespace {
void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}
}  // namespace

GUIFrameReader::Outcome GUIFrameReader::readOne(Link& link, unsigned char* buffer) {
  using namespace GUIPacket;
  // Header: until its five bytes are there, like the body.
  unsigned char header[kHeaderSize];
  unsigned long got = 0;
  while (got < kHeaderSize) {
    const int n = link.receive(header + got, kHeaderSize - got);
    if (n <= 0) {
      if (got > 0) {
        std::printf("AbstractGUISocket : Header Data None! (only STX), Read byte = %d\n", static_cast<int>(got));
        std::fflush(stdout);
      }
      // No event is raised when the link is already closed; the caller still gets Lost.
      if (link.isOpen()) link.raiseEvent(2);
      return Outcome::Lost;
    }
    got += static_cast<unsigned long>(n);
  }

  const uint8_t start = header[0];
  const uint8_t end = endByteFor(start);
  if (end == 0) {
    std::printf("AbstractGUISocket : Header STX Error! value = 0x%02X\n", start);
    std::fflush(stdout);
    link.pauseAfterError();
    _resynchronise(link, true);
    return Outcome::HeaderError;
  }

  const uint32_t length = readLength(header + 1);
  // Checked before any text is read: buffer must hold kMaxTextLength bytes, and no announced
  // length can make the loop below write past that.
  if (length > kMaxTextLength) {
    if (link.isOpen()) {
      link.raiseEvent(kEventOversizedLength);
      link.close();
    }
    return Outcome::Oversized;
  }

  for (uint32_t have = 0; have < length;) {
    const int n = link.receive(buffer + have, length - have);
    if (n <= 0) {
      say("AbstractGUISocket : Data Read Failed!");
      if (link.isOpen()) link.raiseEvent(2);
      return Outcome::Lost;
    }
    have += static_cast<uint32_t>(n);
  }

  unsigned char footer = 0;
  if (link.receive(&footer, 1) <= 0) {
    say("AbstractGUISocket : Footer Read Failed!");
    if (link.isOpen()) link.raiseEvent(2);
    return Outcome::Lost;
  }
  if (footer != end) {
    std::printf("AbstractGUISocket : Footer Data Not Matched[0x%02X]!\n", footer);
    std::fflush(stdout);
    link.pauseAfterError();
    _resynchronise(link, false);
    return Outcome::EndByteError;
  }

  if (!link.isOpen()) return Outcome::Dropped;
  link.frameReceived(buffer, start, static_cast<int>(length));
  return Outcome::Frame;
}

void GUIFrameReader::_resynchronise(Link& link, bool afterHeader) {
  for (;;) {
    unsigned char byte = 0;
    if (link.receive(&byte, 1) <= 0) {
      say(afterHeader ? "AbstractGUISocket : Lost Connection... by Header Read Failed."
                      : "AbstractGUISocket : Lost Connection... by Footer Read Failed.");
      link.raiseEvent(2);
      return;
    }
    // Either end byte stops the scan, even one that is part of a text; the next readOne may then
    // meet a wrong start byte and scan again.
    if (byte == GUIPacket::kRequestEnd || byte == GUIPacket::kAnswerEnd) return;
  }
}

}  // namespace HRI
}  // namespace TOLMZorv
