#pragma once
// TCP transport of the direct-control protocol: the listening socket on the
// direct-control port (6066 unless the settings say otherwise), one client
// connection at a time, the 56-byte packet framing and the extended block
// after command 800.
//
// Waiting: every socket wait is a readiness wait (poll) in 10 ms steps, so a
// request that has arrived is served at once; the time-outs keep their
// lengths (about 1 s of silence inside a data part, about 3 s inside an
// extended block, 10 ms to notice `finish` between requests).
//
// Threads: `start` and `finish` on the control task's start-up and shutdown
// thread; the listen thread (default priority) owns the listening socket and
// the connection; the connection thread (FIFO 74 where the system allows it)
// serves requests, calling `_processCmd` / `_processExtCmd` (command mutex
// inside) and `_makeStatusBits` (no lock). The running flags are atomics, each
// written by one side at a time.
#include <Poco/Runnable.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

#include <atomic>
#include <memory>

#include "framework/Logger.h"
#include "services/dcp/DedicatedCommServer.h"

namespace TOLMZorv {
namespace Service {

class DedicatedTCPServer : public DedicatedCommServer {
 public:
  explicit DedicatedTCPServer(int port);
  /// Calls finish.
  ~DedicatedTCPServer() override;

  /// Without a controller: false with "DedicatedTCPServer : Controller is
  /// undefined!". Already running: says so. Otherwise starts the listen
  /// thread and waits 100 ms. Returns whether the server runs.
  bool start() override;
  /// Stops the listen thread, the connection and the socket; safe at any time.
  void finish() override;

  bool isRunning() const { return running.load(); }
  bool isListening() const { return listenSocket.load() >= 0; }
  bool isClientConnected() const { return clientConnected.load(); }
  int getPort() const { return port; }
  /// The port the socket is bound to (the configured one, or the system's
  /// choice for port 0); 0 while not listening.
  int boundPort() const { return boundPortNumber.load(); }

  /// Serves one connected socket in the calling thread until the connection
  /// ends, as an accepted client is served (tests and the fuzz target use it
  /// with a socket pair). Only while the server is not started; the socket is
  /// closed afterwards.
  void serveSocket(int fd);

  /// Failed binds over the life of the process.
  static std::atomic<int> errCount;
  /// From this many failed binds on, an address in use stops the server.
  static constexpr int kBindGiveUp = 30;

  /// One accepted client: reads requests, hands them to the command table and
  /// sends the answers.
  class CommunicationTask : public Poco::Runnable {
   public:
    CommunicationTask(DedicatedTCPServer& server, int clientSocket);
    ~CommunicationTask() override;
    void run() override;
    /// Logs "Stop!" and clears the running flag.
    void stop();
    /// Clears the running flag and closes the socket (once).
    void _release();
    bool isRunning() const { return running.load(); }

   private:
    enum class Read { DONE, CLOSED, FAILED, TIMEOUT, SERVER_CLOSED };
    /// Reads exactly `n` bytes into `dst` (null: read and drop), waiting in
    /// 10 ms steps; `maxEmpty` empty waits in a row give TIMEOUT (0: no limit,
    /// but the server's running flag is watched).
    Read _readExact(uint8_t* dst, int64_t n, int maxEmpty);
    /// Serves one request; false when the connection ends.
    bool _serveOne();
    /// The extended exchange after an accepted 800; false when the connection ends.
    bool _serveExtended(const DcpHeader& request, int32_t extId, int32_t extSize);
    bool _sendAnswer(const DcpHeader& request, int32_t cmdId, const uint8_t* data, int size);
    bool _sendError(const DcpHeader& request, int32_t code);
    bool _sendAll(const uint8_t* bytes, size_t n, const char* what);

    DedicatedTCPServer& server;
    std::atomic<bool> running{true};
    std::atomic<int> clientSocket;
    uint8_t recvBuffer[1024];
    uint8_t sendBuffer[1024];
    Utils::Logger logger;
  };

 private:
  void _runServer();
  /// One pass without a socket: socket, bind, listen. False to leave the loop.
  bool _openSocket();
  void _closeSocket();
  void _joinListenThread();
  void _endConnection();
  /// Waits up to `ms` while the server runs.
  void _sleepWhileRunning(long ms);

  Poco::RunnableAdapter<DedicatedTCPServer> listenRunnable;
  Poco::Thread listenThread;
  bool threadStarted = false;  ///< the listen thread was started and not yet joined
  std::atomic<bool> running{false};
  std::atomic<int> listenSocket{-1};
  int port;
  std::atomic<int> boundPortNumber{0};
  std::unique_ptr<CommunicationTask> connection;
  std::unique_ptr<Poco::Thread> connectionThread;
  std::atomic<bool> clientConnected{false};
};

}  // namespace Service
}  // namespace TOLMZorv
