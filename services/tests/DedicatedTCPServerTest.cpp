// The direct-control TCP transport against a client written from the packet
// table, on the loopback interface: framing, the header checks and their
// codes, data parts that are too long or stop, peers that go away, one client
// at a time, finish and restart, and the bind give-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/EventGenerator.h"
#include "platform/testing/TcpState.h"
#include "services/tests/DcpRig.h"

using namespace DcpTesting;
using TOLMZorv::Service::DedicatedTCPServer;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(DedicatedTCPServer, NeedsAController) {
  DedicatedTCPServer server(0);
  EXPECT_FALSE(server.start());
  EXPECT_FALSE(server.isRunning());
  server.finish();  // never started: nothing to stop
}

TEST(DedicatedTCPServer, AnswerEchoesTheRequestFieldsAndCarriesTheStatusWord) {
  Rig rig;
  rig.robotStatus().controlTaskRunning = 1;
  rig.robotStatus().programState = 1;
  rig.robotStatus().pendantConnected = 1;
  rig.controlStatus().isReady = 1;
  Client client(rig.port());
  Request r;
  r.cmd = 31;  // is ready
  r.invokeId = -123456;
  r.name = std::string("TOLM-Zorv7\0garbage!", 19);  // bytes 11..18 are not looked at
  r.byte19 = 0xA5;
  r.byte31 = 0x5A;
  for (int i = 0; i < 6; ++i) r.reserved[i] = static_cast<uint8_t>(0xC0 + i);
  const Answer a = client.call(r);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.header.data())), "TOLM-Zorv7");
  for (int i = 10; i < 19; ++i) EXPECT_EQ(a.header[i], 0) << i;
  EXPECT_EQ(a.header[19], 0xA5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.header.data() + 20)), "2.3.0");
  for (int i = 25; i < 31; ++i) EXPECT_EQ(a.header[i], 0) << i;
  EXPECT_EQ(a.header[31], 0x5A);
  EXPECT_EQ(a.header[32], 2);
  EXPECT_EQ(a.header[33], 0x12);
  EXPECT_EQ(a.invokeId(), -123456);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a.header[46 + i], 0xC0 + i);
  EXPECT_EQ(a.cmd(), 31);
  EXPECT_EQ(a.size(), 1);
  EXPECT_EQ(a.data[0], 1);
  EXPECT_EQ(a.status(), 0xC0000028u);

  rig.robotStatus().programState = 0;
  rig.robotStatus().pendantConnected = 0;
  EXPECT_EQ(client.call(0).status(), 0xC0000000u);
}

TEST(DedicatedTCPServer, HeaderChecksAndDataSizes) {
  Rig rig;
  Client client(rig.port());
  struct Case {
    const char* what;
    std::string name;
    uint8_t sof;
    int64_t announced;  // data size in the header
    size_t sent;        // data bytes that follow
    int32_t code;       // 0: accepted
  } cases[] = {
      {"wrong name", "TOLM-Zorv8", 0x34, 0, 0, 1},
      {"name without its zero byte", "TOLM-Zorv7X", 0x34, 0, 0, 1},
      {"wrong start of frame", "TOLM-Zorv7", 0x35, 0, 0, 4},
      {"both wrong: 4 wins", "XXXX", 0x00, 0, 0, 4},
      {"201 data bytes", "TOLM-Zorv7", 0x34, 201, 201, 12},
      {"300 data bytes", "TOLM-Zorv7", 0x34, 300, 300, 12},
      {"300 bytes and a wrong name", "nobody", 0x34, 300, 300, 1},
      {"negative size reaches the table", "TOLM-Zorv7", 0x34, -5, 0, 0},
      {"no data", "TOLM-Zorv7", 0x34, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Request r;
    r.cmd = 0;
    r.name = c.name;
    r.sof = c.sof;
    r.dataSize = c.announced;
    r.data.assign(c.sent, 0xEE);
    const Answer a = client.call(r);
    ASSERT_TRUE(a.ok) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(a.cmd(), 0) << c.what;
      EXPECT_EQ(a.size(), 0) << c.what;
    } else {
      EXPECT_EQ(a.cmd(), 9999) << c.what;
      EXPECT_EQ(a.size(), 4) << c.what;
      EXPECT_EQ(a.code(), c.code) << c.what;
    }
    // The next request on the same connection is served normally.
    const Answer next = client.call(31);
    ASSERT_TRUE(next.ok) << c.what;
    EXPECT_EQ(next.cmd(), 31) << c.what;
  }
}

