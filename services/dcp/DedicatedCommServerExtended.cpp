// The extended block after an accepted command 800: trajectories to play,
// waypoint lists to move through, program JSON to load and run.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "controller/ZorvController.h"
#include "foundation/sampled/InterpolationData.h"
#include "foundation/sampled/InterpolationDataReader.h"
#include "services/dcp/DedicatedCommServer.h"
#include "services/dcp/DedicatedProgramCalls.h"

namespace TOLMZorv {
namespace Service {

namespace PC = ProgramCalls;

namespace {
constexpr double kDegToRad = 0.017453292519943295;
}

// Answers the refusal code itself rather than writing it anywhere. The handlers it picks use
// `controller` without testing it, so they must be reached only through the null check here.
int DedicatedCommServer::_processExtCmd(int extId, int extSize, const uint8_t* block, int& answerSize) {
  Poco::Mutex::ScopedLock lock(commandMutex);
  (void)answerSize;  // no extended command answers data
  // A handler may refuse by code alone without calling `_because`; text left from before would
  // then be printed as its reason.
  _refusalWhy[0] = '\0';
  // This value stands when no controller is set, since the switch is then skipped.
  int code = ERR_SERVICE_REFUSED;
  if (controller) {
    switch (extId) {
      case EXT_TRAJ_PACKED:
      case EXT_TRAJ_TEXT:
      case EXT_TRAJ_PACKED_FILE:
      case EXT_TRAJ_TEXT_FILE: code = _extTrajectory(extId, extSize, block); break;
      case EXT_JOINT_WAYPOINTS:
      case EXT_TASK_WAYPOINTS: code = _extWaypoints(extId, extSize, block); break;
      case EXT_LOAD_PROGRAM:
      case EXT_LOAD_AND_RUN_PROGRAM: code = _extProgram(extId, extSize, block); break;
      default: code = ERR_UNKNOWN_COMMAND; break;
    }
  }
  if (code != DCP_OK) _sayRefused("Extended command", extId, code);
  return code;
}

// Turns any of the four sources into one data object, then picks the controller call by what the
// object holds. Only the emergency latch is tested here; other grounds for refusing the motion
// come back as the controller's result.
int DedicatedCommServer::_extTrajectory(int extId, int extSize, const uint8_t* block) {
  using Reader = HRI::InterpolationDataReader;
  if (controller->emergencyLatch.load()) return ERR_EMERGENCY;  // as every move row
  // Owns the data until this method returns; the controller gets only a raw pointer to it.
  std::unique_ptr<TOLMMotion::AbstractInterpolationData> data;
  if (extId == EXT_TRAJ_PACKED) {
    data.reset(Reader::readBuffer(block, extSize));
  } else if (extId == EXT_TRAJ_TEXT) {
    // The copy is writable and ends in a zero byte, neither of which `block` promises.
    std::string text(reinterpret_cast<const char*>(block), static_cast<size_t>(extSize));
    data.reset(Reader::readBufferTextFormat(&text[0], extSize));
  } else {
    // The path: the bytes up to the first zero byte, or all of them. The
    // reader opens regular files only (a FIFO or a device cannot hold the
    // command mutex).
    const void* zero = std::memchr(block, 0, static_cast<size_t>(extSize));
    // With `extSize` 20 and a zero at byte 12 the path is 12 characters long; without a zero it is
    // all 20.
    const size_t n =
        zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - block) : static_cast<size_t>(extSize);
    const std::string path(reinterpret_cast<const char*>(block), n);
    data.reset(extId == EXT_TRAJ_PACKED_FILE ? Reader::readFile(path.c_str())
                                             : Reader::readFormattedTextFile(path.c_str()));
  }
  if (!data) {
    _because("the trajectory could not be read");
    return ERR_TIMEOUT;
  }
  int r;
  // The type tag and the real class must agree before the static_cast. Joint data for another
  // number of axes fails both branches and is refused with ERR_ARGUMENT.
  if (data->type == TOLMMotion::AbstractInterpolationData::JOINT_DATA &&
      dynamic_cast<TOLMMotion::JointInterpolationData<6>*>(data.get())) {
    std::printf("DedicatedCommServer : Process Move Joint Traj (len=%d)!\n", data->trajLen);
    r = controller->extJointMove(static_cast<TOLMMotion::JointInterpolationData<6>*>(data.get()), false);
  } else if (data->type == TOLMMotion::AbstractInterpolationData::TASK_DATA &&
             dynamic_cast<TOLMMotion::TaskInterpolationData*>(data.get())) {
    std::printf("DedicatedCommServer : Process Move Task Traj (len=%d)!\n", data->trajLen);
    r = controller->extTaskMove(static_cast<TOLMMotion::TaskInterpolationData*>(data.get()), false);
  } else {
    _because("trajectory type %d is neither joint (1) nor task (2) data", data->type);
    return ERR_ARGUMENT;
  }
  return r == 0 ? DCP_OK : _moveRefused(r);
}

// Each waypoint is six doubles, so 96 bytes give two. Zero bytes also pass the size test and hand
// the controller an empty list, whose result then decides the answer.
int DedicatedCommServer::_extWaypoints(int extId, int extSize, const uint8_t* block) {
  if (extSize % 48 != 0) {
    _because("%d bytes are not whole waypoints of 48 bytes", extSize);
    return ERR_DATA_SIZE;
  }
  // Read live, as an extended command is given no Snapshot. The first gate that matches decides
  // the code, so a latched emergency is reported ahead of motion or a running program.
  if (controller->emergencyLatch.load()) return ERR_EMERGENCY;
  if (controller->moving.load()) return ERR_MOVING;
  if (_programStateNow() != 0) return ERR_PROGRAM_RUNNING;
  const bool joint = extId == EXT_JOINT_WAYPOINTS;
  const int n = extSize / 48;
  TOLMMotion::WaypointRequest list;
  list.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    TOLMMotion::Waypoint w;
    w.id = i;
    w.type = TOLMMotion::Waypoint::ABSOLUTE;
    w.tBase = 0;
    w.stopBlend = true;
    w.blendRadius = 0.0;
    for (int k = 0; k < 6; ++k) {
      double v;
      // Copied bytewise because `block` need not be aligned for a double. Value 2 of waypoint 1
      // starts at byte 48 + 16 = 64. Joint values are all angles; in a task waypoint only the last
      // three are, so 90 there becomes about 1.571 while lengths stay in m.
      std::memcpy(&v, block + 48 * i + 8 * k, 8);
      if (joint)
        w.q[k] = v * kDegToRad;
      else
        w.p[k] = k >= 3 ? v * kDegToRad : v;
    }
    TOLMMotion::WaypointMoveInfo info;
    // The block carries no times, so every waypoint takes the controller's default for its kind.
    info.time = joint ? controller->defaultJointWaypointTime.load() : controller->defaultTaskWaypointTime.load();
    list.emplace_back(w, info);
  }
  int r;
  if (joint) {
    r = controller->jointMove(list, 1, 0);
  } else {
    TOLMMotion::WaypointOffset none;
    none.kind = TOLMMotion::WaypointOffset::NONE;
    r = controller->taskMove(list, 1, none, 0);
  }
  return r == 0 ? DCP_OK : _moveRefused(r);
}

