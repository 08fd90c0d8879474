/*
 * Turns client commands into the bytes of two links and received bytes back into text, without
 * doing any input or output itself. On the pendant link, requests are framed JSON-RPC; received
 * bytes pass through PendantFrameReader and then parseJson(), pendantAnswerIsFor() and
 * pendantVerdict(). On the direct-control link, one command table drives both directions: an
 * entry's argument kind tells encodeDcpArguments() how to pack the words for dcpRequest(), and its
 * reply kind tells describeDcpAnswer() how to print the data that follows a parsed head. Failures
 * come back as a return value with the reason in `why`. Binary values are copied in the host's
 * byte order.
 */
#include "tools/ClientWire.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "pendant/GUIPacket.h"
#include "services/dcp/DedicatedCommTypes.h"

namespace ZorvClient {

namespace GUIPacket = TOLMZorv::HRI::GUIPacket;
namespace Dcp = TOLMZorv::Service;

namespace {

/// Nesting a JSON text of a server may have: the pendant's answers nest a
/// few levels, a program's JSON a few dozen.
constexpr int kJsonDepth = 200;

// Adds the bytes of v as they lie in memory. The width on the wire is that of the deduced type, so
// callers cast to the exact wire type first: a bare long would add eight bytes on 64-bit Linux.
template <class T>
void append(std::vector<uint8_t>& out, T v) {
  uint8_t raw[sizeof v];
  std::memcpy(raw, &v, sizeof v);
  out.insert(out.end(), raw, raw + sizeof v);
}

// Copies instead of casting the pointer because values in a message need not be aligned. There is
// no bounds check: the caller has to compare the data's size with the layout first.
template <class T>
T at(const uint8_t* data, size_t offset) {
  T v;
  std::memcpy(&v, data + offset, sizeof v);
  return v;
}

// Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. The limits
// are inclusive, and out is written only on success.
bool toLong(const std::string& text, long lo, long hi, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno alone and does not clear it on success, so an old value
  // would refuse a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // The whole text must be consumed, which refuses "12x".
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<long>(v);
  return true;
}

// Unlike toLong(), this may write out even when it fails, so the value counts only after a true
// result.
bool toDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // strtod accepts "nan" and "inf" without an error, hence the separate test; a value too large,
  // such as 1e999, is caught by errno.
  return errno == 0 && *end == '\0' && std::isfinite(out);
}

// Six significant digits, for reading rather than for exact transfer: 0.123456789 becomes
// 0.123457. valueText() prints variables with more digits.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

/// Variable types of commands 460 to 463: the number on the wire, its name
/// on the command line, its width and its range.
struct VariableType {
  int32_t code;
  const char* name;
  // Bytes per value on the wire; answers are split into values by it.
  int width;
  bool real;
  // Looked at only for the two-byte types, where it tells word from modbus. The other widths have
  // their ranges written out in appendValue().
  bool isSigned;
};
// The codes have a gap between 5 and 10, so the table is searched and not indexed by code.
constexpr VariableType kVariableTypes[] = {
    {0, "byte", 1, false, false},    {1, "word", 2, false, true}, {2, "dword", 4, false, true},
    {3, "lword", 8, false, true},    {4, "float", 4, true, true}, {5, "double", 8, true, true},
    {10, "modbus", 2, false, false},
};

// Accepts the name or the wire number, so "float" and "4" give the same entry. A number without an
// entry, such as 6, gives nullptr. The pointer refers to the constant table and stays valid.
const VariableType* variableType(const std::string& text) {
  long code = -1;
  const bool numeric = toLong(text, 0, 255, code);
  for (const VariableType& t : kVariableTypes)
    if ((numeric && t.code == code) || text == t.name) return &t;
  return nullptr;
}

const VariableType* variableType(int32_t code) {
  for (const VariableType& t : kVariableTypes)
    if (t.code == code) return &t;
  return nullptr;
}

bool appendValue(const VariableType& t, const std::string& text, std::vector<uint8_t>& out, std::string& why) {
  // The reason is set before the checks so that the returns below can stay short. It therefore
  // also stands after a success, and callers must read it only on false.
  why = "\"" + text + "\" is no " + t.name + " value";
  if (t.real) {
    double v;
    if (!toDouble(text, v)) return false;
    if (t.width == 4) {
      append(out, static_cast<float>(v));
    } else {
      append(out, v);
    }
    return true;
  }
  long v;
  switch (t.width) {
    case 1:
      // Signed and unsigned spellings of the same byte are both taken: -1 and 255 each become
      // 0xFF.
      if (!toLong(text, -128, 255, v)) return false;
      append(out, static_cast<uint8_t>(v));
      return true;
    case 2:
      // A word takes -32768 to 65535, so 0xFFFF and -1 give the same two bytes, which valueText()
      // prints as -1. A modbus value starts at 0 and is printed unsigned.
      if (!toLong(text, t.isSigned ? -32768 : 0, 65535, v)) return false;
      append(out, static_cast<uint16_t>(v));
      return true;
    case 4:
      // The same double reading for four bytes: 4294967295 and -1 are the same bits. The upper
      // limit needs a long of 64 bits.
      if (!toLong(text, INT32_MIN, UINT32_MAX, v)) return false;
      append(out, static_cast<uint32_t>(v));
      return true;
    // Eight bytes have no wider type to check a range in, so strtoll's own overflow report is the
    // check. Unlike the narrower types, this one takes signed spellings only: all bits set is
    // written -1, not 0xFFFFFFFFFFFFFFFF.
    default: {
      char* end = nullptr;
      errno = 0;
      const long long w = std::strtoll(text.c_str(), &end, 0);
      if (text.empty() || errno != 0 || *end != '\0') return false;
      append(out, static_cast<int64_t>(w));
      return true;
    }
  }
}

// Reads t.width bytes at p without checking that they are there. Nine digits for a float and
// seventeen for a double are enough to read the same value back, which is why 0.1 as a float shows
// as 0.100000001.
std::string valueText(const VariableType& t, const uint8_t* p) {
  char text[48];
  switch (t.code) {
    case 0: std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(p[0])); break;
    case 1: std::snprintf(text, sizeof text, "%d", static_cast<int>(at<int16_t>(p, 0))); break;
    case 2: std::snprintf(text, sizeof text, "%" PRId32, at<int32_t>(p, 0)); break;
    case 3: std::snprintf(text, sizeof text, "%" PRId64, at<int64_t>(p, 0)); break;
    case 4: std::snprintf(text, sizeof text, "%.9g", static_cast<double>(at<float>(p, 0))); break;
    case 5: std::snprintf(text, sizeof text, "%.17g", at<double>(p, 0)); break;
    // Reached by modbus, the one table entry without a case of its own.
    default: std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(at<uint16_t>(p, 0))); break;
  }
  return text;
}

