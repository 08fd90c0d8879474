#include "io_tools/tests/ModbusStandin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern char** environ;

namespace ZorvTesting {

ModbusStandin::ModbusStandin(int port) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Modbus stand-in: no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on descriptor 1, so this copy outlives the exec while the pipe's
  // two original ends close in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string program = ZORV_MODBUS_STANDIN;
  std::string portText = std::to_string(port);
  char* argv[] = {program.data(), portText.data(), nullptr};
  const int spawned = posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's writing end closed, a child that dies early gives end of file and ends the
  // loop below before its 10 s are up.
  close(fds[1]);
  _out = fds[0];
  if (spawned != 0) {
    _pid = -1;
    throw std::runtime_error("Modbus stand-in: cannot start " + program);
  }

  // "zorv_modbus_standin : port N" on its first line.
  const std::string mark = "zorv_modbus_standin : port ";
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{_out, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[128];
    const ssize_t n = read(_out, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const size_t at = text.find(mark);
  if (at == std::string::npos) {
    kill();
    throw std::runtime_error("Modbus stand-in did not start: '" + text + "'");
  }
  _port = std::atoi(text.c_str() + at + mark.size());
}

ModbusStandin::~ModbusStandin() {
  kill();
  if (_out >= 0) close(_out);
}

void ModbusStandin::stop() {
  if (_pid > 0) ::kill(_pid, SIGSTOP);
}

void ModbusStandin::resume() {
  if (_pid > 0) ::kill(_pid, SIGCONT);
}

void ModbusStandin::kill() {
  if (_pid <= 0) return;
  ::kill(_pid, SIGKILL);
  int status = 0;
  waitpid(_pid, &status, 0);
  // Once reaped, the pid may be given to another process, so it must not be signalled again.
  _pid = -1;
}

}  // namespace ZorvTesting
