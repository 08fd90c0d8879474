#include "framework/SocketComm.h"

#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/DNS.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/BindAddress.h"
#include "platform/Settings.h"

namespace {
int parsePort(const char* text) { return text ? static_cast<int>(std::strtol(text, nullptr, 0)) : 0; }

// Wakes whoever blocks on the socket without touching its descriptor; the
// descriptor closes when the last copy of the socket goes.
void shutdownQuietly(Poco::Net::Socket& socket) {
  try {
    socket.impl()->shutdown();
  } catch (const Poco::Exception&) {
  }
}
}  // namespace

namespace TOLMHelper {

bool watchPeer(int fd) {
  const int on = 1, idle = kKeepAliveIdleS, interval = kKeepAliveIntervalS, count = kKeepAliveCount;
  const unsigned timeout = kPeerTimeoutMs;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 && ok;
  // Also for data the peer never acknowledges (a server that keeps sending
  // never goes idle, and keep-alive alone would not probe).
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) == 0 && ok;
  ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 && ok;
  return ok;
}

}  // namespace TOLMHelper

CSocketComm::CSocketComm() { std::memset(_buffer, 0, sizeof(_buffer)); }

CSocketComm::~CSocketComm() {
  _stopThread();
  try {
    _serverSocket.close();
  } catch (const Poco::Exception&) {
  }
}

void CSocketComm::_stopThread() {
  _closing = true;
  _started = false;
  _open = false;
  _dropPeer();
  // A listening socket that is shut down makes a blocked accept return.
  if (_serverSocket.impl()->initialized()) shutdownQuietly(_serverSocket);
  _wake.set();
  if (_threadUsed) {
    _thread.join();
    _threadUsed = false;
  }
}

std::shared_ptr<Poco::Net::StreamSocket> CSocketComm::_currentPeer() {
  Poco::FastMutex::ScopedLock lock(_peerMutex);
  return _peerSocket;
}

bool CSocketComm::_tryCurrentPeer(std::shared_ptr<Poco::Net::StreamSocket>& peer) {
  if (!_peerMutex.tryLock()) return false;
  peer = _peerSocket;
  _peerMutex.unlock();
  return true;
}

void CSocketComm::_setPeer(std::shared_ptr<Poco::Net::StreamSocket> peer) {
  Poco::FastMutex::ScopedLock lock(_peerMutex);
  _peerSocket = std::move(peer);
  ++_peerGeneration;
}

void CSocketComm::_openStreamToClient() {
  Poco::FastMutex::ScopedLock lock(_peerMutex);
  _streamGeneration = _peerGeneration;
}

void CSocketComm::_dropPeer() {
  std::shared_ptr<Poco::Net::StreamSocket> old;
  {
    Poco::FastMutex::ScopedLock lock(_peerMutex);
    old.swap(_peerSocket);
    ++_peerGeneration;
  }
  if (old) shutdownQuietly(*old);
}

// ---- set-up -----------------------------------------------------------------------

void CSocketComm::SetServerState(bool server) {
  if (!_started) _server = server;
}

void CSocketComm::SetSmartAddressing(bool smart) {
  if (!_started) _smartAddressing = smart;
}

bool CSocketComm::CreateSocket(int port, int, int, int) {
  if (_open) return false;
  uint32_t address = 0;
  if (!TOLMPlatform::Settings::bindAddress(address)) {
    std::printf("CSocketComm : ZORV_BIND_ADDRESS \"%s\" is not an IPv4 address; the server does not start.\n",
                TOLMPlatform::Settings::bindAddressText().c_str());
    std::fflush(stdout);
    return false;
  }
  Poco::Net::ServerSocket socket;
  // Address reuse only: a second server on a port in use must fail, not share it.
  socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(&address, sizeof address), static_cast<Poco::UInt16>(port)),
              true, false);
  socket.listen(64);
  _serverSocket = socket;
  _closing = false;
  _open = true;
  return true;
}

bool CSocketComm::CreateSocket(const char* port, int a, int b, int c) { return CreateSocket(parsePort(port), a, b, c); }

bool CSocketComm::CreateSocketEx(const char*, int port, int a, int b, int c) { return CreateSocket(port, a, b, c); }