TEST(DedicatedTCPServer, HeaderInPiecesIsAnsweredOnce) {
  Rig rig;
  Client client(rig.port());
  Request r;
  r.cmd = 300;
  const Bytes b = r.bytes();
  ASSERT_TRUE(client.sendRaw(b.data(), 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(client.sendRaw(b.data() + 1, 55));
  const Answer a = client.read();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.cmd(), 300);
  EXPECT_EQ(a.size(), 8);
  Bytes extra;
  EXPECT_FALSE(client.readExact(extra, 1, 0.2));  // nothing more
}

TEST(DedicatedTCPServer, DataThatStopsCostsAboutOneSecondAndErrorEight) {
  Rig rig;
  Client client(rig.port());
  Request r;
  r.cmd = 9;
  r.dataSize = 12;
  r.data.assign(8, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const Answer a = client.call(r, 5.0);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.cmd(), 9999);
  EXPECT_EQ(a.code(), 8);
  EXPECT_GE(secondsSince(t0), 0.9);
  EXPECT_LT(secondsSince(t0), 3.0);
  EXPECT_FALSE(rig.controller.moving.load());
  EXPECT_EQ(client.call(31).cmd(), 31);  // the connection stays open
}

TEST(DedicatedTCPServer, PeersThatGoAwayLeaveTheServerAccepting) {
  Rig rig;
  Request full;
  full.cmd = 9;
  full.data = doubles({1, 2, 3, 4, 5, 6});
  const Bytes b = full.bytes();
  Request ext;
  ext.cmd = 800;
  ext.data = ints({11, 96});
  Bytes extBytes = ext.bytes();
  extBytes.resize(extBytes.size() + 40, 0);  // half of a 96-byte block
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"mid-header", Bytes(b.begin(), b.begin() + 30)},
      {"mid-data", Bytes(b.begin(), b.begin() + 56 + 20)},
      {"mid-block", extBytes},
  };
  for (const auto& c : cases) {
    {
      Client gone(rig.port());
      ASSERT_TRUE(gone.sendRaw(c.bytes)) << c.what;
    }  // closed here
    Client next(rig.port());
    const Answer a = next.call(31);
    ASSERT_TRUE(a.ok) << c.what;
    EXPECT_EQ(a.cmd(), 31) << c.what;
  }
  EXPECT_FALSE(rig.controller.moving.load());
}

TEST(DedicatedTCPServer, OneClientAtATime) {
  Rig rig;
  auto first = std::make_unique<Client>(rig.port());
  ASSERT_TRUE(first->call(31).ok);
  Client second(rig.port());  // connects into the backlog
  ASSERT_GE(second.fd(), 0);
  Request r;
  r.cmd = 31;
  ASSERT_TRUE(second.sendRaw(r.bytes()));
  Answer waiting = second.read(0.3);
  EXPECT_FALSE(waiting.ok);  // not served while the first is connected
  first.reset();
  const Answer a = second.read(3.0);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.cmd(), 31);
}

// The served client is watched by TCP keep-alive: one that vanished without
// closing frees the server within about 15 s.
TEST(DedicatedTCPServer, ServedClientIsWatchedByKeepAlive) {
  Rig rig;
  Client client(rig.port());
  ASSERT_TRUE(client.call(31).ok);
  const ZorvTesting::TcpTimer timer = ZorvTesting::waitForKeepAlive(rig.port(), client.fd());
  ASSERT_TRUE(timer.found);
  EXPECT_EQ(timer.timer, 2) << "the keep-alive timer runs on the idle connection";
  EXPECT_LE(timer.seconds, 5.0);
}

// ZORV_BIND_ADDRESS keeps the server on one address: another address of the
// loopback range is refused, the bound one served.
TEST(DedicatedTCPServer, ListensOnTheBindAddressOnly) {
  ::setenv("ZORV_BIND_ADDRESS", "127.0.0.1", 1);
  {
    Rig rig;
    const int other = ZorvTesting::connectLoopback(rig.port(), "127.0.0.2");
    EXPECT_LT(other, 0);
    if (other >= 0) ::close(other);
    Client client(rig.port());
    EXPECT_TRUE(client.call(31).ok);
  }
  ::unsetenv("ZORV_BIND_ADDRESS");
  Rig rig;
  const int other = ZorvTesting::connectLoopback(rig.port(), "127.0.0.2");
  EXPECT_GE(other, 0) << "all interfaces by default";
  if (other >= 0) ::close(other);
}

TEST(DedicatedTCPServer, FinishEndsAnIdleConnectionAndTheServerStartsAgain) {
  Rig rig;
  Client client(rig.port());
  ASSERT_TRUE(client.call(31).ok);
  const auto t0 = std::chrono::steady_clock::now();
  rig.server.finish();
  EXPECT_LT(secondsSince(t0), 1.0);
  EXPECT_TRUE(client.closedByPeer(1.0));
  EXPECT_FALSE(rig.server.isRunning());
  EXPECT_FALSE(rig.server.isListening());

  ASSERT_TRUE(rig.server.start());
  ASSERT_TRUE(eventually([&] { return rig.server.boundPort() != 0; }));
  Client again(rig.port());
  EXPECT_EQ(again.call(31).cmd(), 31);
}

namespace {
struct EventProbe {
  std::atomic<int> resets{0};
  void onEvent(const void*, TOLMZorv::Events::_Event& e) {
    if (e.type == 0 && e.code == 91) ++resets;
  }
};
}  // namespace

TEST(DedicatedTCPServer, PortInUseGivesUpAfterTheThirtyFirstFailure) {
  // The failure count is process-wide: it starts this test just below the
  // limit and is put back afterwards.
  Rig holder;
  EventProbe probe;
  auto* bus = TOLMZorv::Events::EventGenerator::getInstance();
  bus->subscribe(&probe, &EventProbe::onEvent);
  const int before = DedicatedTCPServer::errCount.exchange(DedicatedTCPServer::kBindGiveUp - 2);
  {
    DedicatedTCPServer second(holder.port());
    second.controller = &holder.controller;
    second.start();
    EXPECT_TRUE(eventually([&] { return !second.isRunning(); }, 10.0));
    EXPECT_EQ(DedicatedTCPServer::errCount.load(), DedicatedTCPServer::kBindGiveUp + 1);
    EXPECT_EQ(probe.resets.load(), 1);
    second.finish();
  }
  bus->unsubscribe(&probe, &EventProbe::onEvent);
  DedicatedTCPServer::errCount = before;
  // The first server still serves.
  Client client(holder.port());
  EXPECT_EQ(client.call(31).cmd(), 31);
}