/// Whether `args` holds `count` values; the reason otherwise.
bool argumentCount(const std::vector<std::string>& args, size_t count, std::string& why) {
  if (args.size() == count) return true;
  why =
      "takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") + ", got " + std::to_string(args.size());
  return false;
}

// Adds eight bytes per number. The caller must already know that args reaches to first + count, as
// the index is not checked. After a failure, out keeps the numbers added before the bad one.
bool appendNumbers(const std::vector<std::string>& args, size_t first, size_t count, std::vector<uint8_t>& out,
                   std::string& why) {
  for (size_t i = first; i < first + count; ++i) {
    double v;
    if (!toDouble(args[i], v)) {
      why = "\"" + args[i] + "\" is no number";
      return false;
    }
    append(out, v);
  }
  return true;
}

// Goes through toLong(), so "0x10" is accepted as 16. Adds four bytes, or nothing on failure.
bool appendInt(const std::string& text, std::vector<uint8_t>& out, std::string& why) {
  long v;
  if (!toLong(text, INT32_MIN, INT32_MAX, v)) {
    why = "\"" + text + "\" is no whole number";
    return false;
  }
  append(out, static_cast<int32_t>(v));
  return true;
}

// One byte on the wire. The text is compared as it stands, so "01" or "true" is refused.
bool appendFlag(const std::string& text, std::vector<uint8_t>& out, std::string& why) {
  if (text != "0" && text != "1") {
    why = "\"" + text + "\" is neither 0 nor 1";
    return false;
  }
  out.push_back(text == "1" ? 1 : 0);
  return true;
}

}  // namespace

// ---- pendant link ------------------------------------------------------------

PendantFrameReader::PendantFrameReader(size_t maxText) : _maxText(maxText) {}

// Takes bytes in whatever pieces the link delivers; a frame may be spread over several calls or
// share one with others. Once the stream is broken, further bytes are dropped so that the buffer
// cannot grow.
void PendantFrameReader::feed(const char* bytes, size_t size) {
  if (_broken) return;
  // What was taken goes before the buffer grows again.
  if (_at > 0 && (_at == _buffer.size() || _at >= 65536)) {
    // Erasing moves the rest of the buffer, so it waits until there is no rest or at least 65536
    // bytes have been taken. The offset must return to 0 together with the erase.
    _buffer.erase(0, _at);
    _at = 0;
  }
  _buffer.append(bytes, size);
}

// Hands out at most one frame per call, so a caller repeats it until kNeedMore before feeding
// again. out is written only with kFrame. Broken is final: after a wrong byte there is no way to
// tell where the next frame begins.
PendantFrameReader::Status PendantFrameReader::next(PendantFrame& out, std::string& why) {
  if (_broken) {
    why = _brokenWhy;
    return Status::kBroken;
  }
  // Keeps the reason for later calls and empties the buffer. Pointers into the buffer must not be
  // used after this.
  auto broken = [&](const std::string& reason) {
    _broken = true;
    _brokenWhy = why = reason;
    _buffer.clear();
    _at = 0;
    return Status::kBroken;
  };
  const size_t left = _buffer.size() - _at;
  if (left < GUIPacket::kHeaderSize) return Status::kNeedMore;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(_buffer.data()) + _at;
  const uint8_t start = p[0];
  // A result of 0 marks a byte that starts no known frame. Requests and answers are both accepted
  // here; out.start tells the caller which one came.
  const uint8_t end = GUIPacket::endByteFor(start);
  if (end == 0) {
    char text[80];
    std::snprintf(text, sizeof text, "a frame starts with 0x%02X, neither a request's nor an answer's", start);
    return broken(text);
  }
  const uint32_t length = GUIPacket::readLength(p + 1);
  // Checked as soon as the header is there and before waiting for the text. Otherwise a wrong
  // length would keep the reader collecting bytes for a frame that may never end.
  if (length > _maxText)
    return broken("a frame announces " + std::to_string(length) + " bytes, more than the link's " +
                  std::to_string(_maxText));
  // The overhead covers the header and the end byte, so the end byte sits at whole - 1 and the
  // next frame begins at whole.
  const size_t whole = GUIPacket::kFrameOverhead + length;
  if (left < whole) return Status::kNeedMore;
  if (p[whole - 1] != end) {
    char text[80];
    // Formatted before broken() is called, because p points into the buffer which that empties.
    std::snprintf(text, sizeof text, "a frame ends with 0x%02X, not 0x%02X", p[whole - 1], end);
    return broken(text);
  }
  out.start = start;
  out.text.assign(_buffer, _at + GUIPacket::kHeaderSize, length);
  // Only the read position moves here; feed() removes the bytes later.
  _at += whole;
  return Status::kFrame;
}

