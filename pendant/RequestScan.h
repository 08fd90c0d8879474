#pragma once
// A cheap look at a request text before the JSON library parses it into a
// tree: how many JSON values it holds, how deep it nests and how long its
// longest string or number is, stopping as soon as one passes its limit, and
// where the value of its top-level "id" is. The tree costs about a hundred
// bytes per value and the library's reader recurses per level, so a frame of
// 64 MiB of "0," once took gigabytes and minutes; a single string of 64 MiB
// is one value, yet the reader copies and decodes it several times over
// (400 MB and 3 s). The scan takes one pass over the bytes and no memory.
//
// The scan reads tokens as the request parser does: strings with their
// backslash escapes, comments (/* ... */ and // to the end of the line),
// brackets, and runs of other characters (numbers, literals, junk). Every
// value counts once: each array or object, each string that is not an
// object's key, each run. A key is a string right after '{' or after ',' in
// an object. A token's length is its bytes as written: a string's between
// its quotes (escapes as they stand; a key is a string too), a run's all of
// it; comments have none (the reader skips them). For a valid text the count
// and the depth are exactly the tree's; for any other text the parser stops
// at its first error, and up to there the scan saw what the parser saw, so
// the count never falls short of what the parser builds, nor a string or
// number it decodes beyond the longest token.
//
// Threads: none of its own; no shared state.
#include <cstddef>

namespace TOLMZorv {
namespace HRI {

class RequestScan {
 public:
  struct Limits {
    size_t maxValues;      ///< values a request may hold
    int maxDepth;          ///< arrays and objects a value may be nested in, the outermost included
    size_t maxTokenBytes;  ///< bytes of one string or run (see above)
  };

  enum class Verdict {
    Within,         ///< within every limit
    TooManyValues,  ///< more values than maxValues
    TooDeep,        ///< nested deeper than maxDepth
    TooLongToken,   ///< a string or run longer than maxTokenBytes
  };

  struct Result {
    Verdict verdict = Verdict::Within;
    /// Values counted (up to the first beyond the limit).
    size_t values = 0;
    /// Deepest nesting seen (up to the first level beyond the limit).
    int depth = 0;
    /// Longest string or run seen, bytes (up to the first beyond the limit,
    /// whose length is then maxTokenBytes + 1: the scan stops there).
    size_t longestToken = 0;
    /// Byte range of the value of the first top-level "id" member when that
    /// value is a string, number or literal; idEnd == idBegin when none.
    size_t idBegin = 0;
    size_t idEnd = 0;
  };

  /// Scans `length` bytes of `text`.
  static Result scan(const char* text, size_t length, const Limits& limits);
};

}  // namespace HRI
}  // namespace TOLMZorv
