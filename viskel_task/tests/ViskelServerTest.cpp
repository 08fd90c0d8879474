// The simulation and graphics servers against real TCP clients on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "foundation/model/Zorv7.h"
#include "framework/tests/ConnectionFlood.h"
#include "viskel_task/GraphicsSocketZorv.h"
#include "viskel_task/SimulationSocketZorv.h"
#include "viskel_task/tests/ViskelTestSupport.h"

using namespace ViskelTesting;
using TOLMHelper::SimulationForceRecord;

namespace {

Bytes indexPacket() {
  Bytes b = {'N', 'S', 3};
  appendInt32(b, 7);
  for (int i = 0; i < 7; ++i) appendInt32(b, i);
  appendText(b, "NE\r\n");
  return b;
}

Bytes initialPosePacket(const TOLMZorv::Zorv7& model) {
  Bytes b = {'N', 'S', 2};
  for (int i = 0; i < 7; ++i) appendPose(b, model.bodies[i]->transform);
  appendText(b, "NU\r\n");
  return b;
}

Bytes graphicsPacket() {
  Bytes b = {'N', 'S', 4};
  appendInt32(b, 2);
  Eigen::Matrix4d tcp = Eigen::Matrix4d::Identity();
  tcp(2, 3) = 0.061;
  const int32_t attach[2] = {6, -1};
  const uint8_t flags[2] = {0x3D, 0x35};
  for (int o = 0; o < 2; ++o) {
    appendInt32(b, 1);
    b.push_back(flags[o]);
    appendInt32(b, attach[o]);
    appendInt32(b, 0);
    appendPose(b, o == 0 ? tcp : Eigen::Matrix4d::Identity().eval());
    appendFloat(b, 0.1f);
    appendFloat(b, 0.01f);
  }
  appendText(b, "NU\r\n");
  return b;
}

template <typename Server>
uint16_t startOnFreePort(Server& server) {
  EXPECT_TRUE(server.startServer(0, 0, 0));
  return server.GetSocket().address().port();
}

// Sends `count` seeded random messages of 1 to `maxLength` bytes, one per
// receive: the first byte never starts a handshake ('O'; 'R' too when
// `avoidReady`) and differs from the last one, so the key shows when the server
// has taken each message. `shape` may turn a message into a force message.
template <typename Server, typename Shape>
void sendRandomMessages(Client& client, Server& server, unsigned seed, int count, size_t maxLength, bool avoidReady,
                        Shape shape) {
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  uint8_t previous = 0;
  for (int n = 0; n < count; ++n) {
    Bytes m(1 + rng() % maxLength);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    while (m[0] == 'O' || (avoidReady && m[0] == 'R') || m[0] == previous || m[0] == 0)
      m[0] = static_cast<uint8_t>(rng());
    previous = m[0];
    shape(n, m, rng);
    client.send(m);
    ASSERT_TRUE(eventually([&] { return server.key() == m[0]; })) << n;
  }
}

class SimulationServer : public ::testing::Test {
 protected:
  SimulationServer() : model(TOLMZorv::Zorv7Parameters::streaming()), server(&model) { port = startOnFreePort(server); }
  TOLMZorv::Zorv7 model;
  SimulationSocketZorv server;
  uint16_t port = 0;
};

class GraphicsServer : public ::testing::Test {
 protected:
  GraphicsServer() : model(TOLMZorv::Zorv7Parameters::streaming()), server(&model) { port = startOnFreePort(server); }
  TOLMZorv::Zorv7 model;
  GraphicsSocketZorv server;
  uint16_t port = 0;
};

}  // namespace

TEST_F(SimulationServer, HandshakeThenReadyAndNoSecondHandshake) {
  Client client(port);
  client.send("O");
  EXPECT_EQ(client.read(39), indexPacket());
  const Bytes poses = client.read(343);
  EXPECT_EQ(poses, initialPosePacket(model));
  EXPECT_FALSE(server.isReady());

  client.send("R");
  ASSERT_TRUE(eventually([&] { return server.isReady(); }));
  EXPECT_EQ(server.key(), 0);
  EXPECT_TRUE(server.waitForConnection(0));

  // 'O' while ready: no packets, the key is kept for forwarding.
  client.send("O");
  ASSERT_TRUE(eventually([&] { return server.key() == 'O'; }));
  EXPECT_TRUE(client.quietFor(300));
}

TEST_F(SimulationServer, ReadyWithoutHandshakeReceivesPosePackets) {
  Client client(port);
  client.send("R");
  ASSERT_TRUE(eventually([&] { return server.isReady(); }));
  // What the periodic thread does: send the framed pose packet.
  TOLMHelper::ViskelWire::putFloat(server.packet + 3, 1.5f);
  ASSERT_EQ(server.WriteComm(server.packet, SimulationSocketZorv::kPosePacketSize), 347);
  const Bytes got = client.read(347);
  ASSERT_EQ(got.size(), 347u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{'N', 'S', 1}));
  EXPECT_EQ(floatAt(got, 3), 1.5f);
  EXPECT_EQ(Bytes(got.end() - 4, got.end()), (Bytes{'N', 'U', '\r', '\n'}));
}

