#pragma once
// The pendant's JSON-RPC 2.0 server: the procedures the pendant calls, the
// pushes it receives and the intake of robot events that the status push
// reports one at a time.
//
// Every procedure takes the request's named "params" and fills the result
// object: "method" (its own name), as a rule "message" ("Success" or why it
// was refused) and its result keys. Answers say whether a command was
// accepted, never that a motion finished. At this boundary angles are degrees
// and lengths metres.
//
// The procedure table (TOLMGUISocket.cpp) registers 122 descriptions in the
// pendant's order; the 94th repeats the name startProgram and is refused, so
// 121 names are callable. The behaviour of the procedures lives in one file
// per group:
//   TOLMGUISocketMotion.cpp         motion, jog, stop and reset
//   TOLMGUISocketConfiguration.cpp  motion settings, gains, collision, TCP, frame
//   TOLMGUISocketIO.cpp             IO, tools, variables, default programs
//   TOLMGUISocketPnP.cpp            pick-and-place, pallets, constant velocity
//   TOLMGUISocketDiagnostics.cpp    servo, brake, drive state, system information
//   TOLMGUISocketPrograms.cpp       program control
//   TOLMGUISocketKeyCommand.cpp     key commands
//   TOLMGUISocketTuning.cpp         collision-threshold tuning
//   TOLMGUISocketPushes.cpp         the five pushes
// A procedure whose group is not built yet answers "method" and the message
// kNotAvailable.
//
// Threads. Procedures run on the socket's receive thread; the two sockets of
// the pendant worker run theirs at the same time. `_handleCtrlEvent` runs in
// the publisher's thread for immediate events (the real-time cycle publishes
// safety events) and on the bus's handler threads for queued ones: it copies
// the event into the lock-free ring and nothing else. The status push (the
// worker's thread) is the ring's only consumer. The controller, shared memory
// and hardware pointers are set by the owner before the socket starts and
// only read afterwards.
#include <json/json.h>
#include <jsonrpccpp/server/requesthandlerfactory.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Event.h"
#include "framework/Queue.h"
#include "pendant/AbstractGUISocket.h"
#include "pendant/PendantHardware.h"
#include "pendant/ProcedureSupport.h"

namespace Poco {
class ThreadPool;
}
namespace TOLMFramework {
class ShmemManager;
}

namespace TOLMZorv {
class ZorvController;
namespace SharedData {
class DirectVariableManager;
}

namespace HRI {

class ModbusTCPConnector;

class TOLMGUISocket : public AbstractGUISocket<TOLMGUISocket> {
 public:
  /// Capacity of the event ring.
  static constexpr int kEventRingSize = 16;
  typedef Utils::Queue<Events::_Event, kEventRingSize> EventRing;

  /// The answer of a procedure whose group is not built yet.
  static constexpr const char* kNotAvailable = "Not available yet.";
  /// The program gate's refusal.
  static constexpr const char* kProgramRunning = "A program is running. Please stop the program first.";

  /// Write-lock limits of the pushes, ms.
  static constexpr long kStatusPushLimitMs = 20;
  static constexpr long kNoticePushLimitMs = 100;
  static constexpr long kResultPushLimitMs = 10000;
  /// The push id runs 0 .. kLastPushId, then starts again at 0.
  static constexpr int32_t kLastPushId = 2147483646;

  /// Registers the procedure table and subscribes to the event bus.
  explicit TOLMGUISocket(jsonrpc::serverVersion_t version);
  /// Ends the receive thread, unsubscribes, frees the direct variables.
  ~TOLMGUISocket() override;

  /// Keeps the "zorvSHM" manager, builds this server's direct-variable access
  /// over it and takes the Modbus client. Once, before the socket starts.
  void setZorvShmem(TOLMFramework::ShmemManager* manager);

  // --- set by the owner before the socket starts --------------------------------
  ZorvController* controller = nullptr;
  PendantHardware* systemInterface = nullptr;
  /// Pool of the one-shot tasks (mount angle, tuning supervision): the
  /// control task's own; null: the pendant link's pool.
  Poco::ThreadPool* oneShotPool = nullptr;

  // --- the program gate ---------------------------------------------------------
  /// Whether the current program runs (or, with includePaused, is paused),
  /// looked at under the program reference right.
  bool _checkProgramRunning(bool includePaused);

