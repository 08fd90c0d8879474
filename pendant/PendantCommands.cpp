#include "pendant/PendantCommands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace TOLMZorv {
namespace HRI {
namespace PendantCommands {

namespace {
constexpr size_t kMaxOutput = 1 << 20;

int waitFor(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
}  // namespace

int run(const std::vector<std::string>& argv, std::string* output, double timeoutSeconds) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (output && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) close(pipeFds[1]);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(timeoutSeconds * 1e6));
  if (rc != 0) {
    if (output) close(pipeFds[0]);
    return -1;
  }
  if (output) {
    output->clear();
    char chunk[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pipeFds[0], POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = read(pipeFds[0], chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (output->size() < kMaxOutput) output->append(chunk, std::min(static_cast<size_t>(n), kMaxOutput - output->size()));
    }
    close(pipeFds[0]);
  }
  return waitFor(pid, deadline);
}

namespace {
// A program that could not be found: the spawn itself succeeds (the child
// fails to execute it) and the child ends with 127.
bool started(int status) { return status != -1 && status != 127; }
}  // namespace

bool adbDevices(std::string& output) { return started(run({"adb", "devices"}, &output)); }

bool adbForward(int port) {
  const std::string spec = "tcp:" + std::to_string(port);
  std::string ignored;
  return started(run({"adb", "forward", spec, spec}, &ignored));
}

void adbKillServer() { run({"sudo", "adb", "kill-server"}); }

void setDriveBrake(int busPosition, bool hold) {
  run({"sudo", "ethercattool", "download", "-p" + std::to_string(busPosition), "-t", "uint32", "0x60fe", "0x2",
       hold ? "0x0" : "0xAAAA"});
}

}  // namespace PendantCommands
}  // namespace HRI
}  // namespace TOLMZorv
