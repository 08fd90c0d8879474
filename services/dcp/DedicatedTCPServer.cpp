/*
 * Serves the direct-control protocol over TCP to one client at a time. A listen thread opens the
 * socket, accepts a client and gives it a `CommunicationTask` on a second thread; it accepts the
 * next one only after that task has ended and been joined. The task loops over requests: it reads
 * the 56-byte header and the data part, checks them, calls the server's command table and sends
 * one answer, with command 800 bringing a further block on the same stream. Both loops watch the
 * server's `running` flag, and the task also has its own. The controller must be set before
 * `start`.
 */
#include "services/dcp/DedicatedTCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "framework/SocketComm.h"
#include "platform/BindAddress.h"
#include "platform/Settings.h"

namespace TOLMZorv {
namespace Service {

// Static, so failed binds add up over all servers and restarts in the process; `_openSocket`
// compares the sum with `kBindGiveUp`.
std::atomic<int> DedicatedTCPServer::errCount{0};

namespace {
void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// One step of the readiness waits and of the listen thread's watch on a running connection. The
// empty limits below count these steps: 100 of 10 ms make 1 s.
constexpr int kPollStepMs = 10;
/// Empty waits in a row that end a data part (about 1 s) and an extended block (about 3 s).
constexpr int kDataEmptyLimit = 100;
constexpr int kExtendedEmptyLimit = 300;
constexpr int kConnectionPriority = 74;

/// Real-time priority for the connection thread; one warning per process
/// where the system refuses it.
void raiseConnectionPriority() {
  sched_param param{};
  param.sched_priority = kConnectionPriority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      say("DedicatedTCPServer : FIFO priority 74 refused for the connection thread; it runs at default priority");
  }
}
}  // namespace

// ---- server ------------------------------------------------------------------------

DedicatedTCPServer::DedicatedTCPServer(int port_)
    : listenRunnable(*this, &DedicatedTCPServer::_runServer), listenThread("DedicatedTCPServer"), port(port_) {}

DedicatedTCPServer::~DedicatedTCPServer() { finish(); }

bool DedicatedTCPServer::start() {
  if (!controller) {
    say("DedicatedTCPServer : Controller is undefined!");
    return false;
  }
  if (running.load()) {
    say("DedicatedTCPServer : Server is already started!");
    return true;
  }
  // A listen thread that gave up is joined before the next one starts.
  _joinListenThread();
  // Set before the thread starts, because `_runServer` leaves its loop as soon as it finds the
  // flag cleared.
  running = true;
  listenThread.start(listenRunnable);
  threadStarted = true;
  say("DedicatedTCPServer : Start Server!");
  Poco::Thread::sleep(100);
  // False when the listen thread has already given up within the 100 ms. True means that the
  // thread is still running, not that the port is bound: opening the socket has its own delay and
  // retries.
  return running.load();
}

void DedicatedTCPServer::finish() {
  say("DedicatedTCPServer : Finish Server!");
  running = false;
  // The listen thread owns the socket and the connection while it runs: it
  // ends the connection and closes the socket on its way out.
  _joinListenThread();
  // After the join no other thread touches the connection, so it can be taken down here without a
  // lock. If the listen thread has already cleaned up, this call and the next find nothing to do.
  _endConnection();
  _closeSocket();
}

void DedicatedTCPServer::_joinListenThread() {
  if (!threadStarted) return;
  listenThread.join();
  threadStarted = false;
}

// The order matters: the flag is cleared, the thread joined, and only then are the thread and the
// task it runs on destroyed. Destroying the task first would leave the thread working on a dead
// object. The join may have to wait for a request in progress, as the reads of a data part watch
// their time limit and not the flag.
void DedicatedTCPServer::_endConnection() {
  if (connection) connection->stop();
  if (connectionThread) connectionThread->join();
  connectionThread.reset();
  connection.reset();
  if (clientConnected.exchange(false)) say("DedicatedTCPServer : Client Disconnected!");
}

void DedicatedTCPServer::_sleepWhileRunning(long ms) {
  for (long waited = 0; waited < ms && running.load(); waited += 20) Poco::Thread::sleep(20);
}

void DedicatedTCPServer::_closeSocket() {
  // Taking the descriptor out by exchange makes a second call harmless: it finds -1 and closes
  // nothing.
  const int fd = listenSocket.exchange(-1);
  if (fd >= 0) ::close(fd);
  boundPortNumber = 0;
}

// The result tells `_runServer` whether to go on, not whether the socket is open. False ends the
// listen thread; true after a failure leaves `listenSocket` at -1, so the loop calls again.
bool DedicatedTCPServer::_openSocket() {
  // The delay comes before every attempt, so it also spaces out the retries after a failed bind or
  // listen.
  _sleepWhileRunning(static_cast<long>(TOLMPlatform::Settings::startupDelay(1.0) * 1000.0));
  if (!running.load()) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    say("DedicatedTCPServer : Can't open server socket!");
    return true;
  }
  // A restarted controller must not wait out the previous run's connections
  // in TIME_WAIT (those failed binds would count towards giving up). No
  // SO_REUSEPORT: a second server on the port must fail to bind.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!TOLMPlatform::Settings::bindAddress(addr.sin_addr.s_addr)) {
    std::printf("DedicatedTCPServer : ZORV_BIND_ADDRESS \"%s\" is not an IPv4 address; the server does not start.\n",
                TOLMPlatform::Settings::bindAddressText().c_str());
    std::fflush(stdout);
    ::close(fd);
    // An unusable address ends the server at once, unlike a failed bind, which is tried again.
    running = false;
    return false;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    const int count = ++errCount;
    std::printf("DedicatedTCPServer : Can't bind server socket! (%d), timeoutCount=%d\n", error, count);
    std::printf("  bind error : %s\n", std::strerror(error));
    std::fflush(stdout);
    ::close(fd);
    // Giving up takes both a count above the limit and a port that is in use at this attempt;
    // after other bind errors the attempts continue. The event is published before the flag is
    // cleared.
    if (count > kBindGiveUp && error == EADDRINUSE) {
      say("DedicatedTCPServer : Request Stop!");
      Events::_Event event;
      event.type = 0;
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
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Reads back the port actually bound, which differs from `port` when that is 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) boundPortNumber = ntohs(bound.sin_port);
  if (port == 0) {
    // A port chosen by the system is only known from here.
    std::printf("DedicatedTCPServer : Listening on port %d\n", boundPortNumber.load());
    std::fflush(stdout);
  }
  // Stored only after bind and listen have succeeded, since `_runServer` takes a descriptor of 0
  // or above as ready for accepting.
  listenSocket = fd;
  say("DedicatedTCPServer : Start Server, waiting for client...");
  return true;
}

