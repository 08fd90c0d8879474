// The data-scope server against a real TCP client on the loopback interface.
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/tests/ConnectionFlood.h"
#include "logging_task/DataScopeLogger.h"
#include "logging_task/tests/LoggingTestSupport.h"

using namespace ZorvLogger;
using LoggingTest::waitFor;

namespace {
int32_t le32(const unsigned char* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
float leFloat(const unsigned char* p) {
  const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Reads exactly n bytes (empty on end of stream or time-out).
std::vector<unsigned char> readExactly(Poco::Net::StreamSocket& s, size_t n) {
  std::vector<unsigned char> buf(n);
  size_t got = 0;
  try {
    while (got < n) {
      const int r = s.receiveBytes(buf.data() + got, static_cast<int>(n - got));
      if (r <= 0) return {};
      got += static_cast<size_t>(r);
    }
  } catch (const Poco::Exception&) {
    return {};
  }
  return buf;
}

class DataScopeTest : public ::testing::Test, protected LoggingTest::CapturesStdout {
 protected:
  void SetUp() override {
    port = 0;  // each server reports the free port it took
    std::memset(&sample, 0, sizeof sample);
    for (int j = 0; j < 10; ++j) {
      sample.control.q[j] = 0.1 * (j + 1);
      sample.control.qd[j] = 1.0 + j;
      sample.control.qdot[j] = -0.5 * j;
      sample.control.tau[j] = 10.0 * j;
    }
    sample.control.Fext[5] = 3.5;
    sample.control.time = 2.5;
    source.publish(sample.control, sample.motor, sample.rt, sample.system);
  }
  void TearDown() override { giveBackCapturedStdout(); }
  Poco::Net::StreamSocket connect() {
    Poco::Net::StreamSocket s;
    // Generous: behind a full backlog the kernel repeats the request.
    s.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(20, 0));
    s.setReceiveTimeout(Poco::Timespan(10, 0));
    return s;
  }
  int port = 0;
  LogSample sample;
  SharedSnapshot source;
};
}  // namespace

TEST_F(DataScopeTest, DescribesOnceThenStreamsTheJointData) {
  captureStdout();
  DataScopeLogger logger(6, source, port);
  ASSERT_EQ(logger.activate(), 1);
  port = logger.getPort();
  ASSERT_NE(port, 0);
  Poco::Net::StreamSocket client = connect();
  // 'R' before 'O' is ignored; a chunk beginning with 'O' counts as 'O' only.
  // Each chunk is sent once the server has seen the one before.
  client.sendBytes("R", 1);
  ASSERT_TRUE(waitFor([&] { return logger.getSocket().lastCommand.load() == 'R'; }));
  EXPECT_FALSE(logger.getSocket().hasConnection());
  client.sendBytes("ORxx", 4);
  const auto d = readExactly(client, 203);
  ASSERT_EQ(d.size(), 203u);
  EXPECT_EQ(std::string(d.begin(), d.begin() + 2), "NS");
  EXPECT_EQ(d[2], 3);
  EXPECT_EQ(le32(&d[3]), 30);
  EXPECT_EQ(le32(&d[7]), -1);
  EXPECT_EQ(le32(&d[11]), -1);
  EXPECT_EQ(le32(&d[15]), 45);
  for (int g = 0; g < 5; ++g) {
    EXPECT_EQ(le32(&d[19 + 4 * (9 * g)]), g);
    EXPECT_EQ(le32(&d[19 + 4 * (9 * g + 2)]), 6);
    EXPECT_EQ(le32(&d[19 + 4 * (9 * g + 3)]), 6 * g);
    EXPECT_EQ(le32(&d[19 + 4 * (9 * g + 8)]), 6 * g + 5);
  }
  EXPECT_EQ(std::string(d.end() - 4, d.end()), "NE\r\n");
  ASSERT_TRUE(waitFor([&] { return logger.getSocket().hasConnection(); }));

  // A second 'O' is ignored: everything that follows is data packets.
  client.sendBytes("O", 1);
  ASSERT_TRUE(waitFor([&] { return logger.getSocket().lastCommand.load() == 'O'; }));
  client.sendBytes("R", 1);
  for (int k = 0; k < 3; ++k) {
    const auto p = readExactly(client, 131);
    ASSERT_EQ(p.size(), 131u) << "packet " << k;
    EXPECT_EQ(p[0], 'N');
    EXPECT_EQ(p[1], 'S');
    EXPECT_EQ(p[2], 10);
    EXPECT_EQ(leFloat(&p[3]), 2.5f);
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(leFloat(&p[7 + 4 * j]), static_cast<float>(0.1 * (j + 1)));  // radians, unchanged
      EXPECT_EQ(leFloat(&p[31 + 4 * j]), static_cast<float>(1.0 + j));
      EXPECT_EQ(leFloat(&p[55 + 4 * j]), static_cast<float>(-0.5 * j));
      EXPECT_EQ(leFloat(&p[79 + 4 * j]), static_cast<float>(10.0 * j));
    }
    EXPECT_EQ(leFloat(&p[103 + 20]), 3.5f);
    EXPECT_EQ(std::string(p.end() - 4, p.end()), "NU\r\n");
  }
  float channels[30];
  EXPECT_EQ(logger.getSocket()._updatePacketData(channels), 30);
  EXPECT_EQ(channels[29], 3.5f);
  EXPECT_EQ(logger.getSocket().lastCommand.load(), 0);  // the 'R' after the handshake

