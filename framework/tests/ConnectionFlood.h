#pragma once
// A flood of TCP connections to a server on the loopback interface, for the
// tests of the servers built on the socket base: more connections at once
// than a listening backlog holds, some of them sending a byte of noise, some
// reset instead of closed, all of them gone again except the first `held`,
// which stay open and say nothing until the flood object goes. And the
// count of this process's threads, to show a server's threads do not come or
// go with its clients (in this process, or in a host process).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace SocketTesting {

class ConnectionFlood {
 public:
  ConnectionFlood(uint16_t port, int count, int held) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      // Beyond the backlog the connection is still in progress; it is
      // dropped with the others all the same.
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds.push_back(fd);
    }
    opened_ = static_cast<int>(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
      if (static_cast<int>(i) < held) {
        held_.push_back(fds[i]);
        continue;
      }
      if (i % 7 == 3) (void)::send(fds[i], "\xff", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (i % 5 == 1) {
        const linger reset{1, 0};
        ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(fds[i]);
    }
  }
  ~ConnectionFlood() {
    for (int fd : held_) ::close(fd);
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  int opened() const { return opened_; }
  const std::vector<int>& held() const { return held_; }

  /// Whether the server ended held connection `i` within `seconds` (its end of
  /// the stream, or a reset, arrives).
  bool closedByServer(size_t i, double seconds = 10.0) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{held_[i], POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      char b[64];
      const ssize_t n = ::recv(held_[i], b, sizeof b, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;  // what it sent is read past
    }
    return false;
  }

 private:
  int opened_ = 0;
  std::vector<int> held_;
};

/// Threads of process `pid` (0: this one) now; -1 when it cannot be read.
inline int threadCount(int pid = 0) {
  const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace SocketTesting
