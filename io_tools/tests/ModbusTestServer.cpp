#include "io_tools/tests/ModbusTestServer.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace ZorvTesting {

ModbusTestServer::ModbusTestServer(int registers) {
  _ctx = modbus_new_tcp("127.0.0.1", 0);
  _mapping = modbus_mapping_new(0, 0, registers, 0);
  if (!_ctx || !_mapping) throw std::runtime_error("Modbus test server: no context");
  _listener = modbus_tcp_listen(_ctx, 8);
  if (_listener < 0) throw std::runtime_error("Modbus test server: cannot listen");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  if (pipe(_wake) != 0) throw std::runtime_error("Modbus test server: no pipe");
  _thread = std::thread([this] { _serve(); });
}

ModbusTestServer::~ModbusTestServer() {
  stop();
  if (_listener >= 0) close(_listener);
  for (int fd : _wake)
    if (fd >= 0) close(fd);
  if (_mapping) modbus_mapping_free(_mapping);
  if (_ctx) modbus_free(_ctx);
}

uint16_t ModbusTestServer::reg(int address) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _mapping->tab_registers[address];
}

void ModbusTestServer::setReg(int address, uint16_t value) {
  std::lock_guard<std::mutex> lock(_mutex);
  _mapping->tab_registers[address] = value;
}

int ModbusTestServer::clients() const { return _clientCount.load(); }

void ModbusTestServer::closeClients() { _command(Command::kClose); }
void ModbusTestServer::breakClients() { _command(Command::kBreak); }

void ModbusTestServer::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_stopped) return;
  }
  _command(Command::kStop);
  _thread.join();
  // Nothing listens any more: a connection attempt is refused.
  close(_listener);
  _listener = -1;
  std::lock_guard<std::mutex> lock(_mutex);
  _stopped = true;
}

void ModbusTestServer::_command(Command c) {
  std::unique_lock<std::mutex> lock(_mutex);
  if (_stopped) return;
  _pending = c;
  const char byte = 1;
  if (write(_wake[1], &byte, 1) != 1) return;
  _done.wait(lock, [this] { return _pending == Command::kNone; });
}

void ModbusTestServer::_dropClients(bool reset) {
  for (int fd : _clientFds) {
    if (reset) {
      // FIN first, so the client's socket is in CLOSE_WAIT when the reset
      // arrives: its next send then fails with EPIPE rather than ECONNRESET.
      shutdown(fd, SHUT_WR);
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
  }
  _clientFds.clear();
  _clientCount.store(0);
}

void ModbusTestServer::_serve() {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({_wake[0], POLLIN, 0});
    fds.push_back({_listener, POLLIN, 0});
    for (int fd : _clientFds) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;

    if (fds[0].revents) {
      char drain[16];
      (void)read(_wake[0], drain, sizeof drain);
      std::unique_lock<std::mutex> lock(_mutex);
      const Command c = _pending;
      if (c == Command::kClose || c == Command::kBreak || c == Command::kStop) _dropClients(c == Command::kBreak);
      _pending = Command::kNone;
      _done.notify_all();
      if (c == Command::kStop) return;
      continue;  // the client list changed
    }
    if (fds[1].revents & POLLIN) {
      const int fd = accept(_listener, nullptr, nullptr);
      if (fd >= 0) {
        _clientFds.push_back(fd);
        _clientCount.store(static_cast<int>(_clientFds.size()));
      }
    }
    std::vector<int> gone;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      modbus_set_socket(_ctx, fds[i].fd);
      const int rc = modbus_receive(_ctx, query);
      if (rc > 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        // Counted before the answer goes out: a client holding its answer
        // always finds its request counted.
        ++_requests;
        // Read before the first answer goes out: a client holding it finds
        // the switch's state of its request applied.
        const bool twice = _answerTwice.load();
        modbus_reply(_ctx, query, rc, _mapping);
        // The same request replied to again: the same answer (a write puts
        // the same value again).
        if (twice) modbus_reply(_ctx, query, rc, _mapping);
      } else if (rc == -1) {
        gone.push_back(fds[i].fd);
      }
    }
    for (int fd : gone) {
      close(fd);
      for (auto it = _clientFds.begin(); it != _clientFds.end(); ++it)
        if (*it == fd) {
          _clientFds.erase(it);
          break;
        }
    }
    _clientCount.store(static_cast<int>(_clientFds.size()));
  }
}

}  // namespace ZorvTesting
