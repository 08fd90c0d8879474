#pragma once
// Cuts the byte stream of a pendant connection into GUIPacket frames: one
// call reads one frame, or recovers from one framing error, from a blocking
// link. The receive thread of the pendant socket calls it in a loop while its
// connection is open; the fuzz target drives it over memory.
//
// Recovery, as the pendant expects it:
//  - the 5-byte header is read until all of it has arrived (TCP may split
//    it); a connection that ends after 1 to 4 header bytes prints "Header
//    Data None!" with the count;
//  - a start byte other than 0x02 and 0x04, or an end byte that does not
//    match its start byte, is followed by a 100 ms pause and a search for the
//    next 0x03 or 0x05; the bytes after it are taken as a new header. After an
//    end-byte error that search runs to the end of the next frame, which is
//    lost with the bad one: the pendant's own sender resynchronises the same
//    way, so the stream recovers after it;
//  - a length above 67,108,862 raises event 3843 and closes the connection.
#include <cstdint>

#include "pendant/GUIPacket.h"

namespace TOLMZorv {
namespace HRI {

class GUIFrameReader {
 public:
  /// What the reader needs of its connection.
  class Link {
   public:
    virtual ~Link() = default;
    /// One blocking receive of at most `length` bytes: the count, or 0 or
    /// less when the connection ended or failed.
    virtual int receive(unsigned char* data, unsigned long length) = 0;
    /// Whether the connection is still open.
    virtual bool isOpen() const = 0;
    /// A socket event: 2 the connection is lost, 3843 an oversized length.
    virtual void raiseEvent(unsigned int event) = 0;
    /// Closes the connection (after an oversized length).
    virtual void close() = 0;
    /// The pause after a header or end-byte error (100 ms on a socket).
    virtual void pauseAfterError() = 0;
    /// One complete frame: `length` bytes of text at `body`.
    virtual void frameReceived(unsigned char* body, int startByte, int length) = 0;
  };

  enum class Outcome {
    Frame,         ///< a frame was handed to the link
    Dropped,       ///< a frame was read whole, but the connection had closed meanwhile
    HeaderError,   ///< bad start byte; input skipped to the next 0x03 or 0x05
    EndByteError,  ///< bad end byte; input skipped to the next 0x03 or 0x05
    Oversized,     ///< length out of range; connection closed
    Lost,          ///< the connection ended or failed
  };

  /// Reads one frame into `buffer` (GUIPacket::kReceiveBufferSize bytes).
  static Outcome readOne(Link& link, unsigned char* buffer);

 private:
  /// Skips input up to and including the next 0x03 or 0x05.
  static void _resynchronise(Link& link, bool afterHeader);
};

}  // namespace HRI
}  // namespace TOLMZorv