void DedicatedTCPServer::_runServer() {
  try {
    // A connection left over from a previous run is cleaned up first.
    _endConnection();
    // Each pass does one thing, in this order: open a missing socket, watch a running connection,
    // clean up an ended one, or wait for a client. Every branch returns to the loop test, so a
    // cleared flag is noticed after the current step.
    while (running.load()) {
      if (listenSocket.load() < 0) {
        if (!_openSocket()) break;
        continue;
      }
      if (connection) {
        // While a task runs nothing is accepted; a further client waits in the system's queue.
        if (connection->isRunning()) {
          Poco::Thread::sleep(kPollStepMs);
          continue;
        }
        _endConnection();
        continue;
      }
      // Readiness wait of up to 100 ms: a client is accepted as soon as it connects.
      pollfd p{listenSocket.load(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0 || !running.load()) continue;
      const int client = ::accept4(listenSocket.load(), nullptr, nullptr, SOCK_CLOEXEC);
      // The listening socket is non-blocking, so a client that vanished between poll and accept
      // gives an error here instead of holding up the thread.
      if (client < 0) continue;
      TOLMHelper::watchPeer(client);
      // From here the task owns the client socket and closes it in `_release`.
      connection.reset(new CommunicationTask(*this, client));
      say("DedicatedTCPServer : Accept a new client!");
      connectionThread.reset(new Poco::Thread("DedicatedTCPServer::CommTask"));
      connectionThread->start(*connection);
      clientConnected = true;
    }
  } catch (const std::exception& e) {
    std::printf("DedicatedTCPServer : listen thread failed: %s\n", e.what());
  } catch (...) {
    std::printf("DedicatedTCPServer : listen thread failed: an exception that is not a std::exception\n");
  }
  // A separate try, so that an exception while ending the connection cannot skip the lines that
  // clear the flag and close the socket.
  try {
    _endConnection();
  } catch (const std::exception& e) {
    std::printf("DedicatedTCPServer : Ending the connection failed: %s\n", e.what());
  } catch (...) {
    std::printf("DedicatedTCPServer : Ending the connection failed: an exception that is not a std::exception\n");
  }
  say("DedicatedTCPServer : Stop Server!");
  // Also needed when an exception ended the loop: with the flag still set, `start` would report
  // the server as already started.
  running = false;
  _closeSocket();
}

// Serves one connected socket on the caller's thread and returns when the connection ends. The
// task closes `fd`, and `run` asks for the real-time priority on the calling thread. With a listen
// thread started it returns at once and leaves `fd` alone.
void DedicatedTCPServer::serveSocket(int fd) {
  if (threadStarted) return;
  // The task's loop and its reads test this flag, so without it the connection would end before
  // its first request.
  running = true;
  {
    CommunicationTask task(*this, fd);
    task.run();
  }
  running = false;
}

// ---- connection --------------------------------------------------------------------

DedicatedTCPServer::CommunicationTask::CommunicationTask(DedicatedTCPServer& server_, int socket)
    : server(server_), clientSocket(socket), logger("DedicatedTCPServer::CommTask") {
  // Answers go out as one segment, never held back waiting for an ACK.
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

DedicatedTCPServer::CommunicationTask::~CommunicationTask() { _release(); }

// Only clears the flag. The socket stays open until the task's own thread releases it, so the
// descriptor is not closed under a read in progress.
void DedicatedTCPServer::CommunicationTask::stop() {
  logger.printf("Stop!");
  running = false;
}

// Called at the end of `run` and again by the destructor; the exchange lets only the first call
// close the socket. Clearing `running` is also how the listen thread learns that the connection is
// over.
void DedicatedTCPServer::CommunicationTask::_release() {
  running = false;
  const int fd = clientSocket.exchange(-1);
  if (fd >= 0) {
    logger.printf("DedicatedTCPServer : Release current communication task [fd=%d]", fd);
    ::close(fd);
  }
}

void DedicatedTCPServer::CommunicationTask::run() {
  raiseConnectionPriority();
  try {
    while (server.running.load() && running.load()) {
      // False ends the connection; a refused request that got its error answer returns true, and
      // the next one is read.
      if (!_serveOne()) break;
    }
  } catch (const std::exception& e) {
    logger.printf("[%d] Connection failed: %s", clientSocket.load(), e.what());
  } catch (...) {
    logger.printf("[%d] Connection failed: an exception that is not a std::exception", clientSocket.load());
  }
  _release();
}

// Reads exactly `n` bytes, or drops them when `dst` is null. With `maxEmpty` 0 it waits without
// limit but gives up once a running flag is cleared, which suits the pause between requests.
// Otherwise it ends with TIMEOUT after more than `maxEmpty` empty waits in a row: a limit of 100
// is passed by the 101st, after about 1 s.
DedicatedTCPServer::CommunicationTask::Read DedicatedTCPServer::CommunicationTask::_readExact(uint8_t* dst, int64_t n,
                                                                                              int maxEmpty) {
  const int fd = clientSocket.load();
  int64_t got = 0;
  int empty = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollStepMs);
    if (ready < 0 && errno != EINTR) return Read::FAILED;
    if (ready <= 0) {
      if (maxEmpty == 0) {
        if (!server.running.load() || !running.load()) return Read::SERVER_CLOSED;
      } else if (++empty > maxEmpty) {
        return Read::TIMEOUT;
      }
      continue;
    }
    // Into the caller's storage as much as has arrived; dropped bytes go
    // through the 1024-byte receive buffer.
    const int64_t want = n - got;
    // At most 1 MiB per call into the caller's storage. Dropped bytes must fit the receive buffer,
    // so skipping 3000 bytes takes at least three calls.
    const int64_t cap = dst ? (int64_t{1} << 20) : int64_t{sizeof recvBuffer};
    const size_t chunk = static_cast<size_t>(want < cap ? want : cap);
    const ssize_t r = ::recv(fd, dst ? dst + got : recvBuffer, chunk, MSG_DONTWAIT);
    // At least one byte is asked for here, so 0 can only mean that the peer has closed its side.
    if (r == 0) return Read::CLOSED;
    if (r < 0) {
      // Readiness was reported but nothing could be taken; the loop goes back to the poll without
      // counting an empty wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Read::FAILED;
    }
    got += r;
    // Any arriving byte restarts the count, so the limit bounds silence, not the whole transfer: a
    // large block may take far longer than 3 s.
    empty = 0;
  }
  return Read::DONE;
}

