/*
 * Serves holding registers over Modbus TCP on loopback so that tests can read, change and refuse
 * them while a client is connected. The constructor opens the listening socket and then starts the
 * thread that runs _serve; the destructor joins that thread before it frees what the thread uses.
 * The test's calls and the thread's replies share the registers and the refused set under one
 * mutex.
 */
#include "ModbusTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ZorvProgramTesting {

ModbusTestServer::ModbusTestServer() {
  _ctx = modbus_new_tcp("127.0.0.1", 0);
  // Only holding registers exist, 0..999 and zero at first; libmodbus itself answers requests
  // outside them with an exception.
  _mapping = modbus_mapping_new(0, 0, 1000, 0);
  if (_ctx == nullptr || _mapping == nullptr) throw std::runtime_error("modbus test server: no context");
  _listen = modbus_tcp_listen(_ctx, 1);
  if (_listen < 0) throw std::runtime_error("modbus test server: cannot listen");
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(_listen, reinterpret_cast<sockaddr*>(&address), &length);
  _port = ntohs(address.sin_port);
  _thread = std::thread(&ModbusTestServer::_serve, this);
}

ModbusTestServer::~ModbusTestServer() {
  _stop = true;
  _thread.join();
  ::close(_listen);
  modbus_mapping_free(_mapping);
  modbus_free(_ctx);
}

uint16_t ModbusTestServer::reg(int address) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _mapping->tab_registers[address];
}

void ModbusTestServer::setReg(int address, uint16_t value) {
  std::lock_guard<std::mutex> lock(_mutex);
  _mapping->tab_registers[address] = value;
}

void ModbusTestServer::refuse(int address) {
  std::lock_guard<std::mutex> lock(_mutex);
  _refused.insert(address);
}

void ModbusTestServer::accept(int address) {
  std::lock_guard<std::mutex> lock(_mutex);
  _refused.erase(address);
}

void ModbusTestServer::_serve() {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  const int header = modbus_get_header_length(_ctx);
  int client = -1;
  while (!_stop.load()) {
    pollfd fd{client >= 0 ? client : _listen, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle thread takes to see _stop, and so the destructor's
    // join.
    if (::poll(&fd, 1, 20) <= 0) continue;
    if (client < 0) {
      int listening = _listen;
      client = modbus_tcp_accept(_ctx, &listening);
      continue;
    }
    const int length = modbus_receive(_ctx, query);
    if (length < 0) {  // the client went away
      ::close(client);
      client = -1;
      continue;
    }
    if (length == 0) continue;
    ++_requests;
    // The function code sits at query[header] and the start address follows it, high byte first:
    // 0x01 0x2C is register 300.
    const int address = (query[header + 1] << 8) | query[header + 2];
    std::lock_guard<std::mutex> lock(_mutex);
    if (_refused.count(address) != 0)
      modbus_reply_exception(_ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    else
      modbus_reply(_ctx, query, length, _mapping);
  }
  if (client >= 0) ::close(client);
}

}  // namespace ZorvProgramTesting
