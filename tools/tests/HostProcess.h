#pragma once
// A program run in a process of its own, as a user runs it: its output comes
// to this process through a pipe or a pseudo-terminal (a terminal of its own,
// where Ctrl-C is the byte 0x03 typed, not a signal sent). The test reads the
// output when it pumps, and may stop reading to stall the program's output.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace HostTesting {

class HostProcess {
 public:
  enum class Console { Pipe, Terminal };

  HostProcess() = default;
  /// Kills the process (and its process group on a terminal) if it still runs.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  /// Starts `program` with `args` in the environment of this process.
  bool start(const std::string& program, const std::vector<std::string>& args, Console console);
  /// Reads what has arrived, waiting at most `seconds` for it.
  void pump(double seconds);
  /// Pumps until the output holds `text` (true) or `seconds` passed.
  bool waitFor(const std::string& text, double seconds);
  /// Everything read so far.
  const std::string& output() const { return _output; }
  /// Ctrl-C: typed on the terminal, or SIGINT to the process over a pipe.
  void interrupt();
  /// Pumps until the process ended (true, its wait status in `status`) or
  /// `seconds` passed; with `read` false nothing is read meanwhile.
  bool waitExit(double seconds, int& status, bool read = true);
  /// Ends the process (and its group) at once.
  void kill();
  pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
  int _fd = -1;  ///< our end: the pipe's reading end or the terminal's master
  bool _terminal = false;
  std::string _output;
};

/// The text after `mark` up to the next white space, comma or line end ("" when absent).
std::string wordAfter(const std::string& text, const std::string& mark);

/// Polls `done` every 5 ms until it holds (true) or `seconds` passed: what
/// another process does comes in its own time.
bool waitFor(const std::function<bool()>& done, double seconds);

}  // namespace HostTesting
