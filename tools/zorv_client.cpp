// A client of the system's two command links from the shell, to try the
// robot from a terminal while a run is up:
//
//   zorv_client [options] pendant <method> [<JSON params>] [--pushes N]
//   zorv_client [options] pendant --pushes N
//   zorv_client [options] dcp <command> [<argument> ...]
//   zorv_client dcp --list
//
//   options: --host <IPv4 address or host name> (127.0.0.1)  --port <port>
//            (the link's setting: ZORV_PENDANT_PORT, 6001; ZORV_DCP_PORT, 6066)
//            --timeout <seconds> (5): for the connection, and again for the
//            request and its answer (pushes on the way do not lengthen it)
//
// pendant: one JSON-RPC request; the answer's result (or error) is printed as
// JSON; an answer that is not this request's (another id) is no answer.
// --pushes N then prints the next N status pushes the pendant link sends (0:
// until Ctrl-C), one JSON line each.
// dcp: one direct-control command by name (--list shows them with their
// arguments); the answer is printed in words and numbers, a refusal with its
// code and meaning.
//
// When the system is not there, or does not answer in time, one line on
// standard error says so. After a refusal, a line says when the robot is not
// ready, from what the link itself tells (the status push, commands 31 and
// 380).
//
// Exit status: 0 done, 1 refused, 2 bad usage, 3 no server or no answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pendant/GUIPacket.h"
#include "platform/Settings.h"
#include "services/dcp/DedicatedCommTypes.h"
#include "tools/ClientWire.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace Dcp = TOLMZorv::Service;

constexpr int kDone = 0, kRefused = 1, kUsage = 2, kUnreachable = 3;
/// The id of the one pendant request a run sends.
constexpr int kPendantRequestId = 1;

volatile sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: zorv_client [--host HOST] [--port PORT] [--timeout SECONDS] pendant <method> [<JSON params>] "
               "[--pushes N]\n"
               "       zorv_client [options] pendant --pushes N\n"
               "       zorv_client [options] dcp <command> [<argument> ...]\n"
               "       zorv_client dcp --list\n"
               "exit status: 0 done, 1 refused, 2 bad usage, 3 no server or no answer\n");
  return kUsage;
}

void fail(const std::string& line) { std::fprintf(stderr, "zorv_client: %s\n", line.c_str()); }

/// The IPv4 address of `host`: a dotted address as it is, a name through the
/// system's resolver (/etc/hosts, DNS). False, with `why`, when it has none.
bool resolveHost(const std::string& host, in_addr& address, std::string& why) {
  if (host.empty()) {
    why = "--host names no host";
    return false;
  }
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0 || found == nullptr) {
    why = "no IPv4 address for the host \"" + host + "\": " + (r != 0 ? ::gai_strerror(r) : "none found");
    return false;
  }
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

/// One TCP connection with a deadline for everything done on it.
class Link {
 public:
  Link(std::string what, std::string host, in_addr address, int port, double timeout)
      : _what(std::move(what)), _host(std::move(host)), _address(address), _port(port), _timeout(timeout) {}
  ~Link() {
    if (_fd >= 0) ::close(_fd);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::string where() const { return _what + " at " + _host + ":" + std::to_string(_port); }
  /// A fresh deadline of the time-out (or of `within` seconds) from now.
  void restartClock() { restartClock(_timeout); }
  void restartClock(double within) {
    _deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(within));
  }

