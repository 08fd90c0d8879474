#include "framework/TOLMSocketBase.h"
#include "framework/tests/ConnectionFlood.h"
#include "platform/testing/TcpState.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Poco::Net::SocketAddress;
using Poco::Net::StreamSocket;
using TOLMHelper::TOLMSocketBase;

namespace {

// A protocol socket that records what the receive thread hands it.
class ProbeSocket : public TOLMSocketBase {
 public:
  ~ProbeSocket() override { _stopThread(); }
  void OnDataReceived(unsigned char* data, unsigned long length) override {
    std::lock_guard<std::mutex> lock(_m);
    _data.append(reinterpret_cast<char*>(data), length);
    _changed.notify_all();
  }
  void OnEvent(unsigned int event, void* data) override {
    TOLMSocketBase::OnEvent(event, data);
    std::lock_guard<std::mutex> lock(_m);
    _events.push_back(event);
    _changed.notify_all();
  }
  void signal_on(unsigned char c) override { record("on"); }
  void signal_off(unsigned char c) override { record("off"); }
  bool hasConnection() const override { return _connected; }

  bool waitForData(const std::string& expected) {
    std::unique_lock<std::mutex> lock(_m);
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _data == expected; });
  }
  bool waitForEvents(size_t n) {
    std::unique_lock<std::mutex> lock(_m);
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _events.size() >= n; });
  }
  std::vector<unsigned> events() {
    std::lock_guard<std::mutex> lock(_m);
    return _events;
  }
  std::vector<std::string> signals() {
    std::lock_guard<std::mutex> lock(_m);
    return _signals;
  }
  void clearData() {
    std::lock_guard<std::mutex> lock(_m);
    _data.clear();
  }
  uint16_t port() const { return GetSocket().address().port(); }
  std::atomic<bool> _connected{false};

 private:
  void record(const char* s) {
    std::lock_guard<std::mutex> lock(_m);
    _signals.push_back(s);
  }
  std::mutex _m;
  std::condition_variable _changed;
  std::string _data;
  std::vector<unsigned> _events;
  std::vector<std::string> _signals;
};

// Standard output captured for the object's life; a test that fails before
// it takes the text gives it back with the failure (and the next test can
// capture again).
class CapturedStdout {
 public:
  CapturedStdout() { ::testing::internal::CaptureStdout(); }
  ~CapturedStdout() {
    text();
    if (::testing::Test::HasFailure()) std::fputs(_text.c_str(), stdout);
  }
  const std::string& text() {
    if (_capturing) _text = ::testing::internal::GetCapturedStdout();
    _capturing = false;
    return _text;
  }

 private:
  bool _capturing = true;
  std::string _text;
};

bool waitUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

StreamSocket connectTo(uint16_t port) { return StreamSocket(SocketAddress("127.0.0.1", port)); }

std::string receiveExactly(StreamSocket& s, size_t n) {
  std::string out;
  char buf[256];
  s.setReceiveTimeout(Poco::Timespan(10, 0));
  while (out.size() < n) {
    const int got = s.receiveBytes(buf, static_cast<int>(std::min(sizeof(buf), n - out.size())));
    if (got <= 0) break;
    out.append(buf, got);
  }
  return out;
}

// A port where nothing listens: bound but not listening, and kept bound for
// the object's life, so no other process can take the number meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

}  // namespace

TEST(SocketTest, ServerServesClientAfterClient) {
  auto server = std::make_unique<ProbeSocket>();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(server->startServer(0, 0, 0), 1);
  EXPECT_TRUE(server->IsServer());
  EXPECT_TRUE(server->IsStart());
  const uint16_t port = server->port();
  ASSERT_NE(port, 0);

  {
    StreamSocket client = connectTo(port);
    ASSERT_TRUE(server->waitForEvents(1));
    client.sendBytes("hello ", 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.sendBytes("world", 5);
    EXPECT_TRUE(server->waitForData("hello world"));
    const unsigned char reply[] = "pong";
    EXPECT_EQ(server->WriteComm(reply, 4), 4);
    EXPECT_EQ(receiveExactly(client, 4), "pong");
    client.close();
    ASSERT_TRUE(server->waitForEvents(2));
  }
  EXPECT_TRUE(waitUntil([&] { return !server->IsOpen(); }));
  const unsigned char late[] = "x";
  EXPECT_EQ(server->WriteComm(late, 1), 0);  // nobody connected

  server->clearData();
  StreamSocket second = connectTo(port);
  ASSERT_TRUE(server->waitForEvents(3));
  second.sendBytes("again", 5);
  EXPECT_TRUE(server->waitForData("again"));
  // A large message arrives whole, in however many pieces.
  std::string big(300000, 'z');
  server->clearData();
  std::thread sender([&] { second.sendBytes(big.data(), static_cast<int>(big.size())); });
  EXPECT_TRUE(server->waitForData(big));
  sender.join();
  second.close();
  ASSERT_TRUE(server->waitForEvents(4));
  server.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("One client has connected to server\nConnection abandoned\n"
                     "One client has connected to server\nConnection abandoned\n"),
            std::string::npos)
      << out;
}

