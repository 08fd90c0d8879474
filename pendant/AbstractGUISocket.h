#pragma once
// The transport of the pendant link over the server class S (only S =
// TOLMGUISocket): one TCP connection at a time, cut into GUIPacket frames;
// every request frame goes to the JSON-RPC 2.0 handler, which calls the
// registered member of S, and every request frame gets one answer frame
// (start byte 0x04), also when the answer text is empty.
//
// Roles: a server listening on a port (the TCP path of the pendant) or a
// client connected to a port on the loopback interface (the debug-bridge
// path); the receive loop is the same in both.
//
// Threads. One receive thread per object (FIFO 75 where the system allows
// it): it alone reads the socket, runs every procedure and writes every
// answer. Frames are also written by the pendant worker's thread and by pool
// threads (pushes). `_writeMutex` keeps frames whole: answers wait for it
// without limit, pushes only for their time limit. A peer that stops reading
// cannot hold a writer for ever: a send that makes no progress for the send
// time-out fails, which closes the connection. The method table is filled
// before the thread starts and only read afterwards.
//
// A procedure that throws never ends the thread: its exception becomes a
// JSON-RPC error answer with the request's id (jsoncpp type errors -32602,
// others -32603), and anything that escapes the JSON-RPC handler itself
// (jsoncpp's parser, memory) gets an error answer with id null.
//
// The frame length bounds the text, not what parsing it costs: a request is
// scanned first (RequestScan.h) and one beyond kRequestLimits (values,
// nesting, the bytes of one string or number) gets an error answer (-32600,
// with its id where the scan found one) without being copied or parsed.
// After a frame or an answer of a mebibyte or more, the pages it took in the
// receive buffer and what the allocator freed go back to the system.
#include <Poco/Net/StreamSocket.h>
#include <Poco/Thread.h>

#include <json/json.h>
#include <jsonrpccpp/common/procedure.h>
#include <jsonrpccpp/server/iclientconnectionhandler.h>
#include <jsonrpccpp/server/iprocedureinvokationhandler.h>
#include <jsonrpccpp/server/requesthandlerfactory.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "framework/TOLMSocketBase.h"
#include "pendant/GUIFrameReader.h"
#include "pendant/GUIPacket.h"
#include "pendant/GUISocketSupport.h"
#include "pendant/RequestScan.h"
#include "programs/ProgramLimits.h"
#include "programs/ProgramMemory.h"

namespace TOLMZorv {
namespace HRI {

template <class S>
class AbstractGUISocket : public jsonrpc::IProcedureInvokationHandler, public TOLMHelper::TOLMSocketBase {
 public:
  typedef void (S::*MethodPointer)(const Json::Value& params, Json::Value& result);
  typedef void (S::*NotificationPointer)(const Json::Value& params);

  /// OS priority of the receive thread (FIFO).
  static constexpr int kReceivePriority = 75;
  /// Default send time-out, ms: a send that makes no progress for this long
  /// closes the connection.
  static constexpr int kDefaultSendTimeoutMs = 5000;
  /// The largest request: a program at the limits of the program builders
  /// (whose value count includes the program object, the call's "params")
  /// in the call's envelope (the request object, "jsonrpc", "method", "id"),
  /// with room to spare; no other procedure takes anything near it. Nesting:
  /// a program nests about seven levels deep as JSON; the bound is the
  /// program builders' bound on nested commands. Strings and numbers: every
  /// text a procedure takes is a name or a short text that ends in a field
  /// of at most 128 bytes (a program's name; waypoint, move, group, variable
  /// and operand texts 64) or a name shown on the pendant (tools and their
  /// commands); no procedure takes a file's contents as a text. JSON spells
  /// one byte in at most six ("\u00XX"), so a text that reaches its field
  /// whole takes at most 768 bytes; the bound of 4 KiB leaves five times that
  /// for a longer name, which the procedures cut as before, and no number
  /// needs more than a few dozen characters. Beyond them the request is
  /// refused before the JSON library builds its tree, which costs about a
  /// hundred bytes per value, its reader a stack frame per level and some
  /// copies of every string or number it decodes.
  static constexpr RequestScan::Limits kRequestLimits = {RobotProgram::ProgramLimits::kMaxJsonValues + 16,
                                                         RobotProgram::ProgramLimits::kMaxCommandDepth, 4096};