bool DedicatedTCPServer::CommunicationTask::_serveOne() {
  const int fd = clientSocket.load();
  std::memset(recvBuffer, 0, sizeof recvBuffer);
  switch (_readExact(recvBuffer, sizeof(DcpHeader), 0)) {
    case Read::DONE: break;
    case Read::SERVER_CLOSED: logger.printf("[%d] Server Closed - Close Client Socket", fd); return false;
    case Read::CLOSED: logger.printf("[%d] Socket Closed", fd); return false;
    default: logger.printf("[%d] Communication Socket can't receive response (errno=%d)", fd, errno); return false;
  }
  DcpHeader header;
  std::memcpy(&header, recvBuffer, sizeof header);
  logger.printf("[%d] Read Header Success (cmd=%d, dataSize=%d)", fd, header.cmdId, header.dataSize);

  // The request record is zeroed for every request.
  DcpData request;
  DcpData answer;
  request.clear();
  answer.clear();
  int error = DCP_OK;
  // The data part is read before the header is judged. A request refused for its name or start
  // byte has then still been taken off the stream, and the next read begins at a header. A size of
  // 0 or below reads nothing.
  if (header.dataSize > 0) {
    logger.printf("[%d] Recv Data ! (cmd=%d)", fd, header.cmdId);
    const int64_t size = header.dataSize;
    // For a size of 260, 200 bytes are kept and 60 dropped, and the request is refused with
    // ERR_DATA_SIZE.
    const int64_t kept = size < DcpData::kSize ? size : DcpData::kSize;
    Read r = _readExact(request.byte, kept, kDataEmptyLimit);
    // A part above 200 bytes is still read to its end; the rest is dropped.
    if (r == Read::DONE && size > kept) r = _readExact(nullptr, size - kept, kDataEmptyLimit);
    switch (r) {
      case Read::DONE:
        logger.printf("[%d] Read Data Done (%d bytes).", fd, header.dataSize);
        if (size > DcpData::kSize) error = ERR_DATA_SIZE;
        break;
      case Read::TIMEOUT:
        logger.printf("[%d] Read Data Timeout! - Data cannot received.", fd);
        // Answered as an error with the connection kept open, whereas a closed or failed socket
        // ends it.
        error = ERR_TIMEOUT;
        break;
      case Read::CLOSED: logger.printf("[%d] Read Data Failed - Socket Closed", fd); return false;
      default:
        logger.printf("[%d] Communication Socket can't receive request data (errno=%d)", fd, errno);
        return false;
    }
  }

  // Eleven bytes cover the ten characters and the terminating NUL, so a longer name with the same
  // beginning does not match.
  const bool nameOk = std::memcmp(header.robotName, kDcpRobotName, 11) == 0;
  const bool sofOk = header.sof == kDcpRequestSof;
  if (!nameOk) {
    logger.printf("[%d] Robot name not matched", fd);
    error = ERR_ROBOT_NAME;
  }
  // Checked last, so a wrong start byte overrides a wrong name, and either one overrides a size or
  // time-out error from the data part.
  if (!sofOk) {
    logger.printf("[%d] SOF not matched", fd);
    error = ERR_SOF;
  }
  if (error != DCP_OK) {
    logger.printf("[%d] Parse failed!", fd);
    return _sendError(header, error);
  }

  logger.printf("[%d] Process Command (id=%d)!", fd, header.cmdId);
  int answerSize = 0;
  bool accepted;
  try {
    // The TCP header has no sub-index, so 0 is passed. `dataSize` goes in as received, which may
    // be negative.
    accepted = server._processCmd(header.cmdId, 0, header.dataSize, request, answerSize, answer);
  } catch (const std::exception& e) {
    // A service that threw refuses the command; the connection goes on.
    logger.printf("[%d] Process Command failed: %s", fd, e.what());
    // A refused command has its code in the first four answer bytes, where the `_sendError` call
    // below picks it up.
    answer.put<int32_t>(0, ERR_SERVICE_REFUSED);
    accepted = false;
  }
  logger.printf("[%d] Process Command Done!", fd);
  if (!accepted) return _sendError(header, answer.get<int32_t>(0));
  // Acceptance is only the first half of command 800: its record holds the extended id at 0 and
  // the block size at 4, and the block follows on the stream. The one answer is sent after that
  // block.
  if (header.cmdId == CMD_EXTENDED) return _serveExtended(header, request.get<int32_t>(0), request.get<int32_t>(4));
  // A size outside 0..200 is sent as a bare header, which keeps the copy in `_sendAnswer` within
  // the record.
  if (answerSize < 0 || answerSize > DcpData::kSize) answerSize = 0;
  return _sendAnswer(header, header.cmdId, answer.byte, answerSize);
}

