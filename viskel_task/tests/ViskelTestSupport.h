#pragma once
// Helpers of the streaming task's tests: expected packet bytes built by hand
// (little-endian, as the x86 test machine stores them) and a blocking TCP
// client with bounded waits.
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/model/LieGroup.h"

namespace ViskelTesting {

using Bytes = std::vector<uint8_t>;

inline void appendInt32(Bytes& b, int32_t v) {
  uint8_t raw[4];
  std::memcpy(raw, &v, 4);
  b.insert(b.end(), raw, raw + 4);
}

inline void appendFloat(Bytes& b, float v) {
  uint8_t raw[4];
  std::memcpy(raw, &v, 4);
  b.insert(b.end(), raw, raw + 4);
}

inline float floatAt(const Bytes& b, size_t offset) {
  float v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

inline int32_t int32At(const Bytes& b, size_t offset) {
  int32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

/// Rotation columns 0, 1, 2 then position, as floats.
inline void appendPose(Bytes& b, const Eigen::Matrix4d& T) {
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) appendFloat(b, static_cast<float>(T(r, c)));
  for (int r = 0; r < 3; ++r) appendFloat(b, static_cast<float>(T(r, 3)));
}

inline void appendText(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }

/// A force message: command, kind, body and up to two points.
inline Bytes forceMessage(uint8_t command, uint8_t kind, int32_t body, const float a[3] = nullptr,
                          const float e[3] = nullptr, size_t length = 37) {
  Bytes b = {'F', 0, 0, command, kind};
  appendInt32(b, body);
  appendInt32(b, 0);
  for (int i = 0; i < 3; ++i) appendFloat(b, a ? a[i] : 0.0f);
  for (int i = 0; i < 3; ++i) appendFloat(b, e ? e[i] : 0.0f);
  b.resize(length);
  return b;
}

/// Polls `condition` every millisecond for at most ten seconds.
template <typename F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

class Client {
 public:
  explicit Client(uint16_t port) {
    // Generous: behind a full backlog the kernel repeats the request.
    socket_.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(20, 0));
    socket_.setReceiveTimeout(Poco::Timespan(10, 0));
    socket_.setNoDelay(true);
  }
  void send(const Bytes& bytes) { socket_.sendBytes(bytes.data(), static_cast<int>(bytes.size())); }
  void send(const std::string& text) { socket_.sendBytes(text.data(), static_cast<int>(text.size())); }
  /// Exactly n bytes, or fewer when the stream ended or ten seconds passed.
  Bytes read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      int r = 0;
      try {
        r = socket_.receiveBytes(out.data() + got, static_cast<int>(n - got));
      } catch (const Poco::Exception&) {
        r = 0;
      }
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  /// True when no byte arrives within `ms` milliseconds.
  bool quietFor(int ms) { return !socket_.poll(Poco::Timespan(0, ms * 1000), Poco::Net::Socket::SELECT_READ); }
  /// Reads and drops whatever arrives within `ms` milliseconds.
  void drain(int ms) {
    uint8_t sink[4096];
    while (socket_.poll(Poco::Timespan(0, ms * 1000), Poco::Net::Socket::SELECT_READ)) {
      int r = 0;
      try {
        r = socket_.receiveBytes(sink, sizeof(sink));
      } catch (const Poco::Exception&) {
        r = 0;
      }
      if (r <= 0) return;
    }
  }
  /// True when the server has closed the connection (end of stream).
  bool closedByServer() {
    uint8_t b;
    try {
      return socket_.receiveBytes(&b, 1) == 0;
    } catch (const Poco::Exception&) {
      return true;
    }
  }
  void close() { socket_.close(); }

 private:
  Poco::Net::StreamSocket socket_;
};

}  // namespace ViskelTesting