// The empty indentation puts the JSON on one line. The string returned is a container of raw
// bytes, so send it by its size and not up to a terminator.
std::string pendantRequestFrame(const std::string& method, const Json::Value& params, int id) {
  Json::Value request;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  request["id"] = id;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::vector<unsigned char> frame =
      GUIPacket::encode(GUIPacket::kRequestStart, Json::writeString(writer, request));
  return std::string(frame.begin(), frame.end());
}

bool parseJson(const std::string& text, Json::Value& out, std::string& why) {
  Json::CharReaderBuilder builder;
  // jsoncpp throws when the nesting goes beyond this limit instead of returning false, which is
  // what the catch below is for.
  builder["stackLimit"] = kJsonDepth;
  // Without this, text after the first complete JSON value would be silently ignored.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &out, &errors)) return true;
  } catch (const std::exception& e) {
    errors = e.what();
  }
  why = "not JSON: " + errors;
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return false;
}

bool pendantAnswerIsFor(const Json::Value& answer, int id, std::string& why) {
  if (!answer.isObject()) {
    why = "an answer that is not a JSON object";
    return false;
  }
  // On a const object, a missing member reads as null. A missing id and an id of null are
  // therefore alike here, and isMember() separates them for the message below.
  const Json::Value& got = answer["id"];
  // The type and range tests come first because asInt() throws on a value outside int. An id of
  // 4294967297 is thus a mismatch and not an exception.
  if (got.isIntegral() && !got.isBool() && got.isConvertibleTo(Json::intValue) && got.asInt() == id) return true;
  // JSON-RPC answers with a null id when the server could not read the request's id, so such an
  // error is taken as the answer to this request.
  if (got.isNull() && answer.isMember("error")) return true;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string shown = answer.isMember("id") ? Json::writeString(writer, got) : std::string("none");
  // The id comes from the other side and may be of any length or type; the message shows its first
  // 64 bytes.
  if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
  why = "an answer that is not this request's (id " + shown + ", the request's " + std::to_string(id) + ")";
  return false;
}

// Returns 0 for success and 1 for failure, with why set only on failure. An answer holding both an
// error and a result counts as failed, because the error is looked at first.
int pendantVerdict(const Json::Value& answer, std::string& why) {
  if (!answer.isObject()) {
    why = "the answer is not a JSON object";
    return 1;
  }
  if (answer.isMember("error")) {
    const Json::Value& e = answer["error"];
    why = "error";
    // Code and message are added only when they have the expected type. A code of -32601 with
    // "Method not found" gives "error -32601: Method not found".
    if (e.isObject() && e["code"].isInt()) why += " " + std::to_string(e["code"].asInt());
    if (e.isObject() && e["message"].isString()) why += ": " + e["message"].asString();
    return 1;
  }
  const Json::Value& result = answer["result"];
  if (!answer.isMember("result")) {
    why = "the answer holds neither a result nor an error";
    return 1;
  }
  // A message other than exactly "Success" is a refusal reported inside a formally good answer.
  // With the message "Failed" and the reason "busy", why becomes "Failed (busy)".
  if (result.isObject() && result.isMember("message")) {
    const Json::Value& message = result["message"];
    if (message.isString() && message.asString() == "Success") return 0;
    why = message.isString() ? message.asString() : "the message is not a text";
    if (result["reason"].isString()) why += " (" + result["reason"].asString() + ")";
    return 1;
  }
  // A result that carries no message, such as a plain value or a list, is a success.
  return 0;
}

// ---- direct-control link -------------------------------------------------------

std::string dcpRequest(int32_t command, const std::vector<uint8_t>& data, int32_t invokeId) {
  Dcp::DcpHeader h;
  // The struct is sent byte for byte, so fields not set below and the unused ends of the two texts
  // have to be zero rather than leftovers from the stack.
  std::memset(&h, 0, sizeof h);
  // Copies without the terminator; the text must fit its header field, as nothing here checks it.
  std::memcpy(h.robotName, Dcp::kDcpRobotName, std::strlen(Dcp::kDcpRobotName));
  std::memcpy(h.version, Dcp::kDcpVersion, std::strlen(Dcp::kDcpVersion));
  h.stepInfo = 1;
  h.sof = Dcp::kDcpRequestSof;
  h.invokeId = invokeId;
  // Counts the data alone, not the header. It is how the receiver finds the end of the request.
  h.dataSize = static_cast<int32_t>(data.size());
  h.cmdId = command;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(data.begin(), data.end());
  return out;
}

