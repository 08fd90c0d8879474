// The Modbus client against a real libmodbus server on the loopback interface
// (port chosen by the kernel and handed over through the settings).
#include "io_tools/ModbusTCPConnector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io_tools/tests/ModbusTestServer.h"

using TOLMZorv::HRI::ModbusResult;
using TOLMZorv::HRI::ModbusTCPConnector;
using ZorvTesting::ModbusTestServer;

namespace {

// Gives each test a fresh server and a client connected to it. The server is owned here; the
// client comes from getInstance and is not, so TearDown closes its connection rather than deleting
// it.
class Modbus : public ::testing::Test {
 protected:
  void SetUp() override { start(1000); }
  void TearDown() override {
    quiet([&] { client->disconnect(); });
    server.reset();
  }

  void start(int registers) {
    // A test may call start again for another mapping. tryConnect does nothing on an open
    // connection, so the client must drop the old server first or it would stay tied to it.
    if (client) quiet([&] { client->disconnect(); });
    server = std::make_unique<ModbusTestServer>(registers);
    // Each server gets a new port from the kernel, so the setting has to be renewed before the
    // client connects.
    setenv("ZORV_MODBUS_PORT", std::to_string(server->port()).c_str(), 1);
    quiet([&] { client = ModbusTCPConnector::getInstance(); });
    // A failed ASSERT only leaves the lambda, but googletest skips the test body after a fatal
    // failure in SetUp.
    quiet([&] { ASSERT_TRUE(client->tryConnect()); });
  }

  // Runs f with its output thrown away. googletest allows one capture per stream at a time, so f
  // must not call quiet or printed itself.
  template <class F>
  static void quiet(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
  }

  // Runs f and returns what it printed on standard output and standard error.
  template <class F>
  static std::pair<std::string, std::string> printed(F f) {
    // A failed expectation inside f prints its message while the capture runs, so it ends up in
    // the returned text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    std::string out = testing::internal::GetCapturedStdout();
    return {out, testing::internal::GetCapturedStderr()};
  }

  std::unique_ptr<ModbusTestServer> server;
  ModbusTCPConnector* client = nullptr;
};

}  // namespace

TEST_F(Modbus, RegistersByNumberAndByName) {
  EXPECT_TRUE(client->writeRegister(0, 11));
  EXPECT_TRUE(client->writeRegister(999, 65535));
  EXPECT_TRUE(client->writeRegister("M007", uint16_t{77}));
  EXPECT_TRUE(client->writeRegister("M123", std::string("70000")));  // cut to 16 bits
  EXPECT_EQ(server->reg(0), 11);
  EXPECT_EQ(server->reg(999), 65535);
  EXPECT_EQ(server->reg(7), 77);
  // 70000 - 65536 = 4464.
  EXPECT_EQ(server->reg(123), 4464);

  // Set on the server's side, so the reads below do not lean on the client's own writes.
  server->setReg(42, 42);
  server->setReg(500, 60000);
  uint16_t v = 0;
  EXPECT_TRUE(client->readRegister(500, v));
  EXPECT_EQ(v, 60000);
  EXPECT_TRUE(client->readRegister("M042", v));
  EXPECT_EQ(v, 42);
  std::string text = "old";
  EXPECT_TRUE(client->readRegister("M042", text));
  EXPECT_EQ(text, "42");

  // Refused before any traffic: addresses outside 0..999 and invalid names.
  const long before = server->requests();
  EXPECT_EQ(client->write(1000, 1), ModbusResult::kInvalidAddress);
  EXPECT_EQ(client->write(-1, 1), ModbusResult::kInvalidAddress);
  EXPECT_EQ(client->read(1000, v), ModbusResult::kInvalidAddress);
  // A valid name is a capital M and exactly three digits. The list tries wrong lengths, wrong
  // letters, stray spaces and the empty name.
  for (const char* name : {"M7", "MA07", " M007", "M007 ", "m001", "M1000", "M01", "M00a", "", "B001"}) {
    EXPECT_FALSE(ModbusTCPConnector::checkStrAddrValid(name)) << name;
    EXPECT_FALSE(client->writeRegister(name, std::string("1"))) << name;
    text = "unchanged";
    EXPECT_FALSE(client->readRegister(name, text)) << name;
    EXPECT_EQ(text, "unchanged");
  }
  EXPECT_EQ(server->requests(), before);
  EXPECT_TRUE(ModbusTCPConnector::checkStrAddrValid("M000"));
  EXPECT_TRUE(ModbusTCPConnector::checkStrAddrValid("M999"));

  // Value texts: leading digits in base 10, none give 0, then the low 16 bits.
  const std::pair<const char*, uint16_t> values[] = {
      {"70000", 4464}, {"abc", 0},    {"", 0},   {"12abc", 12},
      {"  5", 5},      {"-1", 65535}, {"+3", 3}, {"99999999999999999999999", 0xFFFF},
      {"0x10", 0},
  };
  // The long run of nines is one less than a power of ten that 65536 divides, so its low 16 bits
  // are all ones; the largest value of a signed or unsigned integer type ends the same way.
  for (const auto& c : values) {
    EXPECT_EQ(ModbusTCPConnector::valueOfText(c.first), c.second) << c.first;
    // Fatal on failure, because register 300 would otherwise still hold the previous case's value
    // when it is checked.
    ASSERT_TRUE(client->writeRegister("M300", std::string(c.first)));
    EXPECT_EQ(server->reg(300), c.second) << c.first;
  }
}

