#pragma once
// Reading JSON that comes from outside the process: the files of the pendant
// folder (the user configuration, the default-program slots, the tools file)
// and program texts sent by clients. Every reader goes through here, so a
// text that does not parse is one answer, "unreadable" with its reason,
// whatever the JSON library makes of it: a syntax error is reported, but
// nesting deeper than the reader's limit, for one, raises an exception
// inside the library (a slot file of 200,000 '[' once stopped every
// start-up).
//
// The reader's settings are the library's defaults: comments are allowed and
// kept with the values (a file written back keeps them), the nesting depth is
// bounded, trailing text after the value is ignored.
//
// Threads: any thread except the real-time cycle (it allocates and reads
// files). No shared state.
#include <json/value.h>

#include <string>

namespace TOLMZorv {
namespace HRI {

/// Parses `text`. False when it does not parse, which includes an empty text
/// and nesting beyond the reader's limit: `value` is then null and `why` (when
/// given) holds the reason on one line. Never throws.
bool parseJsonText(const std::string& text, Json::Value& value, std::string* why = nullptr);

/// What reading a JSON file gave.
enum class JsonFileState {
  kRead,        ///< read and parsed
  kMissing,     ///< there is no file
  kUnreadable,  ///< there is one, but it cannot be read or does not parse
};

struct JsonFileRead {
  JsonFileState state = JsonFileState::kMissing;
  /// The reason on one line (kUnreadable only): "the file is empty", the
  /// parser's first error, or the system's error text.
  std::string why;
  /// The path names a regular file (whether or not it reads).
  bool regularFile = false;
};

/// Reads and parses the whole file at `path`; `value` is null unless kRead.
/// Never throws.
JsonFileRead readJsonFile(const std::string& path, Json::Value& value);

}  // namespace HRI
}  // namespace TOLMZorv
