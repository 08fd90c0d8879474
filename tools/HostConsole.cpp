#include "tools/HostConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/devices/CommandRunner.h"

namespace ZorvHost {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
/// The write thread takes at most this much at a time, up to the last line
/// end in it, so a notice of dropped lines always starts a line.
constexpr size_t kWriteChunk = 64 * 1024;

bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ConsoleRelay::ConsoleRelay(int outputFd, size_t keptBytes) : outputFd_(outputFd), keptBytes_(keptBytes) {}

ConsoleRelay::~ConsoleRelay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (drainThread_.joinable()) drainThread_.join();
  if (writeThread_.joinable()) writeThread_.join();
  for (int fd : {inputFd_, readFd_, wakeFd_})
    if (fd >= 0) ::close(fd);
}

bool ConsoleRelay::start(std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("no pipe for the console: ") + std::strerror(errno);
    return false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    error = std::string("no event for the console: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  readFd_ = fds[0];
  inputFd_ = fds[1];
  (void)::fcntl(inputFd_, F_SETPIPE_SZ, kPipeBytes);  // less is taken as given
  drainThread_ = std::thread([this] { drain(); });
  writeThread_ = std::thread([this] { write(); });
  return true;
}

void ConsoleRelay::drain() {
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  for (;;) {
    pollfd p[2] = {{readFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      draining_ = true;  // bytes read below are not in the pipe any more, nor yet kept
    }
    ssize_t n;
    do {
      n = ::read(readFd_, buffer.get(), kReadChunk);
    } while (n < 0 && errno == EINTR);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      draining_ = false;
      if (n > 0) keepLocked(buffer.get(), static_cast<size_t>(n));
      if (n <= 0) ended_ = true;  // every writing end closed
    }
    changed_.notify_all();
    if (n <= 0) return;
  }
}

void ConsoleRelay::keepLocked(const char* data, size_t length) {
  kept_.append(data, length);
  while (kept_.size() - head_ > keptBytes_) {
    const size_t end = kept_.find('\n', head_);
    head_ = end == std::string::npos ? kept_.size() : end + 1;
    ++dropped_;
    droppedTotal_.fetch_add(1, std::memory_order_relaxed);
  }
  if (head_ > keptBytes_) {
    kept_.erase(0, head_);
    head_ = 0;
  }
}

void ConsoleRelay::write() {
  // A reader of the output that went away (EPIPE) ends the writing, never
  // the process: the signal stays blocked on this thread.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::string chunk;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ended_ || head_ < kept_.size() || dropped_ > 0; });
      if (head_ == kept_.size() && dropped_ == 0) {
        if (stopping_ || ended_) return;
        continue;
      }
      chunk.clear();
      if (dropped_ > 0) {
        char notice[128];
        std::snprintf(notice, sizeof notice, "zorv_host : the output did not flow: %llu lines dropped here\n",
                      static_cast<unsigned long long>(dropped_));
        chunk = notice;
        dropped_ = 0;
      }
      size_t take = std::min(kept_.size() - head_, kWriteChunk);
      if (head_ + take < kept_.size()) {
        const size_t lastEnd = kept_.rfind('\n', head_ + take - 1);
        if (lastEnd != std::string::npos && lastEnd >= head_) take = lastEnd + 1 - head_;
      }
      chunk.append(kept_, head_, take);
      head_ += take;
      writing_ = true;
    }
    if (!outputBroken_.load() && !writeAll(outputFd_, chunk.data(), chunk.size())) outputBroken_.store(true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writing_ = false;
    }
    changed_.notify_all();
  }
}

bool ConsoleRelay::flush(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int inPipe = 0;
    if (::ioctl(readFd_, FIONREAD, &inPipe) != 0) inPipe = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (outputBroken_.load()) return false;
      if (inPipe == 0 && !draining_ && !writing_ && head_ == kept_.size() && dropped_ == 0) return true;
      // Woken by the threads' progress; the pipe itself is looked at again
      // every few milliseconds.
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

bool HostConsole::takeOver(std::string& error) {
  struct stat outStat {};
  struct stat errStat {};
  const bool outOpen = ::fstat(1, &outStat) == 0;
  const bool errOpen = ::fstat(2, &errStat) == 0;
  if (!outOpen && !errOpen) return true;  // nothing to print to
  // One relay when both go to the same file (a terminal, "2>&1"): the lines
  // keep their order.
  const bool same = outOpen && errOpen && outStat.st_dev == errStat.st_dev && outStat.st_ino == errStat.st_ino;
  std::fflush(stdout);
  std::fflush(stderr);
  auto relayFor = [&](int fd) -> ConsoleRelay* {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      error = std::string("cannot keep the output: ") + std::strerror(errno);
      return nullptr;
    }
    auto* relay = new ConsoleRelay(copy);
    if (!relay->start(error)) {
      delete relay;
      ::close(copy);
      return nullptr;
    }
    return relay;
  };
  if (outOpen) out_ = relayFor(1);
  if (errOpen && !same) err_ = relayFor(2);
  if ((outOpen && !out_) || (errOpen && !same && !err_)) {
    // Nothing is taken over; a relay already started idles harmlessly.
    out_ = err_ = nullptr;
    return false;
  }
  sameFile_ = same;
  if (out_) ::dup2(out_->inputFd(), 1);
  if (same) ::dup2(out_->inputFd(), 2);
  if (err_) ::dup2(err_->inputFd(), 2);
  // The programs the tasks start write their errors to the original: a
  // daemon one of them leaves behind must not hold the relay's pipe (nor
  // write into it once the host is gone).
  TOLMPlatform::setOriginalErrorOutput(errorOutputFd());
  return true;
}

int HostConsole::errorOutputFd() const {
  if (err_) return err_->outputFd();
  return sameFile_ && out_ ? out_->outputFd() : -1;
}

void HostConsole::flush(double seconds) {
  std::fflush(stdout);
  std::fflush(stderr);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (ConsoleRelay* relay : {out_, err_}) {
    if (!relay) continue;
    const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
    relay->flush(left > 0.0 ? left : 0.0);
  }
}

}  // namespace ZorvHost