  bool connect(std::string& why) {
    restartClock();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(_port));
    a.sin_addr = _address;
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
      why = std::string("no socket: ") + std::strerror(errno);
      return false;
    }
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (errno != EINPROGRESS) {
        why = std::strerror(errno);
        return false;
      }
      if (!_wait(POLLOUT)) {
        why = interrupted ? "interrupted" : "no connection within " + secondsText();
        return false;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        why = std::strerror(error);
        return false;
      }
    }
    const int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  bool send(const std::string& bytes, std::string& why) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        why = std::string("the request did not go out: ") + std::strerror(errno);
        return false;
      }
      if (!_wait(POLLOUT)) {
        why = interrupted ? "interrupted" : "the request did not go out within " + secondsText();
        return false;
      }
    }
    return true;
  }

  /// Some bytes into `out` (appended): 1 some, 0 the server closed, -1 the
  /// deadline passed or Ctrl-C (`why` says which), -2 an error. The deadline
  /// holds however much else keeps coming: a server that pushes back to back
  /// never answering keeps no one waiting past it.
  int receive(std::string& out, std::string& why) {
    char buffer[65536];
    for (;;) {
      if (interrupted || Clock::now() >= _deadline) {
        why = interrupted ? "interrupted" : "no answer within " + secondsText();
        return -1;
      }
      const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        return 1;
      }
      if (n == 0) {
        why = "the server closed the connection";
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        why = std::strerror(errno);
        return -2;
      }
      if (!_wait(POLLIN)) {
        why = interrupted ? "interrupted" : "no answer within " + secondsText();
        return -1;
      }
    }
  }

  /// Exactly `n` bytes into `out`.
  bool receiveExactly(std::string& out, size_t n, std::string& why) {
    std::string got;
    while (got.size() < n) {
      if (!_pending.empty()) {
        const size_t take = std::min(n - got.size(), _pending.size());
        got.append(_pending, 0, take);
        _pending.erase(0, take);
        continue;
      }
      if (receive(_pending, why) != 1) return false;
    }
    out = got;
    return true;
  }

  std::string secondsText() const {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", _timeout);
    return text;
  }

 private:
  static std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

  /// Waits for `events` until the deadline; false when it passed or on Ctrl-C.
  bool _wait(short events) {
    for (;;) {
      if (interrupted) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{_fd, events, 0};
      // In slices, so that Ctrl-C is seen however the signal arrives.
      const int r = ::poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  std::string _what, _host;
  in_addr _address;
  int _port;
  double _timeout;
  int _fd = -1;
  Clock::time_point _deadline;
  std::string _pending;  ///< bytes received beyond what was asked for
};

/// What the connection failure says to a user.
void failConnect(const Link& link, const std::string& why) {
  fail("no " + link.where() + ": " + why +
       " (is the run up? It prints \"ready: pendant on port ..., direct control on port ...\" once the robot takes "
       "commands)");
}

// ---- pendant -------------------------------------------------------------------

struct PendantSession {
  explicit PendantSession(Link& l) : link(l) {}
  Link& link;
  ZorvClient::PendantFrameReader reader{TOLMZorv::HRI::GUIPacket::kMaxTextLength};
  Json::Value lastStatus;  ///< the latest "updateCurrentData" push's params
  bool sawStatus = false;

  /// The next frame; -1 deadline, 0 closed, -2 broken or an error (said).
  int next(ZorvClient::PendantFrame& frame, std::string& why) {
    for (;;) {
      switch (reader.next(frame, why)) {
        case ZorvClient::PendantFrameReader::Status::kFrame: return 1;
        case ZorvClient::PendantFrameReader::Status::kBroken: return -2;
        case ZorvClient::PendantFrameReader::Status::kNeedMore: break;
      }
      std::string bytes;
      const int r = link.receive(bytes, why);
      if (r != 1) return r;
      reader.feed(bytes.data(), bytes.size());
    }
  }

  /// Keeps what a status push says of the robot.
  void notePush(const Json::Value& push) {
    if (push.isObject() && push["method"].isString() && push["method"].asString() == "updateCurrentData" &&
        push["params"].isObject()) {
      lastStatus = push["params"];
      sawStatus = true;
    }
  }
};

void printJson(const Json::Value& value, bool oneLine) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = oneLine ? "" : "  ";
  std::printf("%s\n", Json::writeString(writer, value).c_str());
  std::fflush(stdout);
}

/// After a refusal: whether the status push says the robot is not ready.
void sayPendantReadiness(PendantSession& session) {
  if (!session.sawStatus) {
    // The link pushes the status every 50 ms; wait a little for one.
    session.link.restartClock(0.3);
    ZorvClient::PendantFrame frame;
    std::string why;
    while (!session.sawStatus && session.next(frame, why) == 1) {
      Json::Value push;
      if (frame.start == TOLMZorv::HRI::GUIPacket::kRequestStart && ZorvClient::parseJson(frame.text, push, why))
        session.notePush(push);
    }
  }
  if (!session.sawStatus) return;
  const Json::Value& status = session.lastStatus["ctrlStatus"];
  if (!status.isObject() || !status["isReady"].isBool() || status["isReady"].asBool()) return;
  std::string line = "the robot is not ready";
  if (status["isInResetting"].asBool()) line += " (a reset runs)";
  if (status["emgCode"].isInt()) line += " (emergency code " + std::to_string(status["emgCode"].asInt()) + ")";
  fail(line);
}

