#pragma once
// The writer thread of a queued logger: wakes every period, writes what its
// logger has queued and flushes the stream after more than `flushAfterLines`
// lines or more than `flushAfterWakeups` wake-ups since the last flush.
// Writing (by the thread or by writeAll from another thread) is serialised by
// the writer's mutex; the logger's producers never take it.
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

#include <atomic>
#include <functional>

namespace TOLMZorv {
namespace Utils {

class LogWriter {
 public:
  /// `drain` writes queued lines (a bounded number per call) and answers how
  /// many; `flushStream` flushes the output.
  LogWriter(long periodMs, int flushAfterLines, int flushAfterWakeups, std::function<int()> drain,
            std::function<void()> flushStream);
  ~LogWriter() { stop(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void start();
  /// Ends the thread after its current pass and writes everything left.
  void stop();
  /// Writes every queued line and flushes.
  void writeAll();
  bool isRunning() const { return _running.load(); }

 private:
  void _run();

  const long _periodMs;
  const int _flushAfterLines;
  const int _flushAfterWakeups;
  std::function<int()> _drain;
  std::function<void()> _flushStream;
  Poco::RunnableAdapter<LogWriter> _runnable;
  Poco::Thread _thread;
  Poco::FastMutex _mutex;
  Poco::Event _wake;  // cuts the sleep short on stop
  std::atomic<bool> _running{false};
};

}  // namespace Utils
}  // namespace TOLMZorv