// header must point to at least sizeof(DcpHeader) bytes; the copy removes any need for alignment.
// On failure out is left as it was. The command, invoke id and status are passed on unjudged, so
// comparing them with the request is up to the caller.
bool parseDcpHead(const uint8_t* header, DcpAnswerHead& out, std::string& why) {
  Dcp::DcpHeader h;
  std::memcpy(&h, header, sizeof h);
  if (h.sof != Dcp::kDcpAnswerSof) {
    char text[80];
    std::snprintf(text, sizeof text, "the answer's start of frame is 0x%02X, not 0x%02X", h.sof, Dcp::kDcpAnswerSof);
    why = text;
    return false;
  }
  // The size is signed on the wire, so negative values are refused too. This has to happen before
  // a caller uses it as the number of bytes to read.
  if (h.dataSize < 0 || h.dataSize > Dcp::DcpData::kSize) {
    why = "the answer announces " + std::to_string(h.dataSize) + " data bytes, outside 0 to " +
          std::to_string(Dcp::DcpData::kSize);
    return false;
  }
  out.command = h.cmdId;
  out.invokeId = h.invokeId;
  out.dataSize = h.dataSize;
  out.status = h.status;
  return true;
}

const std::vector<DcpCommand>& dcpCommands() {
  using A = DcpArgs;
  using R = DcpReply;
  // Each row holds the command-line name, the wire number, the argument kind, the reply kind and
  // the unit shown after the values. A command made of existing kinds needs no more than a row
  // here. The table is built on the first call and lives until the program ends, so pointers to
  // its rows stay valid.
  static const std::vector<DcpCommand> table = {
      {"nop", Dcp::CMD_NOP, A::kNone, R::kNone, ""},
      {"stop-emergency", Dcp::CMD_STOP_EMERGENCY, A::kNone, R::kNone, ""},
      {"request-soft-reset", Dcp::CMD_REQUEST_SOFT_RESET, A::kNone, R::kNone, ""},
      {"set-servo", Dcp::CMD_SET_SERVO, A::kSixFlags, R::kNone, ""},
      {"set-brake", Dcp::CMD_SET_BRAKE, A::kSixFlags, R::kNone, ""},
      {"stop-slow", Dcp::CMD_STOP_SLOW, A::kNone, R::kNone, ""},
      {"execute-move", Dcp::CMD_EXECUTE_MOVE, A::kName, R::kNone, ""},
      {"move-home", Dcp::CMD_MOVE_HOME, A::kNone, R::kNone, ""},
      {"move-zero", Dcp::CMD_MOVE_ZERO, A::kNone, R::kNone, ""},
      {"joint-move-to", Dcp::CMD_JOINT_MOVE_TO, A::kJoints, R::kNone, ""},
      {"joint-move-by", Dcp::CMD_JOINT_MOVE_BY, A::kJoints, R::kNone, ""},
      {"task-move-to", Dcp::CMD_TASK_MOVE_TO, A::kPose, R::kNone, ""},
      {"task-move-by", Dcp::CMD_TASK_MOVE_BY, A::kPose, R::kNone, ""},
      {"start-program", Dcp::CMD_START_PROGRAM, A::kNone, R::kNone, ""},
      {"pause-program", Dcp::CMD_PAUSE_PROGRAM, A::kNone, R::kNone, ""},
      {"resume-program", Dcp::CMD_RESUME_PROGRAM, A::kNone, R::kNone, ""},
      {"stop-program", Dcp::CMD_STOP_PROGRAM, A::kNone, R::kNone, ""},
      {"start-default-program", Dcp::CMD_START_DEFAULT_PROGRAM, A::kNone, R::kNone, ""},
      {"register-default-program-idx", Dcp::CMD_REGISTER_DEFAULT_PROGRAM_IDX, A::kInt, R::kNone, ""},
      {"get-default-program-idx", Dcp::CMD_GET_DEFAULT_PROGRAM_IDX, A::kNone, R::kInt, ""},
      {"is-control-task-running", Dcp::CMD_IS_CONTROL_TASK_RUNNING, A::kNone, R::kYesNo, ""},
      {"is-ready", Dcp::CMD_IS_READY, A::kNone, R::kYesNo, ""},
      {"is-emergency-state", Dcp::CMD_IS_EMERGENCY_STATE, A::kNone, R::kYesNo, ""},
      {"is-collided", Dcp::CMD_IS_COLLIDED, A::kNone, R::kYesNo, ""},
      {"is-error-state", Dcp::CMD_IS_ERROR_STATE, A::kNone, R::kYesNo, ""},
      {"is-busy", Dcp::CMD_IS_BUSY, A::kNone, R::kYesNo, ""},
      {"is-move-finished", Dcp::CMD_IS_MOVE_FINISHED, A::kNone, R::kYesNo, ""},
      {"is-home", Dcp::CMD_IS_HOME, A::kNone, R::kYesNo, ""},
      {"is-zero", Dcp::CMD_IS_ZERO, A::kNone, R::kYesNo, ""},
      {"is-in-resetting", Dcp::CMD_IS_IN_RESETTING, A::kNone, R::kYesNo, ""},
      {"is-direct-teaching", Dcp::CMD_IS_DIRECT_TEACHING, A::kNone, R::kYesNo, ""},
      {"is-teaching-state", Dcp::CMD_IS_TEACHING_STATE, A::kNone, R::kYesNo, ""},
      {"is-program-running", Dcp::CMD_IS_PROGRAM_RUNNING, A::kNone, R::kYesNo, ""},
      {"is-program-paused", Dcp::CMD_IS_PROGRAM_PAUSED, A::kNone, R::kYesNo, ""},
      {"is-pendant-connected", Dcp::CMD_IS_PENDANT_CONNECTED, A::kNone, R::kYesNo, ""},
      {"direct-teaching-on", Dcp::CMD_DIRECT_TEACHING_ON, A::kNone, R::kNone, ""},
      {"direct-teaching-off", Dcp::CMD_DIRECT_TEACHING_OFF, A::kNone, R::kNone, ""},
      {"add-joint-waypoint", Dcp::CMD_ADD_JOINT_WAYPOINT, A::kJoints, R::kNone, ""},
      {"remove-joint-waypoint", Dcp::CMD_REMOVE_JOINT_WAYPOINT, A::kNone, R::kNone, ""},
      {"clear-joint-waypoints", Dcp::CMD_CLEAR_JOINT_WAYPOINTS, A::kNone, R::kNone, ""},
      {"execute-joint-waypoints", Dcp::CMD_EXECUTE_JOINT_WAYPOINTS, A::kNone, R::kNone, ""},
      {"add-task-waypoint", Dcp::CMD_ADD_TASK_WAYPOINT, A::kPose, R::kNone, ""},
      {"remove-task-waypoint", Dcp::CMD_REMOVE_TASK_WAYPOINT, A::kNone, R::kNone, ""},
      {"clear-task-waypoints", Dcp::CMD_CLEAR_TASK_WAYPOINTS, A::kNone, R::kNone, ""},
      {"execute-task-waypoints", Dcp::CMD_EXECUTE_TASK_WAYPOINTS, A::kNone, R::kNone, ""},
      {"set-default-tcp", Dcp::CMD_SET_DEFAULT_TCP, A::kPose, R::kNone, ""},
      {"reset-default-tcp", Dcp::CMD_RESET_DEFAULT_TCP, A::kNone, R::kNone, ""},
      {"set-tcp-compensation", Dcp::CMD_SET_TCP_COMPENSATION, A::kPose, R::kNone, ""},
      {"revoke-tcp-compensation", Dcp::CMD_REVOKE_TCP_COMPENSATION, A::kNone, R::kNone, ""},
      {"set-reference-frame", Dcp::CMD_SET_REFERENCE_FRAME, A::kPose, R::kNone, ""},
      {"reset-reference-frame", Dcp::CMD_RESET_REFERENCE_FRAME, A::kNone, R::kNone, ""},
      {"set-collision-level", Dcp::CMD_SET_COLLISION_LEVEL, A::kInt, R::kNone, ""},
      {"set-joint-boundary-level", Dcp::CMD_SET_JOINT_BOUNDARY_LEVEL, A::kInt, R::kNone, ""},
      {"set-task-boundary-level", Dcp::CMD_SET_TASK_BOUNDARY_LEVEL, A::kInt, R::kNone, ""},
      {"set-joint-waypoint-time", Dcp::CMD_SET_JOINT_WAYPOINT_TIME, A::kDouble, R::kNone, ""},
      {"set-task-waypoint-time", Dcp::CMD_SET_TASK_WAYPOINT_TIME, A::kDouble, R::kNone, ""},
      {"set-jog-frame", Dcp::CMD_SET_JOG_FRAME, A::kInt, R::kNone, ""},
      {"set-joint-blend-radius", Dcp::CMD_SET_JOINT_BLEND_RADIUS, A::kDouble, R::kNone, ""},
      {"set-task-blend-radius", Dcp::CMD_SET_TASK_BLEND_RADIUS, A::kDouble, R::kNone, ""},
      {"get-default-tcp", Dcp::CMD_GET_DEFAULT_TCP, A::kNone, R::kPose, "m, deg"},
      {"get-tcp-compensation", Dcp::CMD_GET_TCP_COMPENSATION, A::kNone, R::kPose, "m, deg"},
      {"get-reference-frame", Dcp::CMD_GET_REFERENCE_FRAME, A::kNone, R::kPose, "m, deg"},
      {"get-collision-level", Dcp::CMD_GET_COLLISION_LEVEL, A::kNone, R::kInt, ""},
      {"get-joint-boundary-level", Dcp::CMD_GET_JOINT_BOUNDARY_LEVEL, A::kNone, R::kInt, ""},
      {"get-task-boundary-level", Dcp::CMD_GET_TASK_BOUNDARY_LEVEL, A::kNone, R::kInt, ""},
      {"get-joint-waypoint-time", Dcp::CMD_GET_JOINT_WAYPOINT_TIME, A::kNone, R::kDouble, "s"},
      {"get-task-waypoint-time", Dcp::CMD_GET_TASK_WAYPOINT_TIME, A::kNone, R::kDouble, "s"},
      {"get-jog-frame", Dcp::CMD_GET_JOG_FRAME, A::kNone, R::kInt, ""},
      {"get-joint-blend-radius", Dcp::CMD_GET_JOINT_BLEND_RADIUS, A::kNone, R::kDouble, "deg"},
      {"get-task-blend-radius", Dcp::CMD_GET_TASK_BLEND_RADIUS, A::kNone, R::kDouble, "m"},
      {"get-control-time", Dcp::CMD_GET_CONTROL_TIME, A::kNone, R::kDouble, "s"},
      {"get-control-mode", Dcp::CMD_GET_CONTROL_MODE, A::kNone, R::kInt, ""},
      {"get-servo-state", Dcp::CMD_GET_SERVO_STATE, A::kNone, R::kServoBrake, ""},
      {"get-joint-position", Dcp::CMD_GET_JOINT_POSITION, A::kNone, R::kJoints, "deg"},
      {"get-joint-velocity", Dcp::CMD_GET_JOINT_VELOCITY, A::kNone, R::kJoints, "deg/s"},
      {"get-task-position", Dcp::CMD_GET_TASK_POSITION, A::kNone, R::kPose, "m, deg"},
      {"get-task-velocity", Dcp::CMD_GET_TASK_VELOCITY, A::kNone, R::kPose, "m/s, deg/s"},
      {"get-joint-torque", Dcp::CMD_GET_JOINT_TORQUE, A::kNone, R::kTorques, "N·m"},
      {"get-last-emergency", Dcp::CMD_GET_LAST_EMERGENCY, A::kNone, R::kEmergency, ""},
      {"get-smart-di", Dcp::CMD_GET_SMART_DI, A::kInt, R::kYesNo, ""},
      {"get-smart-dis", Dcp::CMD_GET_SMART_DIS, A::kNone, R::kFlags32, ""},
      {"set-smart-do", Dcp::CMD_SET_SMART_DO, A::kIndexByte, R::kNone, ""},
      {"set-smart-dos", Dcp::CMD_SET_SMART_DOS, A::kFlags32, R::kNone, ""},
      {"get-smart-ai", Dcp::CMD_GET_SMART_AI, A::kInt, R::kInt, ""},
      {"set-smart-ao", Dcp::CMD_SET_SMART_AO, A::kIndexInt, R::kNone, ""},
      {"get-smart-do", Dcp::CMD_GET_SMART_DO, A::kInt, R::kYesNo, ""},
      {"get-smart-dos", Dcp::CMD_GET_SMART_DOS, A::kNone, R::kFlags32, ""},
      {"get-smart-ao", Dcp::CMD_GET_SMART_AO, A::kInt, R::kInt, ""},
      {"get-ft-sensor0-raw", Dcp::CMD_GET_FT_SENSOR0_RAW, A::kNone, R::kInts6, ""},
      {"get-ft-sensor0-value", Dcp::CMD_GET_FT_SENSOR0_VALUE, A::kNone, R::kDoubles6, ""},
      {"get-ft-sensor1-raw", Dcp::CMD_GET_FT_SENSOR1_RAW, A::kNone, R::kInts6, ""},
      {"get-ft-sensor1-value", Dcp::CMD_GET_FT_SENSOR1_VALUE, A::kNone, R::kDoubles6, ""},
      {"get-variable", Dcp::CMD_GET_VARIABLE, A::kVariable, R::kVariable, ""},
      {"get-variables", Dcp::CMD_GET_VARIABLES, A::kVariables, R::kVariable, ""},
      {"set-variable", Dcp::CMD_SET_VARIABLE, A::kSetVariable, R::kNone, ""},
      {"set-variables", Dcp::CMD_SET_VARIABLES, A::kSetVariables, R::kNone, ""},
      {"init-program", Dcp::CMD_INIT_PROGRAM, A::kNone, R::kNone, ""},
      {"add-move-home", Dcp::CMD_ADD_MOVE_HOME, A::kNone, R::kNone, ""},
      {"add-joint-move-to", Dcp::CMD_ADD_JOINT_MOVE_TO, A::kJointRow, R::kNone, ""},
      {"add-task-move-to", Dcp::CMD_ADD_TASK_MOVE_TO, A::kPoseRow, R::kNone, ""},
      {"add-wait", Dcp::CMD_ADD_WAIT, A::kDouble, R::kNone, ""},
      {"add-do-set", Dcp::CMD_ADD_DO_SET, A::kIndexByte, R::kNone, ""},
      {"add-tool-command", Dcp::CMD_ADD_TOOL_COMMAND, A::kIntPair, R::kNone, ""},
      {"end-program", Dcp::CMD_END_PROGRAM, A::kNone, R::kNone, ""},
      {"clear-program", Dcp::CMD_CLEAR_PROGRAM, A::kNone, R::kNone, ""},
      {"add-task-move-by", Dcp::CMD_ADD_TASK_MOVE_BY, A::kPoseRow, R::kNone, ""},
  };
  return table;
}