// Client after client: each is served from its handshake on, and when it
// leaves the same receive thread waits for the next (no thread comes or goes
// with a client). What a client set up goes with it; the forces it placed
// stay on the bodies.
TEST_F(SimulationServer, ServesClientAfterClientAndForcesOutliveTheirClient) {
  const int threads = SocketTesting::threadCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Client client(port);
    client.send("O");
    ASSERT_EQ(client.read(39), indexPacket());
    ASSERT_EQ(client.read(343), initialPosePacket(model));
    // Nothing of the stream goes to a client before it is ready.
    TOLMHelper::ViskelWire::putFloat(server.packet + 3, -1.0f);
    EXPECT_EQ(server.WriteCommNoWait(server.packet, 347), 0);
    client.send("R");
    ASSERT_TRUE(eventually([&] { return server.isReady(); }));
    // The periodic send reaches this client.
    TOLMHelper::ViskelWire::putFloat(server.packet + 3, static_cast<float>(round));
    ASSERT_TRUE(eventually([&] { return server.WriteCommNoWait(server.packet, 347) == 347; }));
    const Bytes packet = client.read(347);
    ASSERT_EQ(packet.size(), 347u);
    EXPECT_EQ(floatAt(packet, 3), static_cast<float>(round));
    if (round == 0) {
      const float p[3] = {0, 0, 0}, e[3] = {1, 2, 3};
      client.send(forceMessage(3, 16, 2, p, e));
      // One message per receive: the next is sent once this one was taken.
      ASSERT_TRUE(eventually([&] {
        SimulationSocketZorv::ForceRecords r;
        return server.forceRecords(r) && r[2].active == 1;
      }));
    }
    client.send(forceMessage(0, 16, 4));
    ASSERT_TRUE(eventually([&] { return server.selectedBody() == 4; }));
    client.close();
    ASSERT_TRUE(eventually([&] { return !server.isReady(); }));
    EXPECT_EQ(server.key(), 0);
    EXPECT_EQ(server.selectedBody(), -1);
    EXPECT_TRUE(server.IsStart());
    EXPECT_EQ(SocketTesting::threadCount(), threads);
  }
  SimulationSocketZorv::ForceRecords records;
  ASSERT_TRUE(server.forceRecords(records));
  EXPECT_EQ(records[2].active, 1);
  EXPECT_EQ(records[2].force[2], 3.0);
}

// A flood of connections, two of them held open without a word: the server
// works through them (each silent one gives way after its grace) and serves
// the client that comes after them.
TEST_F(SimulationServer, AFreshClientIsServedAfterAFlood) {
  const int threads = SocketTesting::threadCount();
  const auto start = std::chrono::steady_clock::now();
  SocketTesting::ConnectionFlood flood(port, 200, 2);
  Client fresh(port);
  fresh.send("O");
  EXPECT_EQ(fresh.read(39), indexPacket());
  EXPECT_EQ(fresh.read(343), initialPosePacket(model));
  fresh.send("R");
  ASSERT_TRUE(eventually([&] { return server.isReady(); }));
  std::printf("%d connections; the fresh client ready after %.2f s\n", flood.opened(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_TRUE(flood.closedByServer(0));
  EXPECT_TRUE(flood.closedByServer(1));
  EXPECT_EQ(SocketTesting::threadCount(), threads);
}

// A viewer that stops reading never holds up the periodic send: what its
// connection cannot take goes unsent, a whole packet at a time (counted), so
// the client finds whole packets in order in its buffer; after 3 s in which
// it took nothing it is dropped, as a lost client.
TEST_F(SimulationServer, AViewerThatStopsReadingNeverHoldsUpThePeriodsAndIsDropped) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 2048;  // bytes; set before connecting, so the window stays small
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, "R", 1, 0), 1);
  ASSERT_TRUE(eventually([&] { return server.isReady(); }));

  // What the streaming task's periods do, at 1 kHz, numbering the packets.
  const auto start = std::chrono::steady_clock::now();
  double worst = 0.0;  // s
  int periods = 0;
  while (server.isReady() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    TOLMHelper::ViskelWire::putFloat(server.packet + 3, static_cast<float>(periods++));
    const auto before = std::chrono::steady_clock::now();
    server.WriteCommNoWait(server.packet, SimulationSocketZorv::kPosePacketSize);
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double dropAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d periods, worst send %.3f ms, client dropped after %.2f s, %llu packets not sent\n", periods,
              worst * 1e3, dropAfter, static_cast<unsigned long long>(server.noWaitDropped()));
  EXPECT_LT(worst, 0.05) << "s in one send";
  ASSERT_FALSE(server.isReady()) << "the client was not dropped";
  EXPECT_GE(dropAfter, 3.0);
  EXPECT_GT(server.noWaitDropped(), 1000u);

  // The client's buffer: whole packets in order (the last one may be cut
  // by the end of the connection), then the end of the stream.
  Bytes stream;
  unsigned char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no end of stream";
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    stream.insert(stream.end(), chunk, chunk + n);
  }
  ::close(fd);
  const size_t whole = stream.size() / SimulationSocketZorv::kPosePacketSize;
  ASSERT_GT(whole, 0u);
  float previous = -1.0f;
  for (size_t i = 0; i < whole; ++i) {
    const Bytes packet(stream.begin() + static_cast<long>(i * 347), stream.begin() + static_cast<long>(i * 347 + 347));
    ASSERT_EQ(Bytes(packet.begin(), packet.begin() + 3), (Bytes{'N', 'S', 1})) << i;
    ASSERT_EQ(Bytes(packet.end() - 4, packet.end()), (Bytes{'N', 'U', '\r', '\n'})) << i;
    EXPECT_GT(floatAt(packet, 3), previous) << i;
    previous = floatAt(packet, 3);
  }
}