TEST_F(Modbus, AfterDisconnectCallsFailQuietlyUntilTryConnect) {
  auto p = printed([&] { client->disconnect(); });
  EXPECT_EQ(p.first, "ModbusTCPConnector : Disconnected from ModbusTCP Server!\n");
  EXPECT_EQ(printed([&] { client->disconnect(); }).first, "") << "a second disconnect does nothing";
  const long before = server->requests();
  // Marker values: a failed read must leave the caller's variable as it was.
  uint16_t v = 5;
  std::string text = "x";
  // One capture spans all four calls, so a line printed by any of them fails the check on the
  // text.
  p = printed([&] {
    EXPECT_EQ(client->read(1, v), ModbusResult::kNotConnected);
    EXPECT_EQ(client->write(1, 1), ModbusResult::kNotConnected);
    EXPECT_FALSE(client->readRegister("M001", text));
    EXPECT_FALSE(client->writeRegister("M001", std::string("4")));
  });
  EXPECT_EQ(p.first + p.second, "");
  EXPECT_EQ(v, 5);
  EXPECT_EQ(text, "x");
  EXPECT_EQ(server->requests(), before) << "a closed client does not reconnect by itself";
  EXPECT_FALSE(client->isConnected());

  p = printed([&] { EXPECT_TRUE(client->tryConnect()); });
  EXPECT_EQ(p.first, "ModbusTCPConnector : Connected To ModbusTCP Server!\n");
  EXPECT_EQ(printed([&] { EXPECT_TRUE(client->tryConnect()); }).first, "") << "already connected";
  EXPECT_EQ(client->read(1, v), ModbusResult::kOk);
}

