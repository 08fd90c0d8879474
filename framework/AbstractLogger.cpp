/*
 * Binds a logger to its output stream, builds the text of plain and CSV lines, and finishes the
 * stream on destruction. Both constructors leave the owning pointer in stream and the raw pointer
 * used for writing in out. The line builders only return text; writing it is left to derived
 * classes.
 */
#include "framework/AbstractLogger.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Timestamp.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace TOLMZorv {
namespace Utils {

const char* const AbstractLogger::_logDateTimeFormat = "[%Y.%m.%d %H:%M:%S.%F] ";
const char* const AbstractLogger::_logDateTimeFormatNoBracket = "%Y.%m.%d %H:%M:%S.%F";

// stream is declared before out, so out can be taken from it here. The empty deleter keeps the
// shared pointer from deleting std::cout.
AbstractLogger::AbstractLogger(const std::string& loggerName, std::shared_ptr<std::ostream> shared)
    : stream(shared ? std::move(shared) : std::shared_ptr<std::ostream>(&std::cout, [](std::ostream*) {})),
      out(stream.get()),
      name(loggerName) {}

AbstractLogger::AbstractLogger(const std::string& loggerName, const std::string& filePath)
    : path(filePath), name(loggerName) {
  auto file = std::make_shared<std::ofstream>(filePath, std::ios::out | std::ios::trunc);
  if (!file->is_open())
    std::fprintf(stderr, "%s : cannot open \"%s\" for writing\n", loggerName.c_str(), filePath.c_str());
  // Kept even if opening failed: out is then a valid stream in a failed state, which discards
  // writes.
  stream = file;
  out = file.get();
}

AbstractLogger::~AbstractLogger() {
  // The stream's dynamic type decides; std::fstream does not derive from std::ofstream, so each
  // needs its own test.
  if (auto* file = dynamic_cast<std::ofstream*>(out)) {
    file->close();
  } else if (auto* file2 = dynamic_cast<std::fstream*>(out)) {
    file2->close();
  } else if (auto* text = dynamic_cast<std::ostringstream*>(out)) {
    text->str("");
  } else if (auto* text2 = dynamic_cast<std::stringstream*>(out)) {
    text2->str("");
  }
}

std::string AbstractLogger::_plainLine(const std::string& message) const {
  std::string line;
  if (datePrefix) line = Poco::DateTimeFormatter::format(Poco::LocalDateTime(), _logDateTimeFormat);
  line += name;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

std::string AbstractLogger::_csvLine(char separator, const std::string& message) const {
  // One timestamp feeds both the date and the microseconds column, so they name the same instant.
  const Poco::Timestamp now;
  std::string line;
  if (datePrefix) {
    line = Poco::DateTimeFormatter::format(Poco::LocalDateTime(now), _logDateTimeFormatNoBracket);
    line += separator;
  }
  line += std::to_string(static_cast<long long>(now.epochMicroseconds()));
  line += separator;
  line += name;
  line += separator;
  line += message;
  line += '\n';
  return line;
}

}  // namespace Utils
}  // namespace TOLMZorv
