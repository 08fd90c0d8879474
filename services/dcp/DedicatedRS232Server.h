#pragma once
// The RS-232 transport of the direct-control protocol: ASCII requests and
// answers framed with SOH, STX/ACK/NAK, ETX and EOT on a serial device
// ("/dev/ttyS4" at 115200 baud unless the settings say otherwise), served by
// the ASCII command table.
//
// Frame: SOH, command (4 digits), sub-index (2), data length n (2), STX in a
// request or ACK/NAK in an answer, n data bytes, ETX, one byte (0 in answers,
// not looked at in requests), EOT. Answers carry at most 32 data bytes; an
// answer that cannot be framed is sent as command 9999, sub-index 00, length
// 02, NAK and the text "11" (the framing error answer).
//
// Waiting: 100 ms before every read (a request is answered about 100 ms after
// it arrives); an idle line is a readiness wait of up to 1 s; 10 s after a
// failed open. `finish` clears the running flag and joins the thread, which
// notices within about 10 ms.
//
// Threads: `start`/`finish` on the owner's thread; one serial thread (default
// priority) reads, calls the ASCII table and writes.
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <string>

#include "services/dcp/DedicatedAsciiCommServer.h"

namespace TOLMZorv {
namespace Service {

class DedicatedRS232Server : public DedicatedAsciiCommServer, public Poco::Runnable {
 public:
  static constexpr int kBaudRate = 115200;
  static constexpr uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15;

  struct Header {
    int cmdId = 0;
    int subIndex = 0;
    int dataLength = 0;
  };
  /// The image of one frame with room for 32 data bytes.
  struct Packet {
    uint8_t bytes[45];
  };
  static_assert(sizeof(Packet) == 45, "serial frame image");

  /// `device`: the serial device (the settings' one by default).
  explicit DedicatedRS232Server(const std::string& device = std::string());
  ~DedicatedRS232Server() override;

  /// Without a controller: false with "DedicatedRS232Server : Controller is
  /// undefined!"; already running: true; otherwise starts the serial thread,
  /// waits 100 ms and returns true.
  bool start() override;
  void finish() override;
  void run() override;

  bool isRunning() const { return running.load(); }
  bool isPortOpen() const { return portFd.load() >= 0; }
  const std::string& device() const { return devicePath; }

  /// Command, sub-index and length of a received frame; false when a field
  /// is not all digits.
  static bool _parseHeader(const uint8_t* frame, Header& header);
  /// SOH, the digit fields, ACK, ETX (42) and EOT (44) into the image; false
  /// (the framing error answer written instead) for an answer that cannot be
  /// framed.
  static bool _packHeader(const Header& header, Packet& packet);

 private:
  void _serveFrame();
  void _skipToEot();
  bool _writeAll(const uint8_t* bytes, size_t n);
  void _closePort();
  /// Waits up to `ms` while running.
  void _sleepWhileRunning(long ms);

  Poco::Thread thread;
  std::atomic<int> portFd{-1};
  std::atomic<bool> running{false};
  uint8_t recvBuffer[256];
  uint8_t sendBuffer[sizeof(Packet)];
  std::string devicePath;
  bool threadStarted = false;
};

}  // namespace Service
}  // namespace TOLMZorv
