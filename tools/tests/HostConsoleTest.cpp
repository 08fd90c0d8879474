// The console relay between the printers and an output that may stall: a
// pipe this test reads, stops reading, or closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tools/HostConsole.h"

using ZorvHost::ConsoleRelay;

namespace {

/// Writes one line into the relay; false when the relay has not taken it
/// within five seconds (a printer would be blocked).
bool print(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

/// Reads the pipe until `last` has arrived (or ten seconds passed).
std::string readUntil(int fd, const std::string& last) {
  std::string text;
  char buffer[65536];
  while (text.find(last) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeReader() {
    ::close(fds[0]);
    fds[0] = -1;
  }
  int fds[2] = {-1, -1};
};

/// Lines "line %010d" read back in order, with the relay's notices of the
/// lines it dropped: every gap is exactly the count a notice names.
struct NumberedLines {
  long lines = 0;    ///< lines read plus lines named dropped
  long dropped = 0;  ///< lines named dropped
  long notices = 0;
  void tally(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a cut line at the end";
      const std::string l = text.substr(at, end - at);
      at = end + 1;
      long n = 0;
      if (std::sscanf(l.c_str(), "zorv_host : the output did not flow: %ld lines dropped here", &n) == 1) {
        ++notices;
        dropped += n;
        lines += n;
        continue;
      }
      ASSERT_EQ(l.rfind("line ", 0), 0u) << "not a whole line: \"" << l << "\"";
      ASSERT_EQ(std::atol(l.c_str() + 5), lines) << "a gap no notice names, before \"" << l << "\"";
      ++lines;
    }
  }
};

}  // namespace

// Far more lines than the output pipe, the relay's own pipe and its buffer
// hold together, printed while nobody reads: every print is taken at once.
// Read again, the output has the first lines (what the output pipe took),
// one line saying how many went, and the newest lines, in order, each gap
// exactly the count it names.
TEST(ConsoleRelay, AStalledOutputDropsTheOldestLinesAndSaysHowMany) {
  Pipe output;
  ConsoleRelay relay(output.fds[1], 16 * 1024);
  std::string error;
  ASSERT_TRUE(relay.start(error)) << error;
  constexpr int kLines = 200000;  // 17 bytes each, 3.4 MB
  char line[32];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "line %010d\n", i);
    ASSERT_TRUE(print(relay.inputFd(), line)) << "the relay did not take line " << i;
  }
  std::snprintf(line, sizeof line, "line %010d\n", kLines - 1);
  const std::string text = readUntil(output.fds[0], line);

  NumberedLines read;
  ASSERT_NO_FATAL_FAILURE(read.tally(text));
  std::printf("%ld lines dropped, named in %ld notices\n", read.dropped, read.notices);
  EXPECT_EQ(read.lines, kLines);
  EXPECT_GT(read.dropped, kLines / 2);
  EXPECT_EQ(static_cast<uint64_t>(read.dropped), relay.droppedLines());
  EXPECT_TRUE(relay.flush(5.0));
}

// An output that flows: every line, in order, nothing dropped, and flush
// waits until it is out. An output whose reader went away: printing goes on,
// the process lives (no SIGPIPE), and flush says the lines did not go out.
TEST(ConsoleRelay, FlowingOutputGetsEveryLineAndAClosedOneNeverStopsThePrinters) {
  {
    Pipe output;
    ConsoleRelay relay(output.fds[1]);
    std::string error;
    ASSERT_TRUE(relay.start(error)) << error;
    std::string sent;
    for (int i = 0; i < 100; ++i) {
      const std::string l = "line " + std::to_string(i) + "\n";
      ASSERT_TRUE(print(relay.inputFd(), l));
      sent += l;
    }
    EXPECT_TRUE(relay.flush(5.0));
    int waiting = 0;
    ASSERT_EQ(ioctl(output.fds[0], FIONREAD, &waiting), 0);
    EXPECT_EQ(static_cast<size_t>(waiting), sent.size()) << "flush returned before the lines were out";
    EXPECT_EQ(readUntil(output.fds[0], "line 99\n"), sent);
    EXPECT_EQ(relay.droppedLines(), 0u);
  }
  {
    Pipe output;
    output.closeReader();
    ConsoleRelay relay(output.fds[1]);
    std::string error;
    ASSERT_TRUE(relay.start(error)) << error;
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(print(relay.inputFd(), "nobody reads this line\n")) << i;
    EXPECT_FALSE(relay.flush(1.0));
  }
}

// A crash (a signal handler's call, here from a thread of the test) while the
// output is stalled and the buffer has dropped lines: what still waits comes
// out in order once the output is read again, the lines the write thread was
// writing first, each gap named, up to the last line printed. An output that
// is never read again holds the crash only until its deadline.
TEST(ConsoleRelay, ACrashWritesOutWhatStillWaitsInOrder) {
  auto nowNs = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
  };
  {
    Pipe output;
    ConsoleRelay relay(output.fds[1], 16 * 1024);
    std::string error;
    ASSERT_TRUE(relay.start(error)) << error;
    constexpr int kLines = 20000;
    char line[32];
    for (int i = 0; i < kLines; ++i) {
      std::snprintf(line, sizeof line, "line %010d\n", i);
      ASSERT_TRUE(print(relay.inputFd(), line)) << "the relay did not take line " << i;
    }
    std::thread crash([&] { relay.writeOutAtCrash(nowNs() + 30000000000ULL); });
    std::snprintf(line, sizeof line, "line %010d\n", kLines - 1);
    const std::string text = readUntil(output.fds[0], line);
    crash.join();
    NumberedLines read;
    ASSERT_NO_FATAL_FAILURE(read.tally(text));
    EXPECT_EQ(read.lines, kLines);
    EXPECT_GT(read.dropped, 0);
    EXPECT_EQ(static_cast<uint64_t>(read.dropped), relay.droppedLines());
    // Afterwards the relay takes nothing more; it still ends cleanly.
    ASSERT_TRUE(print(relay.inputFd(), "after the crash\n"));
  }
  {
    Pipe output;
    ConsoleRelay relay(output.fds[1], 16 * 1024);
    std::string error;
    ASSERT_TRUE(relay.start(error)) << error;
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(print(relay.inputFd(), "nobody reads this line again\n")) << i;
    relay.writeOutAtCrash(nowNs() + 200000000ULL);  // returns: the deadline passed
    // Read now, the stalled write ends and the relay can be destroyed.
    output.closeReader();
  }
}
