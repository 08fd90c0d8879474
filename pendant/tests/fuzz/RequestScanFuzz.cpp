#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PendantFuzz.h"
#include "pendant/RequestScan.h"

namespace PendantFuzz {

namespace {

using TOLMZorv::HRI::RequestScan;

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
  const RequestScan::Limits limits = {48, 6};
  const RequestScan::Result r = RequestScan::scan(data, size, limits);
  check(r.idBegin <= r.idEnd && r.idEnd <= size, "the id lies in the text");
  switch (r.verdict) {
    case RequestScan::Verdict::Within:
      check(r.values <= limits.maxValues && r.depth <= limits.maxDepth, "within both limits");
      break;
    case RequestScan::Verdict::TooManyValues:
      check(r.values == limits.maxValues + 1 && r.depth <= limits.maxDepth, "stops at the first value too many");
      return 1;
    case RequestScan::Verdict::TooDeep:
      check(r.depth == limits.maxDepth + 1 && r.values <= limits.maxValues, "stops at the first level too deep");
      return 2;
  }
  // A scan with room to spare finds the same.
  const RequestScan::Result wide = RequestScan::scan(data, size, {size + 1, static_cast<int>(size) + 1});
  check(wide.values == r.values && wide.depth == r.depth && wide.idBegin == r.idBegin && wide.idEnd == r.idEnd,
        "the limits change nothing within them");

  // The reader of the JSON-RPC layer, with its settings (comments allowed):
  // what it builds is never more than the scan counted, and for a text that
  // is one value and nothing else exactly as much.
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(std::string(data, size), root, false)) return 0;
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
