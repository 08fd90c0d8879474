#pragma once
// Loggers that write each line at once, in the caller's thread. Two threads
// logging through one logger at the same moment may interleave their output.
#include <iostream>

#include "framework/AbstractLogger.h"

namespace TOLMZorv {
namespace Utils {

class Logger : public AbstractLogger {
 public:
  explicit Logger(const std::string& name,
                  std::shared_ptr<std::ostream> stream = std::shared_ptr<std::ostream>(&std::cout,
                                                                                       [](std::ostream*) {}));
  Logger(const std::string& name, const std::string& filePath);
  /// Writes "[date] name: message" and flushes.
  void doLogging(const std::string& message) override;
  void flush() override;
};

class CSVLogger : public Logger {
 public:
  CSVLogger(const std::string& name, char separator, const std::string& filePath);
  CSVLogger(const std::string& name, char separator, std::shared_ptr<std::ostream> stream);
  /// Writes "date<S>microseconds since the epoch<S>name<S>message" and flushes.
  void doLogging(const std::string& message) override;

  char separator;
};

}  // namespace Utils
}  // namespace TOLMZorv