  // --- event intake ---------------------------------------------------------------
  /// Bus subscriber: queues the events the pendant is told about (safety
  /// events but the reset requests, refused configurations, refused or
  /// stopped moves while a pendant is connected, monitoring faults), and
  /// hands every synchronous one to the answer of a reset request this
  /// thread publishes (ProcedureSupport::noteResetOutcome).
  void _handleCtrlEvent(const void* sender, Events::_Event& event);
  /// Copies one event into the ring (the oldest is overwritten when full).
  void _addEventToQueue(const Events::_Event& event) { _eventRing.push(event); }
  /// The ring, for its consumer (the status push) and for inspection.
  EventRing& eventRing() { return _eventRing; }

  // --- pushes; true when the frame was handed to the socket -----------------------
  bool sendUpdateCurrentData();
  bool sendAddWaypoint();
  bool sendUpdateToolState(int toolId, int);
  bool sendHandleMountAngleEvent(bool applied, const double* mounting);
  bool sendHandleAutoTuningEvent(int mode, int eventCode, const void*, const void* results);
  /// Fills `params` (in place, keeping the keys of an earlier fill) as the
  /// "params" of updateCurrentData; the event it reports (type -1 when none)
  /// into `reported`.
  void _buildCurrentData(Json::Value& params, Events::_Event& reported);
  /// The next push id.
  int32_t _takePushId();
  /// Makes `id` the id of the next push (for the wrap-around tests).
  void _setNextPushId(int32_t id) { _pushId.store(id); }

  // --- jog watchdog (not started) -----------------------------------------------
  /// Every 20 ms while the controller jogs (mode 7 or 8): stops the jog with
  /// a 0.1 s ramp when no pendant is connected or no jog command came for
  /// 0.14 s. Runs until `stopJogWatchdog`. Nothing starts it: the controller
  /// ends a jog by itself 0.15 s after the last jog command.
  void _runCheckJogging();
  void stopJogWatchdog() { _jogWatchdogRunning = false; }

  // --- procedures (member names are the procedure names) ------------------------
  // Motion, jog, stop and reset.
  void moveJointAbs(const Json::Value& params, Json::Value& result);
  void moveJointRel(const Json::Value& params, Json::Value& result);
  void moveTaskAbs(const Json::Value& params, Json::Value& result);
  void moveTaskRel(const Json::Value& params, Json::Value& result);
  void stopMotion(const Json::Value& params, Json::Value& result);
  void stopEmergency(const Json::Value& params, Json::Value& result);
  void moveJogging(const Json::Value& params, Json::Value& result);
  void moveJoggingJoint(const Json::Value& params, Json::Value& result);
  void stopJogging(const Json::Value& params, Json::Value& result);
  void moveJointHome(const Json::Value& params, Json::Value& result);
  void moveJointZero(const Json::Value& params, Json::Value& result);
  void switchDirectTeachingMode(const Json::Value& params, Json::Value& result);
  void resetRobot(const Json::Value& params, Json::Value& result);
  void resetRobotWithPosition(const Json::Value& params, Json::Value& result);
  void resetRobotOvercurrent(const Json::Value& params, Json::Value& result);
  void alignToHorizontal(const Json::Value& params, Json::Value& result);
  void alignToVertical(const Json::Value& params, Json::Value& result);
  void setMotionTime(const Json::Value& params, Json::Value& result);
  void setRobotMountAngle(const Json::Value& params, Json::Value& result);
  void setVisionArrayMotion(const Json::Value& params, Json::Value& result);

