#pragma once
// The direct-control command table for text transports: arguments and
// answers are ASCII (decimal integers, numbers, names), at most 32 data
// bytes. A few commands have their own text form here; the rest pass
// unchanged to the binary table of DedicatedCommServer, whose refusal codes
// come back as decimal text.
//
// Kept as the protocol defines them (clients rely on it): 9 and 11 move every
// other joint or axis to 0; 4 sets the brake entries without the servo test or
// the brake tool; 320 answers the joint velocity and 321 the position (swapped
// against the binary table); 322 answers s 0..2 the angles u, v, w and s 3, 4,
// 5 z, y, x; 111 and 112 truncate to whole seconds; the status rows answer
// the raw byte; 116 and 117 take their value unconverted.
//
// Threads: `_processCmd` runs on the transport's thread and holds the command
// mutex (recursive) for the whole command, this table's rows included.
#include <stdexcept>
#include <string>

#include "services/dcp/DedicatedCommServer.h"

namespace TOLMZorv {
namespace Service {

class DedicatedAsciiCommServer : public DedicatedCommServer {
 public:
  /// The largest data part of a text request or answer.
  static constexpr int kMaxAsciiData = 32;

  bool _processCmd(int cmdId, int subIndex, int dataSize, const Data& request, int& answerSize, Data& answer) override;

  // Text conversions: a malformed text throws std::runtime_error with the text
  // shown. Integers that overflow and texts that are not wholly one finite
  // number are malformed.
  static int _parseAsciiToInt(const char* text, int length);
  static double _parseAsciiToDouble(const char* text, int length);
  static void _parseAsciiToStr(const char* text, int length, char* output);
  static void _pasreAsciiToIntDoublePair(const char* text, int length, int& integer, double& number);
  /// At most `length` characters of `text`; the number of characters written.
  static int _writeAscii(const char* text, uint8_t* record, int length);
  static int _writeAscii(char c, uint8_t* record);
  static int _writeAscii(char a, char b, uint8_t* record);
  static int _writeAscii(int value, uint8_t* record);
  /// "%.6f" when it has at most 32 characters, else -1 and nothing written.
  static int _writeAscii(double value, uint8_t* record);

 private:
  /// One text command, as a row of the table gets it.
  struct AsciiCall {
    int cmdId;
    int subIndex;
    int dataSize;      ///< 0..32
    const char* text;  ///< `dataSize` characters and a NUL
    int& answerSize;
    Data& answer;
  };
  using AsciiHandler = int (DedicatedAsciiCommServer::*)(AsciiCall& call);
  /// The sub-indexes a row takes: any, or a joint or axis 0..5 (others are
  /// refused with ERR_ARGUMENT before the row runs).
  enum class SubIndex : uint8_t { Any, Axis };
  struct AsciiRow {
    int cmdId;
    SubIndex sub;
    AsciiHandler serve;
  };

  /// The rows of this table: DCP_OK or a code; `handled` false for the rest.
  int _asciiRow(int cmdId, int subIndex, int dataSize, const char* text, int& answerSize, Data& answer, bool& handled);
  /// The answer of a query row: the value as text.
  static int _answerNumber(AsciiCall& call, double value);
  static int _answerInteger(AsciiCall& call, int value);

  // The rows, each DCP_OK or a code.
  /// 3 or 4, by the command id: six characters '0' or '1', joint 1 first.
  int _asciiSetServosOrBrakes(AsciiCall& call);
  int _asciiExecuteMove(AsciiCall& call);
  /// 9 to 12: "axis,value".
  int _asciiMove(AsciiCall& call);
  /// 31 to 35, 37 and 38: the control status byte of the command id.
  int _asciiStatusByte(AsciiCall& call);
  int _asciiDirectTeachingOn(AsciiCall& call);
  int _asciiDirectTeachingOff(AsciiCall& call);
  /// The TCP rows: ERR_NOT_SERVED.
  int _asciiNotServed(AsciiCall& call);
  /// The smart IO and force-torque rows: ERR_ARGUMENT.
  int _asciiNoTextForm(AsciiCall& call);
  int _asciiSetCollisionLevel(AsciiCall& call);
  /// Joint or task, by the command id (also the waypoint time).
  int _asciiSetBoundaryLevel(AsciiCall& call);
  int _asciiSetWaypointTime(AsciiCall& call);
  int _asciiSetJogFrame(AsciiCall& call);
  int _asciiSetJointBlendRadius(AsciiCall& call);
  int _asciiSetTaskBlendRadius(AsciiCall& call);
  int _asciiGetCollisionLevel(AsciiCall& call);
  int _asciiGetJointBoundaryLevel(AsciiCall& call);
  int _asciiGetTaskBoundaryLevel(AsciiCall& call);
  int _asciiGetJointWaypointTime(AsciiCall& call);
  int _asciiGetTaskWaypointTime(AsciiCall& call);
  int _asciiGetControlTime(AsciiCall& call);
  int _asciiGetControlMode(AsciiCall& call);
  int _asciiGetServoState(AsciiCall& call);
  int _asciiGetJointPosition(AsciiCall& call);
  int _asciiGetJointVelocity(AsciiCall& call);
  int _asciiGetTaskPosition(AsciiCall& call);
  int _asciiGetTaskVelocity(AsciiCall& call);
  int _asciiGetJointTorque(AsciiCall& call);
};

}  // namespace Service
}  // namespace TOLMZorv