int runPendant(Link& link, const std::string& method, const std::string& paramsText, bool pushes, long pushCount) {
  Json::Value params(Json::objectValue);
  std::string why;
  if (!paramsText.empty() && !ZorvClient::parseJson(paramsText, params, why)) {
    fail("the parameters are " + why);
    return kUsage;
  }
  if (!params.isObject() && !params.isArray()) {
    fail("the parameters are neither a JSON object nor an array");
    return kUsage;
  }
  if (!link.connect(why)) {
    failConnect(link, why);
    return kUnreachable;
  }
  PendantSession session(link);
  ZorvClient::PendantFrame frame;
  int status = kDone;
  if (!method.empty()) {
    // The request and its answer get the whole time-out, as a direct-control
    // command does; the connection had its own.
    link.restartClock();
    if (!link.send(ZorvClient::pendantRequestFrame(method, params, kPendantRequestId), why)) {
      fail(link.where() + ": " + why);
      return kUnreachable;
    }
    Json::Value answer;
    for (;;) {
      const int r = session.next(frame, why);
      if (r != 1) {
        fail(link.where() + ": " + why +
             (r == -1 && !interrupted ? " (it serves one pendant at a time: is another one connected?)" : ""));
        return kUnreachable;
      }
      Json::Value message;
      if (!ZorvClient::parseJson(frame.text, message, why)) {
        fail(link.where() + " sent a frame that is " + why);
        return kUnreachable;
      }
      if (frame.start == TOLMZorv::HRI::GUIPacket::kAnswerStart) {
        if (!ZorvClient::pendantAnswerIsFor(message, kPendantRequestId, why)) {
          fail(link.where() + " sent " + why);
          return kUnreachable;
        }
        answer = message;
        break;
      }
      session.notePush(message);
    }
    if (answer.isObject() && answer.isMember("error"))
      printJson(answer["error"], false);
    else
      printJson(answer.isObject() ? answer["result"] : answer, false);
    if (ZorvClient::pendantVerdict(answer, why) != 0) {
      fail("refused: " + why);
      sayPendantReadiness(session);
      status = kRefused;
    }
  }
  if (!pushes) return status;
  // The status pushes as they come; Ctrl-C ends the watch.
  for (long printed = 0; pushCount == 0 || printed < pushCount;) {
    link.restartClock();
    const int r = session.next(frame, why);
    if (interrupted) break;
    if (r != 1) {
      fail(link.where() + ": " + why + (r == -1 ? " (no status push)" : ""));
      return kUnreachable;
    }
    if (frame.start != TOLMZorv::HRI::GUIPacket::kRequestStart) continue;
    Json::Value push;
    if (!ZorvClient::parseJson(frame.text, push, why)) {
      fail(link.where() + " sent a push that is " + why);
      return kUnreachable;
    }
    printJson(push, true);
    ++printed;
  }
  return status;
}

// ---- direct control ----------------------------------------------------------

/// One command on the link; false (said) when no proper answer came.
bool dcpCall(Link& link, int32_t command, const std::vector<uint8_t>& data, int32_t invokeId,
             ZorvClient::DcpAnswerHead& head, std::string& answer) {
  std::string why, header;
  link.restartClock();
  if (!link.send(ZorvClient::dcpRequest(command, data, invokeId), why) || !link.receiveExactly(header, 56, why)) {
    fail(link.where() + ": " + why);
    return false;
  }
  if (!ZorvClient::parseDcpHead(reinterpret_cast<const uint8_t*>(header.data()), head, why)) {
    fail(link.where() + ": " + why);
    return false;
  }
  if (head.invokeId != invokeId || (head.command != command && head.command != Dcp::kDcpErrorCommand)) {
    fail(link.where() + ": an answer that is not this request's (command " + std::to_string(head.command) +
         ", invoke id " + std::to_string(head.invokeId) + ")");
    return false;
  }
  if (!link.receiveExactly(answer, static_cast<size_t>(head.dataSize), why)) {
    fail(link.where() + ": " + why);
    return false;
  }
  return true;
}

/// After a refusal: whether the robot is ready, asked on the same link.
void sayDcpReadiness(Link& link) {
  ZorvClient::DcpAnswerHead head;
  std::string data;
  if (!dcpCall(link, Dcp::CMD_IS_READY, {}, 2, head, data) || head.command != Dcp::CMD_IS_READY || data.size() != 1 ||
      data[0] != 0)
    return;
  std::string line = "the robot is not ready";
  if (dcpCall(link, Dcp::CMD_GET_LAST_EMERGENCY, {}, 3, head, data) && head.command == Dcp::CMD_GET_LAST_EMERGENCY &&
      data.size() == 40) {
    int32_t code;
    std::memcpy(&code, data.data(), sizeof code);
    if (code != -1) line += " (emergency code " + std::to_string(code) + " recorded)";
  }
  fail(line);
}