bool CSocketComm::ConnectTo(const char* host, int port, int, int) {
  if (_open) return false;
  try {
    const std::string name = host ? host : Poco::Net::DNS::hostName();
    auto socket = std::make_shared<Poco::Net::StreamSocket>();
    socket->connect(Poco::Net::SocketAddress(name, static_cast<Poco::UInt16>(port)));
    _setPeer(std::move(socket));
    _closing = false;
    _open = true;
    return true;
  } catch (const Poco::Exception&) {
    _open = false;
    OnEvent(SOCKET_EVENT_CONNECT_FAILED, nullptr);
    return false;
  }
}

bool CSocketComm::ConnectTo(const char* host, const char* port, int a, int b) {
  return ConnectTo(host, parsePort(port), a, b);
}

bool CSocketComm::WatchComm() {
  if (_started) return true;
  if (!_open) return false;
  if (!_thread.isRunning()) {
    if (_threadUsed) _thread.join();
    _started = true;
    _thread.start(*this);
    _threadUsed = true;
  }
  return true;
}

// ---- receive thread ----------------------------------------------------------------

void CSocketComm::run() {
  const bool serving = _server && !_broadcast;
  std::chrono::steady_clock::time_point acceptedAt;
  while (!_closing) {
    if (serving) {
      std::shared_ptr<Poco::Net::StreamSocket> client;
      try {
        client = std::make_shared<Poco::Net::StreamSocket>(_serverSocket.acceptConnection());
      } catch (const Poco::Exception&) {
        // Only a stop ends the server. Accepting also fails for a client
        // that is gone before it was taken, or with no descriptor left (a
        // flood): the connections behind it are taken after a pause.
        if (_closing || !_started) break;
        _wake.tryWait(TOLMHelper::kAcceptRetryMs);
        if (_closing || !_started) break;
        continue;
      }
      if (!_started || _closing) {
        // Stopped while waiting: this client is turned away.
        shutdownQuietly(*client);
        break;
      }
      TOLMHelper::watchPeer(client->impl()->sockfd());
      _setPeer(std::move(client));
      _open = true;
      acceptedAt = std::chrono::steady_clock::now();
      OnEvent(SOCKET_EVENT_ACCEPTED, nullptr);
    } else if (!_open) {
      // A client without a connection looks again once a second.
      _wake.tryWait(1000);
      if (_closing || !_started) break;
      continue;
    }
    while (_open) {
      if (serving && !_clientHoldsItsPlace() && _waitingClientTakesOver(acceptedAt)) {
        OnEvent(SOCKET_EVENT_GAVE_WAY, nullptr);
        if (_open) {
          _dropPeer();
          _open = false;
        }
        break;
      }
      const int n = _receiveIntoBuffer();
      if (n > 0) {
        OnDataReceived(_buffer, static_cast<unsigned long>(n));
        continue;
      }
      // Lost (closed by the peer, or a receive error). A connection ended
      // here by CloseComm or StopComm is not reported.
      if (_open) OnEvent(SOCKET_EVENT_PEER_LOST, nullptr);
      if (_open) {
        _dropPeer();
        _open = false;
      }
    }
    if (!_started) break;
  }
  _started = false;
}

bool CSocketComm::_waitingClientTakesOver(std::chrono::steady_clock::time_point acceptedAt) {
  std::shared_ptr<Poco::Net::StreamSocket> peer = _currentPeer();
  if (!peer) return false;
  pollfd watched[2] = {{peer->impl()->sockfd(), POLLIN, 0}, {_serverSocket.impl()->sockfd(), POLLIN, 0}};
  bool watchListener = true;
  const auto grace = acceptedAt + std::chrono::milliseconds(TOLMHelper::kHandshakeGraceMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(grace - std::chrono::steady_clock::now()).count();
    // Within the grace only the client counts; after it, a waiting one too.
    const nfds_t n = left > 0 || !watchListener ? 1 : 2;
    watched[0].revents = watched[1].revents = 0;
    const int rc = ::poll(watched, n, left > 0 ? static_cast<int>(left) + 1 : -1);
    if (rc < 0 && errno != EINTR) return false;  // the receive finds out
    if (watched[0].revents != 0) return false;   // bytes, the end, or an error
    if (n == 2 && watched[1].revents != 0) {
      // (Asked again: a protocol may complete the handshake on another thread.)
      if ((watched[1].revents & POLLIN) && !_closing && _started) return !_clientHoldsItsPlace();
      // A listener stopped or failing: only the client is watched now.
      watchListener = false;
    }
  }
}

int CSocketComm::_receiveIntoBuffer() {
  std::shared_ptr<Poco::Net::StreamSocket> peer = _currentPeer();
  try {
    return peer ? peer->receiveBytes(_buffer, _bufferSize) : -1;
  } catch (const Poco::Exception&) {
    return -1;
  }
}

