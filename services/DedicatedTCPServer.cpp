/*
 * Keeps a listening TCP socket open on the configured port and takes clients one at a time from a
 * thread of its own. `start` launches that thread, whose loop in `_runServer` calls `_openSocket`
 * until a socket listens and then polls it for clients. The atomic `running` flag ties the two
 * sides together: `finish` clears it, the loop and its waits notice, and the join follows. A
 * controller has to be set before `start`.
 */
#include "services/DedicatedTCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"

namespace TOLMZorv {
namespace Service {

// Shared by every server object in the process; nothing here resets it after a successful bind, so
// failures add up across restarts.
std::atomic<int> DedicatedTCPServer::errCount{0};

namespace {
void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}
}  // namespace

DedicatedTCPServer::DedicatedTCPServer(int port_)
    : listenRunnable(*this, &DedicatedTCPServer::_runServer), listenThread("DedicatedTCPServer"), port(port_) {}

DedicatedTCPServer::~DedicatedTCPServer() { finish(); }

bool DedicatedTCPServer::start() {
  if (!controller) {
    say("DedicatedTCPServer : Controller is undefined!");
    return false;
  }
  // Returning early keeps a second thread from being started on a `listenThread` that is still in
  // use.
  if (running.load()) {
    say("DedicatedTCPServer : Server is already started!");
    return true;
  }
  // A listen thread that gave up is joined before the next one starts.
  _joinListenThread();
  // Set before the thread starts, because `_runServer` tests it at once and would leave its loop
  // on false.
  running = true;
  listenThread.start(listenRunnable);
  threadStarted = true;
  say("DedicatedTCPServer : Start Server!");
  // This catches only an immediate exit of the thread. The first bind comes after a wait of one
  // second, so true does not yet mean that the port is open; `isListening` tells that.
  Poco::Thread::sleep(100);
  return running.load();
}

void DedicatedTCPServer::finish() {
  say("DedicatedTCPServer : Finish Server!");
  running = false;
  // The listen thread owns the socket while it runs: it closes it on its way
  // out, so the socket number is never reused under it.
  _joinListenThread();
  _closeSocket();
}

void DedicatedTCPServer::_joinListenThread() {
  if (!threadStarted) return;
  listenThread.join();
  threadStarted = false;
}

void DedicatedTCPServer::_sleepWhileRunning(long ms) {
  // Sleeps in slices of 20 ms, so `finish` does not wait out a full second: 100 ms is at most five
  // slices.
  for (long waited = 0; waited < ms && running.load(); waited += 20) Poco::Thread::sleep(20);
}

void DedicatedTCPServer::_closeSocket() {
  // The exchange hands the descriptor to one caller only, so it is closed once although both the
  // listen thread and `finish` come here.
  const int fd = listenSocket.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool DedicatedTCPServer::_openSocket() {
  _sleepWhileRunning(1000);
  if (!running.load()) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    say("DedicatedTCPServer : Can't open server socket!");
    return true;
  }
  // A restarted controller must not wait out the previous run's connections
  // in TIME_WAIT (those failed binds would count towards giving up).
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved at once, since the printing and closing below may change `errno`.
    const int error = errno;
    const int count = ++errCount;
    std::printf("DedicatedTCPServer : Can't bind server socket! (%d), timeoutCount=%d\n", error, count);
    std::printf("  bind error : %s\n", std::strerror(error));
    std::fflush(stdout);
    ::close(fd);
    if (count > kBindGiveUp && error == EADDRINUSE) {
      say("DedicatedTCPServer : Request Stop!");
      Events::_Event event;
      event.type = Events::EVENT_TYPE_SYNC;
      event.code = 91;
      event.time = controller ? controller->time.load() : 0.0;
      Events::EventGenerator::getInstance()->publishEvent(event);
      running = false;
      return false;
    }
    return true;
  }
  if (::listen(fd, 1) != 0) {
    const int error = errno;
    std::printf("DedicatedTCPServer : Can't listen server socket! (%d)\n", error);
    std::printf("  listen error : %s\n", std::strerror(error));
    std::fflush(stdout);
    ::close(fd);
    return true;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  listenSocket = fd;
  say("DedicatedTCPServer : Start Server, waiting for client...");
  return true;
}

void DedicatedTCPServer::_runServer() {
  try {
    while (running.load()) {
      if (listenSocket.load() < 0) {
        if (!_openSocket()) break;
        continue;
      }
      _sleepWhileRunning(100);
      if (!running.load()) break;
      // The listening socket is non-blocking, so without a client this returns -1 and the loop
      // goes round again instead of hanging where `finish` could not reach it.
      const int client = ::accept4(listenSocket.load(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      say("DedicatedTCPServer : Accept a new client!");
      clientConnected = true;
      // The command protocol is not served yet: the connection ends here.
      ::close(client);
      clientConnected = false;
      say("DedicatedTCPServer : Client Disconnected!");
    }
  } catch (const std::exception& e) {
    std::printf("DedicatedTCPServer : listen thread failed: %s\n", e.what());
  } catch (...) {
    std::printf("DedicatedTCPServer : listen thread failed\n");
  }
  say("DedicatedTCPServer : Stop Server!");
  running = false;
  _closeSocket();
}

}  // namespace Service
}  // namespace TOLMZorv