// One client at a time; a second one waits in the backlog. One that has not
// completed its handshake within the grace gives way to it; one that has
// keeps its place, however long, until it leaves.
TEST(SocketTest, AClientWithoutHandshakeGivesWayToAWaitingOneAHandshakenOneKeepsItsPlace) {
  CapturedStdout output;
  ProbeSocket server;
  ASSERT_EQ(server.startServer(0, 0, 0), 1);
  const auto grace = std::chrono::milliseconds(TOLMHelper::kHandshakeGraceMs);
  SocketTesting::ConnectionFlood silent(server.port(), 1, 1);
  ASSERT_TRUE(server.waitForEvents(1));
  // Alone, it is not disturbed.
  std::this_thread::sleep_for(grace + std::chrono::milliseconds(300));
  EXPECT_EQ(server.events(), (std::vector<unsigned>{0}));

  StreamSocket waiting = connectTo(server.port());
  waiting.sendBytes("hi", 2);
  EXPECT_TRUE(silent.closedByServer(0));
  EXPECT_TRUE(server.waitForData("hi"));
  EXPECT_EQ(server.events(), (std::vector<unsigned>{0, 4, 0}));

  server._connected = true;  // this one's handshake is done
  StreamSocket third = connectTo(server.port());
  third.sendBytes("x", 1);
  std::this_thread::sleep_for(grace + std::chrono::milliseconds(300));
  EXPECT_EQ(server.events(), (std::vector<unsigned>{0, 4, 0}));
  waiting.close();
  EXPECT_TRUE(server.waitForData("hix"));
  EXPECT_EQ(server.events(), (std::vector<unsigned>{0, 4, 0, 2, 0}));
  EXPECT_TRUE(server.IsStart());
  third.close();
  ASSERT_TRUE(server.waitForEvents(6));
  const std::string out = output.text();
  EXPECT_NE(out.find("One client has connected to server\nA client without a handshake gave way to the next one\n"
                     "One client has connected to server\n"),
            std::string::npos)
      << out;
}

// Accepting fails while the process has no descriptor left (taken by a flood
// elsewhere in the controller): the server goes on and takes the waiting
// client once there are descriptors again. The fixture takes every free
// descriptor just after its client is dropped, before its thread accepts
// again (an accept that is already waiting holds its descriptor).
TEST(SocketTest, AcceptingWithoutADescriptorLeftDoesNotEndTheServer) {
  class ExhaustingSocket : public ProbeSocket {
   public:
    ~ExhaustingSocket() override {
      _stopThread();
      release();
    }
    void OnEvent(unsigned int event, void* data) override {
      ProbeSocket::OnEvent(event, data);
      if (event != SOCKET_EVENT_PEER_LOST || !_armed.exchange(false)) return;
      CloseComm();
      int fd;
      while ((fd = ::dup(0)) >= 0) _fillers.push_back(fd);
      _exhausted = errno == EMFILE;
    }
    void release() {
      for (int fd : _fillers) ::close(fd);
      _fillers.clear();
    }
    std::atomic<bool> _exhausted{false};

   private:
    std::atomic<bool> _armed{true};  // once, for the first client lost
    std::vector<int> _fillers;       // the receive thread's, then the test's once _exhausted
  };

  CapturedStdout output;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);  // few descriptors to take
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ExhaustingSocket server;
  ASSERT_EQ(server.startServer(0, 0, 0), 1);
  StreamSocket first = connectTo(server.port());
  ASSERT_TRUE(server.waitForEvents(1));
  StreamSocket next = connectTo(server.port());  // waits in the backlog
  next.sendBytes("ok", 2);
  first.close();
  ASSERT_TRUE(waitUntil([&] { return server._exhausted.load(); }));
  // The kernel has the next connection; the server's accept finds no
  // descriptor for it, again and again.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * TOLMHelper::kAcceptRetryMs));
  const std::vector<unsigned> meanwhile = server.events();
  const bool serving = server.IsStart();
  server.release();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(meanwhile, (std::vector<unsigned>{0, 2}));
  EXPECT_TRUE(serving);
  ASSERT_TRUE(server.waitForEvents(3));
  EXPECT_TRUE(server.waitForData("ok"));
}

