// The direct-control server's listening socket against real TCP clients on
// the loopback interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "controller/ZorvController.h"
#include "services/DedicatedTCPServer.h"

using TOLMZorv::Service::DedicatedTCPServer;

namespace {

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

/// A connected client socket, or -1 when the port refuses.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Waits (at most 10 s) until the server listens.
bool waitListening(const DedicatedTCPServer& server) {
  for (int i = 0; i < 1000 && !server.isListening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server.isListening();
}

}  // namespace

TEST(DedicatedTCPServer, NeedsAController) {
  DedicatedTCPServer server(freePort());
  EXPECT_FALSE(server.start());
  EXPECT_FALSE(server.isRunning());
  server.finish();  // never started: nothing to stop
}

TEST(DedicatedTCPServer, ListensAcceptsAndStopsAndStartsAgain) {
  auto controller = std::make_unique<TOLMZorv::ZorvController>();  // too large for a stack
  const int port = freePort();
  DedicatedTCPServer server(port);
  server.controller = controller.get();
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.start());  // already running: still running
  ASSERT_TRUE(waitListening(server));

  // The protocol is not served yet: a client is accepted and let go.
  const int client = connectTo(port);
  ASSERT_GE(client, 0);
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);

  server.finish();
  EXPECT_FALSE(server.isRunning());
  EXPECT_FALSE(server.isListening());
  EXPECT_EQ(connectTo(port), -1);

  // The same port again at once (the closed connection does not hold it).
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(waitListening(server));
  const int again = connectTo(port);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
  server.finish();
}

TEST(DedicatedTCPServer, PortHeldElsewhereIsRetriedUntilFinish) {
  auto controller = std::make_unique<TOLMZorv::ZorvController>();  // too large for a stack
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n);
  const int before = DedicatedTCPServer::errCount.load();

  DedicatedTCPServer server(ntohs(a.sin_port));
  server.controller = controller.get();
  ASSERT_TRUE(server.start());
  for (int i = 0; i < 1000 && DedicatedTCPServer::errCount.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(DedicatedTCPServer::errCount.load(), before);
  EXPECT_TRUE(server.isRunning());  // it keeps trying
  EXPECT_FALSE(server.isListening());
  server.finish();
  EXPECT_FALSE(server.isRunning());
  ::close(holder);
}