TEST_F(Modbus, ALostConnectionIsMadeAgainByTheNextCall) {
  struct Case {
    const char* name;
    void (ModbusTestServer::*fault)();
    bool write;
    const char* error;
  };
  const Case cases[] = {
      {"server closes, then a read", &ModbusTestServer::closeClients, false,
       "ModbusTCPConnector : Read register 3 failed - Connection reset by peer "
       "(connection lost, may have been carried out)\n"},
      {"server closes, then a write", &ModbusTestServer::closeClients, true,
       "ModbusTCPConnector : Write register 3 failed - Connection reset by peer "
       "(connection lost, may have been carried out)\n"},
      {"server resets, then a write", &ModbusTestServer::breakClients, true,
       "ModbusTCPConnector : Write register 3 failed - Broken pipe (connection lost, may have been carried out)\n"},
  };
  for (const Case& c : cases) {
    uint16_t v = 0;
    // A connection can be complete in the kernel before the server accepts it. An answered read
    // proves that the serving thread has it in its list, so the fault below has something to drop.
    ASSERT_EQ(client->read(3, v), ModbusResult::kOk) << c.name;
    ((*server).*c.fault)();
    // The call that finds the loss reports it instead of sending again, as the server may already
    // have acted on the request. Reconnecting is left to the next call.
    auto p = printed([&] { EXPECT_EQ(c.write ? client->write(3, 9) : client->read(3, v), ModbusResult::kLinkLost); });
    EXPECT_EQ(p.second, c.error) << c.name;
    EXPECT_EQ(p.first,
              "ModbusTCPConnector : Closing the connection: the connection broke.\n"
              "ModbusTCPConnector : Disconnected from ModbusTCP Server!\n")
        << c.name;
    EXPECT_FALSE(client->isConnected());
    const long before = server->requests();
    // Unlike after disconnect(), an ordinary call makes a lost connection again by itself.
    p = printed([&] { EXPECT_EQ(client->write(3, 9), ModbusResult::kOk) << c.name; });
    EXPECT_EQ(p.first, "ModbusTCPConnector : Connected To ModbusTCP Server!\n");
    EXPECT_EQ(server->requests(), before + 1) << "sent once";
    EXPECT_EQ(server->reg(3), 9);
    // Cleared so that the 9 expected in the next case can only come from that case's own write.
    server->setReg(3, 0);
  }
}

TEST_F(Modbus, AnExceptionAnswerIsARefusalAndKeepsTheConnection) {
  // Only addresses 0 to 9 exist now. 500 and 10 pass the client's own check of 0 to 999, so it is
  // the server that turns them down.
  start(10);  // a mapping smaller than the addresses asked for
  uint16_t v = 0;
  auto p = printed([&] { EXPECT_EQ(client->read(500, v), ModbusResult::kRefused); });
  EXPECT_EQ(p.second, "ModbusTCPConnector : Read register 500 failed - Illegal data address (refused by the server)\n");
  EXPECT_EQ(p.first, "");
  p = printed([&] { EXPECT_FALSE(client->writeRegister("M010", uint16_t{1})); });
  EXPECT_EQ(p.second, "ModbusTCPConnector : Write register 10 failed - Illegal data address (refused by the server)\n");
  EXPECT_EQ(p.first, "");
  EXPECT_TRUE(client->isConnected());
  // Address 9 is the last one mapped. Its success on the same connection shows that the exception
  // answers left nothing behind in the stream.
  EXPECT_EQ(client->write(9, 99), ModbusResult::kOk);
  EXPECT_EQ(server->reg(9), 99);
}

TEST_F(Modbus, NoServerMeansAFailedConnectionAndQuietRetries) {
  // Closed first, because tryConnect on an open connection reports success without trying the
  // port.
  quiet([&] { client->disconnect(); });
  server->stop();
  auto p = printed([&] { EXPECT_FALSE(client->tryConnect()); });
  EXPECT_EQ(p.second, "ModbusTCPConnector : Connection failed - Connection refused\n");
  EXPECT_EQ(p.first, "");
  EXPECT_FALSE(client->isConnected());
  // The calls that follow try again now and then, without a line each.
  p = printed([&] {
    for (int i = 0; i < 20; ++i) {
      uint16_t v = 0;
      EXPECT_EQ(client->read(1, v), ModbusResult::kNotConnected);
    }
  });
  EXPECT_EQ(p.first + p.second, "");
}

