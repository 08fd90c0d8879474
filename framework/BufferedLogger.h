#pragma once
// Loggers whose callers only queue the formatted line; a writer thread writes
// the queue out every 100 ms and flushes after more than 9 lines or at the
// latest every 2 s. At most 1000 lines wait; a further line is dropped.
#include "framework/AbstractLogger.h"
#include "framework/LogWriter.h"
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
  void start() { _writer.start(); }
  /// Ends the writer thread and writes everything left.
  void stop() { _writer.stop(); }

  Queue<std::string, kQueueCapacity, QueueFullPolicy::RefuseNewest> queue;

 protected:
  virtual std::string _formatLine(const std::string& message) const { return _plainLine(message); }
  /// Writes up to a queue's worth of lines (called by the writer).
  int _drain();

  LogWriter _writer;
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