// Names must match exactly, including case. The pointer refers to the static table, so the caller
// does not own it; an unknown name gives nullptr.
const DcpCommand* findDcpCommand(const std::string& name) {
  for (const DcpCommand& c : dcpCommands())
    if (name == c.name) return &c;
  return nullptr;
}

// The order of the words is the order in which encodeDcpArguments() reads them, so a change to a
// kind has to be made in both functions.
const char* dcpArgumentsText(DcpArgs args) {
  switch (args) {
    case DcpArgs::kNone: return "";
    case DcpArgs::kSixFlags: return "<0|1 joint 1> ... <0|1 joint 6>";
    case DcpArgs::kJoints: return "<deg joint 1> ... <deg joint 6>";
    case DcpArgs::kPose: return "<x m> <y m> <z m> <u deg> <v deg> <w deg>";
    case DcpArgs::kInt: return "<integer>";
    case DcpArgs::kDouble: return "<number>";
    case DcpArgs::kName: return "<name>";
    case DcpArgs::kIndexByte: return "<index> <0|1>";
    case DcpArgs::kIndexInt: return "<index> <value>";
    case DcpArgs::kFlags32: return "<32 digits 0|1, index 0 first>";
    case DcpArgs::kVariable: return "<type> <address>";
    case DcpArgs::kVariables: return "<type> <address> <count>";
    case DcpArgs::kSetVariable: return "<type> <address> <value>";
    case DcpArgs::kSetVariables: return "<type> <address> <value> ...";
    case DcpArgs::kJointRow: return "<deg joint 1> ... <deg joint 6> <level>";
    case DcpArgs::kPoseRow: return "<x> <y> <z> <u> <v> <w> <level>";
    case DcpArgs::kIntPair: return "<integer> <integer>";
  }
  return "";
}

