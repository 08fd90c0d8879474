/*
 * Plays a pendant over a loopback TCP connection: requests go out as JSON-RPC text in binary
 * frames, and incoming bytes gather in _pending until they hold a whole frame. _fill adds bytes,
 * or waits for the background reader to add them, and _takeFrame cuts frames off the front; the
 * readers above them sort frames by start byte, 0x02 being a push and anything else an answer. The
 * mutex guards _pending, which the background reader and the calling thread share. A Listener
 * takes the opposite role, accepting a connection and handing its descriptor to a Client.
 */
#include "PendantClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace PendantTest {

namespace {
using Clock = std::chrono::steady_clock;

// Goes negative once the deadline has passed, so callers clamp the result or compare it with zero.
double secondsLeft(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

// Retries every 10 ms, so a server that is still starting up is tolerated. The deadline is checked
// after an attempt, so even a zero timeout tries once. Each attempt takes a new socket, because
// POSIX leaves a socket's state unspecified after a failed connect.
bool Client::connect(int port, double timeoutS) {
  close();
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutS));
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Must precede the connect: TCP settles its window scaling in the handshake, so a size set
    // later may not take full effect.
    if (_receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &_receiveBuffer, sizeof(_receiveBuffer));
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) {
      adopt(fd);
      return true;
    }
    ::close(fd);
    if (secondsLeft(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Takes ownership of fd. Bytes and pushes left from an earlier connection are dropped, so they
// cannot be read as answers on this one.
void Client::adopt(int fd) {
  close();
  _fd = fd;
  const int one = 1;
  // Without this, Nagle's algorithm could merge the single bytes sent by dribble into larger
  // segments.
  setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  _peerClosed = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _pending.clear();
  }
  pushes.clear();
}

// The reader is joined before the descriptor is closed; otherwise it could poll a number the
// system has already given to another socket. _pending is kept, so received frames stay readable
// until the next adopt.
void Client::close() {
  if (_reader.joinable()) {
    _stopReader = true;
    _reader.join();
    _stopReader = false;
  }
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

void Client::readInBackground() {
  if (_fd < 0 || _reader.joinable()) return;
  _reader = std::thread([this] { _readLoop(); });
}

void Client::_readLoop() {
  char buffer[65536];
  while (!_stopReader && !_peerClosed) {
    pollfd p{_fd, POLLIN, 0};
    // The 20 ms limit bounds how long close waits for the thread to notice _stopReader.
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    {
      // _peerClosed is set under the lock as well, so a waiter in _fill cannot miss the change
      // between testing its condition and going to sleep.
      std::lock_guard<std::mutex> lock(_mutex);
      if (n <= 0)
        _peerClosed = true;
      else
        _pending.append(buffer, static_cast<size_t>(n));
    }
    _arrived.notify_all();
  }
}

size_t Client::_pendingSize() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _pending.size();
}

void Client::abort() {
  if (_fd < 0) return;
  // Lingering with a zero timeout makes close send a reset instead of an orderly shutdown and
  // discards unsent data.
  linger l{1, 0};
  setsockopt(_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close();
}

bool Client::sendRaw(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Client::dribble(const std::string& bytes) {
  for (char c : bytes) {
    if (!sendRaw(std::string(1, c))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The length is little-endian and counts the text alone: 300 bytes of text give 2C 01 00 00 and a
// frame of 306 bytes.
std::string Client::frame(uint8_t start, const std::string& text, uint8_t end) {
  std::string f;
  const uint32_t n = static_cast<uint32_t>(text.size());
  f.push_back(static_cast<char>(start));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  f += text;
  f.push_back(static_cast<char>(end));
  return f;
}

std::string Client::requestText(const std::string& method, const Json::Value& params, const Json::Value& id) {
  Json::Value r;
  r["jsonrpc"] = "2.0";
  r["method"] = method;
  r["params"] = params;
  r["id"] = id;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, r);
}

// True means new bytes arrived, not that a frame is complete. With the background reader running,
// this thread only waits, so just one thread receives from the socket.
bool Client::_fill(double timeoutS) {
  if (_fd < 0 || _peerClosed) return false;
  if (_reader.joinable()) {
    std::unique_lock<std::mutex> lock(_mutex);
    const size_t before = _pending.size();
    _arrived.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeoutS)),
                      [&] { return _pending.size() != before || _peerClosed; });
    return _pending.size() != before;
  }
  pollfd p{_fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeoutS * 1000));
  if (ready <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
  if (n <= 0) {
    _peerClosed = true;
    return false;
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _pending.append(buffer, static_cast<size_t>(n));
  return true;
}

bool Client::_takeFrame(Frame& out) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_pending.size() < 5) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(_pending.data());
  // Held in 64 bits so that 6 + n cannot wrap, even for a length of 0xFFFFFFFF.
  const uint64_t n = uint64_t(p[1]) | uint64_t(p[2]) << 8 | uint64_t(p[3]) << 16 | uint64_t(p[4]) << 24;
  if (_pending.size() < 6 + n) return false;
  out.start = p[0];
  out.text = _pending.substr(5, n);
  out.end = p[5 + n];
  _pending.erase(0, 6 + n);
  return true;
}

bool Client::readFrame(Frame& out, double timeoutS) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutS));
  for (;;) {
    if (_takeFrame(out)) return true;
    const double left = secondsLeft(deadline);
    // The last look catches a frame completed by bytes that arrived around the timeout or the
    // close.
    if (left <= 0 || !_fill(left)) return _takeFrame(out);
  }
}