bool DedicatedTCPServer::CommunicationTask::_serveExtended(const DcpHeader& header, int32_t extId, int32_t extSize) {
  const int fd = clientSocket.load();
  // Without a positive size there is no block to read, so the refusal goes out at once.
  if (extSize <= 0) return _sendError(header, ERR_ARGUMENT);
  if (extSize > kDcpMaxExtendedSize) {
    // Larger than any meaningful block: nothing is allocated; the block is
    // read and dropped under the same time-out.
    const Read r = _readExact(nullptr, extSize, kExtendedEmptyLimit);
    if (r == Read::CLOSED) {
      logger.printf("[%d] Read Extended Packet Failed - Socket Closed", fd);
      return false;
    }
    if (r == Read::FAILED) {
      logger.printf("[%d] Communication Socket can't receive extended packet (errno=%d)", fd, errno);
      return false;
    }
    if (r == Read::TIMEOUT) {
      logger.printf("[%d] Read Extended Packet Timeout! - Data cannot received.", fd);
      return _sendError(header, ERR_TIMEOUT);
    }
    // The block has been read to its end by now, so the stream stands at the next header and the
    // connection can go on.
    return _sendError(header, ERR_DATA_SIZE);
  }
  // When memory is refused the pointer is null, and `_readExact` takes a null destination as an
  // order to drop the bytes.
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[static_cast<size_t>(extSize)]);
  const Read r = _readExact(block.get(), extSize, kExtendedEmptyLimit);
  switch (r) {
    case Read::DONE: break;
    case Read::CLOSED: logger.printf("[%d] Read Extended Packet Failed - Socket Closed", fd); return false;
    case Read::TIMEOUT:
      logger.printf("[%d] Read Extended Packet Timeout! - Data cannot received.", fd);
      return _sendError(header, ERR_TIMEOUT);
    default:
      logger.printf("[%d] Communication Socket can't receive extended packet (errno=%d)", fd, errno);
      return false;
  }
  // Memory refused: the block was read and dropped.
  if (!block) return _sendError(header, ERR_DATA_SIZE);
  logger.printf("[%d] Extended Packet Read Done (%d bytes).", fd, extSize);
  int answerSize = 0;
  int result;
  try {
    result = server._processExtCmd(extId, extSize, block.get(), answerSize);
  } catch (const std::bad_alloc&) {
    // Running out of memory while processing gives the same code as a refused block. This handler
    // must stand before the one for `std::exception`, the base class of `std::bad_alloc`.
    result = ERR_DATA_SIZE;
  } catch (const std::exception& e) {
    logger.printf("[%d] Process Extended ZorvDCP failed: %s", fd, e.what());
    result = ERR_SERVICE_REFUSED;
  }
  // Frees the block, which can be about 69 MB, before an answer is sent, so a slow client does not
  // keep it allocated.
  block.reset();
  if (result != DCP_OK) return _sendError(header, result);
  logger.printf("[%d] Process Extended ZorvDCP (extId=%d) succeed", fd, extId);
  // A success answer carries the extended id and a zero, 8 bytes, or 64 with the header.
  uint8_t data[8];
  const int32_t zero = 0;
  std::memcpy(data, &extId, 4);
  std::memcpy(data + 4, &zero, 4);
  return _sendAnswer(header, CMD_EXTENDED, data, 8);
}

