#pragma once
// Seeded mutation of JSON documents for the smoke runs of the fuzz entries:
// a tree mutation (a node replaced by a value of the caller's choosing,
// removed, duplicated or swapped with its neighbour), a byte mutation of the
// written text, and the run count ("ZORV_FUZZ_RUNS" overrides the default).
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
      if (node.isObject()) node.removeMember(keys[pick]);
      else node.append(child);  // a duplicate at the end: ids and names twice
      return;
    case 1:
      if (node.isArray() && n > 1) std::swap(node[pick], node[(pick + 1) % n]);  // parents after children
      return;
    default:
      mutateTree(child, rng, randomValue, depth + 1);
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

/// "ZORV_FUZZ_RUNS" when it is a positive number, else `fallback`.
inline int fuzzRuns(int fallback) {
  const char* text = std::getenv("ZORV_FUZZ_RUNS");
  const int runs = text != nullptr ? std::atoi(text) : 0;
  return runs > 0 ? runs : fallback;
}

}  // namespace ZorvTesting
