#pragma once
// Client of the Modbus TCP server that runs on the control box itself: robot
// programs, tool commands, the pendant and the direct-control server read and
// write holding registers 0..999, one per call, by number or by a name "M" and
// three digits ("M007" is register 7).
//
// One connection, made at construction and by tryConnect (the control task's
// system thread calls it once after servo-on). A connection reset or a broken
// pipe during a call drops it; nothing reconnects by itself. Host and port are
// settings (platform/Settings.h; default 127.0.0.1:502).
//
// Threads: any thread except the real-time cycle. A libmodbus context must not
// be used by two threads at once, and a disconnect must not free it under a
// caller, so one mutex guards the context across every call, tryConnect and
// disconnect; concurrent callers take turns (a call waits at most for the
// other's transfer, bounded by the library's response time-out).
//
// Messages: connection, read and write failures on standard error, connection
// and disconnection on standard output.
#include <Poco/Runnable.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "io_tools/ManagerSingleton.h"

struct _modbus;

namespace TOLMZorv {
namespace HRI {

class ModbusTCPConnector : public Poco::Runnable {
 public:
  /// Registers reachable through this client.
  static constexpr int kFirstRegister = 0;
  static constexpr int kLastRegister = 999;

  static void createInstance() { ManagerSingleton<ModbusTCPConnector>::create(); }
  static ModbusTCPConnector* getInstance() { return ManagerSingleton<ModbusTCPConnector>::get(); }
  static void killInstance() { ManagerSingleton<ModbusTCPConnector>::kill(); }

  /// The client's thread is never started.
  void run() override {}

  /// True when connected already; otherwise connects to the configured server.
  bool tryConnect();
  /// Closes and frees the connection when there is one.
  void disconnect();
  bool isConnected() const;

  /// One holding register. False for an address outside 0..999, while
  /// disconnected (no reconnection is tried) or when the transfer fails. The
  /// flag has no effect; every caller passes true.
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

  bool _tryConnectLocked();
  void _disconnectLocked();
  /// After a failed transfer: prints `what` with the library's text and drops
  /// the connection on a reset or broken pipe.
  void _handleFailureLocked(const char* what, int error);

  mutable std::mutex _mutex;  // guards _ctx for every use
  _modbus* _ctx = nullptr;    // null while disconnected
};

}  // namespace HRI
}  // namespace TOLMZorv
