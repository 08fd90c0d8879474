#include "tools/HostConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "platform/FatalSignal.h"
#include "platform/Settings.h"
#include "platform/devices/CommandRunner.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORV_CONSOLE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORV_CONSOLE_SANITIZED 1
#endif
#endif
#ifdef ZORV_CONSOLE_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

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

// ---- async-signal-safe helpers of a crash -----------------------------------------------

uint64_t monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void pauseMs() {
  timespec ts{0, 1000000};
  ::nanosleep(&ts, nullptr);
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

/// The notice of `count` dropped lines into `text` (room for 96 bytes); its length.
size_t droppedNotice(char* text, uint64_t count) {
  static const char kBefore[] = "zorv_host : the output did not flow: ";
  static const char kAfter[] = " lines dropped here\n";
  size_t n = 0;
  for (const char* c = kBefore; *c != '\0'; ++c) text[n++] = *c;
  char digits[24];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count > 0);
  while (d > 0) text[n++] = digits[--d];
  for (const char* c = kAfter; *c != '\0'; ++c) text[n++] = *c;
  return n;
}

/// Writes `length` bytes before `deadlineNs`, never blocking past it: waits
/// for the output to take more, then writes at most what a pipe takes at
/// once. False when the output went away or took nothing in time.
bool writeBefore(int fd, const char* data, size_t length, uint64_t deadlineNs) {
  while (length > 0) {
    const uint64_t now = monotonicNs();
    if (now >= deadlineNs) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>((deadlineNs - now) / 1000000 + 1));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (r == 0) continue;
    const ssize_t n = ::write(fd, data, length < PIPE_BUF ? length : PIPE_BUF);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ConsoleRelay::ConsoleRelay(int outputFd, size_t keptBytes)
    : outputFd_(outputFd), keptBytes_(keptBytes), ring_(new char[keptBytes]) {}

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
  const int pipeBytes = ::fcntl(inputFd_, F_GETPIPE_SZ);
  pipeBytes_ = pipeBytes > 0 ? static_cast<size_t>(pipeBytes) : static_cast<size_t>(kPipeBytes);
  crashBuffer_.reset(new char[kReadChunk]);
  drainThread_ = std::thread([this] { drain(); });
  writeThread_ = std::thread([this] { write(); });
  return true;
}

void ConsoleRelay::drain() {
  drainThreadId_.store(threadId());
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  for (;;) {
    pollfd p[2] = {{readFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    // Bytes read below are not in the pipe any more, nor yet kept: a crash
    // waits for them. After a crash the pipe is the crash's to read.
    drainBusy_.store(true);
    if (crashed_.load()) {
      drainBusy_.store(false);
      return;
    }
    ssize_t n;
    do {
      n = ::read(readFd_, buffer.get(), kReadChunk);
    } while (n < 0 && errno == EINTR);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (n > 0) keepLocked(buffer.get(), static_cast<size_t>(n));
      if (n <= 0) ended_ = true;  // every writing end closed
    }
    drainBusy_.store(false);
    changed_.notify_all();
    if (n <= 0) return;
  }
}

void ConsoleRelay::keepLocked(const char* data, size_t length) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t end = tail + length;
  uint64_t head = head_.load(std::memory_order_relaxed);
  // The byte at a stream position: in the ring before `tail`, else in `data`.
  auto byteAt = [&](uint64_t position) { return position < tail ? at(position) : data[position - tail]; };
  while (end - head > keptBytes_) {
    uint64_t lineEnd = head;
    while (lineEnd < end && byteAt(lineEnd) != '\n') ++lineEnd;
    head = lineEnd < end ? lineEnd + 1 : end;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    droppedTotal_.fetch_add(1, std::memory_order_relaxed);
  }
  // The bytes of `data` still kept, in at most two pieces of the ring.
  for (uint64_t from = head > tail ? head : tail; from < end;) {
    const size_t offset = static_cast<size_t>(from % keptBytes_);
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(end - from, keptBytes_ - offset));
    std::memcpy(ring_.get() + offset, data + (from - tail), piece);
    from += piece;
  }
  head_.store(head, std::memory_order_release);
  tail_.store(end, std::memory_order_release);
}