  explicit AbstractGUISocket(jsonrpc::serverVersion_t version)
      : _handler(jsonrpc::RequestHandlerFactory::createProtocolHandler(version, *this)),
        // Not zero-filled: the pages are touched only by the frames that use them.
        _receiveBuffer(new unsigned char[GUIPacket::kReceiveBufferSize]) {}

  ~AbstractGUISocket() override {
    // The receive thread runs members of this object: it ends first.
    _stopThread();
  }

  /// Registers a procedure of the method kind under its name. Refused (false,
  /// nothing changes) for a notification or a name already registered: the
  /// first registration of a name stays in force (the JSON-RPC handler itself
  /// would silently replace it).
  bool bindAndAddMethod(const jsonrpc::Procedure& procedure, MethodPointer method) {
    const std::string& name = procedure.GetProcedureName();
    if (procedure.GetProcedureType() != jsonrpc::RPC_METHOD) return false;
    if (_methods.count(name) != 0 || _notifications.count(name) != 0) return false;
    _handler->AddProcedure(procedure);
    _methods[name] = method;
    return true;
  }

  /// Calls the member registered under the procedure's name; its exceptions
  /// become JSON-RPC errors.
  void HandleMethodCall(jsonrpc::Procedure& procedure, const Json::Value& params, Json::Value& result) override {
    const auto it = _methods.find(procedure.GetProcedureName());
    if (it == _methods.end()) return;
    try {
      (static_cast<S*>(this)->*(it->second))(params, result);
    } catch (...) {
      GUISocketSupport::rethrowAsJsonRpcError(procedure.GetProcedureName());
    }
  }

  /// Nothing is registered as a notification; a name without a member does nothing.
  void HandleNotificationCall(jsonrpc::Procedure& procedure, const Json::Value& params) override {
    const auto it = _notifications.find(procedure.GetProcedureName());
    if (it == _notifications.end()) return;
    try {
      (static_cast<S*>(this)->*(it->second))(params);
    } catch (...) {
      GUISocketSupport::rethrowAsJsonRpcError(procedure.GetProcedureName());
    }
  }

  /// True while a pendant is connected: an accepted client (server role) or a
  /// completed connect (client role). A server that only listens has none.
  bool hasConnection() const override {
    if (!IsOpen()) return false;
    Poco::FastMutex::ScopedLock lock(const_cast<Poco::FastMutex&>(_peerMutex));
    return _peerSocket != nullptr;
  }

  /// Frames are read by run.
  void OnDataReceived(unsigned char* data, unsigned long length) override {}

  /// One complete frame: a request (0x02) is answered; the text of a request
  /// ends at its first zero byte. An answer from the pendant (0x04) is dropped.
  /// A request beyond kRequestLimits is answered with an error before it is
  /// parsed; after a large frame its memory goes back to the system.
  virtual void OnGUIPacketReceived(unsigned char* body, int startByte, int length) {
    if (startByte != GUIPacket::kRequestStart) return;
    const char* text = reinterpret_cast<const char*>(body);
    const size_t n = ::strnlen(text, static_cast<size_t>(length));
    const RequestScan::Result shape = RequestScan::scan(text, n, kRequestLimits);
    if (shape.verdict != RequestScan::Verdict::Within) {
      const std::string why = _refusal(shape.verdict);
      std::printf("AbstractGUISocket : Request of %zu bytes refused: %s\n", n, why.c_str());
      std::fflush(stdout);
      _writeFrame(GUIPacket::kAnswerStart,
                  GUISocketSupport::refusedRequestAnswer(std::string(text + shape.idBegin, text + shape.idEnd), why),
                  -1);
    } else {
      std::string request;
      try {
        request.assign(text, n);
      } catch (const std::bad_alloc&) {
        _writeFrame(GUIPacket::kAnswerStart, GUISocketSupport::internalErrorAnswer("out of memory"), -1);
      }
      if (request.size() == n) _processRequest(std::move(request));
    }
    if (static_cast<size_t>(length) >= GUISocketSupport::kLargeFrame)
      GUISocketSupport::releaseLargeFrame(body, static_cast<size_t>(length));
  }

