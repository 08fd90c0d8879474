#pragma once
// Seeded mutation of JSON documents for the smoke runs of the fuzz entries:
// a tree mutation (a node replaced by a value of the caller's choosing,
// removed, duplicated or swapped with its neighbour), a byte mutation of the
// written text, the damage a file can suffer (nesting beyond any reader's
// limit, a cut, random bytes, nothing at all), and the run count
// ("ZORV_FUZZ_RUNS" overrides the default).
#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ZorvTesting {

inline Json::Value parseJson(const std::string& text, bool allowComments = false) {
  Json::CharReaderBuilder builder;
  if (allowComments) builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

/// Replaces, removes or duplicates one node somewhere in the tree; a replaced
/// node takes `randomValue(rng)`.
template <class RandomValue>
void mutateTree(Json::Value& node, std::mt19937& rng, RandomValue randomValue, int depth = 0) {
  const bool container = node.isArray() || node.isObject();
  if (!container || node.empty() || (depth > 0 && rng() % 4 == 0)) {
    node = randomValue(rng);
    return;
  }
  const std::vector<std::string> keys = node.isObject() ? node.getMemberNames() : std::vector<std::string>();
  const Json::ArrayIndex n = node.size();
  const Json::ArrayIndex pick = static_cast<Json::ArrayIndex>(rng() % n);
  Json::Value& child = node.isObject() ? node[keys[pick]] : node[pick];
  switch (rng() % 8) {
    case 0:
      if (node.isObject())
        node.removeMember(keys[pick]);
      else
        node.append(child);  // a duplicate at the end: ids and names twice
      return;
    case 1:
      if (node.isArray() && n > 1) std::swap(node[pick], node[(pick + 1) % n]);  // parents after children
      return;
    default: mutateTree(child, rng, randomValue, depth + 1);
  }
}

/// The value as compact JSON text.
inline std::string writeJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

/// One to four edits of the text with characters from `tokens`: replaced,
/// removed, inserted, or the text cut short.
inline void mutateBytes(std::string& text, std::mt19937& rng, const std::string& tokens) {
  for (int e = 0, edits = 1 + static_cast<int>(rng() % 4); e < edits && !text.empty(); ++e) {
    const size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0: text[at] = tokens[rng() % tokens.size()]; break;
      case 1: text.erase(at, 1 + rng() % 8); break;
      case 2: text.insert(at, 1, tokens[rng() % tokens.size()]); break;
      default: text.resize(at); break;
    }
  }
}

/// `inner` inside `depth` levels of arrays and objects ("[{\"a\": [" ...),
/// closed again when `closed`.
inline std::string nestDeeply(const std::string& inner, size_t depth, bool closed) {
  std::string open, close;
  open.reserve(depth * 6);
  for (size_t i = 0; i < depth; ++i) open += (i % 3 == 2) ? "{\"a\": " : "[";
  if (closed)
    for (size_t i = depth; i-- > 0;) close += (i % 3 == 2) ? "}" : "]";
  return open + inner + close;
}

/// The text cut short somewhere before its last character that is not white
/// space: the outermost container of a document is never closed, so the cut
/// text never parses.
inline std::string truncateInside(const std::string& text, std::mt19937& rng) {
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || last == 0) return std::string();
  return text.substr(0, rng() % last);
}

/// `size` random bytes whose first byte cannot start a JSON value (nor white
/// space or a comment before one).
inline std::string randomBytes(std::mt19937& rng, size_t size) {
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  if (!bytes.empty()) bytes[0] = static_cast<char>(0x80 | (rng() & 0x3F));  // never a byte-order mark
  return bytes;
}

/// Damage a file can suffer, each of which leaves a text that does not parse.
enum class FileDamage { kDeepNesting, kTruncated, kRandomBytes, kEmpty, kCount };

inline const char* damageName(FileDamage d) {
  switch (d) {
    case FileDamage::kDeepNesting: return "nested beyond the reader's limit";
    case FileDamage::kTruncated: return "truncated";
    case FileDamage::kRandomBytes: return "random bytes";
    case FileDamage::kEmpty: return "empty";
    default: return "?";
  }
}

/// `text` damaged as `kind` says: nested 1,100 to 200,000 levels deep
/// (closed or not), cut inside, replaced by 1 to 4096 random bytes, or emptied.
inline std::string damage(const std::string& text, FileDamage kind, std::mt19937& rng) {
  switch (kind) {
    case FileDamage::kDeepNesting: {
      const size_t depth = rng() % 2 ? 200000 : 1100 + rng() % 20000;
      return nestDeeply(text, depth, rng() % 2 == 0);
    }
    case FileDamage::kTruncated: return truncateInside(text, rng);
    case FileDamage::kRandomBytes: return randomBytes(rng, 1 + rng() % 4096);
    default: return std::string();
  }
}

/// "ZORV_FUZZ_RUNS" when it is a positive number, else `fallback`.
inline int fuzzRuns(int fallback) {
  const char* text = std::getenv("ZORV_FUZZ_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : fallback;
}

}  // namespace ZorvTesting
