#pragma once
// Seeded mutation of JSON documents for the smoke runs of the fuzz entries
// (FuzzMutation.h has their run loop): a tree mutation (a node replaced by a
// value of the caller's choosing, removed, duplicated or swapped with its
// neighbour), a byte mutation of the written text, and the damage a file can
// suffer (nesting beyond any reader's limit, a cut, random bytes, nothing at
// all).
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/FuzzMutation.h"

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
  ByteMutator m;
  for (char c : tokens) m.dictionary.emplace_back(1, c);
  m.maxEdits = 4;
  m.weights = {};
  m.weights[ByteMutator::kSplice] = 1;
  m.weights[ByteMutator::kDelete] = 1;
  m.weights[ByteMutator::kTruncate] = 1;
  m.weights[ByteMutator::kCustom] = 1;
  m.custom = [&tokens](std::string& bytes, std::mt19937& r) {  // a character replaced by one of the tokens
    if (!bytes.empty()) bytes[r() % bytes.size()] = tokens[r() % tokens.size()];
  };
  m.mutate(text, rng);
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

}  // namespace ZorvTesting
