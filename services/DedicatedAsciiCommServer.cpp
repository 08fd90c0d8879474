/*
 * Carries out robot commands whose parameters arrive as ASCII text and writes most answers back as
 * text. _processCmd copies the request into a zero-terminated buffer and offers it to _asciiRow,
 * which checks the values and acts on the controller or the default program. A command that
 * _asciiRow does not know goes on, with its original bytes, to the binary table of the base class.
 * Text that does not parse throws from the conversion helpers and becomes ERR_NUMBER_FORMAT; a
 * failing command answers with its code as decimal text.
 */
#include "services/DedicatedAsciiCommServer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "services/DedicatedProgramCalls.h"

namespace TOLMZorv {
namespace Service {

namespace PC = ProgramCalls;

namespace {
constexpr double kDegToRad = 0.017453292519943295;

// Throws the runtime_error that _processCmd turns into ERR_NUMBER_FORMAT, so the parsers need no
// error return. The offending text goes into the message for the log.
[[noreturn]] void malformed(const char* what, const char* text, int length) {
  throw std::runtime_error(std::string(what) + ": \"" +
                           std::string(text, length > 0 ? static_cast<size_t>(length) : 0) + "\"");
}
}  // namespace

// ---- text conversions ------------------------------------------------------------

int DedicatedAsciiCommServer::_parseAsciiToInt(const char* text, int length) {
  if (!text || length <= 0) malformed("Not integer format", "", 0);
  // Wider than int so that the limit can be tested after each digit, before anything wraps:
  // "2147483648" is refused at its tenth digit. Signs are refused too, so callers never get a
  // negative number.
  long long value = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') malformed("Not integer format", text, length);
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) malformed("Not integer format", text, length);
  }
  return static_cast<int>(value);
}

double DedicatedAsciiCommServer::_parseAsciiToDouble(const char* text, int length) {
  if (!text || length <= 0) malformed("Not floating point number format", "", 0);
  // This set keeps out what strtod would otherwise accept: exponents, hex, "inf", "nan" and
  // leading spaces. strchr also finds the zero that ends the set, hence the separate test for a
  // zero byte.
  for (int i = 0; i < length; ++i)
    if (!std::strchr("0123456789+-.", text[i]) || text[i] == '\0')
      malformed("Not floating point number format", text, length);
  // The whole text must be one finite number ("1-2", "+" and "." are not).
  const std::string s(text, static_cast<size_t>(length));
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an older ERANGE would
  // refuse a good number.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || end == s.c_str() || !std::isfinite(v) || errno == ERANGE)
    malformed("Not floating point number format", text, length);
  return v;
}

// The output needs room for length + 1 bytes; a length of zero or less gives the empty string.
void DedicatedAsciiCommServer::_parseAsciiToStr(const char* text, int length, char* output) {
  if (length > 0) std::memcpy(output, text, static_cast<size_t>(length));
  output[length > 0 ? length : 0] = '\0';
}

// Splits at the first comma: "2,-15.5" has it at 1, so the integer is 2 and the five characters
// after it give -15.5. A missing, leading or trailing comma is refused here; a second comma ends
// up in the number part and is refused there.
void DedicatedAsciiCommServer::_pasreAsciiToIntDoublePair(const char* text, int length, int& integer, double& number) {
  const void* comma = length > 0 ? std::memchr(text, ',', static_cast<size_t>(length)) : nullptr;
  const int at = comma ? static_cast<int>(static_cast<const char*>(comma) - text) : -1;
  if (at <= 0 || at == length - 1) malformed("Not matched commna format", text, length);
  integer = _parseAsciiToInt(text, at);
  number = _parseAsciiToDouble(text + at + 1, length - at - 1);
}

// Copies at most length characters, cutting longer text, and adds no terminating zero; the return
// value is the count written.
int DedicatedAsciiCommServer::_writeAscii(const char* text, uint8_t* record, int length) {
  const int n = static_cast<int>(std::strlen(text));
  const int fit = n < length ? n : length;
  if (fit > 0) std::memcpy(record, text, static_cast<size_t>(fit));
  return fit;
}

int DedicatedAsciiCommServer::_writeAscii(char c, uint8_t* record) {
  record[0] = static_cast<uint8_t>(c);
  return 1;
}

int DedicatedAsciiCommServer::_writeAscii(char a, char b, uint8_t* record) {
  record[0] = static_cast<uint8_t>(a);
  record[1] = static_cast<uint8_t>(b);
  return 2;
}

int DedicatedAsciiCommServer::_writeAscii(int value, uint8_t* record) {
  const std::string s = std::to_string(value);  // at most 11 characters
  std::memcpy(record, s.data(), s.size());
  return static_cast<int>(s.size());
}

