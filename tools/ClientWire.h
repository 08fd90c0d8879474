#pragma once
// What zorv_client sends and reads on the system's two command links, apart
// from its sockets, so that the tests and the fuzz target reach the parsers
// of the servers' bytes directly.
//
// The pendant link: frames of a start byte, a 32-bit little-endian length,
// the JSON text and an end byte (pendant/GUIPacket.h), JSON-RPC 2.0 inside.
// The direct-control link: a 56-byte header and at most 200 data bytes
// (services/dcp/DedicatedCommTypes.h), the commands named here with the
// arguments a user types and the answer in words.
//
// Everything read from a server is outside input: a frame longer than the
// link allows, a header that is not an answer's, data of the wrong size are
// said so in `why`, never trusted.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZorvClient {

// ---- pendant link ------------------------------------------------------------

struct PendantFrame {
  uint8_t start = 0;  ///< 0x02 a request or push, 0x04 an answer
  std::string text;
};

/// Cuts the bytes a pendant server sends into frames, however the reads
/// split them. A frame whose text would exceed `maxText` bytes, or whose
/// start or end byte is wrong, breaks the stream (nothing after it counts).
class PendantFrameReader {
 public:
  enum class Status { kFrame, kNeedMore, kBroken };

  explicit PendantFrameReader(size_t maxText);
  void feed(const char* bytes, size_t size);
  /// The next whole frame into `out`; kBroken with the reason in `why`.
  Status next(PendantFrame& out, std::string& why);
  /// Bytes held for frames not yet whole.
  size_t held() const { return _buffer.size() - _at; }

 private:
  std::string _buffer;
  size_t _at = 0;  ///< start of the first byte not yet taken
  size_t _maxText;
  bool _broken = false;
  std::string _brokenWhy;
};

/// A request frame: {"jsonrpc":"2.0","method":…,"params":…,"id":…}.
std::string pendantRequestFrame(const std::string& method, const Json::Value& params, int id);

/// A JSON text read with bounded nesting; false with the reason.
bool parseJson(const std::string& text, Json::Value& out, std::string& why);

/// Whether an answer frame's message answers the request with id `id`: its
/// "id" is that number, or null on an error the server could not tie to a
/// request. False, with what it is in `why`, for any other id (another
/// request's answer is none of this one's).
bool pendantAnswerIsFor(const Json::Value& answer, int id, std::string& why);

/// What an answer's result says of the request: accepted (0), or refused (1)
/// with the message (and "reason") or the JSON-RPC error in `why`.
int pendantVerdict(const Json::Value& answer, std::string& why);

// ---- direct-control link -------------------------------------------------------

/// A request: the 56-byte header ("TOLM-Zorv7", "2.3.0", start of frame 0x34)
/// and the data.
std::string dcpRequest(int32_t command, const std::vector<uint8_t>& data, int32_t invokeId);

struct DcpAnswerHead {
  int32_t command = 0;  ///< the request's, or 9999 for a refusal
  int32_t invokeId = 0;
  int32_t dataSize = 0;  ///< 0 to 200
  uint32_t status = 0;
};

/// The 56 bytes of an answer's header; false when they are not an answer
/// (start of frame not 0x12, a data size outside 0 to 200).
bool parseDcpHead(const uint8_t* header, DcpAnswerHead& out, std::string& why);

/// How a command's arguments are typed and its answer data read.
enum class DcpArgs {
  kNone,
  kSixFlags,      ///< six 0/1 bytes, joint 1 first
  kJoints,        ///< six joint angles, degrees
  kPose,          ///< x, y, z in m, then u, v, w in degrees
  kInt,           ///< one int32
  kDouble,        ///< one double
  kName,          ///< one text (at most 200 bytes)
  kIndexByte,     ///< an int32 index and a 0/1 byte
  kIndexInt,      ///< an int32 index and an int32 value
  kFlags32,       ///< 32 0/1 bytes
  kVariable,      ///< type, address
  kVariables,     ///< type, address, count
  kSetVariable,   ///< type, address, value
  kSetVariables,  ///< type, address, values …
  kJointRow,      ///< six joint angles (degrees) and a level
  kPoseRow,       ///< a pose (m, degrees) and a level
  kIntPair,       ///< two int32
};

enum class DcpReply {
  kNone,
  kYesNo,       ///< one byte
  kInt,         ///< int32
  kDouble,      ///< double
  kJoints,      ///< six doubles, degrees (or degrees/s)
  kPose,        ///< x, y, z and u, v, w: m and degrees (or their rates)
  kTorques,     ///< six doubles, N·m
  kServoBrake,  ///< six servo bytes, six brake bytes
  kEmergency,   ///< code, three int32, three doubles
  kFlags32,     ///< 32 bytes
  kInts6,       ///< six int32
  kDoubles6,    ///< six doubles
  kVariable,    ///< typed by the request's variable type
};

struct DcpCommand {
  const char* name;
  int32_t id;
  DcpArgs args;
  DcpReply reply;
  const char* unit;  ///< of the answer's values ("" none)
};

/// Every command of the table a user can send (the extended block excepted).
const std::vector<DcpCommand>& dcpCommands();
/// The command of that name, or null.
const DcpCommand* findDcpCommand(const std::string& name);
/// The arguments as the command wants them, typed by the user; false with
/// the reason.
bool encodeDcpArguments(const DcpCommand& command, const std::vector<std::string>& args, std::vector<uint8_t>& data,
                        std::string& why);
/// How the arguments are written, for the usage text.
const char* dcpArgumentsText(DcpArgs args);
/// The answer data in words and numbers; false (with `why`) when the data is
/// not what the command answers. `variableType`: the request's, for 460/461.
bool describeDcpAnswer(const DcpCommand& command, const uint8_t* data, size_t size, int32_t variableType,
                       std::string& text, std::string& why);

}  // namespace ZorvClient