  // The client leaves: streaming stops.
  client.close();
  ASSERT_TRUE(waitFor([&] { return !logger.getSocket().hasConnection(); }));
  logger.deactivate();
  const std::string out = capturedStdout();
  EXPECT_NE(out.find("DataScopeLogger : Data server started at IP of : "), std::string::npos) << out;
  EXPECT_NE(
      out.find(" on Port: " + std::to_string(port) + "\nDataScopeLogger : Waiting for Data Scope to connect...\n"),
      std::string::npos);
  EXPECT_EQ(LoggingTest::countOf(out, "One client has connected to the Data Server...\n"), 1u) << out;
  EXPECT_NE(out.find("Data Server Connection abandoned \n"), std::string::npos);
}

// What a data scope gets once it asks: the description, then data packets.
void describedThenStreamed(Poco::Net::StreamSocket& client) {
  client.sendBytes("O", 1);
  const auto d = readExactly(client, 203);
  ASSERT_EQ(d.size(), 203u);
  EXPECT_EQ(d[2], 3);
  EXPECT_EQ(std::string(d.end() - 4, d.end()), "NE\r\n");
  const auto p = readExactly(client, 131);
  ASSERT_EQ(p.size(), 131u);
  EXPECT_EQ(p[2], 10);
  EXPECT_EQ(leFloat(&p[3]), 2.5f);
}

// Client after client, each described and streamed to; the server's threads
// stay as they were.
TEST_F(DataScopeTest, ServesClientAfterClient) {
  captureStdout();
  DataScopeLogger logger(6, source, port);
  ASSERT_EQ(logger.activate(), 1);
  port = logger.getPort();
  const int threads = SocketTesting::threadCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Poco::Net::StreamSocket client = connect();
    describedThenStreamed(client);
    if (HasFatalFailure()) break;
    client.close();
    ASSERT_TRUE(waitFor([&] { return !logger.getSocket().hasConnection(); }));
    EXPECT_TRUE(logger.getSocket().IsStart());
    EXPECT_EQ(SocketTesting::threadCount(), threads);
  }
  logger.deactivate();
  const std::string out = capturedStdout();
  EXPECT_EQ(LoggingTest::countOf(out, "One client has connected to the Data Server...\n"), 3u) << out;
  EXPECT_EQ(LoggingTest::countOf(out, "Data Server Connection abandoned \n"), 3u) << out;
}

// A flood of connections, two held open without a word: the server works
// through them and serves the data scope that comes after them.
TEST_F(DataScopeTest, AFreshClientIsServedAfterAFlood) {
  captureStdout();
  DataScopeLogger logger(6, source, port);
  ASSERT_EQ(logger.activate(), 1);
  port = logger.getPort();
  const int threads = SocketTesting::threadCount();
  const auto start = std::chrono::steady_clock::now();
  SocketTesting::ConnectionFlood flood(static_cast<uint16_t>(port), 200, 2);
  Poco::Net::StreamSocket fresh = connect();
  describedThenStreamed(fresh);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(flood.closedByServer(0));
  EXPECT_TRUE(flood.closedByServer(1));
  EXPECT_EQ(SocketTesting::threadCount(), threads);
  logger.deactivate();
  capturedStdout();
  std::printf("%d connections; the fresh client streamed to after %.2f s\n", flood.opened(), took);
}

TEST_F(DataScopeTest, NothingIsStreamedBeforeTheClientAsks) {
  captureStdout();
  DataScopeLogger logger(6, source, port);
  ASSERT_EQ(logger.activate(), 1);
  port = logger.getPort();
  Poco::Net::StreamSocket client = connect();
  client.setReceiveTimeout(Poco::Timespan(0, 300000));
  EXPECT_TRUE(readExactly(client, 1).empty());
  // Deactivated with a client that never asked, then destroyed while listening.
  logger.deactivate();
  capturedStdout();
}

TEST_F(DataScopeTest, ServerStartsOncePerLoggerAndPortInUseThrows) {
  captureStdout();
  DataScopeLogger logger(6, source, port);
  ASSERT_EQ(logger.activate(), 1);
  EXPECT_EQ(logger.activate(), 0);  // the socket is already open
  DataScopeLogger second(6, source, logger.getPort());
  EXPECT_THROW(second.activate(), Poco::Net::NetException);
  EXPECT_FALSE(second.isActive());
  logger.deactivate();
  const std::string out = capturedStdout();
  EXPECT_NE(out.find("DataScopeLogger : Cannot Start Server!\n"), std::string::npos);
}

TEST_F(DataScopeTest, DestroyedWhileWaitingForAClient) {
  auto logger = std::make_unique<DataScopeLogger>(6, source, port);
  captureStdout();
  ASSERT_EQ(logger->activate(), 1);
  port = logger->getPort();
  logger.reset();  // never deactivated: the accept wait ends with the object
  capturedStdout();
  // The port is free again for the next server.
  DataScopeLogger next(6, source, port);
  captureStdout();
  EXPECT_EQ(next.activate(), 1);
  next.deactivate();
  capturedStdout();
}
