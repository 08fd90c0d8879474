/*
 * Turns attribute text of the markup object's current row element into checked values, and words
 * the reason when a value will not do. The strict readers and the bound check return false after
 * filling refusal.reason, and that non-empty reason is what makes readRows drop its copy of the
 * record. Their out argument is written only on success.
 */
#include "platform/ParameterFileRows.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace TOLMPlatform {

std::string rowName(const CMarkup& xml, const char* row) {
  const std::string index = xml.GetAttrib("index");
  return index.empty() ? std::string(row) : std::string(row) + " index=\"" + index + "\"";
}

namespace {

/// Nothing but blanks from `end` on.
bool onlyBlanks(const char* end) {
  for (; *end != '\0'; ++end)
    if (!std::isspace(static_cast<unsigned char>(*end))) return false;
  return true;
}

}  // namespace

bool rowNumber(const CMarkup& xml, const char* row, const char* name, double& out, RowRefusal& refusal) {
  const std::string text = xml.GetAttrib(name);
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  // strtod stops quietly at the first character it cannot use, so the rest is checked too: "1.5kg"
  // leaves end at "k" and is refused. A missing attribute reads as "" and leaves end at s.
  if (end == s || errno == ERANGE || !std::isfinite(v) || !onlyBlanks(end)) {
    refusal.reason = rowName(xml, row) + ": " + name + "=\"" + text + "\" is not a number";
    return false;
  }
  out = v;
  return true;
}

bool rowWholeNumber(const CMarkup& xml, const char* row, const char* name, long& out, RowRefusal& refusal) {
  const std::string text = xml.GetAttrib(name);
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  // Base 10 stops at a decimal point, so "2.0" leaves ".0" behind and is refused.
  if (end == s || errno == ERANGE || !onlyBlanks(end)) {
    refusal.reason = rowName(xml, row) + ": " + name + "=\"" + text + "\" is not a whole number";
    return false;
  }
  out = v;
  return true;
}

bool rowInBounds(const CMarkup& xml, const char* row, const char* bound, RowRefusal& refusal) {
  if (bound == nullptr || bound[0] == '\0') return true;
  refusal.reason = rowName(xml, row) + ": " + bound;
  return false;
}

long rowInteger(const CMarkup& xml, const char* name) {
  const std::string text = xml.GetAttrib(name);
  return std::strtol(text.c_str(), nullptr, 10);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace TOLMPlatform