// Measures the text first, so a value too long for the buffer returns -1 and leaves the record
// untouched. 1.5 is written as "1.500000" and returns 8, with the zero as a ninth byte that the
// count leaves out.
int DedicatedAsciiCommServer::_writeAscii(double value, uint8_t* record) {
  const int n = std::snprintf(nullptr, 0, "%.6f", value);
  if (n < 0 || n > kMaxAsciiData) return -1;
  char text[kMaxAsciiData + 1];
  std::snprintf(text, sizeof text, "%.6f", value);
  std::memcpy(record, text, static_cast<size_t>(n) + 1);  // with its zero byte
  return n;
}

// ---- the table ---------------------------------------------------------------------

bool DedicatedAsciiCommServer::_processCmd(int cmdId, int subIndex, int dataSize, const Data& request, int& answerSize,
                                           Data& answer) {
  // The rows of this table also run under the command mutex (it is
  // recursive: the rows passed on take it again), so a text command and the
  // owner of the server never overlap and the binary rows' rule holds here.
  Poco::Mutex::ScopedLock lock(commandMutex);
  std::printf("DedicatedAsciiCommServer : Process Command %d-%d, dataSize=%d\n", cmdId, subIndex, dataSize);
  answerSize = 0;
  int code = DCP_OK;
  // Checked before the copy below, because the text buffer holds kMaxAsciiData characters and the
  // zero.
  if (dataSize > kMaxAsciiData) {
    code = ERR_DATA_SIZE;
  } else {
    // A negative size is treated as an empty request.
    const int n = dataSize > 0 ? dataSize : 0;
    char text[kMaxAsciiData + 1];
    std::memcpy(text, request.byte, static_cast<size_t>(n));
    text[n] = '\0';
    bool handled = false;
    try {
      code = _asciiRow(cmdId, subIndex, n, text, answerSize, answer, handled);
    } catch (const std::runtime_error& e) {
      std::printf("DedicatedAsciiCommServer : %s\n", e.what());
      code = ERR_NUMBER_FORMAT;
      handled = true;
    }
    if (!handled) {
      if (DedicatedCommServer::_processCmd(cmdId, subIndex, dataSize, request, answerSize, answer)) return true;
      // The binary table leaves its error code as an int32 at the start of the answer. It is read
      // out here, before the clear below, so that it can be sent as text like the codes of the
      // text rows.
      code = answer.get<int32_t>(0);
    }
  }
  if (code == DCP_OK) return true;
  answer.clear();
  answerSize = _writeAscii(static_cast<int>(code), answer.byte);
  return false;
}

int DedicatedAsciiCommServer::_asciiMove(int cmdId, const char* text, int dataSize) {
  int axis = 0;
  double value = 0.0;
  // Parsed before the state is looked at, so malformed text reports a format error even while the
  // arm moves.
  _pasreAsciiToIntDoublePair(text, dataSize, axis, value);
  ZorvController& c = *controller;
  if (c.moving.load()) return ERR_MOVING;
  // Only the upper bound needs a test, since the integer parser takes no sign.
  if (axis > 5) return ERR_ARGUMENT;
  // Every other joint or axis is 0: an absolute move sends them to 0.
  double v[6] = {0, 0, 0, 0, 0, 0};
  const bool joint = cmdId == CMD_JOINT_MOVE_TO || cmdId == CMD_JOINT_MOVE_BY;
  // Joint values and the task axes 3..5 come in degrees, task axes 0..2 pass unchanged: "3,90"
  // gives v[3] = 1.5708 for a task move, while "0,0.1" gives v[0] = 0.1.
  v[axis] = (joint || axis >= 3) ? value * kDegToRad : value;
  int r;
  switch (cmdId) {
    case CMD_JOINT_MOVE_TO: r = c.jointMoveTo(v, -1.0, 1); break;
    case CMD_JOINT_MOVE_BY: r = c.jointMoveBy(v, -1.0, 1); break;
    case CMD_TASK_MOVE_TO: r = c.taskMoveTo(v, -1.0, 1, -1); break;
    default: r = c.taskMoveBy(v, -1.0, 1, -1); break;
  }
  return r == 0 ? DCP_OK : ERR_MOVE_REFUSED;
}

