#pragma once
// The kernel's view of a TCP connection on this machine, for tests of what a
// server sets on the sockets it accepts: the timer the kernel runs on the
// server's end of a loopback connection, read from /proc/net/tcp(6).
namespace ZorvTesting {

struct TcpTimer {
  bool found = false;    ///< the server's end of the connection was listed
  int timer = 0;         ///< 0 none, 1 retransmit, 2 keep-alive (or another), 4 zero-window probe
  double seconds = 0.0;  ///< until the timer fires
};

/// A plain TCP client connected to `address`:`port` (an address of the
/// loopback range); -1 when that fails.
int connectLoopback(int port, const char* address = "127.0.0.1");
/// The timer on the server's end of the connection that `clientFd` (a
/// connected client socket) has to the server listening on `serverPort`.
TcpTimer serverSideTimer(int serverPort, int clientFd);
/// Waits up to `seconds` until the server's end runs its keep-alive timer
/// (timer 2 on an idle connection) and returns what it last saw.
TcpTimer waitForKeepAlive(int serverPort, int clientFd, double seconds = 5.0);

}  // namespace ZorvTesting
