/*
 * Turns each message into one formatted line and passes it to `out` as a single write and a flush,
 * so doLogging leaves nothing waiting in the stream's buffer. CSVLogger changes only the line
 * format and inherits flush.
 */
#include "framework/Logger.h"

namespace TOLMZorv {
namespace Utils {

Logger::Logger(const std::string& loggerName, std::shared_ptr<std::ostream> shared)
    : AbstractLogger(loggerName, std::move(shared)) {}

Logger::Logger(const std::string& loggerName, const std::string& filePath) : AbstractLogger(loggerName, filePath) {}

void Logger::doLogging(const std::string& message) {
  const std::string line = _plainLine(message);
  // Written by length, so a NUL inside the message does not cut the line short.
  out->write(line.data(), static_cast<std::streamsize>(line.size()));
  out->flush();
}

void Logger::flush() { out->flush(); }

CSVLogger::CSVLogger(const std::string& loggerName, char sep, const std::string& filePath)
    : Logger(loggerName, filePath), separator(sep) {}

CSVLogger::CSVLogger(const std::string& loggerName, char sep, std::shared_ptr<std::ostream> shared)
    : Logger(loggerName, std::move(shared)), separator(sep) {}

void CSVLogger::doLogging(const std::string& message) {
  // `separator` is read on each call, so a changed value applies from the next line.
  const std::string line = _csvLine(separator, message);
  out->write(line.data(), static_cast<std::streamsize>(line.size()));
  out->flush();
}

}  // namespace Utils
}  // namespace TOLMZorv