int DedicatedAsciiCommServer::_asciiRow(int cmdId, int subIndex, int dataSize, const char* text, int& answerSize,
                                        Data& answer, bool& handled) {
  // Set first so that each early return below counts as answered; the default case alone clears
  // it. Without a controller, that includes commands that would otherwise go on to the binary
  // table.
  handled = true;
  if (!controller) return ERR_SERVICE_REFUSED;
  ZorvController& c = *controller;
  // Writes the answer and yields DCP_OK, so that a reading row is a single return.
  auto number = [&](double v) {
    answerSize = _writeAscii(v, answer.byte);
    return DCP_OK;
  };
  auto integer = [&](int v) {
    answerSize = _writeAscii(v, answer.byte);
    return DCP_OK;
  };
  switch (cmdId) {
    case CMD_SET_SERVO:
    case CMD_SET_BRAKE:
      // One character per joint, joint 0 first: "110000" addresses joints 0 and 1 with '1' and the
      // other four with '0'.
      if (dataSize != 6) return ERR_DATA_SIZE;
      for (int j = 0; j < 6; ++j) {
        if (text[j] != '0' && text[j] != '1') return ERR_ARGUMENT;  // earlier joints keep the change
        if (cmdId == CMD_SET_BRAKE) {
          c.robot.brake[j].store(text[j] == '1' ? 1 : 0);
        } else if (text[j] == '1') {
          c.robot.servo[j].store(2);
        } else {
          // Switching a servo off also sets the joint's brake value to 1, as a '1' in
          // CMD_SET_BRAKE does. Switching it on leaves the brake value alone.
          c.robot.servo[j].store(0);
          c.robot.brake[j].store(1);
        }
      }
      return DCP_OK;
    case CMD_EXECUTE_MOVE: {
      // Taken before the manager hands out the program pointers and held to the end of the row,
      // because both are used until then.
      PC::RefRight right;
      Program* def = PC::manager().getRegisteredDefaultProgram();
      if (!def) return ERR_NO_DEFAULT_PROGRAM;
      if (c.moving.load()) return ERR_MOVING;
      Program* current = PC::manager().getCurrentProgram();
      // There may be no current program; only a running one blocks the move.
      if (current && current->isRunning()) return ERR_PROGRAM_RUNNING;
      char name[kMaxAsciiData + 1];
      _parseAsciiToStr(text, dataSize, name);
      return PC::executeMoveCommand(*def, name) ? DCP_OK : ERR_MOVE_REFUSED;
    }
    case CMD_JOINT_MOVE_TO:
    case CMD_JOINT_MOVE_BY:
    case CMD_TASK_MOVE_TO:
    case CMD_TASK_MOVE_BY: return _asciiMove(cmdId, text, dataSize);
    case CMD_IS_READY:
    case CMD_IS_EMERGENCY_STATE:
    case CMD_IS_COLLIDED:
    case CMD_IS_ERROR_STATE:
    case CMD_IS_BUSY:
    case CMD_IS_HOME:
    case CMD_IS_ZERO: {
      const Snapshot s = _takeSnapshot();
      // The distance from CMD_IS_READY is the index into the control status, so these codes must
      // stay consecutive and in the order of its bytes: a code two above CMD_IS_READY reads byte
      // 2. The byte is sent as stored, not as a digit.
      answer.byte[0] = reinterpret_cast<const uint8_t*>(&s.control)[cmdId - CMD_IS_READY];
      answerSize = 1;
      return DCP_OK;
    }
    case CMD_DIRECT_TEACHING_ON:
      if (c.emergencyLatch.load()) return ERR_EMERGENCY;
      if (c.moving.load()) return ERR_MOVING;
      // Turning on and off make the same switchDirectTeaching call, so the mode test decides the
      // direction; without it, a repeated ON would ask for a switch again.
      if (c.cmode.load() == CMODE_DIRECT_TEACHING) return ERR_SERVICE_REFUSED;
      return c.switchDirectTeaching() == 0 ? DCP_OK : ERR_SERVICE_REFUSED;
    case CMD_DIRECT_TEACHING_OFF:
      if (c.cmode.load() != CMODE_DIRECT_TEACHING) return ERR_SERVICE_REFUSED;
      return c.switchDirectTeaching() == 0 ? DCP_OK : ERR_SERVICE_REFUSED;
    // Answered here with a refusal of their own, so that these commands do not reach the binary
    // table with a text payload.
    case CMD_SET_DEFAULT_TCP:
    case CMD_RESET_DEFAULT_TCP:
    case CMD_SET_TCP_COMPENSATION:
    case CMD_REVOKE_TCP_COMPENSATION:
    case CMD_GET_DEFAULT_TCP:
    case CMD_GET_TCP_COMPENSATION: return ERR_NOT_SERVED;
    case CMD_SET_COLLISION_LEVEL: {
      const int level = _parseAsciiToInt(text, dataSize);
      if (level < 1 || level > 5) return ERR_ARGUMENT;
      c.updateCollisionThresholdLev(level);
      return DCP_OK;
    }
    case CMD_SET_JOINT_BOUNDARY_LEVEL:
    case CMD_SET_TASK_BOUNDARY_LEVEL: {
      // The single level is passed for both arguments of the boundary setter.
      const int level = _parseAsciiToInt(text, dataSize);
      if (!SettingRanges::isMotionLevel(level)) return ERR_ARGUMENT;
      if (cmdId == CMD_SET_JOINT_BOUNDARY_LEVEL)
        c.setJointBoundaryCondLevel(level, level);
      else
        c.setTaskBoundaryCondLevel(level, level);
      return DCP_OK;
    }
    case CMD_SET_JOINT_WAYPOINT_TIME:
    case CMD_SET_TASK_WAYPOINT_TIME: {
      // The fraction is dropped before the range test, so the value tested is the value stored:
      // "2.9" becomes 2.0.
      const double t = std::trunc(_parseAsciiToDouble(text, dataSize));
      if (!SettingRanges::isWaypointTime(t)) return ERR_ARGUMENT;
      (cmdId == CMD_SET_JOINT_WAYPOINT_TIME ? c.defaultJointWaypointTime : c.defaultTaskWaypointTime).store(t);
      return DCP_OK;
    }
    case CMD_SET_JOG_FRAME: {
      const int frame = _parseAsciiToInt(text, dataSize);
      if (frame != 0 && frame != 1) return ERR_ARGUMENT;
      c.jogFrame.store(frame);
      return DCP_OK;
    }
    // The radii go to the controller unconverted (the joint radius in rad);
    // outside the ranges it keeps they are refused, as over TCP.
    case CMD_SET_JOINT_BLEND_RADIUS: {
      const double radius = _parseAsciiToDouble(text, dataSize);
      if (!SettingRanges::isJointBlendRadiusRad(radius)) return ERR_ARGUMENT;
      c.setDefaultJointBlendRadius(radius);
      return DCP_OK;
    }
    case CMD_SET_TASK_BLEND_RADIUS: {
      const double radius = _parseAsciiToDouble(text, dataSize);
      if (!SettingRanges::isTaskBlendRadius(radius)) return ERR_ARGUMENT;
      c.setDefaultTaskBlendRadius(radius);
      return DCP_OK;
    }
    case CMD_GET_COLLISION_LEVEL: return integer(c.collisionLevel.load());
    case CMD_GET_JOINT_BOUNDARY_LEVEL: return integer(c.jointVelLevel.load());
    case CMD_GET_TASK_BOUNDARY_LEVEL: return integer(c.taskVelLevel.load());
    case CMD_GET_JOINT_WAYPOINT_TIME: return number(c.defaultJointWaypointTime.load());
    case CMD_GET_TASK_WAYPOINT_TIME: return number(c.defaultTaskWaypointTime.load());
    case CMD_GET_CONTROL_TIME: return number(c.time.load());
    case CMD_GET_CONTROL_MODE: return integer(c.cmode.load());
    case CMD_GET_SERVO_STATE:
      // One digit per joint, which holds for states 0..9. A servo stored as 2 by CMD_SET_SERVO
      // reads back as '2', not as the '1' that was sent.
      for (int j = 0; j < 6; ++j) answer.byte[j] = static_cast<uint8_t>('0' + c.robot.servo[j].load());
      answerSize = 6;
      return DCP_OK;
    case CMD_GET_JOINT_POSITION:
    case CMD_GET_JOINT_VELOCITY:
    case CMD_GET_TASK_POSITION:
    case CMD_GET_TASK_VELOCITY:
    case CMD_GET_JOINT_TORQUE: {
      // subIndex picks the joint or axis here, one value per request, and must be within the six
      // before it indexes the arrays below.
      if (subIndex < 0 || subIndex > 5) return ERR_ARGUMENT;
      const int s = subIndex;
      switch (cmdId) {
        case CMD_GET_JOINT_POSITION: return number(c.robot.qdot(s));             // 320 answers the velocity
        case CMD_GET_JOINT_VELOCITY: return number(c.robot.q(s));                // and 321 the position
        case CMD_GET_TASK_POSITION: return number(s < 3 ? c.p[s] : c.p[8 - s]);  // u, v, w, then z, y, x
        // The two halves trade places: sub-indices 0..2 read pdot[3..5] and 3..5 read pdot[0..2].
        case CMD_GET_TASK_VELOCITY: return number(s < 3 ? c.pdot[3 + s] : c.pdot[s - 3]);
        default: return number(c.robot.tau(s));
      }
    }
    case CMD_GET_SMART_DI:
    case CMD_GET_SMART_DIS:
    case CMD_SET_SMART_DO:
    case CMD_SET_SMART_DOS:
    case CMD_GET_SMART_AI:
    case CMD_SET_SMART_AO:
    case CMD_GET_FT_SENSOR0_RAW:
    case CMD_GET_FT_SENSOR0_VALUE:
    case CMD_GET_FT_SENSOR1_RAW:
    case CMD_GET_FT_SENSOR1_VALUE: return ERR_ARGUMENT;
    // The DCP_OK counts for nothing here: with handled false, _processCmd takes the result from
    // the binary table.
    default: handled = false; return DCP_OK;
  }
}

}  // namespace Service
}  // namespace TOLMZorv
