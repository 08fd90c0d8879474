/*
 * Serves the ASCII command table over a serial line, one request frame at a time, on a single
 * thread. That thread opens the port, reads a frame, checks its framing, hands the data to
 * `_processCmd` and writes an ACK or NAK answer; after a damaged frame it skips towards the next
 * EOT and sends no answer. Clearing `running` ends the loop and cuts its waits short, and a
 * `portFd` of -1 makes the loop open the port again. The controller has to be set before `start`.
 */
#include "services/dcp/DedicatedRS232Server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_task/hardware/TOLMserial.h"
#include "platform/Settings.h"

namespace TOLMZorv {
namespace Service {

namespace {
// Keeps signs, blanks and letters out of the fixed-width fields before `_parseAsciiToInt` sees
// them.
bool digits(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}
// Fills the field from its last digit backwards, with leading zeros: 37 in four digits becomes
// "0037". Higher digits that do not fit are dropped, so `_packHeader` checks the ranges first.
void putDigits(uint8_t* p, int value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}
}  // namespace

DedicatedRS232Server::DedicatedRS232Server(const std::string& device)
    : thread("DedicatedRS232Server"), devicePath(device.empty() ? TOLMPlatform::Settings::dcpSerialDevice() : device) {}

DedicatedRS232Server::~DedicatedRS232Server() { finish(); }

bool DedicatedRS232Server::start() {
  if (!controller) {
    std::printf("DedicatedRS232Server : Controller is undefined!\n");
    return false;
  }
  if (running.load()) return true;
  if (threadStarted) {
    thread.join();
    threadStarted = false;
  }
  // Set before the thread starts, because `run` tests it first and would otherwise return at once.
  running = true;
  thread.start(*this);
  threadStarted = true;
  Poco::Thread::sleep(100);
  return true;
}

void DedicatedRS232Server::finish() {
  running = false;
  // The thread leaves its loop within about 10 ms and closes the port.
  if (threadStarted) {
    thread.join();
    threadStarted = false;
  }
  _closePort();
}

void DedicatedRS232Server::_sleepWhileRunning(long ms) {
  for (long waited = 0; waited < ms && running.load(); waited += 10) Poco::Thread::sleep(10);
}

void DedicatedRS232Server::_closePort() {
  // The exchange hands the descriptor to one caller only, so the serial thread and `finish` may
  // both come here and it is still closed once.
  const int fd = portFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool DedicatedRS232Server::_parseHeader(const uint8_t* frame, Header& header) {
  if (!digits(frame + 1, 4) || !digits(frame + 5, 2) || !digits(frame + 7, 2)) return false;
  try {
    header.cmdId = _parseAsciiToInt(reinterpret_cast<const char*>(frame + 1), 4);
    header.subIndex = _parseAsciiToInt(reinterpret_cast<const char*>(frame + 5), 2);
    header.dataLength = _parseAsciiToInt(reinterpret_cast<const char*>(frame + 7), 2);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

bool DedicatedRS232Server::_packHeader(const Header& header, Packet& packet) {
  std::memset(packet.bytes, 0, sizeof packet.bytes);
  packet.bytes[0] = SOH;
  packet.bytes[42] = ETX;
  packet.bytes[44] = EOT;
  // The image has room for 32 data bytes, so an answer of 33 bytes is replaced by the framing
  // error answer, as is a command or sub-index that does not fit its digits.
  const bool framable = header.subIndex >= 0 && header.subIndex <= 99 && header.dataLength >= 0 &&
                        header.dataLength <= kMaxAsciiData && header.cmdId >= 1 && header.cmdId <= 9999;
  if (!framable) {
    putDigits(packet.bytes + 1, 9999, 4);
    putDigits(packet.bytes + 5, 0, 2);
    putDigits(packet.bytes + 7, 2, 2);
    packet.bytes[9] = NAK;
    packet.bytes[10] = '1';
    packet.bytes[11] = '1';
    return false;
  }
  putDigits(packet.bytes + 1, header.cmdId, 4);
  putDigits(packet.bytes + 5, header.subIndex, 2);
  putDigits(packet.bytes + 7, header.dataLength, 2);
  packet.bytes[9] = ACK;
  return true;
}

void DedicatedRS232Server::run() {
  while (running.load()) {
    try {
      if (portFd.load() < 0) {
        std::printf("Initializing RS232... port=%s, baud=%d\n", devicePath.c_str(), kBaudRate);
        const int fd = tp_open_serial_port(devicePath.c_str(), kBaudRate);
        _sleepWhileRunning(100);
        if (fd < 0) {
          std::printf("DedicatedRS232Server : Initializing RS232 is failed!\n");
          _sleepWhileRunning(10000);
        } else {
          portFd = fd;
          _sleepWhileRunning(100);
        }
        // Back to the loop test, since `running` may have been cleared during the waits.
        continue;
      }
      _serveFrame();
    } catch (const std::exception& e) {
      std::printf("DedicatedRS232Server : %s\n", e.what());
      // With the port closed, the next pass opens it afresh.
      _closePort();
    }
  }
  _closePort();
}

void DedicatedRS232Server::_serveFrame() {
  const int fd = portFd.load();
  // An idle line: wait for the first byte (readiness, up to 1 s) instead of
  // failing reads.
  pollfd p{fd, POLLIN, 0};
  for (int waited = 0; waited < 1000 && running.load(); waited += 10) {
    p.revents = 0;
    if (::poll(&p, 1, 10) != 0) break;
  }
  if (!running.load()) return;
  // Gives the rest of the frame time to arrive: header and remainder are fetched with one read
  // each, and a short read counts as a parse error.
  _sleepWhileRunning(100);
  std::memset(recvBuffer, 0, sizeof recvBuffer);
  const ssize_t n = ::read(fd, recvBuffer, 10);
  if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;  // nothing yet
  if (n < 0) {
    const int error = errno;
    std::printf("DedicatedRS232Server : read error, nBytes=%d, fd=%d, errno=%d\n\tperror: %s\n", -1, fd, error,
                std::strerror(error));
    _sleepWhileRunning(1000);
    return;
  }
  Header header;
  bool ok = n == 10 && recvBuffer[0] == SOH && recvBuffer[9] == STX && _parseHeader(recvBuffer, header);
  if (ok) {
    // The rest of the frame in one read, into the 256-byte buffer (10 + 99 + 3
    // bytes at most).
    const int want = header.dataLength + 3;
    // A data length of 5 asks for 8 bytes: data at 10..14, ETX at 15, the ignored byte at 16 and
    // EOT at 17.
    const ssize_t m = ::read(fd, recvBuffer + 10, static_cast<size_t>(want));
    ok = m == want && recvBuffer[10 + header.dataLength] == ETX && recvBuffer[12 + header.dataLength] == EOT;
  }
  if (!ok) {
    std::printf("DedicatedRS232Server : Parse Error.\n");
    _skipToEot();
    return;
  }
  Data request;
  Data answer;
  request.clear();
  answer.clear();
  std::memcpy(request.byte, recvBuffer + 10, static_cast<size_t>(header.dataLength));  // n <= 99 < 200
  request.byte[header.dataLength] = 0;
  int answerSize = 0;
  bool accepted;
  try {
    accepted = _processCmd(header.cmdId, header.subIndex, header.dataLength, request, answerSize, answer);
  } catch (const std::exception& e) {
    std::printf("DedicatedRS232Server : command failed: %s\n", e.what());
    accepted = false;
    answer.clear();
    // The refusal code travels as ASCII text in the data part, and its length becomes the
    // answer's.
    answerSize = _writeAscii(static_cast<int>(ERR_SERVICE_REFUSED), answer.byte);
  }
  Header out;
  out.cmdId = header.cmdId;
  out.subIndex = header.subIndex;
  out.dataLength = answerSize;
  Packet packet;
  int length;
  // The length is checked before anything is copied into the 32-byte image.
  if (!_packHeader(out, packet)) {
    length = 2;
  } else {
    // `_packHeader` has written ACK; a refused command differs in this byte and carries its error
    // code as data.
    if (!accepted) packet.bytes[9] = NAK;
    length = answerSize;
    std::memcpy(packet.bytes + 10, answer.byte, static_cast<size_t>(length));
  }
  // The trailer goes directly behind the data, not at the image's fixed places 42 and 44, which
  // fit only a full 32-byte answer. Four data bytes put ETX at 14, the zero at 15 and EOT at 16,
  // 17 bytes in all.
  std::memcpy(sendBuffer, packet.bytes, 10 + static_cast<size_t>(length));
  sendBuffer[10 + length] = ETX;
  sendBuffer[11 + length] = 0;
  sendBuffer[12 + length] = EOT;
  if (!_writeAll(sendBuffer, 13 + static_cast<size_t>(length))) {
    std::printf("DedicatedRS232Server : Write error\n");
    _closePort();
  }
}

void DedicatedRS232Server::_skipToEot() {
  const int fd = portFd.load();
  for (;;) {
    uint8_t b;
    const ssize_t r = ::read(fd, &b, 1);
    if (r == 1) {
      if (b == EOT) {
        std::printf("DedicatedRS232Server : Pass till EOT(0x04)\n");
        return;
      }
      continue;
    }
    // Running out of bytes just ends the skipping; a real read error also closes the port so that
    // `run` reopens it.
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) _closePort();
    return;
  }
}

bool DedicatedRS232Server::_writeAll(const uint8_t* bytes, size_t n) {
  const int fd = portFd.load();
  size_t sent = 0;
  int stalls = 0;
  while (sent < n) {
    const ssize_t r = ::write(fd, bytes + sent, n - sent);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      stalls = 0;
      continue;
    }
    // Each stall waits up to 10 ms for room and written bytes reset the count, so the write fails
    // only after 100 stalls in a row, about 1 s.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && ++stalls < 100) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace Service
}  // namespace TOLMZorv