void ConsoleRelay::write() {
  writeThreadId_.store(threadId());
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
      changed_.wait(lock, [&] { return stopping_ || ended_ || head_.load() < tail_.load() || dropped_.load() > 0; });
      // What is taken below is out of the buffer and not yet written: a
      // crash waits for it. After a crash the buffer is the crash's.
      writeBusy_.store(true);
      if (crashed_.load()) {
        writeBusy_.store(false);
        return;
      }
      const uint64_t head = head_.load(std::memory_order_relaxed);
      const uint64_t tail = tail_.load(std::memory_order_relaxed);
      const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
      if (head == tail && dropped == 0) {
        writeBusy_.store(false);
        if (stopping_ || ended_) return;
        continue;
      }
      chunk.clear();
      if (dropped > 0) {
        char notice[96];
        chunk.assign(notice, droppedNotice(notice, dropped));
        dropped_.store(0, std::memory_order_relaxed);
      }
      uint64_t take = std::min<uint64_t>(tail - head, kWriteChunk);
      if (head + take < tail) {
        uint64_t lastEnd = head + take;
        while (lastEnd > head && at(lastEnd - 1) != '\n') --lastEnd;
        if (lastEnd > head) take = lastEnd - head;
      }
      for (uint64_t from = head; from < head + take;) {
        const size_t offset = static_cast<size_t>(from % keptBytes_);
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(head + take - from, keptBytes_ - offset));
        chunk.append(ring_.get() + offset, piece);
        from += piece;
      }
      head_.store(head + take, std::memory_order_release);
    }
    if (!outputBroken_.load() && !writeAll(outputFd_, chunk.data(), chunk.size())) outputBroken_.store(true);
    writeBusy_.store(false);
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
      if (inPipe == 0 && !drainBusy_.load() && !writeBusy_.load() && head_.load() == tail_.load() &&
          dropped_.load() == 0)
        return true;
      // Woken by the threads' progress; the pipe itself is looked at again
      // every few milliseconds.
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

void ConsoleRelay::writeOutAtCrash(uint64_t deadlineNs) {
  if (readFd_ < 0 || crashed_.exchange(true)) return;
  // The threads finish what they hold (a read being kept, lines being
  // written), unless the crash is on one of them. A write thread that the
  // output keeps waiting past the deadline leaves nothing that could go out.
  const pid_t self = threadId();
  const bool onDrain = self == drainThreadId_.load();
  const bool onWrite = self == writeThreadId_.load();
  while ((drainBusy_.load() && !onDrain) || (writeBusy_.load() && !onWrite)) {
    if (monotonicNs() >= deadlineNs) return;
    pauseMs();
  }
  if (outputBroken_.load()) return;
  const uint64_t dropped = dropped_.exchange(0);
  if (dropped > 0) {
    char notice[96];
    if (!writeBefore(outputFd_, notice, droppedNotice(notice, dropped), deadlineNs)) return;
  }
  const uint64_t tail = tail_.load();
  for (uint64_t from = head_.load(); from < tail;) {
    const size_t offset = static_cast<size_t>(from % keptBytes_);
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(tail - from, keptBytes_ - offset));
    if (!writeBefore(outputFd_, ring_.get() + offset, piece, deadlineNs)) return;
    from += piece;
    head_.store(from);
  }
  // What the printers wrote that the drain thread had not read: at most what
  // the pipe held, so that a printer that goes on printing cannot keep the
  // crash here.
  for (size_t left = pipeBytes_; left > 0;) {
    pollfd p{readFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(readFd_, crashBuffer_.get(), std::min(left, kReadChunk));
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
    if (!writeBefore(outputFd_, crashBuffer_.get(), static_cast<size_t>(n), deadlineNs)) return;
  }
}

namespace {

// ---- the crash handlers (set once, before other threads start) ---------------------------

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::atomic<HostConsole*> crashConsole{nullptr};
struct sigaction previousActions[NSIG];
std::terminate_handler previousTerminate = nullptr;
/// 0 no crash yet, 1 a crash writes the last lines out, 2 done.
std::atomic<int> crashState{0};
/// The thread in std::terminate: its abort that follows says nothing again.
std::atomic<int> terminatingThread{0};
/// A crash line is out (a sanitizer's report after a signal adds none).
std::atomic<bool> crashLineWritten{false};

/// A line put together without the C library's formatting (a signal handler).
struct CrashLine {
  char text[512];
  size_t length = 0;
  void add(const char* s) {
    while (*s != '\0' && length < sizeof text - 1) text[length++] = *s++;
  }
  void add(uint64_t n) {
    char digits[24];
    int d = 0;
    do {
      digits[d++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (d > 0 && length < sizeof text - 1) text[length++] = digits[--d];
  }
};

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return nullptr;
  }
}

/// The line that says what ended the process, on which thread, and what
/// became of the arm: straight to the original error output, before the
/// lines held back. `cause` names what ended it; null: the fatal `signal`.
void writeCrashLine(const char* cause, int signal, const TOLMPlatform::FatalSignal::Report& report) {
  namespace FS = TOLMPlatform::FatalSignal;
  CrashLine line;
  line.add("zorv_host : ");
  if (cause != nullptr) {
    line.add(cause);
  } else {
    line.add("fatal signal ");
    if (const char* name = signalName(signal))
      line.add(name);
    else
      line.add(static_cast<uint64_t>(signal));
  }
  line.add(" on thread ");
  line.add(static_cast<uint64_t>(FS::threadId()));
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') {
    line.add(" \"");
    line.add(name);
    line.add("\"");
  }
  if (report.onCycle) line.add(", the control cycle's");
  line.add(": ");
  const uint64_t answerMs = static_cast<uint64_t>(FS::cycleAnswerMs());
  switch (report.outcome) {
    case FS::Outcome::kNoCycle: line.add("no control cycle runs"); break;
    case FS::Outcome::kStoppedByCycle:
      line.add("the control cycle stopped the arm (drives off, brakes on) ");
      line.add(report.periods);
      line.add(report.periods == 1 ? " period after it" : " periods after it");
      break;
    case FS::Outcome::kStoppedOnCycle: line.add("the arm was stopped from this thread (drives off, brakes on)"); break;
    case FS::Outcome::kStoppedForCycle:
      line.add("the control cycle did not answer within ");
      line.add(answerMs);
      line.add(" ms; the arm was stopped from this thread (drives off, brakes on)");
      break;
    case FS::Outcome::kNotConfirmedInTime:
      line.add("the control cycle began the emergency stop ");
      line.add(report.periods);
      line.add(" periods after it but had not confirmed it within ");
      line.add(answerMs);
      line.add(" ms");
      break;
  }
  line.add("; the lines held back follow (at most ");
  line.add(static_cast<uint64_t>(HostConsole::kCrashWriteSeconds + 0.5));
  line.add(" s)\n");
  HostConsole* console = crashConsole.load();
  const int fd = console != nullptr && console->errorOutputFd() >= 0 ? console->errorOutputFd() : 2;
  (void)writeBefore(fd, line.text, line.length,
                    monotonicNs() + static_cast<uint64_t>(HostConsole::kCrashWriteSeconds * 1e9));
}

