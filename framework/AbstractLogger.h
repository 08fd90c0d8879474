#pragma once
// Line loggers: each has a name and writes one line per message to a stream
// it shares with others (standard output by default) or to a file it opens,
// emptying it, and owns.
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Poco {
class Timestamp;
}

namespace TOLMZorv {
namespace Utils {

class AbstractLogger {
 public:
  /// "[%Y.%m.%d %H:%M:%S.%F] " and "%Y.%m.%d %H:%M:%S.%F" (local time, %F the
  /// microseconds in six digits).
  static const char* const _logDateTimeFormat;
  static const char* const _logDateTimeFormatNoBracket;

  /// Shares the stream (a null stream means standard output).
  AbstractLogger(const std::string& name, std::shared_ptr<std::ostream> stream);
  /// Opens the file for writing, emptying it; a file that cannot be opened is
  /// reported on standard error and every later line is lost.
  AbstractLogger(const std::string& name, const std::string& filePath);
  /// Closes a file stream (owned or shared) and empties a string stream;
  /// standard output and other streams are left alone.
  virtual ~AbstractLogger();
  AbstractLogger(const AbstractLogger&) = delete;
  AbstractLogger& operator=(const AbstractLogger&) = delete;

  virtual void doLogging(const std::string& message) = 0;
  virtual void flush() {}

  /// While enabled: formats the message (at most the format's length + 8191
  /// characters) and logs it.
  template <typename... Args>
  void printf(const char* format, Args... args) {
    if (!enabled || !format) return;
    std::vector<char> buffer(std::strlen(format) + 8192);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer.data(), buffer.size(), format, args...);
#pragma GCC diagnostic pop
    doLogging(std::string(buffer.data()));
  }
  void printTest() {}

  std::string path;                      ///< the file this logger opened; empty for a shared stream
  std::shared_ptr<std::ostream> stream;  ///< keeps the stream alive
  std::ostream* out = nullptr;           ///< the stream written to
  std::string name;
  bool enabled = true;     ///< printf logs only while set
  bool datePrefix = true;  ///< lines start with the local date and time

 protected:
  /// "[date] name: message\n" (or without the date).
  std::string _plainLine(const std::string& message) const;
  /// "date<S>microseconds<S>name<S>message\n" (or from the microseconds on).
  std::string _csvLine(char separator, const std::string& message) const;
};

}  // namespace Utils
}  // namespace TOLMZorv
