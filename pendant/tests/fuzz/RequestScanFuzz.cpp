#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HeapPeak.h"
#include "PendantFuzz.h"
#include "pendant/RequestScan.h"

namespace PendantFuzz {

namespace {

using TOLMZorv::HRI::RequestScan;

// The reader's allowance beside its copy of the text: what it holds of its
// own, and per value beside the copies of tokens (measured with jsoncpp 1.9.5
// over the seeded run: at most 190 and 150 bytes).
constexpr size_t kReaderOwnBytes = 512;
constexpr size_t kBytesPerValue = 160;

void check(bool ok, const char* rule) {
  if (!ok) {
    std::fprintf(stderr, "request scan rule broken: %s\n", rule);
    std::abort();
  }
}

/// Values of the tree (each array, object and scalar once) and its depth.
void measure(const Json::Value& v, int level, size_t& values, int& depth) {
  ++values;
  if (!v.isArray() && !v.isObject()) return;
  if (level > depth) depth = level;
  for (const Json::Value& child : v) measure(child, level + 1, values, depth);
}

}  // namespace

int checkRequestScan(const char* data, size_t size, bool wellFormed) {
  // Small limits, so that refusals are common; the parser below only ever
  // sees what the scan let through.
  const RequestScan::Limits limits = {48, 6, 32};
  const RequestScan::Result r = RequestScan::scan(data, size, limits);
  check(r.idBegin <= r.idEnd && r.idEnd <= size, "the id lies in the text");
  const bool valuesWithin = r.values <= limits.maxValues;
  const bool depthWithin = r.depth <= limits.maxDepth;
  const bool tokensWithin = r.longestToken <= limits.maxTokenBytes;
  switch (r.verdict) {
    case RequestScan::Verdict::Within: check(valuesWithin && depthWithin && tokensWithin, "within every limit"); break;
    case RequestScan::Verdict::TooManyValues:
      check(r.values == limits.maxValues + 1 && depthWithin && tokensWithin, "stops at the first value too many");
      return 1;
    case RequestScan::Verdict::TooDeep:
      check(r.depth == limits.maxDepth + 1 && valuesWithin && tokensWithin, "stops at the first level too deep");
      return 2;
    case RequestScan::Verdict::TooLongToken:
      check(r.longestToken == limits.maxTokenBytes + 1 && valuesWithin && depthWithin,
            "stops at the first byte of a token too long");
      return 4;
  }
  // A scan with room to spare finds the same.
  const RequestScan::Result wide = RequestScan::scan(data, size, {size + 1, static_cast<int>(size) + 1, size + 1});
  check(wide.values == r.values && wide.depth == r.depth && wide.longestToken == r.longestToken &&
            wide.idBegin == r.idBegin && wide.idEnd == r.idEnd,
        "the limits change nothing within them");

  // The reader of the JSON-RPC layer, with its settings (comments allowed):
  // what it builds is never more than the scan counted, and for a text that
  // is one value and nothing else exactly as much. What it holds at the most
  // while it reads, whether it then fails or not, is its copy of the text,
  // a few buffers of its own and, per value counted, a node and the copies
  // of at most three tokens (the text it decodes, the value's own, a key):
  // within a multiple of the scan's count, never a multiple of one long
  // string or number.
  const std::string text(data, size);
  Json::Value root;
  Json::Reader reader;
  bool parsed = false;
  size_t held = 0;
  {
    HeapPeak heap;
    parsed = reader.parse(text, root, false);
    held = heap.peak();
  }
  const size_t allowance = size + kReaderOwnBytes + (r.values + 1) * (kBytesPerValue + 3 * limits.maxTokenBytes);
  if (held > allowance)
    std::fprintf(stderr, "the reader held %zu bytes for %zu values in %zu bytes of text (allowed %zu)\n", held,
                 r.values, size, allowance);
  check(held <= allowance, "the reader holds at most a multiple of the scan's count");
  if (!parsed) return 0;
  size_t values = 0;
  int depth = 0;
  measure(root, 1, values, depth);
  check(values <= r.values, "the scan counts every value the parser builds");
  check(depth <= r.depth, "the scan sees every level the parser builds");
  if (wellFormed) check(values == r.values && depth == r.depth, "a well-formed text is counted exactly");
  if (r.idEnd > r.idBegin && root.isObject() && root.isMember("id") && wellFormed) {
    Json::Value id;
    check(reader.parse(std::string(data + r.idBegin, data + r.idEnd), id, false) && id == root["id"],
          "the id found is the request's");
  }
  return 3;
}

}  // namespace PendantFuzz