// Replaces the loaded program with the one in the block and, for EXT_LOAD_AND_RUN_PROGRAM, starts
// it.
int DedicatedCommServer::_extProgram(int extId, int extSize, const uint8_t* block) {
  if (controller->emergencyLatch.load()) return ERR_EMERGENCY;
  if (controller->moving.load()) return ERR_MOVING;
  {
    // Held while `current` is in use and given up at the end of this scope, before the release
    // below.
    PC::RefRight right;
    Program* current = PC::manager().getCurrentProgram();
    if (current) {
      std::printf("ZorvDCP: There is a loaded program. Check the program is running and terminate the program.\n");
      // Only a running program refuses the command; an idle one is reported and then replaced.
      if (current->isRunning()) {
        std::printf("ZorvDCP: Program is already Running. Please stop and execute again.\n");
        return ERR_PROGRAM_RUNNING;
      }
    }
  }
  // The old program goes before the new text is parsed, so a failed load does not bring it back.
  if (PC::hasCurrentProgram()) PC::releaseCurrentProgram();
  std::string error;
  Program* program = PC::loadDruxoProgram(reinterpret_cast<const char*>(block), extSize, error);
  if (!program) {
    std::printf("ZorvDCP : Program Loaded Failed...\n%s\n", error.c_str());
    PC::releaseCurrentProgram();
    return ERR_PROGRAM_LOAD;
  }
  std::printf("ZorvDCP : Program Loaded Success!\n");
  if (extId == EXT_LOAD_PROGRAM) return DCP_OK;
  bool started;
  {
    PC::RefRight right;
    // Fetched again under the right instead of using `program`, which was obtained without it; if
    // none is current, the start counts as failed.
    Program* current = PC::manager().getCurrentProgram();
    started = current && PC::execute(*current);
  }
  if (started) {
    std::printf("ZorvDCP : Program Execute Done.\n");
    return DCP_OK;
  }
  std::printf("ZorvDCP : Program Execute Failed. RT does not ready to execute!\n");
  // A program that did not start is unloaded, so the client has to send it again; after
  // EXT_LOAD_PROGRAM it stays loaded.
  PC::releaseCurrentProgram();
  return ERR_SERVICE_REFUSED;
}

}  // namespace Service
}  // namespace TOLMZorv
