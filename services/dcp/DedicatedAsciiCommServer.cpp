/*
 * Answers direct-control commands whose arguments arrive as text. `_processCmd` takes the command
 * mutex, copies the request into a zero-terminated buffer and passes it to `_asciiRow`, which
 * finds the handler for the command id in a sorted table; an id without a row goes on to the
 * binary table of the base class. Handlers parse the text, act on the controller or the registered
 * default program, fill the answer and return a code. A parse failure travels as an exception up
 * to `_processCmd`, and a refusal leaves as the decimal text of its code.
 */
#include "services/dcp/DedicatedAsciiCommServer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "services/dcp/DedicatedProgramCalls.h"

namespace TOLMZorv {
namespace Service {

namespace PC = ProgramCalls;

namespace {
constexpr double kDegToRad = 0.017453292519943295;

// Never returns, so the parsers need no error result of their own. The offending text is quoted by
// its length because a part of a longer request has no zero byte at its end.
[[noreturn]] void malformed(const char* what, const char* text, int length) {
  throw std::runtime_error(std::string(what) + ": \"" +
                           std::string(text, length > 0 ? static_cast<size_t>(length) : 0) + "\"");
}
}  // namespace

// ---- text conversions ------------------------------------------------------------

int DedicatedAsciiCommServer::_parseAsciiToInt(const char* text, int length) {
  // Digits only: a sign, a space or an empty text is malformed, so callers never see a negative
  // number.
  if (!text || length <= 0) malformed("Not integer format", "", 0);
  long long value = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') malformed("Not integer format", text, length);
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, so `value` is at most INT_MAX before the next multiplication and
    // the wider type cannot overflow. "2147483647" passes, "2147483648" is refused.
    if (value > INT_MAX) malformed("Not integer format", text, length);
  }
  return static_cast<int>(value);
}

double DedicatedAsciiCommServer::_parseAsciiToDouble(const char* text, int length) {
  if (!text || length <= 0) malformed("Not floating point number format", "", 0);
  // The character set shuts out forms that `strtod` would take, such as "1e5", "inf", "nan" and
  // hexadecimal. The zero byte needs its own test because `strchr` also finds the terminator of
  // the set.
  for (int i = 0; i < length; ++i)
    if (!std::strchr("0123456789+-.", text[i]) || text[i] == '\0')
      malformed("Not floating point number format", text, length);
  // The whole text must be one finite number ("1-2", "+" and "." are not).
  const std::string s(text, static_cast<size_t>(length));
  char* end = nullptr;
  // `strtod` sets `errno` on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || end == s.c_str() || !std::isfinite(v) || errno == ERANGE)
    malformed("Not floating point number format", text, length);
  return v;
}

// `output` needs room for `length` + 1 bytes. An empty or negative length gives an empty string.
void DedicatedAsciiCommServer::_parseAsciiToStr(const char* text, int length, char* output) {
  if (length > 0) std::memcpy(output, text, static_cast<size_t>(length));
  output[length > 0 ? length : 0] = '\0';
}

void DedicatedAsciiCommServer::_pasreAsciiToIntDoublePair(const char* text, int length, int& integer, double& number) {
  const void* comma = length > 0 ? std::memchr(text, ',', static_cast<size_t>(length)) : nullptr;
  const int at = comma ? static_cast<int>(static_cast<const char*>(comma) - text) : -1;
  // -1 means no comma, 0 an empty integer, and `length` - 1 an empty number. For "2,45.5" the
  // comma is at 1, so the integer is parsed from one character and the number from the remaining
  // four. A second comma fails later, in the number parser.
  if (at <= 0 || at == length - 1) malformed("Not matched commna format", text, length);
  integer = _parseAsciiToInt(text, at);
  number = _parseAsciiToDouble(text + at + 1, length - at - 1);
}

int DedicatedAsciiCommServer::_writeAscii(const char* text, uint8_t* record, int length) {
  const int n = static_cast<int>(std::strlen(text));
  // Text longer than `length` is cut, and no zero byte is written; the returned count is the only
  // mark of where it ends.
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

int DedicatedAsciiCommServer::_writeAscii(double value, uint8_t* record) {
  const int n = std::snprintf(nullptr, 0, "%.6f", value);
  // The text is measured before anything is copied, so a number too long for an answer gives -1
  // and leaves `record` untouched. 12.5 becomes "12.500000" and returns 9, but ten bytes are
  // written, so `record` needs room for the zero byte too.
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
  // Checked before the copy below, which relies on the text fitting into its buffer.
  if (dataSize > kMaxAsciiData) {
    code = ERR_DATA_SIZE;
  } else {
    // A negative size counts as no text, but the base class still receives the size as it came.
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
      // A text that failed to parse belongs to a row of this table, so it must not be offered to
      // the binary table as well.
      handled = true;
    }
    if (!handled) {
      // The binary table says its own refusals.
      if (DedicatedCommServer::_processCmd(cmdId, subIndex, dataSize, request, answerSize, answer)) return true;
      // The binary table leaves its refusal code as a 32-bit number in the answer; it is read out
      // here so that the text form can replace it below.
      code = answer.get<int32_t>(0);
    } else if (code != DCP_OK) {
      _sayRefused("ASCII command", cmdId, code);
    }
  }
  // The size test is repeated because a row may also return ERR_DATA_SIZE, as the servo row does
  // for anything but six characters, and that refusal has already been reported above.
  if (code == ERR_DATA_SIZE && dataSize > kMaxAsciiData) {
    _because("%d bytes of text, at most %d", dataSize, kMaxAsciiData);
    _sayRefused("ASCII command", cmdId, code);
  }
  if (code == DCP_OK) return true;
  // Whatever a row wrote before it refused is dropped, so the client gets the code alone.
  answer.clear();
  answerSize = _writeAscii(static_cast<int>(code), answer.byte);
  return false;
}

// ---- the rows -----------------------------------------------------------------------

int DedicatedAsciiCommServer::_asciiRow(int cmdId, int subIndex, int dataSize, const char* text, int& answerSize,
                                        Data& answer, bool& handled) {
  using S = DedicatedAsciiCommServer;
  // Sorted by command id; a row marked Axis takes sub-index 0..5 only.
  static constexpr AsciiRow kRows[] = {
      {CMD_SET_SERVO, SubIndex::Any, &S::_asciiSetServosOrBrakes},
      {CMD_SET_BRAKE, SubIndex::Any, &S::_asciiSetServosOrBrakes},
      {CMD_EXECUTE_MOVE, SubIndex::Any, &S::_asciiExecuteMove},
      {CMD_JOINT_MOVE_TO, SubIndex::Any, &S::_asciiMove},
      {CMD_JOINT_MOVE_BY, SubIndex::Any, &S::_asciiMove},
      {CMD_TASK_MOVE_TO, SubIndex::Any, &S::_asciiMove},
      {CMD_TASK_MOVE_BY, SubIndex::Any, &S::_asciiMove},
      {CMD_IS_READY, SubIndex::Any, &S::_asciiStatusByte},
      {CMD_IS_EMERGENCY_STATE, SubIndex::Any, &S::_asciiStatusByte},
      {CMD_IS_COLLIDED, SubIndex::Any, &S::_asciiStatusByte},
      {CMD_IS_ERROR_STATE, SubIndex::Any, &S::_asciiStatusByte},
      {CMD_IS_BUSY, SubIndex::Any, &S::_asciiStatusByte},
      {CMD_IS_HOME, SubIndex::Any, &S::_asciiStatusByte},
      {CMD_IS_ZERO, SubIndex::Any, &S::_asciiStatusByte},
      {CMD_DIRECT_TEACHING_ON, SubIndex::Any, &S::_asciiDirectTeachingOn},
      {CMD_DIRECT_TEACHING_OFF, SubIndex::Any, &S::_asciiDirectTeachingOff},
      {CMD_SET_DEFAULT_TCP, SubIndex::Any, &S::_asciiNotServed},
      {CMD_RESET_DEFAULT_TCP, SubIndex::Any, &S::_asciiNotServed},
      {CMD_SET_TCP_COMPENSATION, SubIndex::Any, &S::_asciiNotServed},
      {CMD_REVOKE_TCP_COMPENSATION, SubIndex::Any, &S::_asciiNotServed},
      {CMD_SET_COLLISION_LEVEL, SubIndex::Any, &S::_asciiSetCollisionLevel},
      {CMD_SET_JOINT_BOUNDARY_LEVEL, SubIndex::Any, &S::_asciiSetBoundaryLevel},
      {CMD_SET_TASK_BOUNDARY_LEVEL, SubIndex::Any, &S::_asciiSetBoundaryLevel},
      {CMD_SET_JOINT_WAYPOINT_TIME, SubIndex::Any, &S::_asciiSetWaypointTime},
      {CMD_SET_TASK_WAYPOINT_TIME, SubIndex::Any, &S::_asciiSetWaypointTime},
      {CMD_SET_JOG_FRAME, SubIndex::Any, &S::_asciiSetJogFrame},
      {CMD_SET_JOINT_BLEND_RADIUS, SubIndex::Any, &S::_asciiSetJointBlendRadius},
      {CMD_SET_TASK_BLEND_RADIUS, SubIndex::Any, &S::_asciiSetTaskBlendRadius},
      {CMD_GET_DEFAULT_TCP, SubIndex::Any, &S::_asciiNotServed},
      {CMD_GET_TCP_COMPENSATION, SubIndex::Any, &S::_asciiNotServed},
      {CMD_GET_COLLISION_LEVEL, SubIndex::Any, &S::_asciiGetCollisionLevel},
      {CMD_GET_JOINT_BOUNDARY_LEVEL, SubIndex::Any, &S::_asciiGetJointBoundaryLevel},
      {CMD_GET_TASK_BOUNDARY_LEVEL, SubIndex::Any, &S::_asciiGetTaskBoundaryLevel},
      {CMD_GET_JOINT_WAYPOINT_TIME, SubIndex::Any, &S::_asciiGetJointWaypointTime},
      {CMD_GET_TASK_WAYPOINT_TIME, SubIndex::Any, &S::_asciiGetTaskWaypointTime},
      {CMD_GET_CONTROL_TIME, SubIndex::Any, &S::_asciiGetControlTime},
      {CMD_GET_CONTROL_MODE, SubIndex::Any, &S::_asciiGetControlMode},
      {CMD_GET_SERVO_STATE, SubIndex::Any, &S::_asciiGetServoState},
      {CMD_GET_JOINT_POSITION, SubIndex::Axis, &S::_asciiGetJointPosition},
      {CMD_GET_JOINT_VELOCITY, SubIndex::Axis, &S::_asciiGetJointVelocity},
      {CMD_GET_TASK_POSITION, SubIndex::Axis, &S::_asciiGetTaskPosition},
      {CMD_GET_TASK_VELOCITY, SubIndex::Axis, &S::_asciiGetTaskVelocity},
      {CMD_GET_JOINT_TORQUE, SubIndex::Axis, &S::_asciiGetJointTorque},
      {CMD_GET_SMART_DI, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_GET_SMART_DIS, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_SET_SMART_DO, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_SET_SMART_DOS, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_GET_SMART_AI, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_SET_SMART_AO, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_GET_FT_SENSOR0_RAW, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_GET_FT_SENSOR0_VALUE, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_GET_FT_SENSOR1_RAW, SubIndex::Any, &S::_asciiNoTextForm},
      {CMD_GET_FT_SENSOR1_VALUE, SubIndex::Any, &S::_asciiNoTextForm},
  };
  // The lookup below is a binary search and would miss rows in an unsorted table. The comparison
  // is strict, so two rows with the same command id do not compile either.
  static_assert(
      [] {
        for (size_t k = 1; k < std::size(kRows); ++k)
          if (kRows[k - 1].cmdId >= kRows[k].cmdId) return false;
        return true;
      }(),
      "rows sorted by command id");
  // Set before the controller test, so that without a controller the command is refused here and
  // does not reach the binary table. The rows can therefore use `controller` without testing it.
  handled = true;
  if (!controller) return ERR_SERVICE_REFUSED;
  const AsciiRow* const end = std::end(kRows);
  const AsciiRow* row =
      std::lower_bound(std::begin(kRows), end, cmdId, [](const AsciiRow& r, int id) { return r.cmdId < id; });
  // `lower_bound` gives the first row whose id is not below `cmdId`, which may be a row of another
  // command, hence the second comparison.
  if (row == end || row->cmdId != cmdId) {
    handled = false;  // the binary table's
    return DCP_OK;
  }
  if (row->sub == SubIndex::Axis && (subIndex < 0 || subIndex > 5)) return ERR_ARGUMENT;
  AsciiCall call{cmdId, subIndex, dataSize, text, answerSize, answer};
  return (this->*row->serve)(call);
}

int DedicatedAsciiCommServer::_answerNumber(AsciiCall& call, double value) {
  call.answerSize = _writeAscii(value, call.answer.byte);
  return DCP_OK;
}

int DedicatedAsciiCommServer::_answerInteger(AsciiCall& call, int value) {
  call.answerSize = _writeAscii(value, call.answer.byte);
  return DCP_OK;
}

int DedicatedAsciiCommServer::_asciiSetServosOrBrakes(AsciiCall& call) {
  // One character per joint, joint 0 first. Both commands share this handler and differ only in
  // what a character does.
  if (call.dataSize != 6) return ERR_DATA_SIZE;
  ZorvController& c = *controller;
  // As over TCP: no switch-on onto a command or state that is not a number,
  // nor onto a torque command above its limit.
  char why[160] = "";
  bool refusedAny = false;
  for (int j = 0; j < 6; ++j) {
    const char bit = call.text[j];
    if (bit != '0' && bit != '1') return ERR_ARGUMENT;  // earlier joints keep the change
    if (call.cmdId == CMD_SET_BRAKE) {
      c.robot.brake[j].store(bit == '1' ? 1 : 0);
    } else if (bit == '1') {
      char jointWhy[160];
      // A joint whose servo state is already 1 skips the check. A refused joint does not stop the
      // others: with "110000" and joint 0 refused, joint 1 is still switched on, joints 2 to 5 are
      // switched off, and the whole command answers ERR_SERVICE_REFUSED.
      if (c.robot.servo[j].load() != 1 && c.servoOnRefused(j, jointWhy, sizeof jointWhy)) {
        // Only the first refused joint's reason is kept for the message below.
        if (!refusedAny) std::snprintf(why, sizeof why, "%s", jointWhy);
        refusedAny = true;
        continue;
      }
      c.robot.servo[j].store(2);
    } else {
      // Switching a servo off also sets its brake value to 1, the same value that a "1" of the
      // brake command stores.
      c.robot.servo[j].store(0);
      c.robot.brake[j].store(1);
    }
  }
  if (!refusedAny) return DCP_OK;
  std::printf("DedicatedAsciiCommServer : Servo on refused: %s\n", why);
  return ERR_SERVICE_REFUSED;
}

int DedicatedAsciiCommServer::_asciiExecuteMove(AsciiCall& call) {
  // Held until the function returns, because `def` and `current` are programs of the manager and
  // are used up to the last line.
  PC::RefRight right;
  Program* def = PC::manager().getRegisteredDefaultProgram();
  if (!def) return ERR_NO_DEFAULT_PROGRAM;
  if (controller->moving.load()) return ERR_MOVING;
  Program* current = PC::manager().getCurrentProgram();
  if (current && current->isRunning()) return ERR_PROGRAM_RUNNING;
  // The table is reached only with at most kMaxAsciiData characters, so the name and its zero byte
  // fit.
  char name[kMaxAsciiData + 1];
  _parseAsciiToStr(call.text, call.dataSize, name);
  return PC::executeMoveCommand(*def, name) ? DCP_OK : ERR_MOVE_REFUSED;
}

int DedicatedAsciiCommServer::_asciiMove(AsciiCall& call) {
  int axis = 0;
  double value = 0.0;
  // The text is "axis,value", for example "1,90" for joint 1 and 90 degrees.
  _pasreAsciiToIntDoublePair(call.text, call.dataSize, axis, value);
  ZorvController& c = *controller;
  if (c.moving.load()) return ERR_MOVING;
  // No test for a negative axis is needed, as the integer parser accepts no sign. This one has to
  // come before `axis` indexes the array.
  if (axis > 5) return ERR_ARGUMENT;
  // Every other joint or axis is 0: an absolute move sends them to 0.
  double v[6] = {0, 0, 0, 0, 0, 0};
  const bool joint = call.cmdId == CMD_JOINT_MOVE_TO || call.cmdId == CMD_JOINT_MOVE_BY;
  // Joint values and the task axes 3 to 5 are angles sent in degrees; task axes 0 to 2 are passed
  // on as they are. "1,90" puts about 1.5708 into v[1] for a joint move, and 90 for a task move.
  v[axis] = (joint || axis >= 3) ? value * kDegToRad : value;
  int r;
  switch (call.cmdId) {
    case CMD_JOINT_MOVE_TO: r = c.jointMoveTo(v, -1.0, 1); break;
    case CMD_JOINT_MOVE_BY: r = c.jointMoveBy(v, -1.0, 1); break;
    case CMD_TASK_MOVE_TO: r = c.taskMoveTo(v, -1.0, 1, -1); break;
    default: r = c.taskMoveBy(v, -1.0, 1, -1); break;
  }
  return r == 0 ? DCP_OK : ERR_MOVE_REFUSED;
}

int DedicatedAsciiCommServer::_asciiStatusByte(AsciiCall& call) {
  const Snapshot s = _takeSnapshot();
  // The distance of the command id from CMD_IS_READY is the byte offset into `control`, so the
  // order of these ids and the layout of that structure must change together. The answer is the
  // raw byte, not a digit character.
  call.answer.byte[0] = reinterpret_cast<const uint8_t*>(&s.control)[call.cmdId - CMD_IS_READY];
  call.answerSize = 1;
  return DCP_OK;
}

int DedicatedAsciiCommServer::_asciiDirectTeachingOn(AsciiCall&) {
  ZorvController& c = *controller;
  if (c.emergencyLatch.load()) return ERR_EMERGENCY;
  if (c.moving.load()) return ERR_MOVING;
  // Switching on and off make the same `switchDirectTeaching` call, so it is the test of the
  // current mode that keeps a repeated "on" from acting as "off".
  if (c.cmode.load() == CMODE_DIRECT_TEACHING) return ERR_SERVICE_REFUSED;
  return c.switchDirectTeaching() == 0 ? DCP_OK : ERR_SERVICE_REFUSED;
}

int DedicatedAsciiCommServer::_asciiDirectTeachingOff(AsciiCall&) {
  ZorvController& c = *controller;
  // The counterpart of the test in `_asciiDirectTeachingOn`; leaving the mode is not held back by
  // the emergency latch or by motion.
  if (c.cmode.load() != CMODE_DIRECT_TEACHING) return ERR_SERVICE_REFUSED;
  return c.switchDirectTeaching() == 0 ? DCP_OK : ERR_SERVICE_REFUSED;
}

// These commands have rows of their own so that they are answered here; without a row they would
// fall through to the binary table.
int DedicatedAsciiCommServer::_asciiNotServed(AsciiCall&) { return ERR_NOT_SERVED; }

int DedicatedAsciiCommServer::_asciiNoTextForm(AsciiCall&) { return ERR_ARGUMENT; }

// ---- settings ----------------------------------------------------------------------------

int DedicatedAsciiCommServer::_asciiSetCollisionLevel(AsciiCall& call) {
  const int level = _parseAsciiToInt(call.text, call.dataSize);
  if (!SettingRanges::isDirectControlCollisionLevel(level)) return ERR_ARGUMENT;
  // 0: the level could not be saved, and is not in force.
  if (controller->updateCollisionThresholdLev(level) == 0) return ERR_SERVICE_REFUSED;
  return DCP_OK;
}

int DedicatedAsciiCommServer::_asciiSetBoundaryLevel(AsciiCall& call) {
  const int level = _parseAsciiToInt(call.text, call.dataSize);
  if (!SettingRanges::isMotionLevel(level)) return ERR_ARGUMENT;
  // One number from the client serves as both level arguments, and the command id picks joint or
  // task.
  if (call.cmdId == CMD_SET_JOINT_BOUNDARY_LEVEL)
    controller->setJointBoundaryCondLevel(level, level);
  else
    controller->setTaskBoundaryCondLevel(level, level);
  return DCP_OK;
}

int DedicatedAsciiCommServer::_asciiSetWaypointTime(AsciiCall& call) {
  // The fraction is cut off before the range check, so "2.9" is checked and stored as 2.
  const double t = std::trunc(_parseAsciiToDouble(call.text, call.dataSize));
  if (!SettingRanges::isWaypointTime(t)) return ERR_ARGUMENT;
  ZorvController& c = *controller;
  (call.cmdId == CMD_SET_JOINT_WAYPOINT_TIME ? c.defaultJointWaypointTime : c.defaultTaskWaypointTime).store(t);
  return DCP_OK;
}

int DedicatedAsciiCommServer::_asciiSetJogFrame(AsciiCall& call) {
  const int frame = _parseAsciiToInt(call.text, call.dataSize);
  if (frame != 0 && frame != 1) return ERR_ARGUMENT;
  controller->jogFrame.store(frame);
  return DCP_OK;
}

// The radii go to the controller unconverted (the joint radius in rad), which
// clamps them as over TCP. The text of a number is always finite: at most 32
// characters, and no exponent.

int DedicatedAsciiCommServer::_asciiSetJointBlendRadius(AsciiCall& call) {
  controller->setDefaultJointBlendRadius(_parseAsciiToDouble(call.text, call.dataSize));
  return DCP_OK;
}

int DedicatedAsciiCommServer::_asciiSetTaskBlendRadius(AsciiCall& call) {
  controller->setDefaultTaskBlendRadius(_parseAsciiToDouble(call.text, call.dataSize));
  return DCP_OK;
}

// ---- queries -----------------------------------------------------------------------------

int DedicatedAsciiCommServer::_asciiGetCollisionLevel(AsciiCall& call) {
  return _answerInteger(call, controller->collisionLevel.load());
}

int DedicatedAsciiCommServer::_asciiGetJointBoundaryLevel(AsciiCall& call) {
  // A single number is answered, the velocity level, although the setting command passes two.
  return _answerInteger(call, controller->jointVelLevel.load());
}

int DedicatedAsciiCommServer::_asciiGetTaskBoundaryLevel(AsciiCall& call) {
  return _answerInteger(call, controller->taskVelLevel.load());
}

int DedicatedAsciiCommServer::_asciiGetJointWaypointTime(AsciiCall& call) {
  // Times are answered with six decimals, so a stored 2 reads "2.000000".
  return _answerNumber(call, controller->defaultJointWaypointTime.load());
}

int DedicatedAsciiCommServer::_asciiGetTaskWaypointTime(AsciiCall& call) {
  return _answerNumber(call, controller->defaultTaskWaypointTime.load());
}

int DedicatedAsciiCommServer::_asciiGetControlTime(AsciiCall& call) {
  return _answerNumber(call, controller->time.load());
}

int DedicatedAsciiCommServer::_asciiGetControlMode(AsciiCall& call) {
  return _answerInteger(call, controller->cmode.load());
}

int DedicatedAsciiCommServer::_asciiGetServoState(AsciiCall& call) {
  // One character per joint in the order of the set command, but showing the state number itself:
  // a joint just switched on holds 2 and reads "2" until that state changes.
  for (int j = 0; j < 6; ++j) call.answer.byte[j] = static_cast<uint8_t>('0' + controller->robot.servo[j].load());
  call.answerSize = 6;
  return DCP_OK;
}

// The rows below take sub-index 0..5 (checked by the table).

// The arm as the cycle published it at its last tick.

int DedicatedAsciiCommServer::_asciiGetJointPosition(AsciiCall& call) {
  return _answerNumber(call, controller->reported.load().qdot[call.subIndex]);  // 320 answers the velocity
}

int DedicatedAsciiCommServer::_asciiGetJointVelocity(AsciiCall& call) {
  return _answerNumber(call, controller->reported.load().q[call.subIndex]);  // and 321 the position
}

int DedicatedAsciiCommServer::_asciiGetTaskPosition(AsciiCall& call) {
  const int s = call.subIndex;
  const ZorvController::ReportedState arm = controller->reported.load();
  return _answerNumber(call, s < 3 ? arm.p[s] : arm.p[8 - s]);  // u, v, w, then z, y, x
}

int DedicatedAsciiCommServer::_asciiGetTaskVelocity(AsciiCall& call) {
  const int s = call.subIndex;
  const ZorvController::ReportedState arm = controller->reported.load();
  return _answerNumber(call, s < 3 ? arm.pdot[3 + s] : arm.pdot[s - 3]);
}

int DedicatedAsciiCommServer::_asciiGetJointTorque(AsciiCall& call) {
  // Answered as `tau` holds it, with no unit conversion.
  return _answerNumber(call, controller->reported.load().tau[call.subIndex]);
}

}  // namespace Service
}  // namespace TOLMZorv
