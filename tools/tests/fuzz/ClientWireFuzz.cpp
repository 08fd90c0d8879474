/*
 * Turns one byte string into calls of the client's parsers and aborts the process at the first
 * rule that fails. Pendant input is read twice with fresh readers and the two results are
 * compared. Direct-control input must first pass the header parser; its data then goes through the
 * describer of each command. Nothing in this code keeps state between calls.
 */
#include "ClientWireFuzz.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/ClientWire.h"

namespace ClientWireFuzz {

namespace {

constexpr size_t kLimit = 64;

void require(bool ok, const char* rule) {
  if (!ok) {
    std::fprintf(stderr, "client wire rule broken: %s\n", rule);
    std::abort();
  }
}

struct Reading {
  std::vector<std::string> texts;
  bool broken = false;
};

// `piece` must be above zero, or the loop would never advance. Each feed is drained until the
// reader needs more, so one piece may yield several frames.
Reading read(const std::string& stream, size_t piece) {
  Reading r;
  ZorvClient::PendantFrameReader reader(kLimit);
  ZorvClient::PendantFrame frame;
  std::string why;
  for (size_t at = 0; at < stream.size() && !r.broken; at += piece) {
    reader.feed(stream.data() + at, std::min(piece, stream.size() - at));
    for (;;) {
      const ZorvClient::PendantFrameReader::Status s = reader.next(frame, why);
      if (s == ZorvClient::PendantFrameReader::Status::kNeedMore) break;
      if (s == ZorvClient::PendantFrameReader::Status::kBroken) {
        require(!why.empty(), "a broken stream says why");
        r.broken = true;
        // Asks again without feeding, to prove the failure is sticky.
        require(reader.next(frame, why) == ZorvClient::PendantFrameReader::Status::kBroken, "broken stays broken");
        break;
      }
      require(frame.text.size() <= kLimit, "a frame within the limit");
      require(frame.start == 0x02 || frame.start == 0x04, "a known start byte");
      require(stream.find(frame.text) != std::string::npos, "the text is a part of the input");
      // The text as the client reads it: JSON or a reason, never a crash.
      Json::Value value;
      std::string jsonWhy;
      if (!ZorvClient::parseJson(frame.text, value, jsonWhy))
        require(!jsonWhy.empty(), "a refused text says why");
      else {
        if (!ZorvClient::pendantAnswerIsFor(value, 1, jsonWhy))
          require(!jsonWhy.empty(), "an answer to another request says what it is");
        ZorvClient::pendantVerdict(value, jsonWhy);
      }
      r.texts.push_back(frame.text);
    }
    // Checked once complete frames are drained; with 7-byte pieces the bound is 77.
    require(reader.held() <= kLimit + 6 + piece, "what is held stays bounded");
  }
  return r;
}

}  // namespace

int check(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[0] % 2 == 0) {
    const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    // The extra one keeps the step above zero for an empty stream.
    const Reading whole = read(stream, stream.size() + 1);
    const Reading pieces = read(stream, data[1] % 7 + 1);
    require(whole.texts == pieces.texts, "the same frames however the reads split");
    require(whole.broken == pieces.broken, "the same outcome however the reads split");
    return static_cast<int>(whole.texts.size());
  }
  if (size < 1 + 56) return 0;
  ZorvClient::DcpAnswerHead head;
  std::string why;
  if (!ZorvClient::parseDcpHead(data + 1, head, why)) {
    require(!why.empty(), "a refused header says why");
    return 0;
  }
  require(head.dataSize >= 0 && head.dataSize <= 200, "the data size within a record");
  const uint8_t* answer = data + 57;
  // Data may be cut short: a 60-byte input leaves 3 bytes even if the header announces 8.
  const size_t length = std::min<size_t>(size - 57, static_cast<size_t>(head.dataSize));
  const int32_t types[] = {0, 1, 2, 3, 4, 5, 10, 7};
  for (const ZorvClient::DcpCommand& c : ZorvClient::dcpCommands()) {
    std::string text;
    // Halving drops the parser-choosing bit: a first byte of 13 gives index 6, type 10.
    if (ZorvClient::describeDcpAnswer(c, answer, length, types[data[0] / 2 % 8], text, why))
      require(!text.empty(), "an answer in words");
    else
      require(!why.empty(), "a refused answer says why");
  }
  return 1;
}

}  // namespace ClientWireFuzz
