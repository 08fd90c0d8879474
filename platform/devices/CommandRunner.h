#pragma once
// Starting an outside program and reading what it prints, without a shell:
// the program is an absolute path and its arguments are passed as they are,
// so no text of the system or of a peer can change what runs. The default
// back-end forks and executes the program with its standard output on a pipe
// (standard input from /dev/null, standard error the process's original one
// (see setOriginalErrorOutput), no other descriptor of the controller) and
// ends it when
// it outlives its time. Unit tests put a FakeCommandRunner in force.
//
// Threads: run may be called from any thread; the back-end switch is for
// start-up and tests.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace TOLMPlatform {

struct CommandOutput {
  bool started = false;    ///< the program could be started
  int exitStatus = -1;     ///< its exit status; -1 when killed by a signal or not started
  bool timedOut = false;   ///< it was killed after the time-out
  bool truncated = false;  ///< it printed more than the limit (the rest was read and dropped)
  std::string output;      ///< what it printed on standard output
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs argv[0] (an absolute path) with argv[1..]; waits at most
  /// `timeoutSeconds` for it to end and keeps up to `maxOutput` bytes.
  virtual CommandOutput run(const std::vector<std::string>& argv, size_t maxOutput = 65536,
                            double timeoutSeconds = 10.0) = 0;
};

/// Where a program started here writes its errors. A process whose own
/// standard error is a relay (the task host's console, whose pipe must not
/// outlive the host in a daemon a program leaves behind) names the
/// descriptor of its original standard error here; the programs it starts
/// get that one. The name lives in the environment variable
/// ZORV_ORIGINAL_ERROR_FD, so that every plug-in of the process sees it; the
/// programs do not inherit the variable. -1 forgets it (the programs inherit
/// descriptor 2). Call while no other thread reads the environment.
void setOriginalErrorOutput(int fd);

/// The runner in force.
CommandRunner& commandRunner();
/// Puts `runner` in force; null restores the process runner.
void setCommandRunner(CommandRunner* runner);

/// The default back-end.
class ProcessCommandRunner : public CommandRunner {
 public:
  CommandOutput run(const std::vector<std::string>& argv, size_t maxOutput = 65536,
                    double timeoutSeconds = 10.0) override;
};

/// Answers from a script: the reply for a command (its arguments joined by
/// single spaces) or for its program alone; unscripted commands do not start.
/// Every call is recorded.
class FakeCommandRunner : public CommandRunner {
 public:
  CommandOutput run(const std::vector<std::string>& argv, size_t maxOutput = 65536,
                    double timeoutSeconds = 10.0) override;
  void reply(const std::string& command, const std::string& output, int exitStatus = 0);
  std::vector<std::string> calls();

 private:
  std::mutex mutex_;
  std::map<std::string, CommandOutput> replies_;
  std::vector<std::string> calls_;
};

}  // namespace TOLMPlatform
