#pragma once
// TCP transport of the direct-control protocol: the listening socket on the
// direct-control port (6066 unless the settings say otherwise) and its
// listen thread.
//
// This is the server's start: it opens, keeps and closes the listening
// socket, retries a failed bind every second (from the 31st failed bind of
// the process because the address is in use it gives up and requests a hard
// reset, event type 0 code 91), and accepts clients one at a time. The
// protocol itself (packets, command table) is not served yet: an accepted
// client is told nothing and its connection is closed at once.
//
// Threads: `start` and `finish` on the control task's start-up and shutdown
// thread; the listen thread (default priority) owns the socket while it runs.
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

#include <atomic>

#include "services/DedicatedCommServer.h"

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
  /// Stops the listen thread and closes the socket; safe at any time.
  void finish() override;

  bool isRunning() const { return running.load(); }
  bool isListening() const { return listenSocket.load() >= 0; }
  int getPort() const { return port; }

  /// Failed binds over the life of the process.
  static std::atomic<int> errCount;
  /// From this many failed binds on, an address in use stops the server.
  static constexpr int kBindGiveUp = 30;

 private:
  void _runServer();
  /// One pass without a socket: socket, bind, listen. False to leave the loop.
  bool _openSocket();
  void _closeSocket();
  void _joinListenThread();
  /// Waits up to `ms` while the server runs.
  void _sleepWhileRunning(long ms);

  Poco::RunnableAdapter<DedicatedTCPServer> listenRunnable;
  Poco::Thread listenThread;
  bool threadStarted = false;  ///< the listen thread was started and not yet joined
  std::atomic<bool> running{false};
  std::atomic<int> listenSocket{-1};
  int port;
  std::atomic<bool> clientConnected{false};
};

}  // namespace Service
}  // namespace TOLMZorv