  void OnEvent(unsigned int event, void* data) override {
    switch (event) {
      case 0: _say("AbstractGUISocket : One client has connected to the Socket..."); break;
      case 1: _say("AbstractGUISocket : Connection failed or Server is not running"); break;
      case 2:
        _say("AbstractGUISocket : Socket Connection abandoned ");
        CloseComm();
        break;
      case 3: _say("AbstractGUISocket : Zero Length Message"); break;
      default:
        std::printf("AbstractGUISocket : Socket Connection Event %u\n", event);
        std::fflush(stdout);
        TOLMSocketBase::OnEvent(event, data);
        break;
    }
  }

  /// The receive thread.
  void run() override {
    if (!GUISocketSupport::setFifoPriority(kReceivePriority)) {
      std::printf("AbstractGUISocket : Warning: real-time priority %d refused; receiving at normal priority.\n",
                  kReceivePriority);
      std::fflush(stdout);
    }
    _started = true;
    SocketLink link(*this);
    while (!_closing && _started) {
      if (IsServer()) {
        std::shared_ptr<Poco::Net::StreamSocket> client;
        try {
          client = std::make_shared<Poco::Net::StreamSocket>(_serverSocket.acceptConnection());
        } catch (const Poco::Exception&) {
          if (_closing || !_started) break;
          Poco::Thread::sleep(100);
          continue;
        }
        if (_closing || !_started) {
          // Stopped while waiting: this client is turned away.
          try {
            client->shutdown();
          } catch (const Poco::Exception&) {
          }
          break;
        }
        _applySendTimeout(*client);
        TOLMHelper::watchPeer(client->impl()->sockfd());
        _setPeer(std::move(client));
        _open = true;
        OnEvent(0, nullptr);
        _say("AbstractGUISocket : Socket Connected as Server!");
      } else {
        _wake.tryWait(100);
        if (_closing || !_started) break;
        if (std::shared_ptr<Poco::Net::StreamSocket> peer = _currentPeer()) _applySendTimeout(*peer);
      }
      while (_open && !_closing) GUIFrameReader::readOne(link, _receiveBuffer.get());
    }
    _started = false;
  }

  /// Answers one request text with one answer frame.
  void _processRequest(std::string request) {
    std::string answer;
    try {
      answer = _answerRequest(std::move(request));
    } catch (const std::bad_alloc&) {
      answer = GUISocketSupport::internalErrorAnswer("out of memory");
    }
    _writeFrame(GUIPacket::kAnswerStart, answer, -1);
    if (answer.size() >= GUISocketSupport::kLargeFrame) {
      // A large answer (a default program read back) leaves as much behind.
      answer.clear();
      answer.shrink_to_fit();
      RobotProgram::releaseFreedMemory();
    }
  }

  /// The answer text of one request: the JSON-RPC handler's, or the
  /// transport's own error answer when the request could not be handled;
  /// long answers shortened.
  std::string _answerRequest(std::string request) {
    std::string answer;
    try {
      _handler->HandleRequest(request, answer);
    } catch (const std::bad_alloc&) {
      answer = GUISocketSupport::internalErrorAnswer("out of memory");
    } catch (const std::exception& e) {
      answer = GUISocketSupport::internalErrorAnswer(e.what());
    } catch (...) {
      GUISocketSupport::sayNotStdException("AbstractGUISocket", "answering a request");
      answer = GUISocketSupport::internalErrorAnswer("unknown exception");
    }
    request.clear();
    request.shrink_to_fit();
    return GUISocketSupport::shortenLongAnswer(std::move(answer));
  }

