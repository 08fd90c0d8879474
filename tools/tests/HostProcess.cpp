/*
 * Runs a child program and gathers what it prints. start() forks it with its standard output and
 * error on a pipe or pseudo-terminal, whose near end stays in _fd. pump() moves bytes from there
 * into _output, which waitFor() searches and waitExit() keeps filling. _pid stays positive until
 * waitExit() or kill() has reaped the child, and the destructor kills before it closes _fd.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace HostTesting {

namespace {

using Clock = std::chrono::steady_clock;

double secondsLeft(Clock::time_point end) { return std::chrono::duration<double>(end - Clock::now()).count(); }

}  // namespace

HostProcess::~HostProcess() {
  kill();
  if (_fd >= 0) ::close(_fd);
}

bool HostProcess::start(const std::string& program, const std::vector<std::string>& args, Console console) {
  _terminal = console == Console::Terminal;
  int childEnd = -1;
  std::string slaveName;
  if (_terminal) {
    _fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_fd < 0 || ::grantpt(_fd) != 0 || ::unlockpt(_fd) != 0) return false;
    // ptsname may return a static buffer, so the name is copied; the child opens it after the
    // fork.
    slaveName = ::ptsname(_fd);
  } else {
    int fds[2];
    // Close-on-exec keeps both ends out of the new program; the copies dup2 makes on 1 and 2 lack
    // the flag and survive.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    _fd = fds[0];
    childEnd = fds[1];
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  _pid = ::fork();
  if (_pid < 0) return false;
  if (_pid == 0) {
    if (_terminal) {
      // A session of its own whose controlling terminal is the new one, as a
      // shell in a terminal window has.
      ::setsid();
      const int slave = ::open(slaveName.c_str(), O_RDWR);
      if (slave < 0) ::_exit(127);
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
    } else {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(childEnd, 1);
      ::dup2(childEnd, 2);
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // While this process held a writing end too, the pipe would never report its end after the child
  // exits.
  if (childEnd >= 0) ::close(childEnd);
  return true;
}

void HostProcess::pump(double seconds) {
  char buffer[65536];
  // Fractions of a millisecond are cut off: 0.02 s gives 20, 0.0004 s gives 0, a poll that doesn't
  // wait.
  int timeoutMs = seconds > 0 ? static_cast<int>(seconds * 1000) : 0;
  for (;;) {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    const ssize_t n = ::read(_fd, buffer, sizeof buffer);
    if (n <= 0) {
      // The other end is closed (EIO on a terminal whose programs all ended):
      // no busy loop for a caller that waits.
      if (timeoutMs > 0) ::usleep(static_cast<useconds_t>(std::min(timeoutMs, 10)) * 1000);
      return;
    }
    _output.append(buffer, static_cast<size_t>(n));
    timeoutMs = 0;  // then what is there, without waiting
  }
}

bool HostProcess::waitFor(const std::string& text, double seconds) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Searches everything read since the start, so text that came before this call counts, even with
  // no time left.
  while (_output.find(text) == std::string::npos) {
    const double left = secondsLeft(end);
    if (left <= 0) return false;
    pump(std::min(left, 0.1));
  }
  return true;
}

void HostProcess::interrupt() {
  if (_terminal) {
    // The terminal's line discipline turns this byte into SIGINT for the foreground process group.
    const char ctrlC = 0x03;
    (void)!::write(_fd, &ctrlC, 1);
  } else if (_pid > 0) {
    ::kill(_pid, SIGINT);
  }
}

bool HostProcess::waitExit(double seconds, int& status, bool read) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    if (_pid <= 0) return false;
    const pid_t done = ::waitpid(_pid, &status, WNOHANG);
    if (done == _pid) {
      // A reaped pid may be reused, so kill() must not signal it later.
      _pid = -1;
      if (read) pump(0.2);  // what is still on its way
      return true;
    }
    const double left = secondsLeft(end);
    if (left <= 0) return false;
    // Reading lets a child blocked on a full pipe go on and exit.
    if (read)
      pump(std::min(left, 0.02));
    else
      ::usleep(10000);
  }
}

void HostProcess::kill() {
  if (_pid <= 0) return;
  // setsid() made the child's pid its group id too; the second call reaches a child that has not
  // got that far.
  if (_terminal) ::kill(-_pid, SIGKILL);
  ::kill(_pid, SIGKILL);
  int status = 0;
  ::waitpid(_pid, &status, 0);
  _pid = -1;
}

std::string wordAfter(const std::string& text, const std::string& mark) {
  const size_t at = text.find(mark);
  if (at == std::string::npos) return "";
  // With mark "port ", "port 80, ok" gives "80"; the first occurrence of the mark counts.
  const size_t from = at + mark.size();
  const size_t end = text.find_first_of(" ,\r\n", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace HostTesting
