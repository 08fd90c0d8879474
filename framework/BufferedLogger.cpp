#include "framework/BufferedLogger.h"

namespace TOLMZorv {
namespace Utils {

BufferedLogger::BufferedLogger(const std::string& loggerName, const std::string& filePath, bool startThread)
    : AbstractLogger(loggerName, filePath), _runnable(*this, &BufferedLogger::runLogging) {
  if (startThread) start();
}

BufferedLogger::BufferedLogger(const std::string& loggerName, std::shared_ptr<std::ostream> shared, bool startThread)
    : AbstractLogger(loggerName, std::move(shared)), _runnable(*this, &BufferedLogger::runLogging) {
  if (startThread) start();
}

BufferedLogger::~BufferedLogger() { stop(); }

void BufferedLogger::doLogging(const std::string& message) { queue.push(_formatLine(message)); }

void BufferedLogger::start() {
  if (running.exchange(true)) return;
  _wake.reset();
  _thread.start(_runnable);
}

void BufferedLogger::stop() {
  if (!running.exchange(false)) return;
  _wake.set();
  _thread.join();
  flush();
}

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

void BufferedLogger::flush() {
  Poco::FastMutex::ScopedLock lock(_mutex);
  while (queue.size() > 0 && _drain() > 0) {
  }
  out->flush();
}

void BufferedLogger::runLogging() {
  int written = 0;
  int wakeups = 0;
  while (running) {
    _wake.tryWait(100);
    ++wakeups;
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (queue.size() > 0) written += _drain();
    if (written > 9 || wakeups > 19) {
      out->flush();
      written = 0;
      wakeups = 0;
    }
  }
}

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
