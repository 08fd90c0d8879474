#pragma once
// The project's stand-in for the box's Modbus server (tools/zorv_modbus_standin)
// run as a process of its own, the way the run script starts it, so that a
// test can stall, continue, kill and restart the server as an operator does:
// by its pid. A stopped stand-in still has its connections accepted and its
// requests queued by the kernel; it answers them when continued.
#include <sys/types.h>

namespace ZorvTesting {

class ModbusStandin {
 public:
  /// Starts the stand-in on `port` (0: the kernel chooses) and waits, up to
  /// 10 s, for the line that names its port; throws when it does not come.
  explicit ModbusStandin(int port = 0);
  /// Kills it if it still runs.
  ~ModbusStandin();
  ModbusStandin(const ModbusStandin&) = delete;
  ModbusStandin& operator=(const ModbusStandin&) = delete;

  int port() const { return _port; }
  pid_t pid() const { return _pid; }
  /// SIGSTOP / SIGCONT.
  void stop();
  void resume();
  /// SIGKILL, then reaps it: its connections are reset, its port is free.
  void kill();

 private:
  pid_t _pid = -1;
  int _out = -1;  ///< reading end of its standard output
  int _port = 0;
};

}  // namespace ZorvTesting
