/*
 * Runs outside programs and collects their standard output through whichever runner is in force.
 * In the process back-end a run spawns the child, drains its pipe until end of output or the
 * deadline, then reaps it; one deadline covers both the reading and the waiting. The scripted
 * back-end replaces all of this with a map lookup under a mutex.
 */
#include "platform/devices/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace TOLMPlatform {

namespace {
std::atomic<CommandRunner*> override{nullptr};

constexpr const char* kOriginalErrorVariable = "ZORV_ORIGINAL_ERROR_FD";

/// The descriptor setOriginalErrorOutput named, when it is open; else -1.
int originalErrorOutput() {
  const char* text = std::getenv(kOriginalErrorVariable);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  // The whole text must be a number in range: "7x" leaves end on the 'x' and gives -1.
  if (*end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) return -1;
  // F_GETFD fails on a closed descriptor, so a stale number also gives -1 and the program inherits
  // descriptor 2.
  return fcntl(static_cast<int>(fd), F_GETFD) >= 0 ? static_cast<int>(fd) : -1;
}

// Builds the key for scripted replies. Nothing is quoted, so {"a b"} and {"a", "b"} give the same
// key.
std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}
}  // namespace

void setOriginalErrorOutput(int fd) {
  if (fd < 0)
    ::unsetenv(kOriginalErrorVariable);
  else
    ::setenv(kOriginalErrorVariable, std::to_string(fd).c_str(), 1);
}

CommandRunner& commandRunner() {
  static ProcessCommandRunner processRunner;
  CommandRunner* r = override.load(std::memory_order_acquire);
  return r ? *r : processRunner;
}

// Only the pointer is kept: the runner must stay alive until another one, or null, is put in
// force.
void setCommandRunner(CommandRunner* runner) { override.store(runner, std::memory_order_release); }

CommandOutput ProcessCommandRunner::run(const std::vector<std::string>& argv, size_t maxOutput, double timeoutSeconds) {
  CommandOutput out;
  // Refused before anything is opened, so the caller gets the default result with started false.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return out;
  int fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copy
  // made on descriptor 1 below does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return out;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The process's original standard error where descriptor 2 is a relay: a
  // daemon the program leaves behind must not keep the relay's pipe.
  const int originalError = originalErrorOutput();
  // File actions run in the order they are added, so this copy must come before the closefrom
  // action, which closes the source descriptor.
  if (originalError >= 0) posix_spawn_file_actions_adddup2(&actions, originalError, 2);
  // Nothing of the controller stays open in the program (a daemon it starts
  // would otherwise keep the controller's sockets).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The name of a descriptor of this process means nothing in the program.
  std::vector<char*> environment;
  const size_t nameLength = std::strlen(kOriginalErrorVariable);
  // The '=' check matches the exact name only; a longer variable that merely begins with it is
  // still passed on.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, kOriginalErrorVariable, nameLength) != 0 || (*e)[nameLength] != '=') environment.push_back(*e);
  environment.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never report end of output after the program
  // exits.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return out;
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<long long>(timeoutSeconds * 1e6));
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      out.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits in slices of at most 100 ms; a slice without data, or a signal, goes round again and
    // rechecks the deadline.
    const int r = poll(&p, 1, static_cast<int>(left > 100 ? 100 : left));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output
    // Reading goes on past the limit so that the program never blocks on a full pipe. With
    // maxOutput 1000 and a first read of 4096 bytes, 1000 are kept and truncated is set; later
    // reads find room 0 and are dropped.
    const size_t room = maxOutput > out.output.size() ? maxOutput - out.output.size() : 0;
    out.output.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    if (static_cast<size_t>(n) > room) out.truncated = true;
  }
  close(fds[0]);
  if (out.timedOut) kill(pid, SIGKILL);
  int status = 0;
  // The output is closed; a program that keeps running gets until the
  // deadline to end.
  for (;;) {
    // After a kill the wait may block, since SIGKILL ends the program; before that it only polls,
    // so that the deadline can still be checked. Either way the child is reaped and leaves no
    // zombie.
    const pid_t w = waitpid(pid, &status, out.timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      out.timedOut = true;
      kill(pid, SIGKILL);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.started = true;
  out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A time-out overrides the status, even if the program managed to exit by itself just before the
  // kill.
  if (out.timedOut) out.exitStatus = -1;
  return out;
}

CommandOutput FakeCommandRunner::run(const std::vector<std::string>& argv, size_t maxOutput, double) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string command = joined(argv);
  calls_.push_back(command);
  auto it = replies_.find(command);
  // The full command wins over the program alone: "/opt/reader 2 7 6" falls back to a reply
  // scripted for "/opt/reader". The call was recorded above whether or not a reply exists.
  if (it == replies_.end() && !argv.empty()) it = replies_.find(argv[0]);
  if (it == replies_.end()) return CommandOutput{};
  CommandOutput out = it->second;
  if (out.output.size() > maxOutput) {
    out.output.resize(maxOutput);
    out.truncated = true;
  }
  return out;
}

void FakeCommandRunner::reply(const std::string& command, const std::string& output, int exitStatus) {
  std::lock_guard<std::mutex> lock(mutex_);
  CommandOutput o;
  o.started = true;
  o.exitStatus = exitStatus;
  o.output = output;
  // A second reply for the same command replaces the first.
  replies_[command] = o;
}

std::vector<std::string> FakeCommandRunner::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

}  // namespace TOLMPlatform