/// What every way of a crash does first: the arm stopped, one line on it
/// (unless `line` is false), then the lines held back.
void stopTheArmAndWriteOut(const char* cause, int signal, bool line) {
  const TOLMPlatform::FatalSignal::Report report = TOLMPlatform::FatalSignal::stopTheArm(signal);
  if (line) {
    writeCrashLine(cause, signal, report);
    crashLineWritten.store(true);
  }
  if (HostConsole* console = crashConsole.load()) console->writeOutAtCrash();
  // The event handler's threads may have written the status bytes meanwhile.
  TOLMPlatform::FatalSignal::processEnds();
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  // The abort that ends std::terminate: the terminate handler said it all.
  const bool afterTerminate = signal == SIGABRT && terminatingThread.load() == TOLMPlatform::FatalSignal::threadId();
  stopTheArmAndWriteOut(nullptr, signal, !afterTerminate);
  // The process dies as it would have: the earlier disposition again. A
  // fault of the program (sent by the kernel) happens again as this handler
  // returns, with its own address and context for a sanitizer's handler; a
  // signal sent (abort, kill) is sent again, held until the return.
  ::sigaction(signal, &previousActions[signal], nullptr);
  const bool fault = info != nullptr && info->si_code > 0 && signal != SIGABRT;
  if (!fault) ::raise(signal);
  errno = savedErrno;
}

[[noreturn]] void onTerminate() {
  // The message of the handler before this one (the exception's type and
  // text) then goes straight out, after the last lines.
  terminatingThread.store(TOLMPlatform::FatalSignal::threadId());
  stopTheArmAndWriteOut("std::terminate (an exception nobody caught)", SIGABRT, true);
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

}  // namespace

void HostConsole::keepLastLinesOnCrash() {
  crashConsole.store(this);
  TOLMPlatform::FatalSignal::setCycleAnswerMs(TOLMPlatform::Settings::cycleAnswerMs());
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, &previousActions[signal]);
  previousTerminate = std::set_terminate(onTerminate);
#ifdef ZORV_CONSOLE_SANITIZED
  // A sanitizer's report ends the process without a signal: the arm stops
  // and the lines still waiting come out after the report, but they come out.
  __sanitizer_set_death_callback(
      [] { stopTheArmAndWriteOut("a sanitizer's report", SIGABRT, !crashLineWritten.load()); });
#endif
  giveThreadACrashStack();
}

void HostConsole::writeOutAtCrash() {
  const uint64_t deadline = monotonicNs() + static_cast<uint64_t>(kCrashWriteSeconds * 1e9);
  int idle = 0;
  if (!crashState.compare_exchange_strong(idle, 1)) {
    // Another thread crashed first: it writes them; it ends the process.
    while (crashState.load() == 1 && monotonicNs() < deadline + 1000000000ULL) pauseMs();
    return;
  }
  // A reader of the output that went away must not end the process with a
  // signal of its own: the crash's status is the crash's.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  if (out_) out_->writeOutAtCrash(deadline);
  if (err_) err_->writeOutAtCrash(deadline);
  if (out_) ::dup2(out_->outputFd(), 1);
  if (sameFile_ && out_) ::dup2(out_->outputFd(), 2);
  if (err_) ::dup2(err_->outputFd(), 2);
  crashState.store(2);
}

void HostConsole::giveThreadACrashStack() {
  // Given back as the thread ends.
  struct CrashStack {
    std::unique_ptr<char[]> memory;
    ~CrashStack() {
      if (!memory) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
  };
  static thread_local CrashStack crashStack;
  stack_t current{};
  // A thread that has one (a sanitizer gives each thread its own) keeps it.
  if (crashStack.memory || ::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  constexpr size_t kStackBytes = 64 * 1024;
  std::unique_ptr<char[]> memory(new char[kStackBytes]);
  stack_t stack{};
  stack.ss_sp = memory.get();
  stack.ss_size = kStackBytes;
  if (::sigaltstack(&stack, nullptr) == 0) crashStack.memory = std::move(memory);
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
