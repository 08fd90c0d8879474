#pragma once
// Logger for real-time threads: a call copies a time stamp and the text into a
// ring of 8192 items held inside the logger (the oldest overwritten when full)
// and never allocates or waits; a writer thread writes the items every 1 ms as
//   <time stamp in microseconds + 32400000000> TAB <name> TAB <text>
// (the control box's fixed nine-hour offset). An RTLogger holds about 64 MiB:
// allocate it, never put it on a stack.
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "framework/LogWriter.h"
#include "framework/Queue.h"

namespace TOLMZorv {
namespace Utils {

class RTLogger {
 public:
  static constexpr int kQueueCapacity = 8192;
  static constexpr int kTextSize = 8192;
  static constexpr int64_t kTimeOffsetMicros = 32400000000LL;

  struct LogItem {
    int64_t timestamp = -1;  ///< microseconds since the Unix epoch
    char text[kTextSize] = {};
  };

  /// Opens the file, emptying it; starts the writer when `startThread`.
  RTLogger(const std::string& name, const std::string& filePath, bool startThread = true);
  /// Stops the writer, writes what is left and closes the file.
  virtual ~RTLogger();
  RTLogger(const RTLogger&) = delete;
  RTLogger& operator=(const RTLogger&) = delete;

  /// Queues the text (at most 8191 characters) with the current time.
  virtual void doLogging(const char* text);
  /// Writes every queued item and flushes the file.
  virtual void flush();
  /// Queues the text with the given time stamp (microseconds since the epoch).
  void logAt(int64_t timestampMicros, const char* text);

  /// While enabled: formats into at most 8191 characters and queues the text.
  template <typename... Args>
  void printf(const char* format, Args... args) {
    if (!enabled || !format) return;
    char buffer[kTextSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, sizeof(buffer), format, args...);
#pragma GCC diagnostic pop
    doLogging(buffer);
  }

  void start() { _writer.start(); }
  /// Ends the writer thread and writes everything left.
  void stop() { _writer.stop(); }

  std::string path;
  std::shared_ptr<std::ostream> stream;
  std::ostream* out = nullptr;
  std::string name;
  bool enabled = true;

  Queue<LogItem, kQueueCapacity> queue;

 private:
  int _drain();  // called by the writer

  LogItem _popped;  // the writer's copy of the item being written
  LogWriter _writer;
};

/// Diagnostic thread that measures sleeping and yielding through an RTLogger
/// on "/home/user/release/TasksDeployment/TestLog/RtThreadTest.txt".
class RtThreadTest : public Poco::Runnable {
 public:
  RtThreadTest();
  ~RtThreadTest() override;
  /// Starts the thread at FIFO priority 99 where permitted.
  void start();
  void stop();
  void run() override;

 private:
  Poco::Thread _thread;
  bool _threadUsed = false;
  std::unique_ptr<RTLogger> _logger;
  std::atomic<bool> running{false};
};

}  // namespace Utils
}  // namespace TOLMZorv