// Pushes met on the way are queued for readPush. Text that is empty or does not parse still counts
// as an answer, so true does not promise valid JSON.
bool Client::readAnswer(Json::Value& answer, double timeoutS, std::string* text) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutS));
  Frame f;
  while (readFrame(f, std::max(0.0, secondsLeft(deadline)))) {
    if (f.start == 0x02) {
      pushes.push_back(f);
      continue;
    }
    if (text) *text = f.text;
    Json::Reader reader;
    answer = Json::Value();
    if (!f.text.empty()) reader.parse(f.text, answer);
    return true;
  }
  return false;
}

// Queued pushes come first, then the socket. Answers and pushes of other methods met here are
// discarded, so an outstanding answer should be read beforehand.
bool Client::readPush(Json::Value& push, const std::string& method, double timeoutS) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutS));
  for (;;) {
    Frame f;
    if (!pushes.empty()) {
      f = pushes.front();
      pushes.pop_front();
    } else if (!readFrame(f, std::max(0.0, secondsLeft(deadline)))) {
      return false;
    }
    if (f.start != 0x02) continue;
    Json::Reader reader;
    if (!reader.parse(f.text, push)) continue;
    if (method.empty() || push["method"].asString() == method) return true;
  }
}

Json::Value Client::call(const std::string& method, const Json::Value& params) {
  const int id = nextId++;
  if (!sendRequest(requestText(method, params, id))) return Json::Value();
  // Generous on a loaded machine; a late answer to an earlier call is
  // skipped, never taken for this one.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  Json::Value answer;
  // Only a differing integer id is skipped; an answer with a null or absent id ends the wait.
  do {
    const double left = secondsLeft(deadline);
    if (left <= 0 || !readAnswer(answer, left)) return Json::Value();
  } while (answer.isMember("id") && answer["id"].isInt() && answer["id"].asInt() != id);
  // An error answer has no result and is returned whole, so callers can look for its "error"
  // member.
  if (answer.isMember("result")) return answer["result"];
  return answer;
}

bool Client::waitForClose(double timeoutS) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutS));
  while (!_peerClosed) {
    const double left = secondsLeft(deadline);
    if (left <= 0) return false;
    _fill(left);
  }
  return true;
}

// Bytes already pending do not count; only new ones or a close break the silence.
bool Client::silentFor(double timeoutS) {
  const size_t before = _pendingSize();
  _fill(timeoutS);
  return _pendingSize() == before && !_peerClosed;
}

Listener::~Listener() { close(); }

bool Listener::listen(int port) {
  close();
  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd < 0) return false;
  const int one = 1;
  setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = loopback(port);
  if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(_fd, 4) != 0) {
    close();
    return false;
  }
  // Port 0 lets the system choose, so the actual number is read back.
  socklen_t len = sizeof(a);
  getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
  _port = ntohs(a.sin_port);
  return true;
}

bool Listener::accept(Client& client, double timeoutS) {
  if (_fd < 0) return false;
  pollfd p{_fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeoutS * 1000)) <= 0) return false;
  const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  client.adopt(fd);
  return true;
}

void Listener::close() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

// Bound but never listening, the port refuses connections, and holding it keeps others from being
// assigned it. Returns 0 on failure.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(a.sin_port);  // the descriptor stays open on purpose
}

}  // namespace PendantTest
