#pragma once
// Small helpers shared by the logging task's tests.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/TestEnvironment.h"

namespace LoggingTest {

/// A simulated disk this large keeps every test's logs far below the clean-up
/// threshold, whatever the machine's own disk holds, bytes.
constexpr uint64_t kRoomyDisk = uint64_t{1} << 40;

/// Standard output captured around a task's construction (its bind lines).
/// A test that failed while it held the output gives it back in TearDown,
/// with the failure, which is then seen (and the next test can take it).
class CapturesStdout {
 protected:
  void captureStdout() {
    ::testing::internal::CaptureStdout();
    capturing = true;
  }
  std::string capturedStdout() {
    capturing = false;
    return ::testing::internal::GetCapturedStdout();
  }
  void giveBackCapturedStdout() {
    if (capturing) std::fputs(capturedStdout().c_str(), stdout);
  }

 private:
  bool capturing = false;
};

/// Polls `condition` every 5 ms for at most `seconds`; whether it came true.
inline bool waitFor(const std::function<bool()>& condition, double seconds = 120.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Poco::Thread::sleep(5);
  }
  return true;
}

/// Names of the files in `dir` that start with `prefix`, sorted.
inline std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// Occurrences of `needle` in `text`.
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

/// Sample dumps in the log folder (a file holds two dumps that started in one
/// second) and whether every one is whole: `rows` rows of `axes` drive
/// columns and the closing empty lines.
struct DumpCount {
  unsigned dumps = 0;
  bool whole = true;
};
inline DumpCount countDumps(const std::string& dir, size_t rows, size_t axes = 6) {
  DumpCount c;
  for (const std::string& name : filesStartingWith(dir, "EventBuffLog_")) {
    const std::string text = ZorvTesting::readFile(dir + "/" + name);
    const size_t n = countOf(text, "Logging Time = ");
    c.dumps += static_cast<unsigned>(n);
    if (countOf(text, "\n\n\n") != n || countOf(text, "],  ") != n * rows * axes) c.whole = false;
  }
  return c;
}

}  // namespace LoggingTest