TEST_F(Modbus, ConcurrentCallersNeverGetAnotherCallersAnswer) {
  // Four callers each own a register; a fifth thread keeps dropping and
  // re-making the connection under them. A caller may see failures, but a
  // read that succeeds returns its own last written value.
  std::atomic<bool> stopFlapping{false};
  std::atomic<int> wrongAnswers{0}, successes{0};
  // Capturing redirects the streams of the whole process, so one capture is placed around all the
  // threads rather than one in each.
  quiet([&] {
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        const int address = 100 + t;
        uint16_t last = 0;
        // Until a first write has succeeded there is no value to compare with, so earlier reads
        // are not judged.
        bool known = false;
        for (int i = 1; i <= 300; ++i) {
          // The callers' ranges do not overlap: caller 2 writes 2001 to 2300, caller 3 writes 3001
          // to 3300. An answer meant for another caller therefore shows by its value, and all of
          // them fit in 16 bits.
          const uint16_t value = static_cast<uint16_t>(t * 1000 + i);
          if (client->writeRegister(address, value)) {
            last = value;
            known = true;
          }
          uint16_t read = 0;
          if (client->readRegister(address, read)) {
            ++successes;
            if (known && read != last) ++wrongAnswers;
          }
        }
      });
    }
    std::thread flapper([&] {
      while (!stopFlapping.load()) {
        client->disconnect();
        client->tryConnect();
        std::this_thread::yield();
      }
    });
    for (auto& t : callers) t.join();
    // Set only after the callers are joined, so the connection keeps being dropped for as long as
    // they run.
    stopFlapping = true;
    flapper.join();
  });
  EXPECT_EQ(wrongAnswers.load(), 0);
  // Without a single successful read, the check for wrong answers would pass while proving
  // nothing.
  EXPECT_GT(successes.load(), 0);
}

TEST_F(Modbus, AnAnswerThatIsNotTheRequestsClosesTheConnection) {
  // The server repeats one answer; the copy is read as the answer to the next
  // request. That request is carried out but cannot be confirmed; the
  // connection it came on is closed, and later calls get their own answers.
  server->answerTwice(true);
  // The client takes the first answer and returns; the copy stays in the stream for the next
  // request to find.
  ASSERT_EQ(client->write(7, 1), ModbusResult::kOk);
  // The server reads the switch before it sends the first answer, so turning it off here cannot
  // cancel the copy of the write just confirmed.
  server->answerTwice(false);
  const long sent = server->requests();
  // Write 2 goes out, but the answer read for it is the copy belonging to write 1.
  auto p = printed([&] { EXPECT_EQ(client->write(7, 2), ModbusResult::kBadAnswer); });
  EXPECT_EQ(p.second,
            "ModbusTCPConnector : Write register 7 failed - Invalid data "
            "(answer not the request's, may have been carried out)\n");
  EXPECT_EQ(p.first,
            "ModbusTCPConnector : Closing the connection: an answer that is not the request's; the stream is out of "
            "step.\n"
            "ModbusTCPConnector : Disconnected from ModbusTCP Server!\n");
  // The server may take the request off the closed connection after the
  // client has given up on it: carried out, as the result warned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->requests() == sent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server->requests(), sent + 1);
  // The request is counted before the register changes, but both happen under the server's mutex.
  // reg() takes the same mutex, so it waits until the write has been applied.
  EXPECT_EQ(server->reg(7), 2);
  for (uint16_t value = 3; value < 8; ++value) {
    const long before = server->requests();
    // Quiet because the first of these writes reconnects and prints a line.
    quiet([&] { EXPECT_EQ(client->write(7, value), ModbusResult::kOk) << value; });
    EXPECT_EQ(server->reg(7), value);
    EXPECT_EQ(server->requests(), before + 1) << "sent once";
    uint16_t v = 0;
    EXPECT_EQ(client->read(7, v), ModbusResult::kOk);
    EXPECT_EQ(v, value);
  }
}
