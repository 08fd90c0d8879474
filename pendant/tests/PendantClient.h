#pragma once
// A pendant as the tests see it, written from the wire format alone: TCP, and
// frames of a start byte, a 32-bit little-endian length, the JSON text and an
// end byte (0x02 .. 0x03 requests and pushes, 0x04 .. 0x05 answers), with
// JSON-RPC 2.0 requests. It knows nothing of the server's code.
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace PendantTest {

struct Frame {
  uint8_t start = 0;
  std::string text;
  uint8_t end = 0;
};

class Client {
 public:
  Client() = default;
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Connects to 127.0.0.1:port, retrying until `timeoutS`.
  bool connect(int port, double timeoutS = 5.0);
  /// Takes an accepted descriptor (listening mode).
  void adopt(int fd);
  bool connected() const { return _fd >= 0; }
  /// Orderly close.
  void close();
  /// Abrupt close: the peer sees a reset.
  void abort();
  /// Shrinks the receive buffer (before connect), for a pendant that never reads.
  void setReceiveBuffer(int bytes) { _receiveBuffer = bytes; }
  /// From now until close, a thread of the client reads whatever arrives, as
  /// a pendant app does, and keeps it for the reads below: the server never
  /// sees a peer that stopped reading while the test ticks for a long time.
  void readInBackground();

  bool sendRaw(const std::string& bytes);
  /// Sends the bytes one at a time, each in its own packet.
  bool dribble(const std::string& bytes);
  static std::string frame(uint8_t start, const std::string& text, uint8_t end);
  static std::string request(const std::string& text) { return frame(0x02, text, 0x03); }
  bool sendRequest(const std::string& text) { return sendRaw(request(text)); }
  /// A JSON-RPC 2.0 request text.
  static std::string requestText(const std::string& method, const Json::Value& params, const Json::Value& id);

  /// The next frame of any kind; false on time-out or when the peer closed.
  bool readFrame(Frame& out, double timeoutS = 5.0);
  /// The next answer frame (0x04), keeping pushes seen meanwhile; its text
  /// into `text` when given.
  bool readAnswer(Json::Value& answer, double timeoutS = 5.0, std::string* text = nullptr);
  /// The next push (0x02) of `method` ("" any); earlier pushes of other
  /// methods are dropped.
  bool readPush(Json::Value& push, const std::string& method = "", double timeoutS = 5.0);
  /// Calls a procedure and waits for its answer; the answer's "result" or
  /// "error" object is in the returned value.
  Json::Value call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue));
  /// Whether the peer closes the connection within `timeoutS` (bytes that
  /// arrive meanwhile are kept).
  bool waitForClose(double timeoutS = 5.0);
  /// Whether nothing arrives within `timeoutS`.
  bool silentFor(double timeoutS);

  std::deque<Frame> pushes;  ///< pushes read while waiting for answers
  int nextId = 1;

 private:
  bool _fill(double timeoutS);
  bool _takeFrame(Frame& out);

  void _readLoop();
  size_t _pendingSize();

  int _fd = -1;
  int _receiveBuffer = 0;
  std::atomic<bool> _peerClosed{false};
  std::mutex _mutex;  ///< guards `_pending`
  std::condition_variable _arrived;
  std::string _pending;
  std::thread _reader;
  std::atomic<bool> _stopReader{false};
};

/// A listening socket on the loopback interface (the pendant's side of a
/// port forwarded by the debug bridge).
class Listener {
 public:
  ~Listener();
  /// Listens on `port` (0: any); false when it cannot.
  bool listen(int port = 0);
  int port() const { return _port; }
  /// Accepts one connection into `client` within `timeoutS`.
  bool accept(Client& client, double timeoutS = 5.0);
  void close();

 private:
  int _fd = -1;
  int _port = 0;
};

/// A loopback TCP port where nobody listens: bound (not listening) by this
/// process until it ends, so no other process can take it meanwhile and a
/// connection to it is refused.
int closedPort();

}  // namespace PendantTest