  // Configuration.
  void setHomePos(const Json::Value& params, Json::Value& result);
  void setJointBoundaryLevel(const Json::Value& params, Json::Value& result);
  void setTaskBoundaryLevel(const Json::Value& params, Json::Value& result);
  void setDefaultJointBlendRadius(const Json::Value& params, Json::Value& result);
  void setDefaultTaskBlendRadius(const Json::Value& params, Json::Value& result);
  void setJointGain(const Json::Value& params, Json::Value& result);
  void setTaskGain(const Json::Value& params, Json::Value& result);
  void setTaskGainAxis(const Json::Value& params, Json::Value& result);
  void setImpedanceGain(const Json::Value& params, Json::Value& result);
  void setCollisionThreshold(const Json::Value& params, Json::Value& result);
  void initCollisionThresholds(const Json::Value& params, Json::Value& result);
  void setCollisionSensitivity(const Json::Value& params, Json::Value& result);
  void setToolProperties(const Json::Value& params, Json::Value& result);
  void resetTCP(const Json::Value& params, Json::Value& result);
  void setDefaultTCP(const Json::Value& params, Json::Value& result);
  void resetRefFrame(const Json::Value& params, Json::Value& result);
  void checkRefFrame(const Json::Value& params, Json::Value& result);
  void setRefFrame(const Json::Value& params, Json::Value& result);
  void setRefFrameDirect(const Json::Value& params, Json::Value& result);
  void getHomePos(const Json::Value& params, Json::Value& result);
  void getMotionTime(const Json::Value& params, Json::Value& result);
  void getJointBoundaryLevel(const Json::Value& params, Json::Value& result);
  void getTaskBoundaryLevel(const Json::Value& params, Json::Value& result);
  void getDefaultJointBlendRadius(const Json::Value& params, Json::Value& result);
  void getDefaultTaskBlendRadius(const Json::Value& params, Json::Value& result);
  void getJointGain(const Json::Value& params, Json::Value& result);
  void getTaskGain(const Json::Value& params, Json::Value& result);
  void getImpedanceGain(const Json::Value& params, Json::Value& result);
  void getCollisionThreshold(const Json::Value& params, Json::Value& result);
  void getCollisionSensitivity(const Json::Value& params, Json::Value& result);
  void getToolProperties(const Json::Value& params, Json::Value& result);
  void getDefaultTCP(const Json::Value& params, Json::Value& result);
  void getRefFrame(const Json::Value& params, Json::Value& result);
  void getCollisionThresholds(const Json::Value& params, Json::Value& result);
  void getRobotMountAngle(const Json::Value& params, Json::Value& result);
  void setCollisionThresholds(const Json::Value& params, Json::Value& result);
  void getOnStartConfig(const Json::Value& params, Json::Value& result);
  void getDIOConfigMap(const Json::Value& params, Json::Value& result);
  void getRobotSpecsError(const Json::Value& params, Json::Value& result);

  // IO, tools, variables and default programs.
  void getTaskGainAxis(const Json::Value& params, Json::Value& result);
  void getManagingGPIOMapState(const Json::Value& params, Json::Value& result);
  void startManagingGPIOMap(const Json::Value& params, Json::Value& result);
  void stopManagingGPIOMap(const Json::Value& params, Json::Value& result);
  void getGPIOMap(const Json::Value& params, Json::Value& result);
  void setDOValue(const Json::Value& params, Json::Value& result);
  void setDOValues(const Json::Value& params, Json::Value& result);
  void setDOList(const Json::Value& params, Json::Value& result);
  void getDOValues(const Json::Value& params, Json::Value& result);
  void getDIValue(const Json::Value& params, Json::Value& result);
  void getDIValues(const Json::Value& params, Json::Value& result);
  void setAOValue(const Json::Value& params, Json::Value& result);
  void setAOValues(const Json::Value& params, Json::Value& result);
  void setAOList(const Json::Value& params, Json::Value& result);
  void getAOValues(const Json::Value& params, Json::Value& result);
  void getAIValue(const Json::Value& params, Json::Value& result);
  void getAIValues(const Json::Value& params, Json::Value& result);
  void getEndToolDOValues(const Json::Value& params, Json::Value& result);
  void setEndToolDOList(const Json::Value& params, Json::Value& result);
  void getDirectVariableValue(const Json::Value& params, Json::Value& result);
  void setDirectVariableList(const Json::Value& params, Json::Value& result);
  void setToolCommand(const Json::Value& params, Json::Value& result);
  void getToolState(const Json::Value& params, Json::Value& result);
  void sendToolCommand(const Json::Value& params, Json::Value& result);
  void recieveToolSensing(const Json::Value& params, Json::Value& result);
  void setToolInfo(const Json::Value& params, Json::Value& result);
  void getToolInfo(const Json::Value& params, Json::Value& result);
  void setEvantMode(const Json::Value& params, Json::Value& result);
  void getEvantMode(const Json::Value& params, Json::Value& result);
  void getDefaultProgram(const Json::Value& params, Json::Value& result);
  void getDefaultProgramIdx(const Json::Value& params, Json::Value& result);
  void setDefaultProgram(const Json::Value& params, Json::Value& result);
  void setDefaultProgramIdx(const Json::Value& params, Json::Value& result);
  void setOnStartConfig(const Json::Value& params, Json::Value& result);
  void setDIOConfigMap(const Json::Value& params, Json::Value& result);
  void startVisionArrayMotion(const Json::Value& params, Json::Value& result);
  void stopVisionArrayMotion(const Json::Value& params, Json::Value& result);

