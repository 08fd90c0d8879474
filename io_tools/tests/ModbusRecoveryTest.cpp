// The Modbus client against the project's stand-in server run as a process of
// its own, faulted the way an operator faulted it: stopped with a request
// waiting and continued (the server answers late), killed and started again
// on the same port.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io_tools/ModbusTCPConnector.h"
#include "io_tools/tests/ModbusStandin.h"

using TOLMZorv::HRI::ModbusResult;
using TOLMZorv::HRI::ModbusTCPConnector;
using ZorvTesting::ModbusStandin;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The caller's time-out, and what a loaded machine may add to it.
constexpr double kTimeout = std::chrono::duration<double>(ModbusTCPConnector::kCallTimeout).count();
constexpr double kSlack = 0.5;

ModbusTCPConnector* connectTo(int port) {
  setenv("ZORV_MODBUS_HOST", "127.0.0.1", 1);
  setenv("ZORV_MODBUS_PORT", std::to_string(port).c_str(), 1);
  ModbusTCPConnector* client = ModbusTCPConnector::getInstance();
  client->disconnect();
  client->tryConnect();
  return client;
}

// A register as a second client of its own sees it (-1 when it cannot).
int readOnce(int port, int address) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  int value = -1;
  uint16_t v = 0;
  if (ctx && modbus_connect(ctx) == 0 && modbus_read_registers(ctx, address, 1, &v) == 1) value = v;
  if (ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  return value;
}

// A stand-in on a port below the kernel's range for outgoing connections, so
// that no other program's connection takes the port while the server is down
// between a kill and a restart. Tried from a port of this process's own.
std::unique_ptr<ModbusStandin> standinOutsideTheEphemeralRange() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  const int first = std::max(1024, low - 10000);
  const int span = low - first;
  for (int i = 0; i < 50 && span > 0; ++i) {
    try {
      return std::make_unique<ModbusStandin>(first + (static_cast<int>(getpid()) + 97 * i) % span);
    } catch (const std::runtime_error&) {
      // taken: the next one
    }
  }
  return std::make_unique<ModbusStandin>(0);
}

}  // namespace

TEST(ModbusRecovery, AServerStalledWithARequestWaitingLeavesNoLateAnswerBehind) {
  ModbusStandin standin;
  ModbusTCPConnector* client = connectTo(standin.port());
  ASSERT_EQ(client->write(5, 1), ModbusResult::kOk);

  // One read waits for the stopped server: it fails after the time-out; the
  // server answers it once continued.
  standin.stop();
  uint16_t v = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(client->read(5, v), ModbusResult::kTimedOut);
  const double readTook = secondsSince(t0);
  EXPECT_LT(readTook, kTimeout + kSlack);
  standin.resume();

  // Ten writes and ten reads with the server healthy: each is carried out and
  // reported so, and the late answer is never taken for one of theirs.
  int writesDone = 0, readsRight = 0;
  for (uint16_t value = 20; value < 30; ++value) {
    if (client->write(5, value) == ModbusResult::kOk) ++writesDone;
    uint16_t read = 0;
    if (client->read(5, read) == ModbusResult::kOk && read == value) ++readsRight;
  }
  EXPECT_EQ(writesDone, 10);
  EXPECT_EQ(readsRight, 10);
  EXPECT_EQ(readOnce(standin.port(), 5), 29);
  std::printf(
      "stall with a read waiting: read failed after %.3f s; after it %d of 10 writes and %d of 10 reads "
      "reported done\n",
      readTook, writesDone, readsRight);

  // Four callers at once (a read and three writes of registers of their own)
  // while the server is stopped: none waits beyond its time-out, whatever the
  // others' transfers; afterwards each writes again and is reported done.
  standin.stop();
  std::vector<double> took(4, 0.0);
  std::vector<ModbusResult> results(4, ModbusResult::kOk);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      const auto start = Clock::now();
      uint16_t r = 0;
      results[i] = i == 0 ? client->read(5, r) : client->write(100 + i, 7);
      took[i] = secondsSince(start);
    });
  }
  for (auto& t : callers) t.join();
  standin.resume();
  double longest = 0;
  int timedOut = 0;
  for (int i = 0; i < 4; ++i) {
    // Timed out waiting for the answer, or not sent while another waited.
    EXPECT_TRUE(results[i] == ModbusResult::kTimedOut || results[i] == ModbusResult::kBusy)
        << "caller " << i << ": " << modbusResultText(results[i]);
    if (results[i] == ModbusResult::kTimedOut) ++timedOut;
    EXPECT_LT(took[i], kTimeout + kSlack) << "caller " << i;
    longest = std::max(longest, took[i]);
  }
  EXPECT_GE(timedOut, 1);
  std::printf("four callers during a stall: the longest waited %.3f s\n", longest);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(client->write(100 + i, static_cast<uint16_t>(40 + i)), ModbusResult::kOk) << "caller " << i;
    EXPECT_EQ(readOnce(standin.port(), 100 + i), 40 + i) << "caller " << i;
  }
}

TEST(ModbusRecovery, ReadsComeBackWhenTheServerIsRestartedOnItsPort) {
  auto first = standinOutsideTheEphemeralRange();
  const int port = first->port();
  ModbusTCPConnector* client = connectTo(port);
  ASSERT_EQ(client->write(6, 1), ModbusResult::kOk);

  // Killed: the next call finds the connection lost; the calls after it are
  // not connected (the attempts between them refused and backing off to
  // their longest wait), and none blocks.
  first->kill();
  uint16_t v = 0;
  EXPECT_EQ(client->read(6, v), ModbusResult::kLinkLost);
  double longest = 0;
  int notConnected = 0;
  for (int i = 0; i < 60; ++i) {
    const auto t0 = Clock::now();
    if (client->read(6, v) == ModbusResult::kNotConnected) ++notConnected;
    longest = std::max(longest, secondsSince(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(notConnected, 60);
  EXPECT_LT(longest, kTimeout + kSlack);

  // A healthy server on the same port: reads recover within a second (the
  // longest wait between attempts is half of it; the bound leaves room for a
  // loaded machine).
  ModbusStandin second(port);
  const auto up = Clock::now();
  bool recovered = false;
  while (!recovered && secondsSince(up) < 10) {
    recovered = client->read(6, v) == ModbusResult::kOk;
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double recovery = secondsSince(up);
  std::printf("server restarted on its port: %s after %.3f s\n", recovered ? "reads recovered" : "no read succeeded",
              recovery);
  ASSERT_TRUE(recovered);
  EXPECT_LT(recovery, 1.0 + kSlack);
  EXPECT_EQ(client->write(6, 42), ModbusResult::kOk);
  EXPECT_EQ(readOnce(port, 6), 42);
  client->disconnect();
}
