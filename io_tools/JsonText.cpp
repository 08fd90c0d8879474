/*
 * Parses JSON held in memory or in a file and turns failures into a state or a false result with a
 * one-line reason. Reading a file goes in three steps: the system is asked about the path, the
 * bytes are loaded, and the text goes to the in-memory parser, whose answer settles the state.
 * Both entry points clear the caller's value first, so nothing from an earlier read survives a
 * failure.
 */
#include "io_tools/JsonText.h"

#include <json/reader.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>

namespace TOLMZorv {
namespace HRI {

namespace {

/// The parser's first error on one line ("* Line 1, Column 2\n  Syntax error:
/// ..." becomes "Line 1, Column 2: Syntax error: ...").
std::string firstError(const std::string& errors) {
  std::string line;
  size_t at = 0;
  int lines = 0;
  // Two non-blank lines make up one error, its position and its message; the errors after it are
  // dropped.
  while (at < errors.size() && lines < 2) {
    size_t end = errors.find('\n', at);
    if (end == std::string::npos) end = errors.size();
    std::string piece = errors.substr(at, end - at);
    // A line of only blanks and stars finds no start, becomes empty and is not counted.
    const size_t start = piece.find_first_not_of(" *");
    piece = start == std::string::npos ? std::string() : piece.substr(start);
    if (!piece.empty()) {
      line += (lines == 0 ? "" : ": ") + piece;
      ++lines;
    }
    at = end + 1;
  }
  return line.empty() ? std::string("not JSON") : line;
}

bool fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

}  // namespace

bool parseJsonText(const std::string& text, Json::Value& value, std::string* why) {
  value = Json::Value();
  if (text.empty()) return fail(why, "the text is empty");
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsing goes into a local value, so a text that fails halfway leaves no partial tree with
    // the caller.
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return fail(why, firstError(errors));
    value = std::move(parsed);
    return true;
  } catch (const std::exception& e) {
    value = Json::Value();
    return fail(why, e.what());
  } catch (...) {
    value = Json::Value();
    return fail(why, "the JSON reader failed: an exception that is not a std::exception");
  }
}

JsonFileRead readJsonFile(const std::string& path, Json::Value& value) {
  value = Json::Value();
  JsonFileRead result;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so no file can be there either.
    // Other errors, such as a denied search, leave open whether one exists and count as
    // unreadable.
    if (errno == ENOENT || errno == ENOTDIR) return result;  // kMissing
    result.state = JsonFileState::kUnreadable;
    result.why = std::strerror(errno);
    return result;
  }
  result.regularFile = S_ISREG(st.st_mode);
  // Set ahead of the steps below, so each early return reports unreadable; only a successful parse
  // changes it.
  result.state = JsonFileState::kUnreadable;
  // Tested before opening, because on POSIX systems opening a folder for reading can succeed and
  // only the read fails.
  if (S_ISDIR(st.st_mode)) {
    result.why = "it is a folder";
    return result;
  }
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // The stream need not set errno, and the system's text for 0 would speak of success; EACCES
      // stands in then.
      result.why = std::strerror(errno != 0 ? errno : EACCES);
      return result;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
      result.why = "read error";
      return result;
    }
    text = bytes.str();
  } catch (const std::exception& e) {
    result.why = e.what();
    return result;
  }
  if (text.empty()) {
    result.why = "the file is empty";
    return result;
  }
  if (!parseJsonText(text, value, &result.why)) return result;
  result.state = JsonFileState::kRead;
  return result;
}

}  // namespace HRI
}  // namespace TOLMZorv
