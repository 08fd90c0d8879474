#pragma once
// Client of the Modbus TCP server that runs on the control box itself: robot
// programs, tool commands, the pendant and the direct-control server read and
// write holding registers 0..999, one per call, by number or by a name "M" and
// three digits ("M007" is register 7). Host and port are settings
// (platform/Settings.h; default 127.0.0.1:502).
//
// One connection, made at construction and by tryConnect (the control task's
// system thread calls it once after servo-on), kept until disconnect().
//
// Recovery. A call that gets no answer within its time-out, an answer that
// is not its request's, or a broken connection closes the connection: a late
// answer then arrives on a closed socket and is never read as the answer to
// the next request (which made every later call fail, one answer behind, while
// the server carried each one out). The next call connects again; failed
// attempts back off (50 ms doubling to 500 ms; calls in between fail at once
// without traffic), so callers that keep calling reach a restarted server
// within half a second of its return. Only disconnect() keeps the client away
// until tryConnect. An exception answer of the server (a refused request)
// keeps the connection. Each call says what became of it (ModbusResult.h):
// refused, timed out or not connected are told apart; callers that answer
// with one failure code keep it (writeRegister / readRegister).
//
// Bound. A call returns within kCallTimeout: waiting for the link while
// another caller uses it, connecting and the transfer share that time. A
// request goes out only with kMinTransferTime of it left; otherwise the call
// fails with nothing sent (ModbusResult::kBusy).
//
// Threads: any thread except the real-time cycle. A libmodbus context must not
// be used by two threads at once, and a disconnect must not free it under a
// caller, so callers take turns on the link: `_mutex` guards only the turn
// flag `_inUse` (a condition variable wakes the next waiter, each waiting no
// longer than its own time-out), and the caller holding the turn alone uses
// the context and the reconnection state. (A turn, not a timed mutex: the
// thread checker cannot follow a timed mutex waiting on the steady clock.)
// disconnect() waits for its turn without a time-out (a holder keeps it at
// most kCallTimeout).
// isConnected() reads an atomic copy and never waits.
//
// Messages: connection failures (the first of a row of automatic attempts) and
// failed transfers with their outcome on standard error; connection and
// disconnection, with the reason for closing, on standard output.
#include <Poco/Runnable.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "io_tools/ManagerSingleton.h"
#include "io_tools/ModbusResult.h"

struct _modbus;

namespace TOLMZorv {
namespace HRI {

class ModbusTCPConnector : public Poco::Runnable {
 public:
  /// Registers reachable through this client.
  static constexpr int kFirstRegister = 0;
  static constexpr int kLastRegister = 999;

  /// The longest a call takes: waiting for the link, connecting, the transfer.
  static constexpr std::chrono::milliseconds kCallTimeout{500};
  /// A request goes out only with this much of the call's time left.
  static constexpr std::chrono::milliseconds kMinTransferTime{50};
  /// Waits between failed connection attempts: the first, doubling to the last.
  static constexpr std::chrono::milliseconds kFirstRetryDelay{50};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{500};
  static_assert(kMaxRetryDelay < std::chrono::seconds(1), "a returning server is reached within a second");

  static void createInstance() { ManagerSingleton<ModbusTCPConnector>::create(); }
  static ModbusTCPConnector* getInstance() { return ManagerSingleton<ModbusTCPConnector>::get(); }
  static void killInstance() { ManagerSingleton<ModbusTCPConnector>::kill(); }

  /// The client's thread is never started.
  void run() override {}

  /// True when connected already; otherwise connects to the configured server
  /// at once (whatever the back-off) and lets later calls reconnect.
  bool tryConnect();
  /// Closes and frees the connection when there is one; calls fail with
  /// kNotConnected, without reconnecting, until tryConnect.
  void disconnect();
  bool isConnected() const { return _connected.load(); }

  /// One holding register, with what became of it. `value` of a read is set
  /// on kOk only.
  ModbusResult write(int address, uint16_t value);
  ModbusResult read(int address, uint16_t& value);

  /// The same, true for kOk only. The flag has no effect; every caller passes true.
  bool writeRegister(int address, uint16_t value, bool flag = true);
  bool readRegister(int address, uint16_t& value, bool flag = true);

  /// Whether the whole text is a register name: "M" and three digits.
  static bool checkStrAddrValid(const std::string& name);

  /// By name; false without any traffic for an invalid name.
  bool writeRegister(const std::string& name, uint16_t value, bool flag = true);
  /// By name, the value as decimal text: its leading digits as a base-10
  /// integer (no digits give 0), cut to 16 bits ("70000" writes 4464).
  bool writeRegister(const std::string& name, const std::string& value, bool flag = true);
  bool readRegister(const std::string& name, uint16_t& value, bool flag = true);
  /// By name; on success the value as decimal text, on failure `value` unchanged.
  bool readRegister(const std::string& name, std::string& value, bool flag = true);

  /// The register number of a valid name, -1 for an invalid one.
  static int registerOfName(const std::string& name);
  /// A value text as the named writes convert it.
  static uint16_t valueOfText(const std::string& text);

 private:
  friend class ManagerSingleton<ModbusTCPConnector>;
  ModbusTCPConnector();
  ~ModbusTCPConnector() override;
  ModbusTCPConnector(const ModbusTCPConnector&) = delete;
  ModbusTCPConnector& operator=(const ModbusTCPConnector&) = delete;

  using Clock = std::chrono::steady_clock;

  /// A read (`write` false) or a write of one register within the call's time.
  ModbusResult _transfer(bool write, int address, uint16_t& value);
  /// Connects within `deadline`; a failure sets the next attempt's time.
  /// `announce`: print a failure even when one was printed for the row.
  bool _connectLocked(Clock::time_point deadline, bool announce);
  /// Closes and frees the connection; `why` (may be null) printed first.
  void _disconnectLocked(const char* why);

  /// The caller's turn on the link: taken by `deadline` or not at all (held()
  /// false); with no deadline, taken whenever it comes.
  class Turn {
   public:
    Turn(ModbusTCPConnector& c, const Clock::time_point* deadline);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool held() const { return _held; }

   private:
    ModbusTCPConnector& _c;
    bool _held = false;
  };

  std::mutex _mutex;  // guards _inUse
  std::condition_variable _turnFree;
  bool _inUse = false;

  // The turn's holder only ("...Locked" functions run holding it):
  _modbus* _ctx = nullptr;  // null while disconnected
  bool _wanted = true;      // false from disconnect() to tryConnect
  Clock::time_point _nextAttempt{};
  std::chrono::milliseconds _retryDelay{0};  // 0: no failed attempt since the last connection
  bool _failureShown = false;                // a failure of this row of attempts was printed
  std::atomic<bool> _connected{false};       // _ctx != nullptr, readable without the mutex
};

}  // namespace HRI
}  // namespace TOLMZorv
