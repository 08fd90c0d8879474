/*
 * Turns text printed by outside tools, a board's firmware version and the end-tool reader's lines,
 * into plain records. Calibration numbers must be whole fields within range, while the status line
 * is read leniently by its leading digits. Both parsers return false on unusable text; the
 * firmware parser then leaves its record untouched, whereas the end-tool parser has already reset
 * its own.
 */
#include "control_task/identity/RobotIdentityParsers.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace TOLMHelper {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Blanks may surround the number but nothing else may: "12 " gives 12, "12a" is refused. `out` is
// written only on success.
bool wholeInt(const std::string& text, long long lo, long long hi, long long& out) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE) return false;
  while (isBlank(*end)) ++end;
  if (*end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

/// Lines at '\n', each without a '\r' before it.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

int32_t leadingInt(const std::string& text) {
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return 0;
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

bool parseFirmwareText(const std::string& text, FirmwareRecord& record) {
  const std::string line = text.substr(0, text.find_first_of("\r\n"));
  const size_t dot = line.find('.');
  if (dot == std::string::npos) return false;
  // The digits are gathered outward from the dot, so "V1.04b" gives major 1 and minor 4.
  size_t majorStart = dot;
  while (majorStart > 0 && std::isdigit(static_cast<unsigned char>(line[majorStart - 1]))) --majorStart;
  size_t minorEnd = dot + 1;
  while (minorEnd < line.size() && std::isdigit(static_cast<unsigned char>(line[minorEnd]))) ++minorEnd;
  const size_t majorDigits = dot - majorStart, minorDigits = minorEnd - dot - 1;
  // Nine digits stay below 2147483647, so atoi cannot overflow.
  if (majorDigits == 0 || minorDigits == 0 || majorDigits > 9 || minorDigits > 9) return false;
  record.text = line;
  record.major = std::atoi(line.substr(majorStart, majorDigits).c_str());
  record.minor = std::atoi(line.substr(dot + 1, minorDigits).c_str());
  // Clearing the bit of value 8 folds 9 onto 1: majors 1 and 9 give 'C', major 2 gives 'B'.
  record.revision = (record.major & ~8) == 1 ? 'C' : 'B';
  return true;
}

bool parseEndToolOutput(const std::string& output, EndToolData& data) {
  data = EndToolData{};
  const std::vector<std::string> lines = splitLines(output);
  if (lines.empty()) return false;
  data.status = leadingInt(lines[0]) != 0 ? 1 : 0;
  if (!data.status) return false;
  // The board's data is the arm's calibration: a serial line and all six zero
  // positions must be there, or the robot-spec files are used instead.
  if (lines.size() < 3 || lines[1].empty()) return false;
  data.serialNumber = lines[1];
  const std::string& zeros = lines[2];
  size_t start = 0;
  // Fields are split at single spaces, so a doubled space yields an empty field, which wholeInt
  // refuses.
  while (data.zeroCount < 6) {
    size_t end = zeros.find(' ', start);
    if (end == std::string::npos) end = zeros.size();
    long long v = 0;
    if (!wholeInt(zeros.substr(start, end - start), INT32_MIN, INT32_MAX, v)) return false;
    data.zeroPosition[data.zeroCount++] = static_cast<int32_t>(v);
    if (end >= zeros.size()) break;
    start = end + 1;
  }
  return data.zeroCount == 6;
}

}  // namespace TOLMHelper
