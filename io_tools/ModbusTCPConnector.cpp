#include "io_tools/ModbusTCPConnector.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/Settings.h"

namespace TOLMZorv {
namespace HRI {

ModbusTCPConnector::ModbusTCPConnector() { tryConnect(); }

ModbusTCPConnector::~ModbusTCPConnector() { disconnect(); }

bool ModbusTCPConnector::tryConnect() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _tryConnectLocked();
}

bool ModbusTCPConnector::_tryConnectLocked() {
  if (_ctx) return true;
  const std::string host = TOLMPlatform::Settings::modbusHost();
  modbus_t* ctx = modbus_new_tcp(host.c_str(), TOLMPlatform::Settings::modbusPort());
  if (!ctx) {
    std::fprintf(stderr, "ModbusTCPConnector : Connection failed - %s\n", modbus_strerror(errno));
    return false;
  }
  if (modbus_connect(ctx) == -1) {
    const int error = errno;
    std::fprintf(stderr, "ModbusTCPConnector : Connection failed - %s\n", modbus_strerror(error));
    modbus_free(ctx);
    return false;
  }
  _ctx = ctx;
  std::printf("ModbusTCPConnector : Connected To ModbusTCP Server!\n");
  return true;
}

void ModbusTCPConnector::disconnect() {
  std::lock_guard<std::mutex> lock(_mutex);
  _disconnectLocked();
}

void ModbusTCPConnector::_disconnectLocked() {
  if (!_ctx) return;
  modbus_close(_ctx);
  modbus_free(_ctx);
  _ctx = nullptr;
  std::printf("ModbusTCPConnector : Disconnected from ModbusTCP Server!\n");
}

bool ModbusTCPConnector::isConnected() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _ctx != nullptr;
}

void ModbusTCPConnector::_handleFailureLocked(const char* what, int error) {
  std::fprintf(stderr, "ModbusTCPConnector : %s - %s\n", what, modbus_strerror(error));
  // Other failures (a time-out, an exception answer of the server) keep the
  // connection: only a dead socket is dropped.
  if (error == ECONNRESET || error == EPIPE) {
    std::printf("ModbusTCPConnector : Disconnected by connection reset or broken pipe.\n");
    _disconnectLocked();
  }
}

bool ModbusTCPConnector::writeRegister(int address, uint16_t value, bool) {
  if (address < kFirstRegister || address > kLastRegister) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_ctx) return false;
  if (modbus_write_register(_ctx, address, value) == 1) return true;
  _handleFailureLocked("Write register failed", errno);
  return false;
}

bool ModbusTCPConnector::readRegister(int address, uint16_t& value, bool) {
  if (address < kFirstRegister || address > kLastRegister) return false;
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_ctx) return false;
  uint16_t v = 0;
  if (modbus_read_registers(_ctx, address, 1, &v) == 1) {
    value = v;
    return true;
  }
  _handleFailureLocked("Read registers failed", errno);
  return false;
}

int ModbusTCPConnector::registerOfName(const std::string& name) {
  // The whole text must be "M" and three digits: M000 to M999.
  if (name.size() != 4 || name[0] != 'M') return -1;
  int number = 0;
  for (size_t i = 1; i < 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

bool ModbusTCPConnector::checkStrAddrValid(const std::string& name) { return registerOfName(name) >= 0; }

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
  return address >= 0 && writeRegister(address, valueOfText(value), flag);
}

bool ModbusTCPConnector::readRegister(const std::string& name, uint16_t& value, bool flag) {
  const int address = registerOfName(name);
  return address >= 0 && readRegister(address, value, flag);
}

bool ModbusTCPConnector::readRegister(const std::string& name, std::string& value, bool flag) {
  uint16_t v = 0;
  if (!readRegister(name, v, flag)) return false;
  value = std::to_string(v);
  return true;
}

}  // namespace HRI
}  // namespace TOLMZorv
