/*
 * Reads and writes single registers of a Modbus TCP server over one connection shared by all
 * callers. A transfer takes its turn, connects if the link is down and a new attempt is due, and
 * sends its request with whatever is left of one time limit. The context, the wish to be connected
 * and the retry times belong to the holder of the turn, so the functions ending in Locked may be
 * called only while holding it. When an outcome is unknown the connection is closed, and a later
 * transfer opens a new one. The overloads taking names and texts convert their arguments and end
 * in the same transfer.
 */
#include "io_tools/ModbusTCPConnector.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/Settings.h"

namespace TOLMZorv {
namespace HRI {

namespace {

using Clock = std::chrono::steady_clock;

// libmodbus takes its time-outs as seconds and microseconds; zero is refused.
void setResponseTimeout(modbus_t* ctx, Clock::duration left) {
  // A time already used up would give zero or a negative number, so at least 1 microsecond is
  // passed. For example, 1,500,000 microseconds become 1 second and 500,000 microseconds.
  const long long us = std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
  modbus_set_response_timeout(ctx, static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
}

// The outcome of a failed libmodbus transfer from its errno.
ModbusResult classify(int error) {
  // libmodbus numbers its exception errors consecutively, so one range covers them. Such an answer
  // belongs to the request, which is why the connection stays open after it.
  if (error >= EMBXILFUN && error <= EMBXGTAR) return ModbusResult::kRefused;  // an exception answer
  if (error == ETIMEDOUT) return ModbusResult::kTimedOut;
  switch (error) {
    case EMBBADCRC:
    case EMBBADDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
    case EMBMDATA:
    case EMBBADSLAVE: return ModbusResult::kBadAnswer;
    // An errno not listed also lands here, which has the connection closed rather than reused in
    // an unknown state.
    default: return ModbusResult::kLinkLost;  // reset, broken pipe, a closed socket
  }
}

// Why a connection is closed after a transfer with that outcome.
const char* closingReason(ModbusResult r) {
  switch (r) {
    case ModbusResult::kTimedOut: return "no answer in time; a late answer must not be read as the next request's";
    case ModbusResult::kBadAnswer: return "an answer that is not the request's; the stream is out of step";
    default: return "the connection broke";
  }
}

}  // namespace

// Waits until no other caller uses the link, without limit when no deadline is given. The mutex
// guards only the flag and is released when the constructor ends, so a slow transfer does not hold
// it and waiting callers can still give up at their deadlines.
ModbusTCPConnector::Turn::Turn(ModbusTCPConnector& c, const Clock::time_point* deadline) : _c(c) {
  std::unique_lock<std::mutex> lock(c._mutex);
  const auto free = [&c] { return !c._inUse; };
  if (deadline) {
    // The result is the predicate's last value, so a link that becomes free right at the deadline
    // is still taken.
    _held = c._turnFree.wait_until(lock, *deadline, free);
  } else {
    c._turnFree.wait(lock, free);
    _held = true;
  }
  if (_held) c._inUse = true;
}

ModbusTCPConnector::Turn::~Turn() {
  // A turn that was not obtained must leave the flag alone, since it belongs to another caller.
  if (!_held) return;
  {
    std::lock_guard<std::mutex> lock(_c._mutex);
    _c._inUse = false;
  }
  // One waiter is enough to wake, as only one can take the link.
  _c._turnFree.notify_one();
}

// A failed attempt does no lasting harm: the object stays usable and later transfers try again.
ModbusTCPConnector::ModbusTCPConnector() { tryConnect(); }

ModbusTCPConnector::~ModbusTCPConnector() { disconnect(); }

bool ModbusTCPConnector::tryConnect() {
  const Clock::time_point deadline = Clock::now() + kCallTimeout;
  // One deadline covers both the wait for the turn and the connection attempt.
  const Turn turn(*this, &deadline);
  // A caller holding the link that long is in a transfer, or reconnecting.
  if (!turn.held()) return _connected.load();
  _wanted = true;
  if (_ctx) return true;
  // An explicit request does not wait for the next attempt to fall due, and if it fails the delays
  // start again from the shortest.
  _retryDelay = std::chrono::milliseconds(0);
  return _connectLocked(deadline, true);
}

bool ModbusTCPConnector::_connectLocked(Clock::time_point deadline, bool announce) {
  const std::string host = TOLMPlatform::Settings::modbusHost();
  modbus_t* ctx = modbus_new_tcp(host.c_str(), TOLMPlatform::Settings::modbusPort());
  // Saved at once, because later calls may overwrite errno.
  int error = errno;
  if (ctx) {
    // The connection attempt is bounded by the response time-out; the byte
    // time-out is off, so the response time-out bounds a whole answer.
    setResponseTimeout(ctx, deadline - Clock::now());
    modbus_set_byte_timeout(ctx, 0, 0);
    if (modbus_connect(ctx) == 0) {
      // Stored only after the connection succeeded, so a context that is not null means an open
      // link. A failed one is freed below and never reaches the member.
      _ctx = ctx;
      _connected.store(true);
      _retryDelay = std::chrono::milliseconds(0);
      _failureShown = false;
      std::printf("ModbusTCPConnector : Connected To ModbusTCP Server!\n");
      return true;
    }
    error = errno;
    // libmodbus leaves a connection attempt that ran out of time as "in progress".
    if (error == EINPROGRESS) error = ETIMEDOUT;
    modbus_free(ctx);
  }
  // While the server stays away only the first failure is printed, unless the caller asked for the
  // line; a success arms it again.
  if (announce || !_failureShown)
    std::fprintf(stderr, "ModbusTCPConnector : Connection failed - %s\n", modbus_strerror(error));
  _failureShown = true;
  // Failures in a row wait kFirstRetryDelay, then twice and four times that, up to kMaxRetryDelay,
  // counted from the end of the attempt.
  _retryDelay = _retryDelay.count() == 0 ? kFirstRetryDelay : std::min(2 * _retryDelay, kMaxRetryDelay);
  _nextAttempt = Clock::now() + _retryDelay;
  return false;
}

void ModbusTCPConnector::disconnect() {
  const Turn turn(*this, nullptr);
  // Keeps transfers from reconnecting by themselves until tryConnect is called. It is set even
  // when the link is already down.
  _wanted = false;
  _disconnectLocked(nullptr);
}

// Leaves the wish to be connected as it is, so after a broken transfer the link comes back by
// itself, but not after disconnect.
void ModbusTCPConnector::_disconnectLocked(const char* why) {
  if (!_ctx) return;
  if (why) std::printf("ModbusTCPConnector : Closing the connection: %s.\n", why);
  modbus_close(_ctx);
  modbus_free(_ctx);
  _ctx = nullptr;
  _connected.store(false);
  // The next call connects again at once.
  _retryDelay = std::chrono::milliseconds(0);
  _nextAttempt = Clock::time_point{};
  std::printf("ModbusTCPConnector : Disconnected from ModbusTCP Server!\n");
}

ModbusResult ModbusTCPConnector::_transfer(bool write, int address, uint16_t& value) {
  if (address < kFirstRegister || address > kLastRegister) return ModbusResult::kInvalidAddress;
  const char* what = write ? "Write register" : "Read register";
  auto failed = [&](ModbusResult result, const char* text) {
    std::fprintf(stderr, "ModbusTCPConnector : %s %d failed - %s (%s)\n", what, address, text,
                 modbusResultText(result));
    return result;
  };
  const Clock::time_point deadline = Clock::now() + kCallTimeout;
  const Turn turn(*this, &deadline);
  if (!turn.held()) return failed(ModbusResult::kBusy, "other callers held the link");
  if (!_ctx) {
    // Quiet: a link that stays down would print a line per call.
    if (!_wanted || Clock::now() < _nextAttempt) return ModbusResult::kNotConnected;
    if (deadline - Clock::now() < kMinTransferTime) return failed(ModbusResult::kBusy, "no time left to connect");
    if (!_connectLocked(deadline, false)) return ModbusResult::kNotConnected;
  }
  // Computed afresh, since waiting for the turn and connecting have used part of the limit.
  const Clock::duration left = deadline - Clock::now();
  if (left < kMinTransferTime) return failed(ModbusResult::kBusy, "no time left for the transfer");
  setResponseTimeout(_ctx, left);
  // A copy, so a failed read leaves the caller's value as it was.
  uint16_t v = value;
  const int rc = write ? modbus_write_register(_ctx, address, v) : modbus_read_registers(_ctx, address, 1, &v);
  // Both calls return the number of registers handled, here 1, and -1 on failure.
  if (rc == 1) {
    value = v;
    return ModbusResult::kOk;
  }
  // Taken before the log line is printed, which could change errno.
  const int error = errno;
  const ModbusResult result = failed(classify(error), modbus_strerror(error));
  if (modbusOutcomeUnknown(result)) _disconnectLocked(closingReason(result));
  return result;
}

ModbusResult ModbusTCPConnector::write(int address, uint16_t value) { return _transfer(true, address, value); }

ModbusResult ModbusTCPConnector::read(int address, uint16_t& value) { return _transfer(false, address, value); }

// The unnamed last argument has no effect. False also covers a write that may have been carried
// out, so a caller that must tell the two apart uses write.
bool ModbusTCPConnector::writeRegister(int address, uint16_t value, bool) {
  return write(address, value) == ModbusResult::kOk;
}

bool ModbusTCPConnector::readRegister(int address, uint16_t& value, bool) {
  return read(address, value) == ModbusResult::kOk;
}

int ModbusTCPConnector::registerOfName(const std::string& name) {
  // The whole text must be "M" and three digits: M000 to M999.
  if (name.size() != 4 || name[0] != 'M') return -1;
  int number = 0;
  for (size_t i = 1; i < 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    // "M042" gives 0, then 4, then 42; "M42" and "m042" were already refused above.
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

bool ModbusTCPConnector::checkStrAddrValid(const std::string& name) { return registerOfName(name) >= 0; }

// No text is refused: "abc" gives 0, "-1" gives 65535, and "65537" wraps to 1.
uint16_t ModbusTCPConnector::valueOfText(const std::string& text) {
  // strtoll: leading blanks and a sign allowed, no digits give 0, out-of-range
  // values saturate; then the low 16 bits.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<uint16_t>(static_cast<unsigned long long>(v) & 0xFFFFu);
}

bool ModbusTCPConnector::writeRegister(const std::string& name, uint16_t value, bool flag) {
  const int address = registerOfName(name);
  return address >= 0 && writeRegister(address, value, flag);
}

bool ModbusTCPConnector::writeRegister(const std::string& name, const std::string& value, bool flag) {
  const int address = registerOfName(name);
  // A name that is not a register returns false before anything is sent.
  return address >= 0 && writeRegister(address, valueOfText(value), flag);
}

bool ModbusTCPConnector::readRegister(const std::string& name, uint16_t& value, bool flag) {
  const int address = registerOfName(name);
  return address >= 0 && readRegister(address, value, flag);
}

bool ModbusTCPConnector::readRegister(const std::string& name, std::string& value, bool flag) {
  uint16_t v = 0;
  // The caller's text is replaced only after a successful read, by the unsigned decimal number.
  if (!readRegister(name, v, flag)) return false;
  value = std::to_string(v);
  return true;
}

}  // namespace HRI
}  // namespace TOLMZorv