// The one client a server serves is watched by TCP keep-alive: a peer that
// vanished without closing (a pendant whose wireless link dropped) frees the
// server within about 15 s instead of holding it until a restart.
TEST(SocketTest, AcceptedClientIsWatchedByKeepAlive) {
  ProbeSocket server;
  ASSERT_EQ(server.startServer(0, 0, 0), 1);
  const int client = ZorvTesting::connectLoopback(server.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(server.waitForEvents(1));
  const ZorvTesting::TcpTimer timer = ZorvTesting::waitForKeepAlive(server.port(), client);
  ASSERT_TRUE(timer.found);
  EXPECT_EQ(timer.timer, 2) << "the keep-alive timer runs on the idle connection";
  EXPECT_LE(timer.seconds, 5.0);
  ::close(client);
}

TEST(SocketTest, NoWatchListensWithoutAccepting) {
  ProbeSocket server;
  ASSERT_EQ(server.startServer(0, "0", 1), 1);
  EXPECT_FALSE(server.IsStart());
  StreamSocket client = connectTo(server.port());  // queued by the kernel
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server.events().empty());
  EXPECT_TRUE(server.WatchComm());
  ASSERT_TRUE(server.waitForEvents(1));
  EXPECT_EQ(server.events()[0], 0u);
  // Starting a second server on the same object is refused while it is open.
  EXPECT_EQ(server.startServer(0, 0, 0), 0);
}

TEST(SocketTest, PortInUseRaisesTheNetworkError) {
  Poco::Net::ServerSocket busy;
  busy.bind(SocketAddress("0.0.0.0", 0), false, false);
  busy.listen();
  ProbeSocket server;
  EXPECT_THROW(server.startServer(0, busy.address().port(), 0), Poco::Net::NetException);
}

TEST(SocketTest, ClientConnectsSendsAndReceives) {
  Poco::Net::ServerSocket listener(SocketAddress("127.0.0.1", 0));
  const uint16_t port = listener.address().port();
  auto client = std::make_unique<ProbeSocket>();
  char portText[16];
  std::snprintf(portText, sizeof(portText), "0x%x", port);
  ASSERT_EQ(client->connect("127.0.0.1", portText, 0), 0);
  EXPECT_FALSE(client->IsServer());
  StreamSocket peer = listener.acceptConnection();
  peer.sendBytes("abc", 3);
  EXPECT_TRUE(client->waitForData("abc"));
  const unsigned char msg[] = "xyz";
  EXPECT_EQ(client->WriteComm(msg, 3), 3);
  EXPECT_EQ(receiveExactly(peer, 3), "xyz");
  peer.close();
  ASSERT_TRUE(client->waitForEvents(1));
  EXPECT_EQ(client->events()[0], 2u);
  EXPECT_TRUE(waitUntil([&] { return !client->IsOpen(); }));
  // Connecting again picks up the same receive thread.
  ASSERT_EQ(client->connect("127.0.0.1", port, 0), 0);
  StreamSocket peer2 = listener.acceptConnection();
  client->clearData();
  peer2.sendBytes("def", 3);
  EXPECT_TRUE(client->waitForData("def"));
  client.reset();  // while its thread waits in receive
  char b;
  peer2.setReceiveTimeout(Poco::Timespan(10, 0));
  EXPECT_EQ(peer2.receiveBytes(&b, 1), 0);  // the client's end was closed
}