// Use data only after a true result: a later argument that fails leaves the bytes of the earlier
// ones in it. The clear at the start lets a caller pass the same vector again.
bool encodeDcpArguments(const DcpCommand& command, const std::vector<std::string>& args, std::vector<uint8_t>& data,
                        std::string& why) {
  data.clear();
  switch (command.args) {
    case DcpArgs::kNone: return argumentCount(args, 0, why);
    case DcpArgs::kSixFlags:
      if (!argumentCount(args, 6, why)) return false;
      for (const std::string& a : args)
        if (!appendFlag(a, data, why)) return false;
      return true;
    case DcpArgs::kJoints:
    // Six doubles, 48 bytes. The count check must stay on the left of the &&, because
    // appendNumbers() indexes args without looking at its size. The same order holds in the cases
    // below.
    case DcpArgs::kPose: return argumentCount(args, 6, why) && appendNumbers(args, 0, 6, data, why);
    case DcpArgs::kInt: return argumentCount(args, 1, why) && appendInt(args[0], data, why);
    case DcpArgs::kDouble: return argumentCount(args, 1, why) && appendNumbers(args, 0, 1, data, why);
    case DcpArgs::kName:
      if (!argumentCount(args, 1, why)) return false;
      if (args[0].size() > static_cast<size_t>(Dcp::DcpData::kSize)) {
        why = "a name of more than " + std::to_string(Dcp::DcpData::kSize) + " bytes";
        return false;
      }
      // The name goes out as bare bytes without a terminator or a length of its own; the header's
      // data size ends it.
      data.assign(args[0].begin(), args[0].end());
      return true;
    case DcpArgs::kIndexByte:
      // Five bytes: a four-byte index and a one-byte flag. The index is not compared with any
      // number of outputs here.
      return argumentCount(args, 2, why) && appendInt(args[0], data, why) && appendFlag(args[1], data, why);
    case DcpArgs::kIndexInt:
    case DcpArgs::kIntPair:
      return argumentCount(args, 2, why) && appendInt(args[0], data, why) && appendInt(args[1], data, why);
    case DcpArgs::kFlags32:
      if (!argumentCount(args, 1, why)) return false;
      if (args[0].size() != 32 || args[0].find_first_not_of("01") != std::string::npos) {
        why = "\"" + args[0] + "\" is not 32 digits 0 or 1";
        return false;
      }
      // One byte for each digit, not a packed bit mask: digit i becomes byte i, 32 bytes in all.
      for (char c : args[0]) data.push_back(c == '1' ? 1 : 0);
      return true;
    case DcpArgs::kVariable:
    case DcpArgs::kVariables:
    case DcpArgs::kSetVariable:
    case DcpArgs::kSetVariables: {
      if (command.args == DcpArgs::kSetVariables) {
        if (args.size() < 3) {
          why = "takes a type, an address and at least one value";
          return false;
        }
      } else if (!argumentCount(args, command.args == DcpArgs::kVariable ? 2 : 3, why)) {
        return false;
      }
      const VariableType* type = variableType(args[0]);
      if (type == nullptr) {
        why = "\"" + args[0] + "\" is no variable type (byte, word, dword, lword, float, double, modbus)";
        return false;
      }
      // The layout is type and address, four bytes each, then what the kind needs: nothing, a
      // count, one value, or a count followed by values. "word 100 1 2 3" with kSetVariables gives
      // 4 + 4 + 4 + 3 * 2 = 18 bytes.
      append(data, type->code);
      if (!appendInt(args[1], data, why)) return false;
      if (command.args == DcpArgs::kVariable) return true;
      if (command.args == DcpArgs::kVariables) return appendInt(args[2], data, why);
      if (command.args == DcpArgs::kSetVariable) return appendValue(*type, args[2], data, why);
      // The count comes from the words given, less the type and the address, so it cannot disagree
      // with the values that follow.
      append(data, static_cast<int32_t>(args.size() - 2));
      for (size_t i = 2; i < args.size(); ++i)
        if (!appendValue(*type, args[i], data, why)) return false;
      // Measured after encoding because the number of values that fit depends on the width of the
      // type.
      if (data.size() > static_cast<size_t>(Dcp::DcpData::kSize)) {
        why = "more values than a request holds";
        return false;
      }
      return true;
    }
    case DcpArgs::kJointRow:
    case DcpArgs::kPoseRow:
      // Six doubles and a four-byte level, 52 bytes.
      return argumentCount(args, 7, why) && appendNumbers(args, 0, 6, data, why) && appendInt(args[6], data, why);
  }
  why = "an argument kind this client does not know";
  return false;
}