  /// Writes one frame of `text` with the given start byte in one write under
  /// the write mutex, waiting for the mutex without limit (timeoutMs < 0) or
  /// at most timeoutMs. False when the limit ran out and the frame was
  /// dropped. `whole` tells whether the frame reached a connected pendant
  /// whole (not so without a pendant, or when the send failed, which closes
  /// the connection).
  bool _writeFrame(uint8_t startByte, const std::string& text, long timeoutMs, bool* whole = nullptr) {
    const std::vector<unsigned char> frame = GUIPacket::encode(startByte, text);
    if (timeoutMs < 0)
      _writeMutex.lock();
    else if (!_writeMutex.tryLockFor(timeoutMs))
      return false;
    int n = -1;
    {
      // Let go also when the write throws; the caller reports the exception.
      std::lock_guard<GUISocketSupport::FrameWriteLock> held(_writeMutex, std::adopt_lock);
      n = WriteComm(frame.data(), frame.size());
    }
    if (whole) *whole = n > 0 && static_cast<size_t>(n) == frame.size();
    return true;
  }

  /// The port the server listens on (0 when it does not).
  int localPort() const {
    try {
      return _serverSocket.impl()->initialized() ? _serverSocket.address().port() : 0;
    } catch (const Poco::Exception&) {
      return 0;
    }
  }

  /// Send time-out of the connections made from now on, ms.
  void setSendTimeout(int milliseconds) { _sendTimeoutMs = milliseconds; }

 protected:
  static void _say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }

  std::unique_ptr<jsonrpc::IProtocolHandler> _handler;
  std::map<std::string, MethodPointer> _methods;
  std::map<std::string, NotificationPointer> _notifications;
  GUISocketSupport::FrameWriteLock _writeMutex;
  std::unique_ptr<unsigned char[]> _receiveBuffer;
  std::atomic<int> _sendTimeoutMs{kDefaultSendTimeoutMs};

 private:
  static std::string _refusal(RequestScan::Verdict verdict) {
    if (verdict == RequestScan::Verdict::TooDeep)
      return "The request nests too deep: a request nests at most " + std::to_string(kRequestLimits.maxDepth) +
             " levels.";
    if (verdict == RequestScan::Verdict::TooLongToken)
      return "The request holds a text or number too long: a string or number of a request takes at most " +
             std::to_string(kRequestLimits.maxTokenBytes) + " bytes.";
    return "The request is too large: a request holds at most " + std::to_string(kRequestLimits.maxValues) +
           " JSON values.";
  }

  // The receive loop's view of this socket.
  class SocketLink : public GUIFrameReader::Link {
   public:
    explicit SocketLink(AbstractGUISocket& socket) : _socket(socket) {}
    int receive(unsigned char* data, unsigned long length) override { return _socket.ReadComm(data, length); }
    bool isOpen() const override { return _socket.IsOpen(); }
    void raiseEvent(unsigned int event) override { _socket.OnEvent(event, nullptr); }
    void close() override { _socket.CloseComm(); }
    void pauseAfterError() override { Poco::Thread::sleep(100); }
    void frameReceived(unsigned char* body, int startByte, int length) override {
      _socket.OnGUIPacketReceived(body, startByte, length);
    }

   private:
    AbstractGUISocket& _socket;
  };

  void _applySendTimeout(Poco::Net::StreamSocket& socket) {
    try {
      socket.setSendTimeout(Poco::Timespan(static_cast<long>(_sendTimeoutMs.load()) * 1000));
    } catch (const Poco::Exception&) {
    }
  }
};

}  // namespace HRI
}  // namespace TOLMZorv
