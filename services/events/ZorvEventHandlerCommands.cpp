// ZorvEventHandler: the shared-memory command loop.
//
// Threads: the command thread alone runs the loop. It calls the controller,
// the program manager and the user configuration directly, as the other
// command front ends do. The request bytes are read with acquire and cleared
// with release ordering, so an outside program that sees its request byte go
// back to 0 also sees the acknowledge written before it.
//
// Arguments come from any program on the box: a double that is not a finite
// number is refused (acknowledge 0) before anything is called, since it would
// pass the waypoint-time test and reach the controller or its files. The
// motion settings are taken as the block's clients expect: levels, blend
// radii and the collision sensitivity go to the controller's setters, which
// clamp them, and are acknowledged 1; the waypoint times are stored as sent
// from 0.5 s up, bounded only where the timed planners' arithmetic would
// break (SettingRanges::kMaxStoredWaypointTime).
#include <Poco/Thread.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>

#include "controller/ControllerTypes.h"
#include "controller/ParameterBounds.h"
#include "controller/SettingRanges.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/UserConfigManager.h"
#include "services/ProgramCalls.h"
#include "services/events/EventHandlerTypes.h"
#include "services/events/SharedMemoryCommand.h"
#include "services/events/ZorvEventHandler.h"

namespace TOLMZorv {
namespace Service {

using namespace SharedMemoryCommand;
using SharedData::ControlStatusRecord;

namespace {

/// Commands after which the next pass follows at once.
bool servesAgainAtOnce(uint16_t code) {
  // The loop skips its kCommandPeriodMs sleep after these codes, so a request waiting behind a
  // stop or a soft reset is looked at straight away. CMD_HARD_RESET is not listed because the pass
  // returns Finished for it before asking here.
  return code == CMD_STOP_EMERGENCY || code == CMD_STOP_SAFE || code == CMD_STOP || code == CMD_SOFT_RESET ||
         code == CMD_RESET_AUTOMATICALLY;
}

void refuseNotFinite() { std::printf("SharedMemoryCommand : The argument is not a finite number.\n"); }

uint8_t ack(bool done) { return done ? ACK_DONE : ACK_REFUSED; }

/// A TCP or frame reservation's acknowledge: done once the cycle has applied
/// it (not applied in time, it is withdrawn and refused). A refused
/// reservation still asks for what others reserved, as before.
bool appliedInForce(ZorvController& controller, bool reserved) {
  if (reserved) return controller.applyReservedConfiguration();
  // The result of this call is dropped: the caller's own reservation was not taken, so the answer
  // is false whatever is applied here.
  controller.applyConfiguration(true, 0.1);
  return false;
}

}  // namespace

void ZorvEventHandler::_runHanldeSharedMemoryCommands() {
  // The try stands outside the loop, so an exception that leaves a pass ends the thread and is not
  // retried. Inside, Finished leaves the loop, ServedAgain goes round without a pause, and Served
  // and Idle both sleep first.
  try {
    for (;;) {
      const PassResult r = _handleSharedMemoryCommandsOnce();
      if (r == PassResult::Finished) break;
      if (r != PassResult::ServedAgain) Poco::Thread::sleep(kCommandPeriodMs);
    }
  } catch (const std::exception& e) {
    std::printf("SharedMemoryCommandHandler : The command thread ends: %s\n", e.what());
  } catch (...) {
    std::printf("SharedMemoryCommandHandler : The command thread ends: an exception that is not a std::exception\n");
  }
}

ZorvEventHandler::PassResult ZorvEventHandler::_handleSharedMemoryCommandsOnce() {
  _printRecordedEventFailures();
  // Tested at the start of each pass, so once the flag is cleared no further request byte is
  // looked at and the loop ends.
  if (!_bActive.load()) return PassResult::Finished;
  // A pass serves at most one command, the first in kPriorityOrder whose request byte is set, and
  // then returns. The next pass scans from the top again, so with several requests pending an
  // earlier entry goes ahead of a later one even if the later one was raised first.
  for (const uint16_t code : kPriorityOrder) {
    uint8_t& request = _shmemManager.getRefObjByAddr<uint8_t>(kRequestOffset + code);
    // Any value other than 0 counts as a request. The acquire load comes before the handler reads
    // the arguments, so arguments a client stored before a release store of its request byte are
    // seen complete.
    if (__atomic_load_n(&request, __ATOMIC_ACQUIRE) == 0) continue;
    uint8_t result = ACK_REFUSED;
    try {
      // A std::exception from a handler becomes a refusal, and the code below still answers and
      // clears the request, so a failing command is not served again on each pass. Anything else
      // thrown is not caught here and goes up to the loop's catch-all, which ends the thread.
      result = _serveCommand(code);
    } catch (const std::exception& e) {
      std::printf("SharedMemoryCommand : Command 0x%03X failed: %s\n", code, e.what());
      result = ACK_REFUSED;
    }
    // Relaxed ordering is enough for this store only because the release store to the request byte
    // follows it; swapping the two would let a client see the cleared request with a stale
    // acknowledge. Where the acknowledge byte lies outside the block it is left out, and the
    // request is still cleared.
    if (_shmemManager.fits(kAcknowledgeOffset + code, 1))
      __atomic_store_n(_shmemManager.data + kAcknowledgeOffset + code, result, __ATOMIC_RELAXED);
    __atomic_store_n(&request, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
    // This comes after the acknowledge and the clearing, so the client gets its answer before the
    // thread ends. It also holds when the hard reset's handler threw and the answer is a refusal.
    if (code == CMD_HARD_RESET) return PassResult::Finished;
    return servesAgainAtOnce(code) ? PassResult::ServedAgain : PassResult::Served;
  }
  return PassResult::Idle;
}

// ---- arguments ---------------------------------------------------------------------------

bool ZorvEventHandler::_readInt(uint32_t offset, int32_t& value) const {
  // On false the caller's value is left as it was, so callers set it beforehand. The memcpy works
  // for an offset that is not a multiple of the value's size, which a cast pointer would not.
  if (!_shmemManager.fits(offset, sizeof value)) return false;
  std::memcpy(&value, _shmemManager.data + offset, sizeof value);
  return true;
}

bool ZorvEventHandler::_readDouble(uint32_t offset, double& value) const {
  if (!_shmemManager.fits(offset, sizeof value)) return false;
  std::memcpy(&value, _shmemManager.data + offset, sizeof value);
  // The value has already been copied when this test fails, so the caller may hold a NaN or an
  // infinity after false. If the range did not fit, it still holds its own starting value.
  return std::isfinite(value);
}

bool ZorvEventHandler::_readDoubles(uint32_t offset, double (&values)[6]) const {
  // The parameter is a reference to an array, so sizeof gives all six doubles, 48 bytes. Written
  // as a plain pointer or unsized array it would give the size of one pointer, and both the range
  // check and the copy would be too short.
  if (!_shmemManager.fits(offset, sizeof values)) return false;
  std::memcpy(values, _shmemManager.data + offset, sizeof values);
  // One bad element refuses the whole set, so a caller must not use the array after false even
  // though it has been filled.
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

void ZorvEventHandler::_readText(uint32_t offset, uint32_t size, char* out) const {
  // Clearing the whole buffer first gives both the terminator and the failure result. At most size
  // - 1 bytes are copied, so with a size of 32 bytes 0 to 30 come from the block and byte 31 stays
  // 0. A range that does not fit yields an empty text. The size must be at least 1, since size - 1
  // is unsigned and would wrap at 0.
  std::memset(out, 0, size);
  if (!_shmemManager.fits(offset, size)) return;
  std::memcpy(out, _shmemManager.data + offset, size - 1);
}

// ---- serving one command ------------------------------------------------------------------

uint8_t ZorvEventHandler::_serveCommand(uint16_t code) {
  using Handler = uint8_t (ZorvEventHandler::*)(uint16_t code);
  struct Row {
    uint16_t code;
    Handler serve;
  };
  // One row per command, sorted by code; a pair of commands that differ only
  // in joint or task (or to or by) shares its handler, which reads the code.
  static constexpr Row kRows[] = {
      {CMD_SET_JOG_FRAME, &ZorvEventHandler::_cmdSetJogFrame},
      {CMD_SET_JOINT_WAYPOINT_TIME, &ZorvEventHandler::_cmdSetWaypointTime},
      {CMD_SET_JOINT_BLEND_RADIUS, &ZorvEventHandler::_cmdSetBlendRadius},
      {CMD_SET_JOINT_BOUNDARY_LEVEL, &ZorvEventHandler::_cmdSetBoundaryLevel},
      {CMD_SET_TASK_WAYPOINT_TIME, &ZorvEventHandler::_cmdSetWaypointTime},
      {CMD_SET_TASK_BLEND_RADIUS, &ZorvEventHandler::_cmdSetBlendRadius},
      {CMD_SET_TASK_BOUNDARY_LEVEL, &ZorvEventHandler::_cmdSetBoundaryLevel},
      {CMD_SET_HOME_POSITION, &ZorvEventHandler::_cmdSetHomePosition},
      {CMD_SET_HOME_AS_CURRENT, &ZorvEventHandler::_cmdSetHomeAsCurrent},
      {CMD_SET_DEFAULT_TCP, &ZorvEventHandler::_cmdSetDefaultTCP},
      {CMD_APPLY_TCP_COMPENSATION, &ZorvEventHandler::_cmdApplyTCPCompensation},
      {CMD_REVOKE_TCP_COMPENSATION, &ZorvEventHandler::_cmdRevokeTCPCompensation},
      {CMD_SET_REFERENCE_FRAME, &ZorvEventHandler::_cmdSetReferenceFrame},
      {CMD_SET_COLLISION_HANDLING, &ZorvEventHandler::_cmdSetCollisionHandling},
      {CMD_SET_COLLISION_LEVEL, &ZorvEventHandler::_cmdSetCollisionLevel},
      {CMD_STOP, &ZorvEventHandler::_cmdStop},
      {CMD_STOP_EMERGENCY, &ZorvEventHandler::_cmdStopEmergency},
      {CMD_SOFT_RESET, &ZorvEventHandler::_cmdSoftReset},
      {CMD_HARD_RESET, &ZorvEventHandler::_cmdHardReset},
      {CMD_RESET_AUTOMATICALLY, &ZorvEventHandler::_cmdSoftReset},
      {CMD_STOP_SAFE, &ZorvEventHandler::_cmdStopSafe},
      {CMD_JOINT_MOVE_HOME, &ZorvEventHandler::_cmdJointMoveHome},
      {CMD_JOINT_MOVE_ZERO, &ZorvEventHandler::_cmdJointMoveZero},
      {CMD_JOINT_MOVE_TO, &ZorvEventHandler::_cmdJointMove},
      {CMD_JOINT_MOVE_BY, &ZorvEventHandler::_cmdJointMove},
      {CMD_JOINT_MOVE_TO_WAYPOINT, &ZorvEventHandler::_cmdMoveToWaypoint},
      {CMD_TASK_MOVE_TO, &ZorvEventHandler::_cmdTaskMove},
      {CMD_TASK_MOVE_BY, &ZorvEventHandler::_cmdTaskMove},
      {CMD_TASK_MOVE_TO_WAYPOINT, &ZorvEventHandler::_cmdMoveToWaypoint},
      {CMD_EXECUTE_MOVE_COMMAND, &ZorvEventHandler::_cmdExecuteMoveCommand},
      {CMD_DIRECT_TEACHING_ON, &ZorvEventHandler::_cmdDirectTeachingOn},
      {CMD_DIRECT_TEACHING_OFF, &ZorvEventHandler::_cmdDirectTeachingOff},
      {CMD_START_PROGRAM, &ZorvEventHandler::_cmdProgramControl},
      {CMD_STOP_PROGRAM, &ZorvEventHandler::_cmdProgramControl},
      {CMD_PAUSE_PROGRAM, &ZorvEventHandler::_cmdProgramControl},
      {CMD_RESUME_PROGRAM, &ZorvEventHandler::_cmdProgramControl},
      {CMD_START_DEFAULT_PROGRAM, &ZorvEventHandler::_cmdStartDefaultProgram},
      {CMD_REGISTER_DEFAULT_PROGRAM, &ZorvEventHandler::_cmdRegisterDefaultProgram},
  };
  // Adding a command code without a row, or a row without raising the count, stops the build here
  // and not at run time with a refusal.
  static_assert(std::size(kRows) == kCommandCount, "one row per command");
  static_assert(
      [] {
        // Neighbours are compared with >=, so equal codes fail as well as unsorted ones. The
        // binary search below relies on this order, and no code can have two handlers.
        for (size_t k = 1; k < std::size(kRows); ++k)
          if (kRows[k - 1].code >= kRows[k].code) return false;
        return true;
      }(),
      "rows sorted by code");
  const Row* const end = std::end(kRows);
  // The search gives the first row whose code is not below the one asked for. For a code that
  // falls in a gap that is the next higher row, and for one above the last row it is end, so both
  // cases are tested before the handler is called.
  const Row* row = std::lower_bound(std::begin(kRows), end, code, [](const Row& r, uint16_t c) { return r.code < c; });
  if (row == end || row->code != code) return ACK_REFUSED;
  return (this->*row->serve)(code);
}

// ---- stops and resets ----------------------------------------------------------------------

uint8_t ZorvEventHandler::_cmdStopEmergency(uint16_t) {
  std::printf("SharedMemoryCommand : Stop Emergency!\n");
  // Stops are acknowledged as done without a condition: unlike the moves, they are not refused
  // because of what the arm or a program is doing.
  _controller.stopEmergency();
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdStopSafe(uint16_t) {
  std::printf("SharedMemoryCommand : Stop Safe!\n");
  _controller.stopSafe();
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdStop(uint16_t) {
  std::printf("SharedMemoryCommand : Stop!\n");
  _controller.stopSlow();
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdHardReset(uint16_t) {
  std::printf("SharedMemoryCommand : Hard Reset!\n");
  // The order matters: motion is stopped first, then the servo and the brake of each joint are set
  // in turn, and _resetHard follows only when all six joints have been through the loop.
  _controller.stopException();
  for (int j = 0; j < 6; ++j) {
    _setServo(j, 0);
    _setBrake(j, 1);
  }
  _resetHard();
  // Terminal: the thread ends and events are ignored from now on.
  _bActive = false;
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdSoftReset(uint16_t code) {
  std::printf(code == CMD_RESET_AUTOMATICALLY ? "SharedMemoryCommand : Reset Automatically!\n"
                                              : "SharedMemoryCommand : Soft Reset!\n");
  {
    // The block ends the lock before the controller and reset calls below, so the record mutex is
    // not held while they run. The flags are changed and written out under one lock, so the
    // written record does not mix old and new values. isInResetting is left out of the clearing
    // because it is tested further down.
    std::lock_guard<std::mutex> lock(_recordMutex);
    ControlStatusRecord& s = _controlStatus;
    s.isBusy = s.isMoveFinished = s.isHome = s.isZero = s.isTeachingState = s.isDirectTeaching = 0;
    _writeControlStatusLocked();
  }
  // A moving arm is stopped before the tests that may refuse the reset. A refused reset can
  // therefore still have stopped the motion and cleared the status flags.
  if (_controller.moving.load()) _controller.stopEmergency();
  if (_bHardResetRequested.load()) {
    _sayResetRefused(RESET_REFUSED_TASK_ENDING, 0);  // the hard reset is terminal
    return ACK_REFUSED;
  }
  // A reset that is already under way refuses a second one. Two signs are asked, the flag in the
  // control status and _resetBusy, and either is enough.
  if (_controlByte(offsetof(ControlStatusRecord, isInResetting)) != 0 || _resetBusy()) return ACK_REFUSED;
  // A reset that cannot switch the drives on is refused, not acknowledged.
  return _resetSoft(true) ? ACK_DONE : ACK_REFUSED;
}

// ---- settings ----------------------------------------------------------------------------------

uint8_t ZorvEventHandler::_cmdSetCollisionHandling(uint16_t) {
  std::printf("SharedMemoryCommand : Set Collision Handling Method!\n");
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdSetCollisionLevel(uint16_t) {
  std::printf("SharedMemoryCommand : Set Collision Sensitivity Level!\n");
  int32_t level = 0;
  if (!_readInt(kArgCollisionLevel, level)) return ACK_REFUSED;
  // Keeps 1 to 6; 0: the level could not be saved, and is not in force.
  return ack(_controller.updateCollisionThresholdLev(level) != 0);
}

uint8_t ZorvEventHandler::_cmdSetJogFrame(uint16_t) {
  std::printf("SharedMemoryCommand : Set TCMode!\n");
  int32_t frame = 0;
  // Only 0 and 1 are taken. A 2 or a -1 is refused and the frame in use stays as it was.
  if (!_readInt(kArgJogFrame, frame) || (frame != 0 && frame != 1)) return ACK_REFUSED;
  _controller.jogFrame.store(frame);
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdSetHomePosition(uint16_t) {
  std::printf("SharedMemoryCommand : Set Home Position!\n");
  double v[6] = {0, 0, 0, 0, 0, 0};
  // The comma operator prints the message and then gives ACK_REFUSED as the value returned; the
  // other handlers that take doubles use the same form.
  if (!_readDoubles(kArgHomePosition, v)) return refuseNotFinite(), ACK_REFUSED;
  ZorvController::Vector6d home;
  // The joints are checked into a local vector and the controller is called only after all six
  // pass. If the fourth is refused, the home position in force has not been touched by the first
  // three.
  for (int k = 0; k < 6; ++k) {
    if (ParameterBounds::checkHomeJoint(k, v[k]).refused()) return ACK_REFUSED;
    home[k] = v[k];
  }
  return ack(_controller.updateJointHome(home));
}

uint8_t ZorvEventHandler::_cmdSetHomeAsCurrent(uint16_t) {
  std::printf("SharedMemoryCommand : Set Home Position as Current Position!\n");
  // Refused when the arm stands beyond its software range.
  return ack(_controller.updateJointHome());
}

uint8_t ZorvEventHandler::_cmdSetDefaultTCP(uint16_t) {
  std::printf("SharedMemoryCommand : Set DefaultTcp!\n");
  double v[6] = {0, 0, 0, 0, 0, 0};
  if (!_readDoubles(kArgDefaultTCP, v)) return refuseNotFinite(), ACK_REFUSED;
  const bool reserved = _controller.reserveSetDefaultTCP(v, true);
  return ack(appliedInForce(_controller, reserved));
}

uint8_t ZorvEventHandler::_cmdApplyTCPCompensation(uint16_t) {
  std::printf("SharedMemoryCommand : Apply TCP Compensation!\n");
  double v[6] = {0, 0, 0, 0, 0, 0};
  if (!_readDoubles(kArgTCPCompensation, v)) return refuseNotFinite(), ACK_REFUSED;
  const bool reserved = _controller.reserveApplyTCPCompensation(v);
  return ack(appliedInForce(_controller, reserved));
}

uint8_t ZorvEventHandler::_cmdRevokeTCPCompensation(uint16_t) {
  std::printf("SharedMemoryCommand : Revoke TCP Compensation!\n");
  const bool reserved = _controller.reserveRevokeTCPCompensation();
  return ack(appliedInForce(_controller, reserved));
}

uint8_t ZorvEventHandler::_cmdSetReferenceFrame(uint16_t) {
  std::printf("SharedMemoryCommand : Set Reference Frame (Direct)!\n");
  double v[6] = {0, 0, 0, 0, 0, 0};
  if (!_readDoubles(kArgReferenceFrame, v)) return refuseNotFinite(), ACK_REFUSED;
  const bool reserved = _controller.reserveSetReferenceFrame(1, nullptr, v);
  return ack(appliedInForce(_controller, reserved));
}

uint8_t ZorvEventHandler::_cmdSetWaypointTime(uint16_t code) {
  // The two waypoint-time commands differ only through this flag, which picks the argument offset,
  // the messages and the default that is written. Any code other than the joint one is taken as
  // the task command, so a new code must not be routed here without changing this.
  const bool joint = code == CMD_SET_JOINT_WAYPOINT_TIME;
  double d = 0.0;
  const bool finite = _readDouble(joint ? kArgJointWaypointTime : kArgTaskWaypointTime, d);
  std::printf(joint ? "SharedMemoryCommand : Set JMove WTime %.3f!\n" : "SharedMemoryCommand : Set TMove WTime %.3f!\n",
              d);
  // The value was printed before this test, so a refused one shows in the output too. The test has
  // to precede the minimum check: a comparison with NaN is false, so NaN would not count as too
  // small.
  if (!finite) return refuseNotFinite(), ACK_REFUSED;
  // The comparison is strict: with a minimum of 0.5 s, 0.499 is refused and 0.5 itself goes on to
  // the upper bound.
  if (d < SettingRanges::kMinWaypointTime) {
    std::printf(joint ? "SharedMemoryCommand : WTime is too small.\n"
                      : "SharedMemoryCommand : WTimeTask is too small.\n");
    return ACK_REFUSED;
  }
  // No upper limit of its own: 100 s is stored as 100 s. Only beyond the
  // bound where a timed plan's arithmetic would break is a time refused.
  if (!SettingRanges::isStorableWaypointTime(d)) {
    std::printf(joint ? "SharedMemoryCommand : WTime is too large.\n"
                      : "SharedMemoryCommand : WTimeTask is too large.\n");
    return ACK_REFUSED;
  }
  // Straight into the controller's defaults, without an event.
  (joint ? _controller.defaultJointWaypointTime : _controller.defaultTaskWaypointTime).store(d);
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdSetBoundaryLevel(uint16_t code) {
  const bool joint = code == CMD_SET_JOINT_BOUNDARY_LEVEL;
  int32_t level = 0;
  const bool read = _readInt(joint ? kArgJointBoundaryLevel : kArgTaskBoundaryLevel, level);
  std::printf(joint ? "SharedMemoryCommand : Set Joint Boundary Condition Level %d!\n"
                    : "SharedMemoryCommand : Set Task Boundary Condition Level %d!\n",
              level);
  // Only an argument that cannot be read is refused. A level of 12 is passed on, brought to 9 by
  // the setter and acknowledged as done, so the acknowledge does not tell a client that its number
  // was changed.
  if (!read) return ACK_REFUSED;
  if (joint)  // the setters keep 1 to 9
    _controller.setJointBoundaryCondLevel(level, level);
  else
    _controller.setTaskBoundaryCondLevel(level, level);
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdSetBlendRadius(uint16_t code) {
  const bool joint = code == CMD_SET_JOINT_BLEND_RADIUS;
  double d = 0.0;
  const bool finite = _readDouble(joint ? kArgJointBlendRadius : kArgTaskBlendRadius, d);
  std::printf(joint ? "SharedMemoryCommand : Set Joint Blend Radius %f!\n"
                    : "SharedMemoryCommand : Set Task Blend Radius %f!\n",
              d);
  // Past this point the command is acknowledged as done even if the setter clamps the radius; the
  // client is not told which radius is in force.
  if (!finite) return refuseNotFinite(), ACK_REFUSED;
  if (joint)  // clamped to 3 to 27 degrees; the task radius to 0, or 0.02 to 0.2 m
    _controller.setDefaultJointBlendRadius(d);
  else
    _controller.setDefaultTaskBlendRadius(d);
  return ACK_DONE;
}

// ---- direct teaching and moves -------------------------------------------------------------------

uint8_t ZorvEventHandler::_cmdDirectTeachingOn(uint16_t) {
  // Switching on and off go through the same controller call, so the mode test gives each command
  // its direction. Without it, an On sent during direct teaching would make the same call that Off
  // uses to leave it.
  if (_controller.cmode.load() == CMODE_DIRECT_TEACHING) return ACK_REFUSED;
  return ack(_controller.switchDirectTeaching() == CMD_ACCEPTED);
}

uint8_t ZorvEventHandler::_cmdDirectTeachingOff(uint16_t) {
  if (_controller.cmode.load() != CMODE_DIRECT_TEACHING) return ACK_REFUSED;
  return ack(_controller.switchDirectTeaching() == CMD_ACCEPTED);
}

uint8_t ZorvEventHandler::_cmdJointMoveHome(uint16_t) {
  std::printf("SharedMemoryCommand : JMove Home!\n");
  // A move is refused while another is running; it is not queued, so the client has to send it
  // again.
  if (_controller.moving.load()) return ACK_REFUSED;
  // Any result other than CMD_ACCEPTED reaches the client as the same refusal, so the controller's
  // reason is not visible in the acknowledge byte.
  return ack(_controller.jointMoveHome(3.0, 1) == CMD_ACCEPTED);
}

uint8_t ZorvEventHandler::_cmdJointMoveZero(uint16_t) {
  std::printf("SharedMemoryCommand : JMove Zero!\n");
  if (_controller.moving.load()) return ACK_REFUSED;
  return ack(_controller.jointMoveZero(3.0, 1) == CMD_ACCEPTED);
}

uint8_t ZorvEventHandler::_cmdJointMove(uint16_t code) {
  const bool to = code == CMD_JOINT_MOVE_TO;
  std::printf(to ? "SharedMemoryCommand : JMove To!\n" : "SharedMemoryCommand : JMove By!\n");
  double v[6] = {0, 0, 0, 0, 0, 0};
  // The arguments are checked before the motion test, so a target that is not finite is reported
  // as such even while the arm moves.
  if (!_readDoubles(to ? kArgJointTarget : kArgJointOffset, v)) return refuseNotFinite(), ACK_REFUSED;
  if (_controller.moving.load()) return ACK_REFUSED;
  return ack((to ? _controller.jointMoveTo(v, -1.0, 1) : _controller.jointMoveBy(v, -1.0, 1)) == CMD_ACCEPTED);
}

uint8_t ZorvEventHandler::_cmdTaskMove(uint16_t code) {
  const bool to = code == CMD_TASK_MOVE_TO;
  std::printf(to ? "SharedMemoryCommand : TMove To!\n" : "SharedMemoryCommand : TMove By!\n");
  double v[6] = {0, 0, 0, 0, 0, 0};
  if (!_readDoubles(to ? kArgTaskTarget : kArgTaskOffset, v)) return refuseNotFinite(), ACK_REFUSED;
  if (_controller.moving.load()) return ACK_REFUSED;
  return ack((to ? _controller.taskMoveTo(v, -1.0, 1, -1) : _controller.taskMoveBy(v, -1.0, 1, -1)) == CMD_ACCEPTED);
}

// ---- the default program -------------------------------------------------------------------
// Commands 0x140, 0x115, 0x128 and 0x205 use the registered default program
// too, so they hold the reference right like the program commands: another
// thread cannot release the program while the command uses it.

uint8_t ZorvEventHandler::_cmdExecuteMoveCommand(uint16_t) {
  char name[kMoveCommandNameSize];
  _readText(kArgMoveCommandName, kMoveCommandNameSize, name);
  std::printf("SharedMemoryCommand : Execute Command! %s\n", name);
  // The right is taken before the program is looked up and is held until the function returns, on
  // the refusing paths too. Taking it after the lookup would leave a gap in which the pointer
  // could go stale.
  ProgramCalls::RefRight right;
  HRI::RobotProgram::Program* program = ProgramCalls::manager().getRegisteredDefaultProgram();
  if (program == nullptr) {
    std::printf("SharedMemoryCommand : Default program is not registered!\n");
    return ACK_REFUSED;
  }
  if (_controller.moving.load()) {
    std::printf("SharedMemoryCommand : Executing Move Command Failed, Already Running!\n");
    return ACK_REFUSED;
  }
  // The controller is set on each execution, before the command runs, so the command does not
  // depend on some earlier call having set it.
  program->setController(&_controller);
  if (ProgramCalls::executeMoveCommand(*program, name)) {
    std::printf("SharedMemoryCommand : Executed!\n");
    return ACK_DONE;
  }
  std::printf("SharedMemoryCommand : Executing Move Command Failed!\n");
  return ACK_REFUSED;
}

uint8_t ZorvEventHandler::_cmdMoveToWaypoint(uint16_t code) {
  const bool joint = code == CMD_JOINT_MOVE_TO_WAYPOINT;
  char name[kWaypointNameSize];
  _readText(joint ? kArgJointWaypointName : kArgTaskWaypointName, kWaypointNameSize, name);
  std::printf(joint ? "SharedMemoryCommand : JointMove to Waypoint Name! %s\n"
                    : "SharedMemoryCommand : TaskMove to Waypoint Name! %s\n",
              name);
  ProgramCalls::RefRight right;
  HRI::RobotProgram::Program* program = ProgramCalls::manager().getRegisteredDefaultProgram();
  if (program == nullptr) {
    std::printf("SharedMemoryCommand : Default program is not registered!\n");
    return ACK_REFUSED;
  }
  if (_controller.moving.load()) {
    std::printf("SharedMemoryCommand : Executing Move Command Failed, Already Running!\n");
    return ACK_REFUSED;
  }
  const TOLMMotion::Waypoint* found = ProgramCalls::getWaypointByName(*program, name);
  if (found == nullptr) {
    std::printf("SharedMemoryCommand : There is no Waypoint Name!\n");
    return ACK_REFUSED;
  }
  // A copy of the whole record is taken while the reference right is held; the type test and the
  // moves below work on the copy and not on the program's own data.
  const TOLMMotion::Waypoint wp = *found;
  // The record is packed (doubles 4-byte aligned): its positions are copied
  // out before the controller reads them through a pointer.
  double q[6], p[6];
  std::memcpy(q, wp.q, sizeof q);
  std::memcpy(p, wp.p, sizeof p);
  int result;
  // An absolute waypoint serves both commands, the joint move using q and the task move using p. A
  // relative one serves only its own kind: a TASK_RELATIVE waypoint sent to the joint command is
  // refused as a type error, and so is JOINT_RELATIVE sent to the task command. Each branch that
  // does not return sets result.
  if (joint) {
    if (wp.type == TOLMMotion::Waypoint::ABSOLUTE) {
      result = _controller.jointMoveTo(q, -1.0, 1);
    } else if (wp.type == TOLMMotion::Waypoint::JOINT_RELATIVE) {
      result = _controller.jointMoveBy(q, -1.0, 1);
    } else {
      std::printf("SharedMemoryCommand : JMove Type Error!\n");
      return ACK_REFUSED;
    }
    std::printf("SharedMemoryCommand : JMove to Waypoint!\n");
  } else {
    if (wp.type == TOLMMotion::Waypoint::ABSOLUTE) {
      result = _controller.taskMoveTo(p, -1.0, 1, -1);
    } else if (wp.type == TOLMMotion::Waypoint::TASK_RELATIVE) {
      result = _controller.taskMoveBy(p, -1.0, 1, -1);
    } else {
      std::printf("SharedMemoryCommand : TMove Type Error!\n");
      return ACK_REFUSED;
    }
    std::printf("SharedMemoryCommand : TMove to Waypoint!\n");
  }
  return ack(result == CMD_ACCEPTED);
}

uint8_t ZorvEventHandler::_cmdRegisterDefaultProgram(uint16_t) {
  std::printf("SharedMemoryCommand : Register Default Program!\n");
  int32_t index = 0;
  if (!_readInt(kArgDefaultProgramSlot, index)) return ACK_REFUSED;
  // The slot already configured is answered as done before the right is taken, and nothing is
  // loaded again.
  if (index == _userConfigOnStartIndex()) {
    std::printf("SharedMemoryCommand : Same Program!\n");
    return ACK_DONE;
  }
  ProgramCalls::RefRight right;
  // -1 asks for the default program to be released. It has to be handled before the range check
  // below, which would refuse it as a negative slot.
  if (index == -1) {
    ProgramCalls::releaseDefaultProgram();
    return ACK_DONE;
  }
  HRI::RobotProgram::Program* program = nullptr;
  Json::Value json;
  // The tests run left to right, so slot 10 or -2 never reaches the loader. The pointer starts as
  // null, which makes the delete harmless when nothing was loaded and frees a program that a
  // failed load left behind.
  if (index < 0 || index > 9 || !ProgramCalls::loadDefaultProgram(index, program, json) || program == nullptr) {
    delete program;
    std::printf("SharedMemoryCommand : Program Load Failed!\n");
    return ACK_REFUSED;
  }
  if (!ProgramCalls::registerDefaultProgram(program, json, false)) {
    std::printf("SharedMemoryCommand : Program Register Failed!\n");
    return ACK_REFUSED;
  }
  // A slot that cannot be saved as the one to start with is not kept either.
  return ack(HRI::UserConfigManager::getInstance()->saveOnStartConfigProgIdx(index));
}

uint8_t ZorvEventHandler::_cmdStartDefaultProgram(uint16_t) {
  std::printf("SharedMemoryCommand : Start Registered Default Program!\n");
  ProgramCalls::RefRight right;
  ProgramCalls::ProgramManager& pm = ProgramCalls::manager();
  // Every return in this handler gives ACK_DONE, so the acknowledge says that the command was
  // handled, not that a program is now running.
  if (_controller.moving.load() || pm.getRegisteredDefaultProgram() == nullptr) {
    std::printf("SharedMemoryCommand : No Default Program!\n");
    return ACK_DONE;
  }
  HRI::RobotProgram::Program* current = pm.getCurrentProgram();
  // A current program in a state other than 0 is left alone. Otherwise the registered one is made
  // current and the pointer is fetched again, because the one read above may be null or belong to
  // the program that was current before.
  if (current == nullptr || current->getRunningState() == 0) {
    if (ProgramCalls::setDefaultProgramAsCurrentProgram()) {
      current = pm.getCurrentProgram();
      if (current != nullptr) ProgramCalls::execute(*current);
    }
  }
  return ACK_DONE;
}

uint8_t ZorvEventHandler::_cmdProgramControl(uint16_t code) {
  switch (code) {
    case CMD_START_PROGRAM: std::printf("SharedMemoryCommand : Start Program!\n"); break;
    case CMD_STOP_PROGRAM: std::printf("SharedMemoryCommand : Stop Program!\n"); break;
    case CMD_PAUSE_PROGRAM: std::printf("SharedMemoryCommand : Pause Program!\n"); break;
    default: std::printf("SharedMemoryCommand : Resume Program!\n"); break;
  }
  ProgramCalls::RefRight right;
  HRI::RobotProgram::Program* program = ProgramCalls::manager().getCurrentProgram();
  // No current program counts as state 0. The cases below use the states as follows: start needs
  // 0, pause goes from 1 to 2, and resume goes from 2 to 1.
  const int state = program != nullptr ? program->getRunningState() : 0;
  switch (code) {
    case CMD_START_PROGRAM:
      if (program == nullptr || _controller.moving.load() || state != 0) return ACK_REFUSED;
      return ack(ProgramCalls::execute(*program));
    case CMD_STOP_PROGRAM:
      // Stopping is also done when there is nothing to stop, so a client can send it without
      // knowing the state.
      if (program != nullptr && state != 0) ProgramCalls::stop(*program);
      return ACK_DONE;
    case CMD_PAUSE_PROGRAM:
      if (program == nullptr || state != 1) return ACK_REFUSED;
      ProgramCalls::pause(*program);
      // The state is read afresh after the call, since the local copy still holds 1. The command
      // is acknowledged as done only if the program really reached 2; resume checks for 1 in the
      // same way.
      return ack(program->getRunningState() == 2);
    default:
      // The table sends four codes here, so the default case is CMD_RESUME_PROGRAM. A further code
      // routed to this handler would be served as a resume unless it gets a case of its own.
      if (program == nullptr || _controller.moving.load() || state != 2) return ACK_REFUSED;
      ProgramCalls::resume(*program);
      return ack(program->getRunningState() == 1);
  }
}

}  // namespace Service
}  // namespace TOLMZorv