int runDcp(Link& link, const std::string& name, const std::vector<std::string>& args) {
  const ZorvClient::DcpCommand* command = ZorvClient::findDcpCommand(name);
  if (command == nullptr) {
    fail("no direct-control command \"" + name + "\" (zorv_client dcp --list shows them)");
    return kUsage;
  }
  std::vector<uint8_t> data;
  std::string why;
  if (!ZorvClient::encodeDcpArguments(*command, args, data, why)) {
    fail(name + " " + why + "; it takes " + ZorvClient::dcpArgumentsText(command->args));
    return kUsage;
  }
  if (!link.connect(why)) {
    failConnect(link, why);
    return kUnreachable;
  }
  ZorvClient::DcpAnswerHead head;
  std::string answer;
  if (!dcpCall(link, command->id, data, 1, head, answer)) return kUnreachable;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(answer.data());
  if (head.command == Dcp::kDcpErrorCommand) {
    int32_t code = -1;
    if (answer.size() == 4) std::memcpy(&code, bytes, sizeof code);
    std::printf("refused: %d, %s\n", code, Dcp::dcpErrorText(code));
    std::fflush(stdout);
    sayDcpReadiness(link);
    return kRefused;
  }
  int32_t variableType = -1;
  if (data.size() >= 4) std::memcpy(&variableType, data.data(), sizeof variableType);
  std::string text;
  if (!ZorvClient::describeDcpAnswer(*command, bytes, answer.size(), variableType, text, why)) {
    fail(link.where() + ": " + why);
    return kUnreachable;
  }
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  return kDone;
}

void listDcp() {
  for (const ZorvClient::DcpCommand& c : ZorvClient::dcpCommands()) {
    const std::string args = ZorvClient::dcpArgumentsText(c.args);
    std::printf("%4d  %s%s%s%s%s\n", c.id, c.name, args.empty() ? "" : " ", args.c_str(), c.unit[0] ? "  -> " : "",
                c.unit);
  }
  std::printf("variable types: byte, word, dword, lword, float, double, modbus (a holding register 0 to 999)\n");
}

bool toPort(const char* text, int& port) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < 1 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  double timeout = 5.0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      if (!toPort(argv[++i], port)) return usage();
    } else if (a == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      timeout = std::strtod(argv[++i], &end);
      if (*end || !(timeout > 0.0 && timeout <= 3600.0)) return usage();
    } else if (a == "-h" || a == "--help") {
      usage();
      return kDone;
    } else {
      break;
    }
  }
  if (i >= argc) return usage();
  const std::string linkName = argv[i++];
  std::vector<std::string> rest(argv + i, argv + argc);

  in_addr address{};
  std::string why;
  if (!resolveHost(host, address, why)) {
    fail(why);
    return kUsage;
  }

  struct sigaction action = {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (linkName == "dcp") {
    if (rest.size() == 1 && rest[0] == "--list") {
      listDcp();
      return kDone;
    }
    if (rest.empty()) return usage();
    if (port == 0) port = TOLMPlatform::Settings::dcpPort();
    if (port <= 0) {
      fail("the direct-control port is the system's choice (ZORV_DCP_PORT=0): give it with --port");
      return kUsage;
    }
    Link link("direct-control server", host, address, port, timeout);
    return runDcp(link, rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (linkName == "pendant") {
    std::string method, params;
    bool pushes = false;
    long pushCount = 0;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == "--pushes") {
        char* end = nullptr;
        if (k + 1 >= rest.size()) return usage();
        pushCount = std::strtol(rest[k + 1].c_str(), &end, 10);
        if (*end || pushCount < 0) return usage();
        pushes = true;
        ++k;
      } else if (method.empty() && !pushes && k == 0) {
        method = rest[k];
      } else if (!method.empty() && params.empty() && k == 1) {
        params = rest[k];
      } else {
        return usage();
      }
    }
    if (method.empty() && !pushes) return usage();
    if (port == 0) port = TOLMPlatform::Settings::pendantPort();
    if (port <= 0) {
      fail("the pendant port is the system's choice (ZORV_PENDANT_PORT=0): give it with --port");
      return kUsage;
    }
    Link link("pendant server", host, address, port, timeout);
    return runPendant(link, method, params, pushes, pushCount);
  }
  return usage();
}