// ---- data --------------------------------------------------------------------------

int CSocketComm::ReadComm(unsigned char* buffer, unsigned long length, unsigned long) {
  if (!buffer || length == 0) return 0;
  std::shared_ptr<Poco::Net::StreamSocket> peer = _currentPeer();
  if (!peer) return -1;
  try {
    const int n = peer->receiveBytes(buffer, static_cast<int>(std::min<unsigned long>(length, INT_MAX)));
    return n > 0 ? n : -1;
  } catch (const Poco::Exception&) {
    OnEvent(SOCKET_EVENT_PEER_LOST, nullptr);
    return -1;
  }
}

int CSocketComm::WriteComm(const unsigned char* buffer, unsigned long length, unsigned long) {
  if (!_open || !buffer) return 0;
  std::shared_ptr<Poco::Net::StreamSocket> peer = _currentPeer();
  if (!peer) return 0;  // listening, no client yet
  return _sendTo(*peer, buffer, length);
}

int CSocketComm::WriteCommNoWait(const unsigned char* buffer, unsigned long length) {
  if (!_open || !buffer) return 0;
  std::shared_ptr<Poco::Net::StreamSocket> peer;
  uint64_t generation = 0;
  if (!_peerMutex.tryLock()) return 0;
  peer = _peerSocket;
  generation = _peerGeneration;
  const bool streamOpen = _streamGeneration == generation;
  _peerMutex.unlock();
  if (!peer || !streamOpen) return 0;

  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (generation != _noWaitGeneration) {  // a new connection starts afresh
    _noWaitGeneration = generation;
    _noWaitProgressMs = now;
    _noWaitQueued = 0;
    _noWaitGaveUp = false;
    _noWaitTailLength = _noWaitTailSent = 0;
    _noWaitDropped.store(0, std::memory_order_relaxed);
  }
  if (_noWaitGaveUp) return 0;  // the receive thread is reporting it lost
  const int fd = peer->impl()->sockfd();

  // What the peer has not yet acknowledged: when it shrinks, the peer reads.
  // (The kernel taking bytes into the send buffer, which grows on its own,
  // says nothing about the peer.)
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = 0;
  if (queued == 0 || static_cast<unsigned long>(queued) < _noWaitQueued) _noWaitProgressMs = now;
  _noWaitQueued = static_cast<unsigned long>(queued);

  // A send the socket cannot take now answers EAGAIN instead of waiting; a
  // peer gone answers an error, never SIGPIPE.
  auto offer = [&](const unsigned char* bytes, unsigned long n) -> long {
    ssize_t sent;
    do {
      sent = ::send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) _noWaitQueued += static_cast<unsigned long>(sent);
    if (sent >= 0) return static_cast<long>(sent);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? 0 : -1;
  };
  auto giveUp = [&] {
    // Wakes the receive thread, which reports the peer lost and drops it.
    _noWaitGaveUp = true;
    shutdownQuietly(*peer);
  };
  auto lost = [&] {
    // Reported by the receive thread, which alone takes and drops clients:
    // a report from here could meet the next client already taken.
    giveUp();
    return -1;
  };
  auto leaveOut = [&] {
    _noWaitDropped.fetch_add(1, std::memory_order_relaxed);
    if (now - _noWaitProgressMs > static_cast<int64_t>(TOLMHelper::kStalledReaderMs)) giveUp();
    return 0;
  };

  if (_noWaitTailSent < _noWaitTailLength) {
    const long n = offer(_noWaitTail + _noWaitTailSent, _noWaitTailLength - _noWaitTailSent);
    if (n < 0) return lost();
    _noWaitTailSent += static_cast<unsigned long>(n);
    if (_noWaitTailSent < _noWaitTailLength) return leaveOut();
    _noWaitTailLength = _noWaitTailSent = 0;
  }
  // A peer this far behind gets no more: it would only fall further behind.
  if (_noWaitQueued > kNoWaitQueueBytes) return leaveOut();
  const long n = offer(buffer, length);
  if (n < 0) return lost();
  if (n == 0) return leaveOut();
  const unsigned long rest = length - static_cast<unsigned long>(n);
  if (rest > 0) {
    if (rest > kNoWaitTailBytes) {
      // The rest cannot be kept: the stream would break in mid-packet.
      giveUp();
    } else {
      std::memcpy(_noWaitTail, buffer + n, rest);
      _noWaitTailLength = rest;
      _noWaitTailSent = 0;
    }
  }
  return static_cast<int>(n);
}