// The data of a variable answer does not name its type, so the caller passes the code it put in
// the request; other reply kinds ignore it. text counts only after a true result.
bool describeDcpAnswer(const DcpCommand& command, const uint8_t* data, size_t size, int32_t variableTypeCode,
                       std::string& text, std::string& why) {
  // The size must match exactly. This check stands before the reads in the fixed-size cases, since
  // at() does not check bounds.
  auto sized = [&](size_t want) {
    if (size == want) return true;
    why = "the answer holds " + std::to_string(size) + " data bytes, not the " + std::to_string(want) + " of " +
          command.name;
    return false;
  };
  // Returns true so that it can end an && chain behind sized(). A value of 0.5 with the unit "s"
  // gives "0.5 (s)"; an empty unit adds nothing.
  auto withUnit = [&](std::string values) {
    text = command.unit[0] ? values + " (" + command.unit + ")" : values;
    return true;
  };
  // The width has to fit the type: 4 with whole numbers, 8 with doubles. Otherwise the offsets
  // would cut through values.
  auto six = [&](size_t width, bool ints) {
    std::string values;
    for (size_t i = 0; i < 6; ++i) {
      if (i) values += ' ';
      values += ints ? std::to_string(at<int32_t>(data, width * i)) : number(at<double>(data, width * i));
    }
    return values;
  };
  switch (command.reply) {
    case DcpReply::kNone:
      if (!sized(0)) return false;
      text = "done";
      return true;
    case DcpReply::kYesNo:
      if (!sized(1)) return false;
      text = data[0] != 0 ? "yes" : "no";
      return true;
    case DcpReply::kInt: return sized(4) && withUnit(std::to_string(at<int32_t>(data, 0)));
    case DcpReply::kDouble: return sized(8) && withUnit(number(at<double>(data, 0)));
    case DcpReply::kJoints:
    case DcpReply::kPose:
    case DcpReply::kTorques:
    case DcpReply::kDoubles6: return sized(48) && withUnit(six(8, false));
    case DcpReply::kInts6: return sized(24) && withUnit(six(4, true));
    case DcpReply::kServoBrake: {
      // Twelve single bytes, the servo states of joints 1 to 6 followed by their brake states.
      if (!sized(12)) return false;
      text = "servo";
      for (int j = 0; j < 6; ++j) text += ' ' + std::to_string(data[j]);
      text += "  brake";
      for (int j = 6; j < 12; ++j) text += ' ' + std::to_string(data[j]);
      return true;
    }
    case DcpReply::kEmergency: {
      // Four 32-bit integers at 0, 4, 8 and 12, then three doubles at 16, 24 and 32: 16 + 24 = 40
      // bytes.
      if (!sized(40)) return false;
      const int32_t code = at<int32_t>(data, 0);
      // A code of -1 stands for no emergency, and the other fields are then not shown.
      if (code == -1) {
        text = "none";
        return true;
      }
      text = "code " + std::to_string(code) + ", arguments " + std::to_string(at<int32_t>(data, 4)) + ' ' +
             std::to_string(at<int32_t>(data, 8)) + ' ' + std::to_string(at<int32_t>(data, 12)) + ", values " +
             number(at<double>(data, 16)) + ' ' + number(at<double>(data, 24)) + ' ' + number(at<double>(data, 32));
      return true;
    }
    case DcpReply::kFlags32:
      if (!sized(32)) return false;
      text.clear();
      // Written in the order the 32-digit argument is read, index 0 first, so the printed text can
      // be given back to a command that takes such flags.
      for (size_t i = 0; i < 32; ++i) text += data[i] != 0 ? '1' : '0';
      return true;
    case DcpReply::kVariable: {
      const VariableType* type = variableType(variableTypeCode);
      if (type == nullptr) {
        why = "an answer to a variable type this client does not know";
        return false;
      }
      // The empty answer needs its own test because 0 leaves no remainder. Six bytes are three
      // words but no whole number of dwords, so for a dword they are refused.
      if (size == 0 || size % static_cast<size_t>(type->width) != 0) {
        why = "the answer holds " + std::to_string(size) + " data bytes, no whole number of " + type->name + " values";
        return false;
      }
      text.clear();
      for (size_t off = 0; off < size; off += static_cast<size_t>(type->width))
        text += (off ? " " : "") + valueText(*type, data + off);
      return true;
    }
  }
  why = "an answer kind this client does not know";
  return false;
}

}  // namespace ZorvClient
