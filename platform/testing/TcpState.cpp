/*
 * Finds the server's end of a loopback connection in the kernel's TCP tables by its pair of ports
 * and reads which timer runs on it. The client's port comes from the client's own socket. A
 * connection that is not listed gives a result with found false, and the waiting call repeats the
 * lookup until the keep-alive timer shows or the time runs out.
 */
#include "platform/testing/TcpState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ZorvTesting {

namespace {

int localPortOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

/// The port of an address column ("0100007F:1F90").
int portOf(const std::string& address) {
  // The port follows the last colon and is hexadecimal: 1F90 gives 8080.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  return static_cast<int>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

bool findIn(const char* table, int serverPort, int clientPort, TcpTimer& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer)) continue;
    // State 01 is an established connection. The client's own row carries the same two ports
    // swapped, so it does not match.
    if (state != "01" || portOf(local) != serverPort || portOf(remote) != clientPort) continue;
    const size_t colon = timer.find(':');
    if (colon == std::string::npos) continue;
    out.found = true;
    // Both parts are hexadecimal, the time in clock ticks: "02:000005DC" is timer 2 with 1500
    // ticks left, 15 seconds at 100 ticks a second.
    out.timer = std::stoi(timer.substr(0, colon), nullptr, 16);
    out.seconds = static_cast<double>(std::stoul(timer.substr(colon + 1), nullptr, 16)) /
                  static_cast<double>(::sysconf(_SC_CLK_TCK));
    return true;
  }
  return false;
}

}  // namespace

int connectLoopback(int port, const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TcpTimer serverSideTimer(int serverPort, int clientFd) {
  TcpTimer out;
  const int clientPort = localPortOf(clientFd);
  if (clientPort <= 0) return out;
  // A server listening on an IPv6 socket has its IPv4 clients listed in tcp6, hence the second
  // table.
  if (!findIn("/proc/net/tcp", serverPort, clientPort, out)) findIn("/proc/net/tcp6", serverPort, clientPort, out);
  return out;
}

TcpTimer waitForKeepAlive(int serverPort, int clientFd, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  TcpTimer seen;
  for (;;) {
    seen = serverSideTimer(serverPort, clientFd);
    if (seen.found && seen.timer == 2) return seen;
    if (std::chrono::steady_clock::now() > end) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ZorvTesting
