/*
 * Passes log lines from the calling threads through a bounded queue to a LogWriter, which gets two
 * callbacks: one drains the queue into the stream, the other flushes the stream. Construction,
 * flush and shutdown all go through that writer.
 */
#include "framework/BufferedLogger.h"

namespace TOLMZorv {
namespace Utils {

BufferedLogger::BufferedLogger(const std::string& loggerName, const std::string& filePath, bool startThread)
    : AbstractLogger(loggerName, filePath),
      _writer(
          100, 9, 19, [this] { return _drain(); }, [this] { out->flush(); }) {
  if (startThread) start();
}

BufferedLogger::BufferedLogger(const std::string& loggerName, std::shared_ptr<std::ostream> shared, bool startThread)
    : AbstractLogger(loggerName, std::move(shared)),
      _writer(
          100, 9, 19, [this] { return _drain(); }, [this] { out->flush(); }) {
  if (startThread) start();
}

// Stopping here, while queue and out still exist, lets the last lines be written before the base
// destructor closes a file.
BufferedLogger::~BufferedLogger() { stop(); }

// Formatting on the caller's thread gives the line the time of the call, not of the write.
void BufferedLogger::doLogging(const std::string& message) { queue.push(_formatLine(message)); }

int BufferedLogger::_drain() {
  int written = 0;
  std::string line;
  // Bounded, so that a flood of producers cannot keep the writer here forever.
  for (int i = 0; i < kQueueCapacity && queue.pop(line); ++i) {
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    ++written;
  }
  return written;
}

void BufferedLogger::flush() { _writer.writeAll(); }

// The base is told not to start the thread, so that it starts only after separator is set.
CSVBufferedLogger::CSVBufferedLogger(const std::string& loggerName, char sep, const std::string& filePath,
                                     bool startThread)
    : BufferedLogger(loggerName, filePath, false), separator(sep) {
  if (startThread) start();
}

CSVBufferedLogger::CSVBufferedLogger(const std::string& loggerName, char sep, std::shared_ptr<std::ostream> shared,
                                     bool startThread)
    : BufferedLogger(loggerName, std::move(shared), false), separator(sep) {
  if (startThread) start();
}

}  // namespace Utils
}  // namespace TOLMZorv
