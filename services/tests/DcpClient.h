#pragma once
// A direct-control client written from the packet table alone: it packs and
// reads the 56-byte header by byte offsets (no server record), over a real
// TCP connection on the loopback interface.
//
//   0 robot name (20)  20 version (12)  32 step info  33 start of frame
//   34 invoke id  38 data size  42 status  46 reserved (6)  52 command id
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace DcpTesting {

using Bytes = std::vector<uint8_t>;

/// Byte by byte: GCC 12 reports a false overflow through vector::insert in
/// optimised builds.
template <class T>
void append(Bytes& b, T v) {
  uint8_t raw[sizeof v];
  std::memcpy(raw, &v, sizeof v);
  for (uint8_t byte : raw) b.push_back(byte);
}
template <class T>
T at(const Bytes& b, size_t offset) {
  T v{};
  if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}
inline Bytes doubles(std::initializer_list<double> values) {
  Bytes b;
  for (double v : values) append(b, v);
  return b;
}
inline Bytes ints(std::initializer_list<int32_t> values) {
  Bytes b;
  for (int32_t v : values) append(b, v);
  return b;
}

/// One request header. `dataSize` defaults to the data's length.
struct Request {
  static constexpr int64_t kDataLength = INT64_MIN;
  int32_t cmd = 0;
  Bytes data;
  int32_t invokeId = 7;
  int64_t dataSize = kDataLength;  ///< kDataLength: data.size()
  std::string name = "TOLM-Zorv7";
  uint8_t sof = 0x34;
  uint8_t reserved[6] = {0, 0, 0, 0, 0, 0};
  uint8_t byte19 = 0;
  uint8_t byte31 = 0;

  /// The 56 header bytes into `h`.
  void writeHeader(uint8_t* h) const {
    std::memset(h, 0, 56);
    std::memcpy(h, name.data(), name.size() < 20 ? name.size() : 20);
    h[19] = byte19 ? byte19 : h[19];
    std::memcpy(h + 20, "2.3.0", 5);
    h[31] = byte31;
    h[32] = 1;
    h[33] = sof;
    std::memcpy(h + 34, &invokeId, 4);
    const int32_t size = dataSize == kDataLength ? static_cast<int32_t>(data.size()) : static_cast<int32_t>(dataSize);
    std::memcpy(h + 38, &size, 4);
    std::memcpy(h + 46, reserved, 6);
    std::memcpy(h + 52, &cmd, 4);
  }
  Bytes header() const {
    Bytes h(56, 0);
    writeHeader(h.data());
    return h;
  }
  /// Header and data in one buffer, written in place (for the same reason as
  /// append).
  Bytes bytes() const {
    Bytes b(56 + data.size(), 0);
    writeHeader(b.data());
    for (size_t i = 0; i < data.size(); ++i) b[56 + i] = data[i];
    return b;
  }
};

/// One answer as read from the wire.
struct Answer {
  Bytes header;
  Bytes data;
  bool ok = false;  ///< a whole answer arrived
  int32_t cmd() const { return at<int32_t>(header, 52); }
  int32_t size() const { return at<int32_t>(header, 38); }
  int32_t invokeId() const { return at<int32_t>(header, 34); }
  uint32_t status() const { return at<uint32_t>(header, 42); }
  bool error() const { return cmd() == 9999; }
  int32_t code() const { return at<int32_t>(data, 0); }
  template <class T>
  T value(size_t offset = 0) const {
    return at<T>(data, offset);
  }
};

class Client {
 public:
  explicit Client(int port, bool connectNow = true) : _port(port) {
    if (connectNow) connect();
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect() {
    close();
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(_port));
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    const int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  void close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  int fd() const { return _fd; }

  bool sendRaw(const Bytes& b) { return sendRaw(b.data(), b.size()); }
  bool sendRaw(const uint8_t* p, size_t n) {
    size_t sent = 0;
    while (sent < n) {
      const ssize_t r = ::send(_fd, p + sent, n - sent, MSG_NOSIGNAL);
      if (r <= 0) return false;
      sent += static_cast<size_t>(r);
    }
    return true;
  }

  /// Reads exactly n bytes within `seconds`; false on close or time-out.
  bool readExact(Bytes& out, size_t n, double seconds) {
    out.assign(n, 0);
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t r = ::recv(_fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  Answer read(double seconds = 10.0) {
    Answer a;
    if (!readExact(a.header, 56, seconds)) return a;
    const int32_t size = a.size();
    if (size < 0 || size > 1 << 20) return a;
    if (size > 0 && !readExact(a.data, static_cast<size_t>(size), seconds)) return a;
    a.ok = true;
    return a;
  }

  Answer call(const Request& r, double seconds = 10.0) {
    if (!sendRaw(r.bytes())) return Answer();
    return read(seconds);
  }
  Answer call(int32_t cmd, const Bytes& data = Bytes(), double seconds = 10.0) {
    Request r;
    r.cmd = cmd;
    r.data = data;
    return call(r, seconds);
  }

  /// Whether the server closed the connection within `seconds`.
  bool closedByPeer(double seconds) {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    uint8_t b;
    return ::recv(_fd, &b, 1, MSG_PEEK) == 0;
  }

 private:
  int _port;
  int _fd = -1;
};

}  // namespace DcpTesting