TEST_F(SimulationServer, RandomMessagesNeverBreakTheServer) {
  Client client(port);
  sendRandomMessages(client, server, 20261214, 400, 64, true, [](int n, Bytes& m, std::mt19937& rng) {
    if (n % 3 == 0 && m.size() >= 9) {
      m[3] = static_cast<uint8_t>(rng() % 5);
      m[4] = static_cast<uint8_t>(16 + rng() % 3);
      m[5] = static_cast<uint8_t>(rng() % 9);  // bodies 0..8, some outside
      m[6] = m[7] = m[8] = 0;
    }
  });
  if (HasFatalFailure()) return;
  client.send("R");
  ASSERT_TRUE(eventually([&] { return server.isReady(); }));
  SimulationSocketZorv::ForceRecords records;
  ASSERT_TRUE(server.forceRecords(records));
  for (int b = 0; b < 7; ++b) {
    EXPECT_EQ(records[b].bodyIndex, b);
    EXPECT_GE(records[b].active, 0);
    EXPECT_LE(records[b].active, 2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(records[b].force[i]) && std::isfinite(records[b].moment[i]));
  }
  EXPECT_TRUE(server.IsStart());
}

TEST_F(GraphicsServer, FramesOnEveryRequestNothingElseAnswered) {
  Client client(port);
  client.send("O");
  EXPECT_EQ(client.read(149), graphicsPacket());
  client.send("O");
  EXPECT_EQ(client.read(149), graphicsPacket());

  // Another message changes only the key; the next bytes are the next answer.
  client.send("xyz");
  ASSERT_TRUE(eventually([&] { return server.key() == 'x'; }));
  EXPECT_FALSE(server.hasConnection());
  client.send("R");
  ASSERT_TRUE(eventually([&] { return server.hasConnection(); }));
  client.send("O");
  EXPECT_EQ(client.read(149), graphicsPacket());
}

TEST_F(GraphicsServer, RandomMessagesThenAnOrdinaryRequest) {
  Client client(port);
  sendRandomMessages(client, server, 7, 300, 300, false, [](int, Bytes&, std::mt19937&) {});
  if (HasFatalFailure()) return;
  client.send("O");
  EXPECT_EQ(client.read(149), graphicsPacket());
}

TEST_F(GraphicsServer, ServesClientAfterClient) {
  const int threads = SocketTesting::threadCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Client client(port);
    client.send("O");
    ASSERT_EQ(client.read(149), graphicsPacket());
    client.send("R");
    ASSERT_TRUE(eventually([&] { return server.hasConnection(); }));
    client.close();
    ASSERT_TRUE(eventually([&] { return !server.hasConnection(); }));
    EXPECT_EQ(server.key(), 0);
    EXPECT_TRUE(server.IsStart());
    EXPECT_EQ(SocketTesting::threadCount(), threads);
  }
}

TEST_F(GraphicsServer, AFreshClientIsServedAfterAFlood) {
  const int threads = SocketTesting::threadCount();
  SocketTesting::ConnectionFlood flood(port, 200, 2);
  Client fresh(port);
  fresh.send("O");
  EXPECT_EQ(fresh.read(149), graphicsPacket());
  EXPECT_TRUE(flood.closedByServer(0));
  EXPECT_TRUE(flood.closedByServer(1));
  EXPECT_EQ(SocketTesting::threadCount(), threads);
}
