#pragma once
// TCP endpoint with its own receive thread, the base of every protocol server
// and client socket: either a server that listens on a port and serves one
// client at a time, or a client connected to one server. Received bytes and
// connection events go to the virtual operations, sending is a direct call.
//
// A server's receive thread serves its clients one after another for as long
// as the server runs: a client that connects while another is served waits
// in the listening backlog (the kernel completes its connection and keeps its
// first bytes) and is taken when the one served leaves. A client that has not
// completed its protocol's handshake (_clientHoldsItsPlace) kHandshakeGraceMs
// after it was taken gives way to a waiting one, so connections that never
// speak (a port scan, a flood held open) cannot keep a viewer out.
//
// Connection events passed to OnEvent:
//   0 a client was accepted
//   1 connecting to a server failed
//   2 the peer was lost (end of stream, receive or send error)
//   3 (raised by protocol sockets) zero-length message
//   4 a client that had not completed its handshake gave way to a waiting one
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

enum SocketCommEvent : unsigned int {
  SOCKET_EVENT_ACCEPTED = 0,
  SOCKET_EVENT_CONNECT_FAILED = 1,
  SOCKET_EVENT_PEER_LOST = 2,
  SOCKET_EVENT_ZERO_LENGTH = 3,
  SOCKET_EVENT_GAVE_WAY = 4,
};

namespace TOLMHelper {
/// Keep-alive settings of the one connection a server serves: the first probe
/// after 5 s without traffic, then one every 2 s; a peer that answers none of
/// them, or does not acknowledge sent data, for 15 s is taken as gone.
constexpr int kKeepAliveIdleS = 5;
constexpr int kKeepAliveIntervalS = 2;
constexpr int kKeepAliveCount = 3;
constexpr unsigned kPeerTimeoutMs = 15000;
/// A peer that takes none of the bytes a periodic sender offers it
/// (WriteCommNoWait) for this long has stopped reading: it is dropped.
constexpr unsigned kStalledReaderMs = 3000;
/// Time a server's client has to complete its protocol's handshake before it
/// gives way to a client waiting behind it (a viewer on the cell's network
/// answers within a few hundred milliseconds; a connection held open without
/// a word then costs the clients behind it at most this long).
constexpr unsigned kHandshakeGraceMs = 1000;
/// Pause before a server's thread accepts again after accepting failed (a
/// connection reset before it was taken, no descriptor left in a flood).
constexpr unsigned kAcceptRetryMs = 100;
/// Turns TCP keep-alive on for an accepted connection with the settings above,
/// so that a peer that vanished without closing (a pendant whose wireless
/// link dropped, a cable pulled) frees the server within about 15 s instead
/// of holding its one slot until a restart. False when the system refused a
/// setting (the connection is served all the same).
bool watchPeer(int fd);
}  // namespace TOLMHelper

class CSocketComm : public Poco::Runnable {
 public:
  static constexpr int kBufferSize = 100000;

  CSocketComm();
  /// Wakes the receive thread (also out of accept or receive), joins it and
  /// closes both sockets.
  virtual ~CSocketComm();
  CSocketComm(const CSocketComm&) = delete;
  CSocketComm& operator=(const CSocketComm&) = delete;

  /// The receive thread.
  void run() override;
  virtual void OnDataReceived(unsigned char* data, unsigned long length) {}
  virtual void OnEvent(unsigned int event, void* data) {}
  virtual void signal_on(unsigned char) {}
  virtual void signal_off(unsigned char) {}

  /// Listens on the port on all interfaces (address reuse, backlog 64). False
  /// when already open; a port in use raises the network library's exception.
  bool CreateSocket(int port, int = 0, int = 0, int = 0);
  /// The port as text: "0x.." hexadecimal, a leading 0 octal, else decimal.
  bool CreateSocket(const char* port, int = 0, int = 0, int = 0);
  bool CreateSocketEx(const char* address, int port, int = 0, int = 0, int = 0);
  /// Connects to the server (null host: this machine's name). False when
  /// already open; a failure raises event 1.
  bool ConnectTo(const char* host, int port, int = 0, int = 0);
  bool ConnectTo(const char* host, const char* port, int = 0, int = 0);
  /// Starts the receive thread; false when nothing is open.
  bool WatchComm();
  /// One blocking receive from the peer: the byte count, -1 at end of stream
  /// or on error (after event 2 for an error), 0 for no buffer.
  int ReadComm(unsigned char* buffer, unsigned long length, unsigned long timeout = 0);
  /// Sends all bytes to the peer: the count, -1 after a send error (event 2),
  /// 0 when not open. Never raises SIGPIPE. Called on the receive thread, or by
  /// a protocol whose event operations are safe on the calling thread.
  int WriteComm(const unsigned char* buffer, unsigned long length, unsigned long timeout = 0);
  /// WriteComm for a periodic sender, which never waits: not for the peer's
  /// lock (while another thread is just then taking or dropping the
  /// connection it sends nothing and answers 0), nor for a peer that does not
  /// read. It sends only on a connection the protocol opened to the stream
  /// (_openStreamToClient), so a sender that saw the last client ready puts
  /// nothing before the next client's handshake. A packet is left out whole
  /// (counted; answer 0) when the peer has more than kNoWaitQueueBytes still
  /// to acknowledge or the connection cannot take it now; one it took in part
  /// is finished in the calls that follow, before anything new goes out, so
  /// the stream stays whole. A peer that acknowledges nothing for
  /// kStalledReaderMs while bytes wait for it is dropped. Packets of up to
  /// kNoWaitTailBytes; one thread sends this way. The byte count sent now, 0,
  /// or -1 after a send error. A connection this call gives up is reported
  /// lost (event 2) by the receive thread, never on the sender's thread.
  int WriteCommNoWait(const unsigned char* buffer, unsigned long length);
  /// Packets WriteCommNoWait left out on the current (or last) connection.
  uint64_t noWaitDropped() const { return _noWaitDropped.load(std::memory_order_relaxed); }
  /// About 190 pose packets of the simulation stream: a fifth of a second at
  /// 1 kHz.
  static constexpr unsigned long kNoWaitQueueBytes = 64 * 1024;
  static constexpr unsigned long kNoWaitTailBytes = 4096;
  /// Ends the current connection (not reported); a server's thread goes on to
  /// the next client.
  void CloseComm();
  /// Ends the current connection and lets the receive thread end once its
  /// current blocking call returns (a server's thread waiting for a client
  /// ends when the next one connects, which it turns away).
  void StopComm();