  // Pick-and-place, pallets and the constant-velocity check.
  void checkPalletPoints(const Json::Value& params, Json::Value& result);
  void getPnPPoint(const Json::Value& params, Json::Value& result);
  void getPalletPoints(const Json::Value& params, Json::Value& result);
  void checkConstVelMode(const Json::Value& params, Json::Value& result);

  // Diagnostics, servo and brake.
  void setServoOnOff(const Json::Value& params, Json::Value& result);
  void setBrakeOnOff(const Json::Value& params, Json::Value& result);
  void getSystemInfo(const Json::Value& params, Json::Value& result);
  void getBasicConfiguration(const Json::Value& params, Json::Value& result);
  void getMotorStatus(const Json::Value& params, Json::Value& result);
  void getMotorVersions(const Json::Value& params, Json::Value& result);
  /// The IPv4 addresses of the interfaces that are up, loopback left out,
  /// joined by ", " (at most 1023 characters); false with "Failed to get IP
  /// address." when the interface list cannot be read.
  static bool _getIpAddress(std::string& text);
  /// The drive-status and error-code objects of a joint.
  Json::Value _motorStatusOf(int joint) const;

  // Program control.
  void loadProgram(const Json::Value& params, Json::Value& result);
  void startProgram(const Json::Value& params, Json::Value& result);
  void pauseProgram(const Json::Value& params, Json::Value& result);
  void resumeProgram(const Json::Value& params, Json::Value& result);
  void stopProgram(const Json::Value& params, Json::Value& result);
  void restartProgram(const Json::Value& params, Json::Value& result);
  void terminateProgram(const Json::Value& params, Json::Value& result);
  void getCurrentProgram(const Json::Value& params, Json::Value& result);
  void getDefaultProgramList(const Json::Value& params, Json::Value& result);
  void getProgramStatus(const Json::Value& params, Json::Value& result);
  void setCollisionPolicyInProgram(const Json::Value& params, Json::Value& result);
  void getCollisionPolicyInProgram(const Json::Value& params, Json::Value& result);

  // Key command.
  void executeKeyCmd(const Json::Value& params, Json::Value& result);
  /// Key 'A': a tuning run of the loaded program with the tuning defaults.
  void _keyStartTuning(Json::Value& result);
  /// Key 'Z': prints the tuned thresholds and releases the tuning program.
  void _keyCollectTuning(Json::Value& result);

  // One-shot tasks on a pool thread (ProcedureSupport::startOneShot), each
  // counted in _oneShots until it has run.
  /// Applies the reserved mount angle, waits for the outcome and pushes it.
  void _runHandleMountAngleApplied();
  /// Watches the tuning program until it stops and pushes the outcome.
  void _runHandleCollisionTuning();

  // Collision-threshold tuning.
  void startCollisionThresholdAutoTuning(const Json::Value& params, Json::Value& result);
  void stopCollisionThresholdAutoTuning(const Json::Value& params, Json::Value& result);

  /// Registrations made by the constructor, in order, and whether each was taken.
  struct Registration {
    std::string name;
    bool accepted;
  };
  const std::vector<Registration>& registrations() const { return _registrations; }

 protected:
  /// The answer of a procedure whose group is not built yet.
  static void _answerNotAvailable(const char* method, Json::Value& result);
  /// Why the drives may not be switched on, as the hardware interface says
  /// ("" when it trusts their data or there is no interface).
  std::string _driveDataFault() const { return systemInterface ? systemInterface->driveDataFault() : std::string(); }
  /// Sends one push: the envelope with the next push id, written with
  /// toStyledString, as a request frame, waiting at most `limitMs` for the
  /// write lock. `whole` as for _writeFrame.
  bool _push(const char* method, const Json::Value& params, long limitMs, bool* whole = nullptr);

  TOLMFramework::ShmemManager* _shmemManager = nullptr;
  std::unique_ptr<SharedData::DirectVariableManager> _directVariables;
  ModbusTCPConnector* _modbus = nullptr;
  std::atomic<int32_t> _pushId{0};
  /// Controller time of the latest jog command, s (written by the jog procedures).
  std::atomic<double> _lastJogTime{0.0};
  EventRing _eventRing;
  /// The status push's envelope, kept between pushes and filled in place;
  /// guards the push against a second caller.
  Json::Value _statusEnvelope;
  std::mutex _statusMutex;
  std::atomic<bool> _jogWatchdogRunning{false};
  std::vector<Registration> _registrations;
  /// Last member: waits for the one-shot tasks before the rest goes.
  ProcedureSupport::OneShotTasks _oneShots;

 private:
  void _registerProcedures();
};

}  // namespace HRI
}  // namespace TOLMZorv
