#include "pendant/RequestScan.h"

#include <cstring>
#include <vector>

namespace TOLMZorv {
namespace HRI {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Ends a run of other characters: what the parser reads as a token of its own.
bool endsRun(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"' || c == '/';
}

}  // namespace

RequestScan::Result RequestScan::scan(const char* text, size_t length, const Limits& limits) {
  Result result;
  // Whether each open level is an object, outermost first.
  std::vector<bool> objects;
  objects.reserve(limits.maxDepth > 0 ? static_cast<size_t>(limits.maxDepth) + 1 : 1);
  bool expectKey = false;
  bool idFound = false;
  bool nextIsId = false;  // the last key was the top-level "id"

  // One value starting at `begin` (a scalar ending at `end`, or a container
  // when end < begin): counted; recorded as the id when it is one.
  auto value = [&](size_t begin, size_t end, bool scalar) {
    ++result.values;
    if (nextIsId) {
      nextIsId = false;
      idFound = true;
      if (scalar) {
        result.idBegin = begin;
        result.idEnd = end;
      }
    }
    expectKey = false;
    if (result.values > limits.maxValues) result.verdict = Verdict::TooManyValues;
  };

  // A string or run of `bytes` so far: recorded; false (and the verdict)
  // once it is beyond the limit.
  auto tokenWithin = [&](size_t bytes) {
    const bool within = bytes <= limits.maxTokenBytes;
    if (!within) bytes = limits.maxTokenBytes + 1;  // an escape may have read one byte further
    if (bytes > result.longestToken) result.longestToken = bytes;
    if (!within) result.verdict = Verdict::TooLongToken;
    return within;
  };

  size_t i = 0;
  while (i < length && result.verdict == Verdict::Within) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '/' && i + 1 < length && text[i + 1] == '*') {
      const char* close = nullptr;
      for (size_t k = i + 2; k + 1 < length; ++k)
        if (text[k] == '*' && text[k + 1] == '/') {
          close = text + k;
          break;
        }
      i = close != nullptr ? static_cast<size_t>(close - text) + 2 : length;
    } else if (c == '/' && i + 1 < length && text[i + 1] == '/') {
      i += 2;
      while (i < length && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '"') {
      const size_t begin = i++;
      bool closed = false;
      // The bytes between the quotes; the scan stops at the first one beyond
      // the limit, so a refused string costs no more than the limit.
      const size_t stop = length - begin - 1 > limits.maxTokenBytes ? begin + 2 + limits.maxTokenBytes : length;
      while (i < stop) {
        const char s = text[i++];
        if (s == '\\') {
          if (i < length) ++i;
        } else if (s == '"') {
          closed = true;
          break;
        }
      }
      if (!tokenWithin(i - begin - 1 - (closed ? 1 : 0))) break;
      if (expectKey) {
        expectKey = false;
        nextIsId = !idFound && objects.size() == 1 && i - begin == 4 && std::memcmp(text + begin, "\"id\"", 4) == 0;
      } else {
        value(begin, i, true);
      }
    } else if (c == '{' || c == '[') {
      value(i, i, false);
      if (result.verdict != Verdict::Within) break;
      objects.push_back(c == '{');
      if (static_cast<int>(objects.size()) > result.depth) result.depth = static_cast<int>(objects.size());
      if (result.depth > limits.maxDepth) result.verdict = Verdict::TooDeep;
      expectKey = c == '{';
      ++i;
    } else if (c == '}' || c == ']') {
      if (!objects.empty()) objects.pop_back();
      expectKey = false;
      ++i;
    } else if (c == ',') {
      expectKey = !objects.empty() && objects.back();
      ++i;
    } else if (c == ':') {
      expectKey = false;
      ++i;
    } else {
      // A number, a literal or junk (a lone '/' too): one value.
      const size_t begin = i++;
      const size_t stop = length - begin > limits.maxTokenBytes ? begin + limits.maxTokenBytes + 1 : length;
      while (i < stop && !endsRun(text[i])) ++i;
      if (!tokenWithin(i - begin)) break;
      value(begin, i, true);
    }
  }
  return result;
}

}  // namespace HRI
}  // namespace TOLMZorv