TEST(SocketTest, ConnectToAClosedPortFails) {
  ProbeSocket client;
  ::testing::internal::CaptureStdout();
  const ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  EXPECT_EQ(client.connect("127.0.0.1", closed.port(), 0), -1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Connection failed or Server is not running\n");
  EXPECT_EQ(client.events(), (std::vector<unsigned>{1}));
  EXPECT_FALSE(client.IsOpen());
  const unsigned char msg[] = "x";
  EXPECT_EQ(client.WriteComm(msg, 1), 0);
  EXPECT_EQ(client.WriteComm(nullptr, 1), 0);
}

TEST(SocketTest, DestructorReturnsWhileBlocked) {
  // Waiting for a client.
  auto idle = std::make_unique<ProbeSocket>();
  ASSERT_EQ(idle->startServer(0, 0, 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  idle.reset();
  // Waiting for bytes from a connected client.
  auto busy = std::make_unique<ProbeSocket>();
  ASSERT_EQ(busy->startServer(0, 0, 0), 1);
  StreamSocket client = connectTo(busy->port());
  ASSERT_TRUE(busy->waitForEvents(1));
  busy.reset();
  char b;
  client.setReceiveTimeout(Poco::Timespan(10, 0));
  EXPECT_EQ(client.receiveBytes(&b, 1), 0);
  // The plain base, whose destructor alone must stop its thread.
  auto plain = std::make_unique<TOLMSocketBase>();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(plain->startServer(0, 0, 0), 1);
  plain.reset();
  ::testing::internal::GetCapturedStdout();
}

TEST(SocketTest, StopCommEndsTheConnectionAndTheThread) {
  ProbeSocket server;
  ASSERT_EQ(server.startServer(0, 0, 0), 1);
  StreamSocket client = connectTo(server.port());
  ASSERT_TRUE(server.waitForEvents(1));
  server.StopComm();
  EXPECT_FALSE(server.IsOpen());
  char b;
  client.setReceiveTimeout(Poco::Timespan(10, 0));
  EXPECT_EQ(client.receiveBytes(&b, 1), 0);
  EXPECT_TRUE(waitUntil([&] { return !server.IsStart(); }));
  EXPECT_EQ(server.events(), (std::vector<unsigned>{0}));

  // Stopped while waiting for a client: the next one is turned away.
  ProbeSocket waiting;
  ASSERT_EQ(waiting.startServer(0, 0, 0), 1);
  waiting.StopComm();
  StreamSocket late = connectTo(waiting.port());
  late.setReceiveTimeout(Poco::Timespan(10, 0));
  EXPECT_EQ(late.receiveBytes(&b, 1), 0);
  EXPECT_TRUE(waiting.events().empty());
}

TEST(SocketTest, StepByStepReceiving) {
  ProbeSocket server;
  ASSERT_EQ(server.startServer(0, 0, 1), 1);
  StreamSocket client = connectTo(server.port());
  server.rtServerInit();
  EXPECT_TRUE(server.IsOpen());
  EXPECT_TRUE(server.IsStart());
  client.sendBytes("A", 1);
  EXPECT_EQ(server.ReadCommRT(), 1);
  EXPECT_TRUE(server.signals().empty());
  client.sendBytes("BC", 2);
  EXPECT_EQ(server.ReadCommRT(), 2);
  EXPECT_EQ(server.signals(), (std::vector<std::string>{"on", "off"}));
  EXPECT_TRUE(server.waitForData("ABC"));
  client.close();
  EXPECT_EQ(server.ReadCommRT(), -1);
  EXPECT_FALSE(server.IsOpen());
  EXPECT_FALSE(server.IsStart());
  EXPECT_EQ(server.events(), (std::vector<unsigned>{0, 2}));
}

TEST(SocketTest, ReadCommReceivesOnTheCallersThread) {
  ProbeSocket server;
  ASSERT_EQ(server.startServer(0, 0, 1), 1);
  StreamSocket client = connectTo(server.port());
  server.rtServerInit();
  unsigned char buf[16];
  EXPECT_EQ(server.ReadComm(nullptr, 4), 0);
  EXPECT_EQ(server.ReadComm(buf, 0), 0);
  client.sendBytes("xy", 2);
  EXPECT_EQ(server.ReadComm(buf, sizeof(buf)), 2);
  EXPECT_EQ(std::memcmp(buf, "xy", 2), 0);
  client.close();
  EXPECT_EQ(server.ReadComm(buf, sizeof(buf)), -1);
}

TEST(SocketTest, WaitForConnectionAnswersWhetherConnected) {
  TOLMSocketBase base;
  EXPECT_FALSE(base.waitForConnection(0));
  EXPECT_FALSE(base.waitForConnection(20));
  ProbeSocket probe;
  probe._connected = true;
  EXPECT_TRUE(probe.waitForConnection(0));
  probe._connected = false;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    probe._connected = true;
  });
  EXPECT_TRUE(probe.waitForConnection(10000));
  later.join();
}

TEST(SocketTest, LocalNamesAndAddresses) {
  ProbeSocket s;
  char buf[1024];
  EXPECT_FALSE(s.GetLocalAddress(buf, 0));
  EXPECT_FALSE(s.GetLocalAddress(buf, 3));
  EXPECT_STREQ(buf, "");
  ASSERT_TRUE(s.GetLocalAddress(buf, sizeof(buf)));  // client mode: the last address
  EXPECT_EQ(std::strchr(buf, ','), nullptr);
  EXPECT_NE(std::strchr(buf, '.'), nullptr);
  EXPECT_STREQ(s._localAddress, buf);
  s.SetServerState(true);
  ASSERT_TRUE(s.GetLocalAddress(buf, sizeof(buf)));
  EXPECT_EQ(buf[0], ',');
  EXPECT_NE(std::strstr(buf, ",127.0.0.1"), nullptr) << buf;

  char name[256];
  EXPECT_FALSE(s.GetLocalName(name, 0));
  EXPECT_FALSE(s.GetLocalName(nullptr, 10));
  ASSERT_TRUE(s.GetLocalName(name, sizeof(name)));
  EXPECT_FALSE(s.GetLocalName(name, static_cast<unsigned>(std::strlen(name))));
  char* ip = s.GetIPAddress("localhost");
  EXPECT_STREQ(ip, "127.0.0.1");
  std::free(ip);
  char* literal = s.GetIPAddress("10.1.2.3");
  EXPECT_STREQ(literal, "10.1.2.3");
  std::free(literal);
}
