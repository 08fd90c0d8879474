#pragma once
// A Modbus TCP server on the loopback interface for the tests: holding
// registers 0..999 served by libmodbus on a port of its own (bound to 0 and
// reported), one client at a time, on a thread of its own. Writes to the
// registers named refused are answered with an exception, as a real server
// answers an address it does not have.
#include <modbus/modbus.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace ZorvProgramTesting {

class ModbusTestServer {
 public:
  ModbusTestServer();
  ~ModbusTestServer();
  ModbusTestServer(const ModbusTestServer&) = delete;
  ModbusTestServer& operator=(const ModbusTestServer&) = delete;

  int port() const { return _port; }
  uint16_t reg(int address) const;
  void setReg(int address, uint16_t value);
  /// Reads and writes of this register get an exception answer.
  void refuse(int address);
  void accept(int address);
  /// Requests served so far.
  int requests() const { return _requests.load(); }

 private:
  void _serve();

  modbus_t* _ctx = nullptr;
  modbus_mapping_t* _mapping = nullptr;
  int _listen = -1;
  int _port = 0;
  std::atomic<bool> _stop{false};
  std::atomic<int> _requests{0};
  mutable std::mutex _mutex;  // guards the mapping and the refused set
  std::set<int> _refused;
  std::thread _thread;
};

}  // namespace ZorvProgramTesting