int CSocketComm::_sendTo(Poco::Net::StreamSocket& peer, const unsigned char* buffer, unsigned long length) {
  try {
    // A peer that went away must not kill the process with SIGPIPE.
    return peer.sendBytes(buffer, static_cast<int>(std::min<unsigned long>(length, INT_MAX)), MSG_NOSIGNAL);
  } catch (const Poco::Exception&) {
    OnEvent(SOCKET_EVENT_PEER_LOST, nullptr);
    return -1;
  }
}

void CSocketComm::CloseComm() {
  if (_open) {
    _open = false;
    _dropPeer();
  }
}

void CSocketComm::StopComm() {
  _started = false;
  if (_open) {
    _open = false;
    _dropPeer();
  }
  _wake.set();
}

// ---- step-by-step receiving -------------------------------------------------------

void CSocketComm::rtServerInit() {
  if (!_server || _broadcast) return;
  auto client = std::make_shared<Poco::Net::StreamSocket>(_serverSocket.acceptConnection());
  TOLMHelper::watchPeer(client->impl()->sockfd());
  _setPeer(std::move(client));
  _open = true;
  OnEvent(SOCKET_EVENT_ACCEPTED, nullptr);
  _started = true;
}

int CSocketComm::ReadCommRT() {
  const int n = _receiveIntoBuffer();
  if (n > 0) {
    _lastRead = n;
    if (n >= 2) {
      signal_on(0);
      OnDataReceived(_buffer, static_cast<unsigned long>(n));
      signal_off(0);
    } else {
      OnDataReceived(_buffer, static_cast<unsigned long>(n));
    }
    return _lastRead;
  }
  _lastRead = -1;
  if (_open) OnEvent(SOCKET_EVENT_PEER_LOST, nullptr);
  _dropPeer();
  _open = false;
  _started = false;
  return _lastRead;
}

// ---- names and addresses ----------------------------------------------------------

bool CSocketComm::GetLocalAddress(char* destination, unsigned int length) {
  if (destination && length > 0) destination[0] = '\0';
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::perror("getifaddrs");
    return false;
  }
  std::string text;
  bool ok = true;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST];
    const int rc = getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      std::printf("getnameinfo() failed: %s\n", gai_strerror(rc));
      ok = false;
      break;
    }
    if (_server)
      text += std::string(",") + host;
    else
      text = host;
  }
  freeifaddrs(list);
  if (!ok || !destination || text.size() + 1 > length) return false;
  std::memcpy(destination, text.c_str(), text.size() + 1);
  return true;
}

std::string CSocketComm::listeningAddressText() {
  const std::string bound = TOLMPlatform::Settings::bindAddressText();
  if (bound != "0.0.0.0") return bound;
  char list[1024];
  if (!GetLocalAddress(list, sizeof list)) return bound;
  // The server-mode list puts a ',' before each address.
  std::string text;
  for (const char* p = list; *p;) {
    const char* end = std::strchr(p, ',');
    const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n > 0) text += (text.empty() ? "" : ", ") + std::string(p, n);
    p += n + (end ? 1 : 0);
  }
  return text.empty() ? bound : text;
}

bool CSocketComm::GetLocalName(char* destination, unsigned int length) {
  if (!destination || length == 0) return false;
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return false;
  const size_t n = std::strlen(name);
  if (n + 1 > length) return false;
  std::memcpy(destination, name, n + 1);
  return true;
}

char* CSocketComm::GetIPAddress(const char* host) {
  try {
    const std::string name = host ? host : Poco::Net::DNS::hostName();
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(name, literal) && literal.family() == Poco::Net::IPAddress::IPv4)
      return strdup(literal.toString().c_str());
    const Poco::Net::HostEntry entry = Poco::Net::DNS::resolve(name);
    for (const auto& address : entry.addresses())
      if (address.family() == Poco::Net::IPAddress::IPv4) return strdup(address.toString().c_str());
  } catch (const Poco::Exception&) {
  }
  return strdup("255.255.255.255");
}

void CSocketComm::LockList() {
  try {
    _listMutex.lock();
  } catch (const Poco::Exception&) {
  }
}

void CSocketComm::UnlockList() {
  try {
    _listMutex.unlock();
  } catch (const Poco::Exception&) {
  }
}
