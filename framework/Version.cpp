/*
 * Splits a version text into three numbers and a suffix, leaving the defaults for whatever is
 * absent.
 */
#include "framework/Version.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace TOLMHelper {

namespace {
int32_t toInt(const std::string& piece) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(piece.c_str(), &end, 10);
  // An empty piece or a value outside 32 bits gives 0; errno is cleared beforehand because strtol
  // sets it only on failure.
  if (end == piece.c_str() || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<int32_t>(v);
}
}  // namespace

Version::Version(const std::string& versionText) {
  std::string numbers = versionText;
  // Cutting at the dash first keeps dots in the suffix out of the numbers: "1.2-rc.1" gives 1, 2,
  // 0 and "rc.1".
  const auto dash = versionText.find('-');
  if (dash != std::string::npos) {
    numbers = versionText.substr(0, dash);
    text = versionText.substr(dash + 1);
  }
  int32_t* fields[3] = {&major, &minor, &patch};
  size_t start = 0;
  for (int i = 0; i < 3 && start <= numbers.size(); ++i) {
    size_t dot = numbers.find('.', start);
    std::string piece = numbers.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    *fields[i] = toInt(piece);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
}

}  // namespace TOLMHelper
