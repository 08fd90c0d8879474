#pragma once
// The command processor of the direct-control protocol, base of every
// transport (TCP, and the ASCII table over RS-232). A transport unframes a
// request into a command id and its data and calls `_processCmd`, which checks
// it, calls the controller, the program manager, the smart IO image, the
// direct variables, the Modbus client, the event bus or the temporary
// program, and answers data or a refusal code. `_makeStatusBits` gives the
// 32-bit status word of every answer header; `_processExtCmd` carries out the
// block that follows an accepted command 800.
//
// Units on the wire: lengths in m, joint angles and task orientations in deg
// (converted here; the controller works in rad), little-endian values.
//
// Threads. The references are set by the control task before `start` and only
// read afterwards. `_processCmd` and `_processExtCmd` run on the transport's
// client thread and hold `commandMutex` from start to end; the waypoint sets
// and the temporary program are touched only under it. `_makeStatusBits` takes
// no lock and reads single bytes of the live records. Controller members,
// status records, the IO image and the direct variables are read and written
// without a further lock, as every other front end does.
#include <Poco/Mutex.h>

#include <memory>
#include <string>
#include <vector>

#include "control_task/records/RobotSharedData.h"
#include "controller/Waypoint.h"
#include "framework/DirectVariable.h"
#include "services/dcp/DCPTempProgram.h"
#include "services/dcp/DedicatedCommTypes.h"

namespace TOLMFramework {
class ShmemManager;
}

namespace TOLMZorv {

class ZorvController;

namespace HRI {
class ModbusTCPConnector;
}

namespace Service {

class DedicatedCommServer {
 public:
  using Data = DcpData;

  DedicatedCommServer() = default;
  virtual ~DedicatedCommServer() = default;
  DedicatedCommServer(const DedicatedCommServer&) = delete;
  DedicatedCommServer& operator=(const DedicatedCommServer&) = delete;

  /// Starts the transport; true while it runs.
  virtual bool start() = 0;
  /// Stops the transport and joins its threads; safe when it never started.
  virtual void finish() = 0;

  /// One command: true (accepted, `answerSize` bytes of answer data) or
  /// false (refused: the code in the first int32 of `answer`, size 4).
  /// `dataSize` is the request header's (0 or negative: no data). Exceptions
  /// of the called services pass through; the mutex is released on the way.
  virtual bool _processCmd(int cmdId, int subIndex, int dataSize, const Data& request, int& answerSize, Data& answer);
  /// The extended block of command 800: 0 or the error code. `answerSize`
  /// stays as the caller set it (no extended command answers data).
  int _processExtCmd(int extId, int extSize, const uint8_t* block, int& answerSize);
  /// The status word of the live records.
  uint32_t _makeStatusBits() const;

  /// The control task's controller (not owned).
  ZorvController* controller = nullptr;
  /// The manager of "zorvSHM" (not owned).
  TOLMFramework::ShmemManager* shmemManager = nullptr;
  /// Direct variables of "zorvSHM", made for this server (owned).
  std::unique_ptr<SharedData::DirectVariableManager> directVariableManager;
  /// The Modbus client singleton (not owned).
  HRI::ModbusTCPConnector* modbusTCPConnector = nullptr;

  /// Held for the whole of each command and extended command.
  Poco::Mutex commandMutex;
  /// Built by commands 90..92 and run by 94; 95..97 and 99 for the task set.
  TOLMMotion::WaypointRequest jointWaypointSet;
  TOLMMotion::WaypointRequest taskWaypointSet;
  DCPTempProgram tempProgram;

 protected:
  /// Why the command under way is refused, beyond its code's meaning
  /// ("joint 1's target ..."): set by the row that refuses, under the
  /// command mutex; "" when the code says it all.
  void _because(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// The one line every refusal prints: the command, its code, the code's
  /// meaning and the row's reason. Clears the reason.
  void _sayRefused(const char* what, int id, int code);

  /// The status bytes as of the start of a command (zero where the block is short).
  struct Snapshot {
    SharedData::RobotStatusRecord robot{};
    SharedData::ControlStatusRecord control{};
  };
  Snapshot _takeSnapshot() const;

 private:
  /// The command table without the lock: DCP_OK, or the refusal code.
  int _dispatch(int cmdId, int dataSize, const Data& request, int& answerSize, Data& answer, const Snapshot& s);
  int _dispatchStopsAndMoves(int cmdId, int dataSize, const Data& request, const Snapshot& s, bool& handled);
  int _dispatchPrograms(int cmdId, int dataSize, const Data& request, int& answerSize, Data& answer, bool& handled);
  int _dispatchSettings(int cmdId, int dataSize, const Data& request, const Snapshot& s, bool& handled);
  int _dispatchQueries(int cmdId, int& answerSize, Data& answer, const Snapshot& s, bool& handled);
  int _dispatchIO(int cmdId, int dataSize, const Data& request, int& answerSize, Data& answer, bool& handled);
  int _dispatchVariables(int cmdId, int dataSize, const Data& request, int& answerSize, Data& answer, bool& handled);
  int _dispatchTempProgram(int cmdId, int dataSize, const Data& request, bool& handled);

  int _setBrakes(const Data& request);
  int _executeMove(int dataSize, const Data& request);
  int _startDefaultProgram();
  int _registerDefaultProgram(const Data& request);
  int _extTrajectory(int extId, int extSize, const uint8_t* block);
  int _extWaypoints(int extId, int extSize, const uint8_t* block);
  int _extProgram(int extId, int extSize, const uint8_t* block);
  /// The motion gates: the emergency latch 20, moving 14, program state 15.
  int _gates(const Snapshot& s) const;
  /// A move the controller refused with `result`: 16, its reason in words.
  int _moveRefused(int result);
  /// A joint target (deg) outside a joint's software range: 11, naming it.
  int _jointTargetRefused(const double* targetDeg);
  /// After a successful reservation: waits for the cycle to apply it; one
  /// it did not apply in time is withdrawn and refused (9).
  int _applyReserved(bool reserved);
  uint8_t _programStateNow() const;
  /// The emergency stop a client asked for, recorded as the latched stop it
  /// is (the emergency state, the last emergency, the refusals with 20).
  void _recordEmergencyStop(int modeBefore);

  char _refusalWhy[192] = "";
};

/// Runs the brake tool for one joint (bus position = joint number): "sudo
/// ethercattool download -p<joint> -t uint32 0x60fe 0x2 <0xAAAA|0x0>", as an
/// argument vector with stdin from /dev/null; a line is printed on failure.
void dcpRunBrakeTool(int joint, bool engage);

}  // namespace Service
}  // namespace TOLMZorv