  bool IsOpen() const { return _open.load(); }
  bool IsStart() const { return _started.load(); }
  bool IsServer() const { return _server.load(); }
  bool IsBroadcast() const { return _broadcast.load(); }
  bool IsSmartAddressing() const { return _smartAddressing.load(); }
  void SetServerState(bool server);
  void SetSmartAddressing(bool smart);
  Poco::Net::ServerSocket GetSocket() const { return _serverSocket; }

  /// The IPv4 addresses of this machine's interfaces: in server mode each one
  /// behind a ',', in client mode the last one. False (and an empty text) when
  /// they do not fit or cannot be read.
  bool GetLocalAddress(char* destination, unsigned int length);
  /// Where a listening server is reached, for its start line: the address
  /// it is bound to, or (all interfaces) the local IPv4 addresses, ", "
  /// between them.
  std::string listeningAddressText();
  bool GetLocalName(char* destination, unsigned int length);
  /// The first IPv4 address of the host (null: this machine) as new text that
  /// the caller frees with free(); "255.255.255.255" when it cannot be resolved.
  char* GetIPAddress(const char* host = nullptr);
  bool ShutdownConnection(int) { return true; }

  /// Receiving without the thread: accept one client (server mode) ...
  void rtServerInit();
  /// ... then one blocking receive per call, delivered to OnDataReceived.
  int ReadCommRT();

  void LockList();
  void UnlockList();

  /// Ends the receive thread and waits for it. A derived socket whose receive
  /// or event operations use its own members calls this first in its
  /// destructor, so the thread never calls into a half-destroyed object.
  void _stopThread();

 protected:
  /// Whether the client served has completed the protocol's handshake and
  /// keeps its place however long it stays; a client that has not gives way
  /// to a waiting one kHandshakeGraceMs after it was taken. Asked on the
  /// receive thread. Here always: a plain socket knows no handshake.
  virtual bool _clientHoldsItsPlace() const { return true; }
  /// Opens the current connection to WriteCommNoWait: the protocol calls it
  /// on the receive thread once the client's handshake is done.
  void _openStreamToClient();

  std::shared_ptr<Poco::Net::StreamSocket> _currentPeer();
  /// The peer when its lock is free at once; false (and no peer) otherwise.
  bool _tryCurrentPeer(std::shared_ptr<Poco::Net::StreamSocket>& peer);
  int _sendTo(Poco::Net::StreamSocket& peer, const unsigned char* buffer, unsigned long length);
  void _setPeer(std::shared_ptr<Poco::Net::StreamSocket> peer);
  void _dropPeer();
  /// One blocking receive into _buffer: the byte count, or 0 or less when the
  /// peer is gone.
  int _receiveIntoBuffer();
  /// Waits, on the receive thread, until the client served (taken at
  /// `acceptedAt`, its handshake not complete) has bytes or is gone (false),
  /// or until its grace has passed and another client waits (true).
  bool _waitingClientTakesOver(std::chrono::steady_clock::time_point acceptedAt);

  Poco::Net::ServerSocket _serverSocket;
  // The connected peer, shared by the receive thread and the senders; a
  // connection's socket is closed when the last of them lets go of it.
  std::shared_ptr<Poco::Net::StreamSocket> _peerSocket;  // guarded by _peerMutex
  uint64_t _peerGeneration = 0;                          // guarded by _peerMutex; counts connections
  uint64_t _streamGeneration = 0;  // guarded by _peerMutex; the connection open to WriteCommNoWait
  Poco::FastMutex _peerMutex;
  Poco::Thread _thread;
  bool _threadUsed = false;
  std::atomic<bool> _open{false};
  std::atomic<bool> _started{false};
  std::atomic<bool> _server{false};
  std::atomic<bool> _smartAddressing{false};
  std::atomic<bool> _broadcast{false};
  std::atomic<bool> _closing{false};
  Poco::Event _wake;  // cuts short the client thread's one-second wait
  Poco::Mutex _listMutex;
  int32_t _lastRead = 0;
  int32_t _readTimeout = 0;
  int32_t _bufferSize = kBufferSize;
  unsigned char _buffer[kBufferSize];
  unsigned char* _bufferPtr = _buffer;

 private:
  // WriteCommNoWait's own, touched by its one sending thread only.
  uint64_t _noWaitGeneration = 0;   // the connection the state below belongs to
  int64_t _noWaitProgressMs = 0;    // steady clock; when the peer last took a byte
  bool _noWaitGaveUp = false;       // the connection was dropped as stalled
  unsigned long _noWaitQueued = 0;  // bytes the peer had not acknowledged, as last seen
  unsigned long _noWaitTailLength = 0, _noWaitTailSent = 0;
  unsigned char _noWaitTail[kNoWaitTailBytes];
  std::atomic<uint64_t> _noWaitDropped{0};
};
