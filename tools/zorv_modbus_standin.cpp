// Stand-in for the control box's own Modbus TCP server, for runs on a machine
// without one: holding registers 0..999 on the loopback interface, served
// until SIGINT or SIGTERM.
//
//   zorv_modbus_standin [PORT]
//
// PORT 0 (the default) lets the kernel choose; the port in use is printed as
// "zorv_modbus_standin : port N".
#include <arpa/inet.h>
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
// Serves Modbus TCP clients from a single thread: each pass of the loop waits in select, accepts a
// new connection, then answers one request from each client that has data. The clients share one
// context and one register map, so a value written by one is read back by the others. The signal
// handler only sets a flag, which the loop checks between passes.
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: zorv_modbus_standin [PORT]\n");
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 1000, 0);
  if (!ctx || !map) {
    std::fprintf(stderr, "zorv_modbus_standin : cannot set up the server\n");
    return 1;
  }
  const int listener = modbus_tcp_listen(ctx, 4);
  if (listener < 0) {
    std::fprintf(stderr, "zorv_modbus_standin : cannot listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the number at bind time, so it is read back from the socket.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("zorv_modbus_standin : port %d\n", ntohs(addr.sin_port));
  // Into a pipe stdout is block-buffered; without the flush a reader waiting for the port would
  // not see it.
  std::fflush(stdout);

  std::vector<int> clients;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stopRequested) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(listener, &fds);
    int maxFd = listener;
    for (int c : clients) {
      FD_SET(c, &fds);
      if (c > maxFd) maxFd = c;
    }
    // Set anew on each pass, since Linux select changes it; an idle server sees the stop flag
    // within 200 ms.
    timeval tv{0, 200000};
    if (select(maxFd + 1, &fds, nullptr, nullptr, &tv) <= 0) continue;
    if (FD_ISSET(listener, &fds)) {
      const int c = accept(listener, nullptr, nullptr);
      if (c >= 0) clients.push_back(c);
    }
    for (size_t i = 0; i < clients.size();) {
      const int c = clients[i];
      if (!FD_ISSET(c, &fds)) {
        ++i;
        continue;
      }
      // Receive and reply both use the context's current socket, so this comes first.
      modbus_set_socket(ctx, c);
      const int n = modbus_receive(ctx, query);
      if (n > 0) {
        modbus_reply(ctx, query, n, map);
        ++i;
      } else if (n == -1) {
        close(c);
        // The next client moves into slot i, so i stays.
        clients.erase(clients.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (int c : clients) close(c);
  close(listener);
  modbus_mapping_free(map);
  modbus_free(ctx);
  return 0;
}
