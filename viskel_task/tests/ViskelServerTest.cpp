// The simulation and graphics servers against real TCP clients on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "foundation/model/Zorv7.h"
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

TEST_F(SimulationServer, LostClientEndsServiceForcesStay) {
  {
    Client client(port);
    client.send("R");
    ASSERT_TRUE(eventually([&] { return server.isReady(); }));
    const float p[3] = {0, 0, 0}, e[3] = {1, 2, 3};
    client.send(forceMessage(3, 16, 2, p, e));
    // One message per receive: the next is sent once this one was taken.
    ASSERT_TRUE(eventually([&] {
      SimulationSocketZorv::ForceRecords r;
      return server.forceRecords(r) && r[2].active == 1;
    }));
    client.send(forceMessage(0, 16, 4));
    ASSERT_TRUE(eventually([&] { return server.selectedBody() == 4; }));
    client.close();
  }
  ASSERT_TRUE(eventually([&] { return !server.isReady() && !server.IsStart(); }));
  EXPECT_EQ(server.key(), 0);
  EXPECT_EQ(server.selectedBody(), -1);
  SimulationSocketZorv::ForceRecords records;
  ASSERT_TRUE(server.forceRecords(records));
  EXPECT_EQ(records[2].active, 1);
  EXPECT_EQ(records[2].force[2], 3.0);

  // A later client is never served.
  Client late(port);
  late.send("O");
  late.send("R");
  EXPECT_TRUE(late.quietFor(300));
  EXPECT_FALSE(server.isReady());
  EXPECT_EQ(server.key(), 0);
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

TEST_F(GraphicsServer, LostClientEndsService) {
  {
    Client client(port);
    client.send("R");
    ASSERT_TRUE(eventually([&] { return server.hasConnection(); }));
    client.close();
  }
  ASSERT_TRUE(eventually([&] { return !server.hasConnection() && !server.IsStart(); }));
  EXPECT_EQ(server.key(), 0);
  Client late(port);
  late.send("O");
  EXPECT_TRUE(late.quietFor(300));
}