bool DedicatedTCPServer::CommunicationTask::_sendError(const DcpHeader& request, int32_t code) {
  logger.printf("[%d] ProcessFailed, errorCode=%d", clientSocket.load(), code);
  // Errors go out under command 9999 instead of the request's id, with the code as the only data:
  // 60 bytes in all. The result is that of the send, so a refusal does not close the connection.
  return _sendAnswer(request, kDcpErrorCommand, reinterpret_cast<const uint8_t*>(&code), 4);
}

bool DedicatedTCPServer::CommunicationTask::_sendAnswer(const DcpHeader& request, int32_t cmdId, const uint8_t* data,
                                                        int size) {
  // The answer header starts as a copy of the request's: bytes 19, 31,
  // 34..37 and 46..51 come back as they were sent.
  DcpHeader h = request;
  std::memset(h.robotName, 0, 19);
  // The name is copied without its NUL; the bytes zeroed just before terminate it. The version is
  // done the same way.
  std::memcpy(h.robotName, kDcpRobotName, std::strlen(kDcpRobotName));
  std::memset(h.version, 0, 11);
  std::memcpy(h.version, kDcpVersion, std::strlen(kDcpVersion));
  h.stepInfo = kDcpAnswerStepInfo;
  h.sof = kDcpAnswerSof;
  h.dataSize = size;
  // Taken when the answer is built, so the status bits reflect the state after the command has
  // run.
  h.status = server._makeStatusBits();
  h.cmdId = cmdId;
  std::memcpy(sendBuffer, &h, sizeof h);
  logger.printf("[%d] Send Response!", clientSocket.load());
  size_t total = sizeof h;
  if (size > 0) {
    // `size` must fit behind the header in the send buffer: callers pass 4 bytes for an error, 8
    // for an extended answer and at most 200 for a command.
    std::memcpy(sendBuffer + sizeof h, data, static_cast<size_t>(size));
    logger.printf("[%d] Send Response Data", clientSocket.load());
    total += static_cast<size_t>(size);
  }
  // Header and data leave in one send: the bytes on the wire are the same.
  if (!_sendAll(sendBuffer, total, size > 0 ? "data" : "header")) return false;
  logger.printf("[%d] Send Done!", clientSocket.load());
  // A flag cleared during the request ends the connection here, after its answer has gone out.
  return server.running.load() && running.load();
}

bool DedicatedTCPServer::CommunicationTask::_sendAll(const uint8_t* bytes, size_t n, const char* what) {
  const int fd = clientSocket.load();
  // One send may take only part of the bytes, so the loop continues from `sent` until all have
  // been handed over.
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL: a peer that has gone away is an error number, never a signal.
    const ssize_t r = ::send(fd, bytes + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kPollStepMs);
      // A full send buffer is retried as long as the server runs.
      if (!server.running.load()) return false;
      continue;
    }
    if (r <= 0) {
      // `what` only chooses the log text.
      if (std::strcmp(what, "header") == 0)
        logger.printf("[%d] Can't send response header (errno=%d)", fd, errno);
      else
        logger.printf("[%d] Can't send response data (errno=%d)", fd, errno);
      return false;
    }
    sent += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace Service
}  // namespace TOLMZorv
