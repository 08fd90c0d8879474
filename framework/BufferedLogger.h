#pragma once
// Loggers whose callers only queue the formatted line; a writer thread writes
// the queue out every 100 ms and flushes after more than 9 lines or at the
// latest every 2 s. At most 1000 lines wait; a further line is dropped.
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

#include <atomic>

#include "framework/AbstractLogger.h"
#include "framework/Queue.h"

namespace TOLMZorv {
namespace Utils {

class BufferedLogger : public AbstractLogger {
 public:
  static constexpr int kQueueCapacity = 1000;

  BufferedLogger(const std::string& name, const std::string& filePath, bool startThread = true);
  BufferedLogger(const std::string& name, std::shared_ptr<std::ostream> stream, bool startThread = true);
  /// Stops the writer and writes what is left.
  ~BufferedLogger() override;

  /// Queues the line; never waits for the writer.
  void doLogging(const std::string& message) override;
  /// Writes every queued line and flushes the stream.
  void flush() override;
  void start();
  /// Ends the writer thread and writes everything left.
  void stop();
  /// The writer thread.
  void runLogging();

  Queue<std::string, kQueueCapacity, QueueFullPolicy::RefuseNewest> queue;

 protected:
  virtual std::string _formatLine(const std::string& message) const { return _plainLine(message); }
  /// Writes the queued lines; the caller holds _mutex.
  int _drain();

  Poco::RunnableAdapter<BufferedLogger> _runnable;
  Poco::Thread _thread;
  Poco::FastMutex _mutex;  // serialises writing the stream (writer thread and flush)
  Poco::Event _wake;       // cuts the writer's sleep short on stop
  std::atomic<bool> running{false};
};

class CSVBufferedLogger : public BufferedLogger {
 public:
  CSVBufferedLogger(const std::string& name, char separator, const std::string& filePath, bool startThread = true);
  CSVBufferedLogger(const std::string& name, char separator, std::shared_ptr<std::ostream> stream,
                    bool startThread = true);

  char separator;

 protected:
  std::string _formatLine(const std::string& message) const override { return _csvLine(separator, message); }
};

}  // namespace Utils
}  // namespace TOLMZorv
