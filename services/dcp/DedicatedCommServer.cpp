// The command processor: the lock, the status snapshot and the status word,
// and the rows for stops, resets, servo and brakes, single moves, programs,
// direct teaching, waypoint sets and motion settings. Queries, IO, variables
// and the temporary program are in DedicatedCommServerQueries.cpp, the
// extended block in DedicatedCommServerExtended.cpp.
#include "services/dcp/DedicatedCommServer.h"

#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "control_task/records/SharedStatusBytes.h"
#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "framework/ShmemManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/devices/CommandRunner.h"
#include "services/dcp/DedicatedProgramCalls.h"

namespace TOLMZorv {
namespace Service {

namespace SD = SharedData;
namespace PC = ProgramCalls;

namespace {
// Pi / 180. Clients send angles in degrees and the controller calls below get radians, so 90
// becomes about 1.5708.
constexpr double kDegToRad = 0.017453292519943295;
/// The safety event of an emergency stop with no further class (type 0):
/// what the event handler records as the latched stop.
constexpr int32_t kEmergencyStopEvent = 0;

/// A controller's refusal of a move, in words.
const char* moveResultText(int result) {
  // A code without a sentence of its own falls to the default. Callers print the number next to
  // this text, so such a refusal can still be told apart.
  switch (result) {
    case CMD_SERVO_OFF: return "not every servo is on";
    case CMD_ALREADY_STOPPING: return "a stop is still running";
    case CMD_INVALID_ARGUMENT: return "a target outside a joint's range, or a value that is not a number";
    case CMD_EMPTY_WAYPOINTS: return "the waypoint set is empty";
    case CMD_INVALID_WAYPOINT: return "a waypoint's type or frame is not accepted";
    case CMD_PLANNING_FAILED:
      return "no path to the target could be planned (out of reach, or too close to a singularity)";
    case CMD_MOVING: return "the robot is moving";
    case CMD_EMERGENCY_LATCHED: return "the emergency stop is latched";
    case CMD_EXT_NOT_USABLE: return "the trajectory does not suit the controller";
    default: return "it refused";
  }
}

// Reads six doubles packed at byte offsets 0, 8 .. 40, so the caller must have checked for 48
// bytes first. Entries from `firstAngle` on are multiplied by `angleScale`: 0 scales all six
// (joint targets), 3 leaves the first three as they are and scales the last three (task targets),
// 6 scales none.
void readSix(const DcpData& d, double* out, double angleScale, int firstAngle) {
  for (int i = 0; i < 6; ++i) out[i] = d.get<double>(8 * i) * (i >= firstAngle ? angleScale : 1.0);
}

/// "sudo" where PATH finds it: the command runner starts absolute paths only.
std::string findOnPath(const char* program) {
  // Without PATH in the environment the two usual directories are searched instead.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The default list "/usr/bin:/bin" is cut at 8 into "/usr/bin"; `start` becomes 9, the next
  // search finds no colon, "/bin" is tried and the loop breaks. With a trailing colon `start` can
  // equal the size, which yields an empty entry that is skipped below.
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty and relative entries are passed over, because the result has to be an absolute path.
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An empty string means that no directory held an executable file of that name; the caller tests
  // for it before running anything.
  return std::string();
}
}  // namespace

// Takes the joint counted from 1, while the arrays of the controller count from 0. It returns
// nothing: a failure shows only as a console line.
void dcpRunBrakeTool(int joint, bool engage) {
  // An argument vector, never a shell; stdin is /dev/null, so a password
  // prompt cannot hold the command mutex.
  const std::string sudo = findOnPath("sudo");
  std::vector<std::string> argv = {sudo,     "ethercattool", "download", "-p" + std::to_string(joint), "-t",
                                   "uint32", "0x60fe",       "0x2",      engage ? "0x0" : "0xAAAA"};
  // When sudo was not found nothing is started, and a default-constructed result goes into the
  // test below.
  const TOLMPlatform::CommandOutput out =
      sudo.empty() ? TOLMPlatform::CommandOutput() : TOLMPlatform::commandRunner().run(argv, 4096, 10.0);
  if (!out.started || out.exitStatus != 0)
    std::printf("DedicatedCommServer : brake tool for joint %d failed (started=%d, status=%d)\n", joint,
                out.started ? 1 : 0, out.exitStatus);
}

// ---- lock, snapshot, status word ------------------------------------------------

bool DedicatedCommServer::_processCmd(int cmdId, int subIndex, int dataSize, const Data& request, int& answerSize,
                                      Data& answer) {
  // Held until the answer is complete, including the time the brake tool or a short sleep takes,
  // so two commands never interleave. The mutex is recursive, which lets a derived table hold it
  // already when it passes a command on to this one.
  Poco::Mutex::ScopedLock lock(commandMutex);
  std::printf("DedicatedCommServer : Process Command %d-%d, dataSize=%d\n", cmdId, subIndex, dataSize);
  // Taken once per command, so that every row and gate given `s` judges the same program state.
  // The controller's atomics are read live instead.
  const Snapshot s = _takeSnapshot();
  // Cleared before dispatch, so a row that answers nothing sends no data and a reason left by an
  // earlier command cannot show up in this one's refusal.
  answerSize = 0;
  _refusalWhy[0] = '\0';
  const int code = _dispatch(cmdId, dataSize, request, answerSize, answer, s);
  if (code == DCP_OK) return true;
  // Most size checks return the bare code, so the size is added here: a joint move sent with 40
  // bytes is reported with "40 bytes came". A row that gave its own reason keeps it, and a
  // negative size is shown as 0.
  if (code == ERR_DATA_SIZE && _refusalWhy[0] == '\0') _because("%d bytes came", dataSize > 0 ? dataSize : 0);
  _sayRefused("Command", cmdId, code);
  // A refusal replaces whatever the row had begun to answer: the code as an int32 in the first
  // four bytes, with false as the return value.
  answer.put<int32_t>(0, code);
  answerSize = 4;
  return false;
}

// Takes a printf format and arguments that must match it. The text is cut to the size of the
// buffer and always ends in NUL; a second call within the same command replaces the first reason.
void DedicatedCommServer::_because(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(_refusalWhy, sizeof _refusalWhy, format, args);
  va_end(args);
}

void DedicatedCommServer::_sayRefused(const char* what, int id, int code) {
  // The answer carries only the code: the reason is said here, once, where
  // the run's console shows it.
  std::printf("DedicatedCommServer : %s %d refused with %d: %s%s%s\n", what, id, code, dcpErrorText(code),
              _refusalWhy[0] ? ": " : "", _refusalWhy);
  // Emptied after printing, so the next refusal cannot repeat this reason.
  _refusalWhy[0] = '\0';
}

DedicatedCommServer::Snapshot DedicatedCommServer::_takeSnapshot() const {
  // Byte by byte, as the event handler writes them (zeros without the block).
  Snapshot s;
  HRI::readSharedBytes(shmemManager, SD::kRobotStatusOffset, reinterpret_cast<uint8_t*>(&s.robot), sizeof s.robot);
  HRI::readSharedBytes(shmemManager, SD::kControlStatusOffset, reinterpret_cast<uint8_t*>(&s.control),
                       sizeof s.control);
  return s;
}

// Reads the shared block anew at each call, unlike the snapshot that is passed through a command.
uint8_t DedicatedCommServer::_programStateNow() const { return _takeSnapshot().robot.programState; }

// Packs single status bytes into one word, where any nonzero byte sets its bit. The robot block
// fills bits 31, 5, 4 and 3, the control block bits 30 to 22, 7 and 6; the others stay 0. The
// positions are what clients decode, so they must not move.
uint32_t DedicatedCommServer::_makeStatusBits() const {
  uint32_t bits = 0;
  auto bit = [&bits](int n, bool on) {
    if (on) bits |= (1u << n);
  };
  uint8_t r[9], c[11];
  // The two blocks are read independently: if one cannot be read its bits stay 0 and the other's
  // are still set.
  if (HRI::readSharedBytes(shmemManager, SD::kRobotStatusOffset, r, sizeof r)) {
    bit(31, r[0] != 0);
    const uint8_t state = r[8];
    // Bit 5 stands for any program state other than 0, bit 4 for state 2 alone. State 1 therefore
    // gives 0x20 and state 2 gives 0x30.
    bit(5, state != 0);
    bit(4, state == 2);
    bit(3, r[2] != 0);
  }
  if (HRI::readSharedBytes(shmemManager, SD::kControlStatusOffset, c, sizeof c)) {
    // Control bytes run downwards from bit 30: byte 0 goes to bit 30, byte 8 to bit 22. Bytes 9
    // and 10 are placed separately, at bits 6 and 7.
    for (int i = 0; i <= 8; ++i) bit(30 - i, c[i] != 0);
    bit(7, c[10] != 0);
    bit(6, c[9] != 0);
  }
  return bits;
}

// The first condition that holds decides the code, so a latched stop is named even while the robot
// moves or a program runs. Callers test the result as a truth value, which relies on DCP_OK being
// 0.
int DedicatedCommServer::_gates(const Snapshot& s) const {
  // Every move row, single moves too, answers a latched stop as the latch
  // (20): "the controller refused the move" would hide why.
  if (controller->emergencyLatch.load()) return ERR_EMERGENCY;
  if (controller->moving.load()) return ERR_MOVING;
  // The program state comes from the snapshot at the start of the command, while the latch and the
  // motion flag are read at this moment.
  if (s.robot.programState != 0) return ERR_PROGRAM_RUNNING;
  return DCP_OK;
}

// Keeps the controller's own number for the console line, since the client gets the same
// ERR_MOVE_REFUSED for every cause.
int DedicatedCommServer::_moveRefused(int result) {
  _because("the controller answered %d: %s", result, moveResultText(result));
  return ERR_MOVE_REFUSED;
}

// Expects degrees, not the radians the move calls take. It stops at the first joint that fails, so
// the reason names one joint, counted from 1, even when several are out of range.
int DedicatedCommServer::_jointTargetRefused(const double* targetDeg) {
  for (int j = 0; j < 6; ++j) {
    if (SettingRanges::isJointTargetDeg(j, targetDeg[j])) continue;
    _because("joint %d's target %g deg is outside its range of -%g to %g deg", j + 1, targetDeg[j],
             ZORV_JOINT_RANGE_DEG[j], ZORV_JOINT_RANGE_DEG[j]);
    return ERR_ARGUMENT;
  }
  return DCP_OK;
}

void DedicatedCommServer::_recordEmergencyStop(int modeBefore) {
  // Published after the stop, in this thread: the event handler takes it at
  // once (the emergency state and the last emergency), so that what the
  // client asks next agrees with the latch the stop set.
  Events::_Event e;
  e.type = 0;
  e.code = kEmergencyStopEvent;
  e.argInt[2] = modeBefore;  // a safety event's third argument: the control mode it met
  e.seq = -1;
  e.time = controller->time.load();
  std::snprintf(e.text, sizeof e.text, "%s", "emergency stop by the direct-control client");
  Events::EventGenerator::getInstance()->publishEvent(e);
}

// The caller's reserve call has already run when this is entered, and its result comes in as
// `reserved`. A failed reservation is refused at once, without asking the controller to apply
// anything.
int DedicatedCommServer::_applyReserved(bool reserved) {
  if (!reserved) return ERR_SERVICE_REFUSED;
  // Answered once the tick has applied it; not applied in time, it is
  // withdrawn and refused (the controller says why).
  return controller->applyReservedConfiguration() ? DCP_OK : ERR_SERVICE_REFUSED;
}

int DedicatedCommServer::_dispatch(int cmdId, int dataSize, const Data& request, int& answerSize, Data& answer,
                                   const Snapshot& s) {
  // The groups below dereference `controller` without testing it, so this check has to stay ahead
  // of them.
  if (!controller) return ERR_SERVICE_REFUSED;  // no controller yet: nothing can be served
  // Each group sets `handled` to true on entry and back to false in its default case. The first
  // group that knows the id thus ends the chain, and a refusal from it is final; the code returned
  // with `handled` false is ignored.
  bool handled = false;
  int code = _dispatchStopsAndMoves(cmdId, dataSize, request, s, handled);
  if (!handled) code = _dispatchPrograms(cmdId, dataSize, request, answerSize, answer, handled);
  if (!handled) code = _dispatchSettings(cmdId, dataSize, request, s, handled);
  if (!handled) code = _dispatchQueries(cmdId, answerSize, answer, s, handled);
  if (!handled) code = _dispatchIO(cmdId, dataSize, request, answerSize, answer, handled);
  if (!handled) code = _dispatchVariables(cmdId, dataSize, request, answerSize, answer, handled);
  if (!handled) code = _dispatchTempProgram(cmdId, dataSize, request, handled);
  if (handled) return code;
  switch (cmdId) {
    // Echoes the first integer of the request and answers 0 in the second; the second integer
    // received is only printed.
    case CMD_EXTENDED:
      if (dataSize != 8) return ERR_DATA_SIZE;
      std::printf("DedicatedCommServer : ExtendedZorvDCP checked! [%d, %d]\n", request.get<int32_t>(0),
                  request.get<int32_t>(4));
      answer.put<int32_t>(0, request.get<int32_t>(0));
      answer.put<int32_t>(4, 0);
      answerSize = 8;
      return DCP_OK;
    case CMD_EXTENDED_RESERVED: return ERR_NOT_SERVED;
    case CMD_NOP_9997:
    case CMD_NOP_9998:
    case CMD_NOP_9999: return DCP_OK;
    default: return ERR_UNKNOWN_COMMAND;
  }
}

// ---- stops, resets, servo, brakes, moves, direct teaching, waypoint sets -----------

int DedicatedCommServer::_setBrakes(const Data& request) {
  // Needs six bytes, checked by the caller. A joint with its servo on is skipped and the rest are
  // still served: with only joint 2 on, the other five are set and the answer is
  // ERR_SERVO_NOT_OFF. A byte other than 0 or 1 ends the loop instead, and its ERR_ARGUMENT takes
  // the place of a remembered code.
  int remembered = DCP_OK;
  for (int j = 0; j < 6; ++j) {
    const int8_t b = static_cast<int8_t>(request.byte[j]);
    if (b != 0 && b != 1) return ERR_ARGUMENT;  // joints handled before keep their new state
    // Any state but 0 counts as on, including 2, a switch-on that was requested and is not
    // complete yet.
    if (controller->robot.servo[j].load() != 0) {
      remembered = ERR_SERVO_NOT_OFF;
      continue;
    }
    dcpRunBrakeTool(j + 1, b == 1);
    controller->robot.brake[j].store(b);
  }
  return remembered;
}

// The request data is the name of a move in the default program, sent as plain characters without
// a NUL.
int DedicatedCommServer::_executeMove(int dataSize, const Data& request) {
  if (controller->emergencyLatch.load()) return ERR_EMERGENCY;
  // Held to the end of the function, because the program pointers fetched below are used until the
  // move has been started.
  PC::RefRight right;
  Program* def = PC::manager().getRegisteredDefaultProgram();
  if (!def) return ERR_NO_DEFAULT_PROGRAM;
  if (controller->moving.load()) return ERR_MOVING;
  Program* current = PC::manager().getCurrentProgram();
  if (current && current->isRunning()) return ERR_PROGRAM_RUNNING;
  // Must come before the copy: it bounds the length to the buffer, which has one byte more than
  // the largest request for the NUL.
  if (dataSize < 0 || dataSize > DcpData::kSize) return ERR_DATA_SIZE;
  char name[DcpData::kSize + 1];
  std::memcpy(name, request.byte, static_cast<size_t>(dataSize));
  name[dataSize] = '\0';
  // The program needs the controller set before the move is started on the next line.
  def->setController(controller);
  if (PC::executeMoveCommand(*def, name)) return DCP_OK;
  _because("the default program's move \"%.64s\" did not start", name);
  return ERR_MOVE_REFUSED;
}

int DedicatedCommServer::_dispatchStopsAndMoves(int cmdId, int dataSize, const Data& request, const Snapshot& s,
                                                bool& handled) {
  handled = true;
  ZorvController& c = *controller;
  double v[6];
  switch (cmdId) {
    case CMD_NOP: return DCP_OK;
    case CMD_STOP_EMERGENCY: {
      // Read before the stop, since the stop may change the mode and the event has to carry the
      // one it met.
      const int modeBefore = c.cmode.load();
      c.stopEmergency();
      _recordEmergencyStop(modeBefore);
      return DCP_OK;
    }
    // Only publishes an event. DCP_OK says that the request was passed on, not that a reset has
    // been done.
    case CMD_REQUEST_SOFT_RESET: {
      Events::_Event e;
      e.type = 0;
      e.code = 90;
      e.seq = -1;
      e.time = c.time.load();
      Events::EventGenerator::getInstance()->publishEvent(e);
      return DCP_OK;
    }
    case CMD_SET_SERVO: {
      if (dataSize != 6) return ERR_DATA_SIZE;
      // No joint is switched on onto a torque command or state that is not a
      // number, nor onto a torque command above its limit: those switch-ons
      // are refused (named in the line), the switch-offs of the same request
      // still go through.
      char why[160] = "";
      bool refusedAny = false;
      for (int j = 0; j < 6; ++j) {
        // Checked again for each joint: the motion flag is live, the program state is the
        // snapshot's and stays the same through the loop. The stop comes before the joint's servo
        // entry is touched, with a millisecond to take effect.
        if (c.moving.load() || s.robot.programState != 0) {
          c.stopException();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Only the value 1 asks for on; every other byte switches the joint off.
        if (request.byte[j] == 1) {
          // A joint that is fully on is left alone, so repeating the request does not set its
          // brake entry or restart the switch-on.
          if (c.robot.servo[j].load() != 1) {
            char jointWhy[160];
            if (c.servoOnRefused(j, jointWhy, sizeof jointWhy)) {
              // The text of the first refused joint is kept; later ones only count as refused.
              if (!refusedAny) std::snprintf(why, sizeof why, "%s", jointWhy);
              refusedAny = true;
              continue;
            }
            // The brake entry is set to 1, the value `_setBrakes` takes as engaged, before the
            // servo state changes.
            c.robot.brake[j].store(1);
            c.robot.servo[j].store(2);  // switch-on requested; the cycle completes it
          }
        } else {
          c.robot.brake[j].store(1);
          c.robot.servo[j].store(0);
        }
      }
      // A refusal here does not undo anything: joints before and after the refused one have
      // already been served.
      if (!refusedAny) return DCP_OK;
      _because("servo on refused: %s", why);
      return ERR_SERVICE_REFUSED;
    }
    case CMD_SET_BRAKE:
      if (dataSize != 6) return ERR_DATA_SIZE;
      return _setBrakes(request);
    case CMD_STOP_SLOW: c.stopSlow(); return DCP_OK;
    case CMD_EXECUTE_MOVE: return _executeMove(dataSize, request);
    case CMD_MOVE_HOME:
    case CMD_MOVE_ZERO: {
      if (dataSize != 0) return ERR_DATA_SIZE;
      // Here and in the other move rows the gates run after the size check, so a malformed request
      // gets ERR_DATA_SIZE whatever the robot is doing.
      if (const int g = _gates(s)) return g;
      const int r = cmdId == CMD_MOVE_HOME ? c.jointMoveHome(3.0, 1) : c.jointMoveZero(3.0, 1);
      // The controller's move calls answer 0 for accepted; any other number becomes a refusal with
      // its reason.
      return r == 0 ? DCP_OK : _moveRefused(r);
    }
    case CMD_JOINT_MOVE_TO:
    case CMD_JOINT_MOVE_BY:
    case CMD_TASK_MOVE_TO:
    case CMD_TASK_MOVE_BY: {
      if (dataSize != 48) return ERR_DATA_SIZE;
      if (const int g = _gates(s)) return g;
      const bool joint = cmdId == CMD_JOINT_MOVE_TO || cmdId == CMD_JOINT_MOVE_BY;
      if (cmdId == CMD_JOINT_MOVE_TO) {
        // A target beyond a joint's range is an argument out of range (11),
        // as the temporary program's joint rows answer it.
        readSix(request, v, 1.0, 6);
        if (const int refused = _jointTargetRefused(v)) return refused;
      }
      // All six values are angles for a joint move. For a task move the first three pass unchanged
      // and only the last three are converted.
      readSix(request, v, kDegToRad, joint ? 0 : 3);
      int r = 0;
      switch (cmdId) {
        case CMD_JOINT_MOVE_TO: r = c.jointMoveTo(v, -1.0, 1); break;
        case CMD_JOINT_MOVE_BY: r = c.jointMoveBy(v, -1.0, 1); break;
        case CMD_TASK_MOVE_TO: r = c.taskMoveTo(v, -1.0, 1, -1); break;
        default: r = c.taskMoveBy(v, -1.0, 1, -1); break;
      }
      return r == 0 ? DCP_OK : _moveRefused(r);
    }
    case CMD_DIRECT_TEACHING_ON:
    case CMD_DIRECT_TEACHING_OFF: {
      const bool on = cmdId == CMD_DIRECT_TEACHING_ON;
      if (on) {
        // Only switching on is gated. Switching off stays possible while the latch is set or a
        // program runs.
        if (const int g = _gates(s)) return g;
      }
      // The controller call below is a toggle, so the current mode must differ from the wanted
      // one. Without this test an "on" sent twice would switch teaching off again.
      if ((c.cmode.load() == CMODE_DIRECT_TEACHING) == on) {
        _because(on ? "direct teaching is on already" : "direct teaching is not on");
        return ERR_SERVICE_REFUSED;
      }
      const int r = c.switchDirectTeaching();
      if (r == 0) return DCP_OK;
      _because("the controller answered %d: %s", r, moveResultText(r));
      return ERR_SERVICE_REFUSED;
    }
    case CMD_ADD_JOINT_WAYPOINT:
    case CMD_ADD_TASK_WAYPOINT: {
      if (dataSize != 48) return ERR_DATA_SIZE;
      const bool joint = cmdId == CMD_ADD_JOINT_WAYPOINT;
      // The sets outlive the command: each add appends one waypoint, and nothing moves until the
      // matching execute command comes.
      TOLMMotion::WaypointRequest& set = joint ? jointWaypointSet : taskWaypointSet;
      readSix(request, v, kDegToRad, joint ? 0 : 3);
      TOLMMotion::Waypoint w;
      // The id is the position in the set: the first waypoint gets 0, the fourth 3. Because only
      // the last one can be removed singly, the ids stay without gaps.
      w.id = static_cast<int32_t>(set.size());
      w.type = TOLMMotion::Waypoint::ABSOLUTE;
      w.tBase = 0;
      w.stopBlend = true;
      w.blendRadius = 0.0;
      // Joint targets go into `q`, task targets into `p`, matching the set the waypoint is added
      // to.
      for (int i = 0; i < 6; ++i) (joint ? w.q : w.p)[i] = v[i];
      TOLMMotion::WaypointMoveInfo info;
      // The default time is copied at this moment, so a later change of the default applies only
      // to waypoints added after it.
      info.time = joint ? c.defaultJointWaypointTime.load() : c.defaultTaskWaypointTime.load();
      set.emplace_back(w, info);
      std::printf("Dedicated Comm : Add %sWaypointSet [%.3f, %.3f, %.3f, %.3f, %.3f, %.3f]\n", joint ? "Joint" : "Task",
                  v[0], v[1], v[2], v[3], v[4], v[5]);
      return DCP_OK;
    }
    case CMD_REMOVE_JOINT_WAYPOINT:
    case CMD_REMOVE_TASK_WAYPOINT: {
      if (dataSize != 0) return ERR_DATA_SIZE;
      TOLMMotion::WaypointRequest& set = cmdId == CMD_REMOVE_JOINT_WAYPOINT ? jointWaypointSet : taskWaypointSet;
      // Removing from an empty set is not an error: it changes nothing and answers DCP_OK, where
      // an unguarded `pop_back` would be undefined behaviour.
      if (!set.empty()) set.pop_back();
      return DCP_OK;
    }
    case CMD_CLEAR_JOINT_WAYPOINTS:
    case CMD_CLEAR_TASK_WAYPOINTS:
      if (dataSize != 0) return ERR_DATA_SIZE;
      (cmdId == CMD_CLEAR_JOINT_WAYPOINTS ? jointWaypointSet : taskWaypointSet).clear();
      return DCP_OK;
    case CMD_EXECUTE_JOINT_WAYPOINTS:
    case CMD_EXECUTE_TASK_WAYPOINTS: {
      if (dataSize != 0) return ERR_DATA_SIZE;
      if (const int g = _gates(s)) return g;
      int r;
      if (cmdId == CMD_EXECUTE_JOINT_WAYPOINTS) {
        // An empty set is not tested here; it is left to the controller, which has a refusal code
        // of its own for it.
        r = c.jointMove(jointWaypointSet, 1, 0);
      } else {
        TOLMMotion::WaypointOffset none;
        none.kind = TOLMMotion::WaypointOffset::NONE;
        r = c.taskMove(taskWaypointSet, 1, none, 0);
      }
      return r == 0 ? DCP_OK : _moveRefused(r);
    }
    // Tells `_dispatch` to try the next group; the DCP_OK returned with it has no meaning.
    default: handled = false; return DCP_OK;
  }
}

// ---- programs ------------------------------------------------------------------

int DedicatedCommServer::_startDefaultProgram() {
  {
    // The inner block limits how long the right is held: it guards the checks and is given up at
    // the closing brace.
    PC::RefRight right;
    if (!PC::manager().getRegisteredDefaultProgram()) return ERR_NO_DEFAULT_PROGRAM;
    Program* current = PC::manager().getCurrentProgram();
    if (current && current->isRunning()) return ERR_PROGRAM_STATE;
    if (controller->moving.load()) return ERR_MOVING;
  }
  // The right is free while the new current program is built.
  if (!PC::setDefaultProgramAsCurrentProgram()) return ERR_SERVICE_REFUSED;
  // The right is taken again and the current program fetched anew, since the pointer read in the
  // block above belongs to the program that was just replaced.
  PC::RefRight right;
  Program* current = PC::manager().getCurrentProgram();
  if (!current) return ERR_NO_CURRENT_PROGRAM;
  return PC::execute(*current) ? DCP_OK : ERR_PROGRAM_STATE;
}

int DedicatedCommServer::_registerDefaultProgram(const Data& request) {
  // Clients count slots from 1, the configuration from 0: a request of 3 means slot 2, and 0
  // becomes -1, which asks for no default program.
  const int slot = request.get<int32_t>(0) - 1;
  const Json::Value config = HRI::UserConfigManager::getInstance()->getUserConfig();
  const Json::Value idx = config["onStart"]["defProgConfig"]["onStartProgramIdx"];
  // A configured value that cannot be read as an integer, such as a text, counts as -1, because
  // `asInt` would not accept it.
  const int configured = idx.isConvertibleTo(Json::intValue) ? idx.asInt() : -1;
  if (slot == configured) {
    std::printf("Dedicated Comm : CMD_REGISTER_DEFAULT_PROGRAM_IDX - Same Program!\n");
    return DCP_OK;
  }
  if (slot == -1) {
    PC::releaseDefaultProgram();
    return DCP_OK;
  }
  Program* program = nullptr;
  Json::Value json;
  // Nothing is registered or saved until the load has succeeded and delivered a program, so a bad
  // slot leaves the saved start index as it was.
  if (!PC::loadDefaultProgram(slot, program, json) || !program) {
    std::printf("Dedicated Comm : CMD_REGISTER_DEFAULT_PROGRAM_IDX - Program Load Failed!\n");
    return ERR_PROGRAM_LOAD;
  }
  if (!PC::registerDefaultProgram(program, json, false)) {
    std::printf("Dedicated Comm : CMD_REGISTER_DEFAULT_PROGRAM_IDX - Program Register Failed!\n");
    return ERR_PROGRAM_LOAD;
  }
  // A slot that cannot be saved as the one to start with is not kept either.
  if (!HRI::UserConfigManager::getInstance()->saveOnStartConfigProgIdx(slot)) return ERR_SERVICE_REFUSED;
  return DCP_OK;
}

int DedicatedCommServer::_dispatchPrograms(int cmdId, int dataSize, const Data& request, int& answerSize, Data& answer,
                                           bool& handled) {
  handled = true;
  switch (cmdId) {
    case CMD_START_PROGRAM:
    case CMD_PAUSE_PROGRAM:
    case CMD_RESUME_PROGRAM:
    case CMD_STOP_PROGRAM: {
      // Held until the row returns, because `p` is used for the state checks and then for the call
      // itself.
      PC::RefRight right;
      Program* p = PC::manager().getCurrentProgram();
      if (!p) return ERR_NO_CURRENT_PROGRAM;
      // A paused program still counts as running. Start needs it false, pause needs running and
      // not paused, resume running and paused, and stop needs running alone, so a paused program
      // can be stopped too.
      const bool running = p->isRunning();
      switch (cmdId) {
        case CMD_START_PROGRAM:
          if (running) return ERR_PROGRAM_STATE;
          if (controller->moving.load()) return ERR_MOVING;
          return PC::execute(*p) ? DCP_OK : ERR_PROGRAM_STATE;
        case CMD_PAUSE_PROGRAM:
          if (!running || p->isPaused()) return ERR_PROGRAM_STATE;
          PC::pause(*p);
          return DCP_OK;
        case CMD_RESUME_PROGRAM:
          if (!running || !p->isPaused()) return ERR_PROGRAM_STATE;
          PC::resume(*p);
          return DCP_OK;
        default:
          if (!running) return ERR_PROGRAM_STATE;
          PC::stop(*p);
          return DCP_OK;
      }
    }
    case CMD_START_DEFAULT_PROGRAM: return _startDefaultProgram();
    case CMD_REGISTER_DEFAULT_PROGRAM_IDX:
      if (dataSize != 4) return ERR_DATA_SIZE;
      return _registerDefaultProgram(request);
    case CMD_GET_DEFAULT_PROGRAM_IDX: {
      int32_t value = 0;
      // The block must exist and reach past the four bytes copied next; otherwise the answer stays
      // 0.
      if (shmemManager && shmemManager->data && shmemManager->size > 0x72003) {
        std::memcpy(&value, shmemManager->data + SD::kOnStartProgramIndexOffset, 4);
        // Back to the client's counting from 1: a stored 0 is answered as 1 and a stored -1 as 0,
        // the reverse of the step in `_registerDefaultProgram`.
        value += 1;
      }
      answer.put<int32_t>(0, value);
      answerSize = 4;
      return DCP_OK;
    }
    default: handled = false; return DCP_OK;
  }
}

// ---- motion settings -----------------------------------------------------------------

int DedicatedCommServer::_dispatchSettings(int cmdId, int dataSize, const Data& request, const Snapshot&,
                                           bool& handled) {
  handled = true;
  ZorvController& c = *controller;
  double v[6];
  switch (cmdId) {
    case CMD_SET_DEFAULT_TCP:
    case CMD_SET_TCP_COMPENSATION:
    case CMD_SET_REFERENCE_FRAME:
      if (dataSize != 48) return ERR_DATA_SIZE;
      readSix(request, v, kDegToRad, 3);
      // The reserve call is evaluated first and only its result is handed over; `_applyReserved`
      // then waits for the change to be applied, so DCP_OK means it is in force.
      if (cmdId == CMD_SET_DEFAULT_TCP) return _applyReserved(c.reserveSetDefaultTCP(v, true));
      if (cmdId == CMD_SET_TCP_COMPENSATION) return _applyReserved(c.reserveApplyTCPCompensation(v));
      return _applyReserved(c.reserveSetReferenceFrame(1, nullptr, v));
    // The null pointer in place of six values asks for the reset. The three reset and revoke rows
    // do not look at the data size.
    case CMD_RESET_DEFAULT_TCP: return _applyReserved(c.reserveSetDefaultTCP(nullptr, true));
    case CMD_REVOKE_TCP_COMPENSATION: return _applyReserved(c.reserveRevokeTCPCompensation());
    case CMD_RESET_REFERENCE_FRAME: return _applyReserved(c.reserveResetReferenceFrame());
    case CMD_SET_COLLISION_LEVEL:
    case CMD_SET_JOINT_BOUNDARY_LEVEL:
    case CMD_SET_TASK_BOUNDARY_LEVEL:
    case CMD_SET_JOG_FRAME: {
      if (dataSize != 4) return ERR_DATA_SIZE;
      const int32_t level = request.get<int32_t>(0);
      if (cmdId == CMD_SET_COLLISION_LEVEL) {
        // 6 (detection off) is not offered here.
        if (!SettingRanges::isDirectControlCollisionLevel(level)) return ERR_ARGUMENT;
        // 0: the level could not be saved, and is not in force.
        if (c.updateCollisionThresholdLev(level) == 0) return ERR_SERVICE_REFUSED;
      } else if (cmdId == CMD_SET_JOG_FRAME) {
        // Range-checked before the store, since the value goes straight into the controller's
        // field with no setter in between.
        if (level != 0 && level != 1) return ERR_ARGUMENT;
        c.jogFrame.store(level);
      } else {
        // One level from the client is used for both arguments of the boundary setters.
        if (!SettingRanges::isMotionLevel(level)) return ERR_ARGUMENT;
        if (cmdId == CMD_SET_JOINT_BOUNDARY_LEVEL)
          c.setJointBoundaryCondLevel(level, level);
        else
          c.setTaskBoundaryCondLevel(level, level);
      }
      return DCP_OK;
    }
    case CMD_SET_JOINT_WAYPOINT_TIME:
    case CMD_SET_TASK_WAYPOINT_TIME: {
      if (dataSize != 8) return ERR_DATA_SIZE;
      const double t = request.get<double>(0);
      if (!SettingRanges::isWaypointTime(t)) return ERR_ARGUMENT;  // NaN fails too
      (cmdId == CMD_SET_JOINT_WAYPOINT_TIME ? c.defaultJointWaypointTime : c.defaultTaskWaypointTime).store(t);
      return DCP_OK;
    }
    // The blend radii are clamped by the controller (3 to 27 degrees; 0, or
    // 0.02 to 0.2 m) and read back with 213 and 214; only a value that is not
    // a number is refused.
    case CMD_SET_JOINT_BLEND_RADIUS: {
      if (dataSize != 8) return ERR_DATA_SIZE;
      const double degrees = request.get<double>(0);
      // Infinity and NaN are stopped before the conversion. Other values reach the setter in
      // radians, 27 degrees as about 0.4712, and DCP_OK does not mean that the radius was taken
      // unchanged.
      if (!std::isfinite(degrees)) return ERR_ARGUMENT;
      c.setDefaultJointBlendRadius(degrees * kDegToRad);
      return DCP_OK;
    }
    case CMD_SET_TASK_BLEND_RADIUS: {
      if (dataSize != 8) return ERR_DATA_SIZE;
      const double radius = request.get<double>(0);
      if (!std::isfinite(radius)) return ERR_ARGUMENT;
      // A length, so it is passed on without the conversion the joint radius gets.
      c.setDefaultTaskBlendRadius(radius);
      return DCP_OK;
    }
    default: handled = false; return DCP_OK;
  }
}

}  // namespace Service
}  // namespace TOLMZorv
