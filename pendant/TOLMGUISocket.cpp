// The server object: its procedure table, the program gate, the event intake
// and the (unstarted) jog watchdog.
#include "pendant/TOLMGUISocket.h"

#include <Poco/Thread.h>

#include <initializer_list>

#include "controller/ZorvController.h"
#include "framework/DirectVariable.h"
#include "framework/EventGenerator.h"
#include "framework/ShmemManager.h"
#include "io_tools/ModbusTCPConnector.h"
#include "pendant/ProcedureSupport.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace HRI {

namespace {

// One parameter a call must name and the JSON type declared for it. The name is a bare pointer to
// a literal and the list holding it lives only for the duration of the reg call, so reg hands the
// values on to the library's description and keeps no Param itself.
struct Param {
  const char* name;
  jsonrpc::jsontype_t type;
};

// Short forms that keep each row of the table readable. A type says nothing about range: a
// jointIdx of 99 is as good an INT as 0, so limits have to be checked inside the procedures.
constexpr jsonrpc::jsontype_t INT = jsonrpc::JSON_INTEGER;
constexpr jsonrpc::jsontype_t REAL = jsonrpc::JSON_REAL;
constexpr jsonrpc::jsontype_t BOOL = jsonrpc::JSON_BOOLEAN;
constexpr jsonrpc::jsontype_t STR = jsonrpc::JSON_STRING;
// ARR and OBJ describe the outer value only. The number and type of the elements, or the keys of
// the object, are not part of the description, so a procedure must check them before it indexes
// into the value.
constexpr jsonrpc::jsontype_t ARR = jsonrpc::JSON_ARRAY;
constexpr jsonrpc::jsontype_t OBJ = jsonrpc::JSON_OBJECT;

}  // namespace

// The table is filled before the bus subscription, because events can arrive from the moment of
// subscribing and the handler then works on a server that is already set up. Nothing here starts
// the socket: the owner still has to set the controller, hardware and shared memory pointers
// first.
TOLMGUISocket::TOLMGUISocket(jsonrpc::serverVersion_t version) : AbstractGUISocket<TOLMGUISocket>(version) {
  _registerProcedures();
  Events::EventGenerator::getInstance()->subscribe(this, &TOLMGUISocket::_handleCtrlEvent);
}

// Works from the sources of activity towards the data they use: receive thread, watchdog flag,
// event subscription, then the objects behind them. The member _oneShots is declared last and so
// is destroyed first, but only after this body has returned, which means its wait for the one-shot
// tasks comes after all these steps.
TOLMGUISocket::~TOLMGUISocket() {
  // No procedure or push may run on a half-destroyed server.
  _stopThread();
  // Only clears the flag. A running watchdog loop sees it at its next test, which can be a full 20
  // ms sleep later.
  _jogWatchdogRunning = false;
  // Must name the same object and method as the subscribe call in the constructor, and must come
  // before the ring is cleared, because the handler pushes into that ring.
  Events::EventGenerator::getInstance()->unsubscribe(this, &TOLMGUISocket::_handleCtrlEvent);
  // Released only after the receive thread has ended, since procedures run on that thread and may
  // use the direct variables.
  _directVariables.reset();
  _eventRing.clear();
}

// Builds one library description per row, binds it to the member function and records the outcome.
// Adding a procedure takes a row here, a declaration in the header and a definition with the
// common params and result signature. The string is what callers send, so respelling it changes
// the interface even when the C++ name stays.
void TOLMGUISocket::_registerProcedures() {
  typedef TOLMGUISocket T;
  // Parameters are passed by name, so their order within a row does not matter to a caller, but
  // their spelling and letter case do. The nullptr ends the constructor's variadic parameter list;
  // without it the library would read past the arguments. The real parameters are added one by one
  // afterwards.
  auto reg = [this](const char* name, MethodPointer method, std::initializer_list<Param> params) {
    // The constructor with a return type makes a method; without one the
    // library makes a notification.
    jsonrpc::Procedure procedure(name, jsonrpc::PARAMS_BY_NAME, jsonrpc::JSON_OBJECT, nullptr);
    for (const Param& p : params) procedure.AddParameter(p.name, p.type);
    // A refused registration is recorded too, with accepted set to false, so the index stays in
    // step with the row numbers: row 94 is index 93. The binding's result is stored rather than
    // acted upon, so a refused row does not stop the rows after it.
    _registrations.push_back({name, bindAndAddMethod(procedure, method)});
  };
  // The pendant's table, in its order.
  reg("setServoOnOff", &T::setServoOnOff, {{"jointIdx", INT}, {"state", INT}});                               // 1
  reg("setBrakeOnOff", &T::setBrakeOnOff, {{"jointIdx", INT}, {"state", INT}});                               // 2
  // Both codes are integers, so a key that the code names by a letter, such as 'A' or 'Z', travels
  // as a number and not as a string.
  reg("executeKeyCmd", &T::executeKeyCmd, {{"keyCode", INT}, {"subKeyCode", INT}});                           // 3
  reg("moveJointAbs", &T::moveJointAbs, {{"qdes", ARR}});                                                     // 4
  reg("moveJointRel", &T::moveJointRel, {{"qdes", ARR}});                                                     // 5
  // The absolute and relative task moves and moveJogging share the keys pos, rot and tBase. The
  // procedure name alone tells them apart, so a client that picks the wrong name still sends a
  // well-formed request.
  reg("moveTaskAbs", &T::moveTaskAbs, {{"pos", ARR}, {"rot", ARR}, {"tBase", INT}});                          // 6
  reg("moveTaskRel", &T::moveTaskRel, {{"pos", ARR}, {"rot", ARR}, {"tBase", INT}});                          // 7
  reg("stopMotion", &T::stopMotion, {{"time", REAL}});                                                        // 8
  reg("stopEmergency", &T::stopEmergency, {});                                                                // 9
  reg("moveJogging", &T::moveJogging, {{"pos", ARR}, {"rot", ARR}, {"tBase", INT}});                          // 10
  reg("moveJoggingJoint", &T::moveJoggingJoint, {{"vel", ARR}});                                              // 11
  reg("stopJogging", &T::stopJogging, {});                                                                    // 12
  reg("moveJointHome", &T::moveJointHome, {});                                                                // 13
  reg("moveJointZero", &T::moveJointZero, {});                                                                // 14
  // Declared as a JSON boolean, unlike the state of setServoOnOff and setBrakeOnOff, which is an
  // integer. A client sends true or false here but a number there.
  reg("switchDirectTeachingMode", &T::switchDirectTeachingMode, {{"enable", BOOL}});                          // 15
  reg("resetRobot", &T::resetRobot, {{"strongHardReset", BOOL}});                                             // 16
  reg("resetRobotWithPosition", &T::resetRobotWithPosition, {});                                              // 17
  reg("resetRobotOvercurrent", &T::resetRobotOvercurrent, {});                                                // 18
  reg("alignToHorizontal", &T::alignToHorizontal, {});                                                        // 19
  reg("alignToVertical", &T::alignToVertical, {});                                                            // 20
  reg("setHomePos", &T::setHomePos, {});                                                                      // 21
  reg("setMotionTime", &T::setMotionTime, {{"time", REAL}});                                                  // 22
  reg("setJointBoundaryLevel", &T::setJointBoundaryLevel, {{"velLevel", INT}, {"accLevel", INT}});            // 23
  reg("setTaskBoundaryLevel", &T::setTaskBoundaryLevel, {{"velLevel", INT}, {"accLevel", INT}});              // 24
  reg("setDefaultJointBlendRadius", &T::setDefaultJointBlendRadius, {{"radius", REAL}});                      // 25
  reg("setDefaultTaskBlendRadius", &T::setDefaultTaskBlendRadius, {{"radius", REAL}});                        // 26
  reg("setJointGain", &T::setJointGain, {{"jointIdx", INT}, {"kp", REAL}, {"kv", REAL}, {"ki", REAL}});       // 27
  // Takes jointIdx, while setTaskGainAxis below takes axisIdx with the same three gains. The index
  // key must match the procedure, because parameters are found by name.
  reg("setTaskGain", &T::setTaskGain, {{"jointIdx", INT}, {"kp", REAL}, {"kv", REAL}, {"ki", REAL}});         // 28
  reg("setTaskGainAxis", &T::setTaskGainAxis, {{"axisIdx", INT}, {"kp", REAL}, {"kv", REAL}, {"ki", REAL}});  // 29
  reg("setImpedanceGain", &T::setImpedanceGain,
      {{"axisIdx", INT}, {"mass", REAL}, {"damping", REAL}, {"stiffness", REAL}, {"ki", REAL}});  // 30
  // Sets one joint through seven named values. The similarly named setCollisionThresholds takes a
  // single array instead, so the final s decides which form of parameters is expected.
  reg("setCollisionThreshold", &T::setCollisionThreshold,
      {{"jointIdx", INT},
       {"jTorqueBase", REAL},
       {"jTorqueTangent", REAL},
       {"tTorqueBase", REAL},
       {"tTorqueTangent", REAL},
       {"errorBase", REAL},
       {"errorTangent", REAL}});                                                                // 31
  reg("initCollisionThresholds", &T::initCollisionThresholds, {});                              // 32
  reg("setCollisionSensitivity", &T::setCollisionSensitivity, {{"level", INT}});                // 33
  reg("setToolProperties", &T::setToolProperties, {{"mass", REAL}, {"com", ARR}});              // 34
  reg("setRobotMountAngle", &T::setRobotMountAngle, {{"mounting", ARR}});                       // 35
  reg("resetTCP", &T::resetTCP, {});                                                            // 36
  reg("setDefaultTCP", &T::setDefaultTCP, {{"pos", ARR}, {"rot", ARR}});                        // 37
  reg("resetRefFrame", &T::resetRefFrame, {});                                                  // 38
  // Has the same parameters as setRefFrame, so a client can have a set of points checked and then
  // send the identical params to set the frame.
  reg("checkRefFrame", &T::checkRefFrame, {{"type", INT}, {"points", ARR}});                    // 39
  reg("setRefFrame", &T::setRefFrame, {{"type", INT}, {"points", ARR}});                        // 40
  reg("setRefFrameDirect", &T::setRefFrameDirect, {{"pos", ARR}, {"rot", ARR}});                // 41
  reg("getHomePos", &T::getHomePos, {});                                                        // 42
  reg("getMotionTime", &T::getMotionTime, {});                                                  // 43
  reg("getJointBoundaryLevel", &T::getJointBoundaryLevel, {});                                  // 44
  reg("getTaskBoundaryLevel", &T::getTaskBoundaryLevel, {});                                    // 45
  reg("getDefaultJointBlendRadius", &T::getDefaultJointBlendRadius, {});                        // 46
  reg("getDefaultTaskBlendRadius", &T::getDefaultTaskBlendRadius, {});                          // 47
  reg("getJointGain", &T::getJointGain, {{"jointIdx", INT}});                                   // 48
  reg("getTaskGain", &T::getTaskGain, {{"jointIdx", INT}});                                     // 49
  reg("getTaskGainAxis", &T::getTaskGainAxis, {{"axisIdx", INT}});                              // 50
  reg("getImpedanceGain", &T::getImpedanceGain, {{"axisIdx", INT}});                            // 51
  reg("getCollisionThreshold", &T::getCollisionThreshold, {{"jointIdx", INT}});                 // 52
  reg("getCollisionSensitivity", &T::getCollisionSensitivity, {});                              // 53
  reg("getToolProperties", &T::getToolProperties, {});                                          // 54
  reg("getSystemInfo", &T::getSystemInfo, {});                                                  // 55
  reg("getDefaultTCP", &T::getDefaultTCP, {});                                                  // 56
  reg("getRefFrame", &T::getRefFrame, {});                                                      // 57
  reg("getBasicConfiguration", &T::getBasicConfiguration, {});                                  // 58
  reg("getCollisionThresholds", &T::getCollisionThresholds, {});                                // 59
  reg("getRobotMountAngle", &T::getRobotMountAngle, {});                                        // 60
  reg("setCollisionThresholds", &T::setCollisionThresholds, {{"thresholds", ARR}});             // 61
  reg("startCollisionThresholdAutoTuning", &T::startCollisionThresholdAutoTuning, {});          // 62
  reg("stopCollisionThresholdAutoTuning", &T::stopCollisionThresholdAutoTuning, {});            // 63
  reg("getManagingGPIOMapState", &T::getManagingGPIOMapState, {});                              // 64
  reg("startManagingGPIOMap", &T::startManagingGPIOMap, {{"gpioPinMap", OBJ}});                 // 65
  reg("stopManagingGPIOMap", &T::stopManagingGPIOMap, {});                                      // 66
  reg("getGPIOMap", &T::getGPIOMap, {});                                                        // 67
  reg("setDOValue", &T::setDOValue, {{"idx", INT}, {"value", INT}});                            // 68
  reg("setDOValues", &T::setDOValues, {{"values", ARR}});                                       // 69
  // The list setters each use their own key: doList here, aoList for setAOList and endtoolDoList,
  // with a small t, for setEndToolDOList. The plain setDOValues and setAOValues use values.
  reg("setDOList", &T::setDOList, {{"doList", ARR}});                                           // 70
  reg("getDOValues", &T::getDOValues, {});                                                      // 71
  reg("getDIValue", &T::getDIValue, {{"idx", INT}});                                            // 72
  reg("getDIValues", &T::getDIValues, {});                                                      // 73
  reg("setAOValue", &T::setAOValue, {{"idx", INT}, {"value", INT}});                            // 74
  reg("setAOValues", &T::setAOValues, {{"values", ARR}});                                       // 75
  reg("setAOList", &T::setAOList, {{"aoList", ARR}});                                           // 76
  reg("getAOValues", &T::getAOValues, {});                                                      // 77
  reg("getAIValue", &T::getAIValue, {{"idx", INT}});                                            // 78
  reg("getAIValues", &T::getAIValues, {});                                                      // 79
  reg("getEndToolDOValues", &T::getEndToolDOValues, {});                                        // 80
  reg("setEndToolDOList", &T::setEndToolDOList, {{"endtoolDoList", ARR}});                      // 81
  // The only row with a string parameter: a direct variable is read by its name, one per call,
  // whereas setDirectVariableList takes an array.
  reg("getDirectVariableValue", &T::getDirectVariableValue, {{"varName", STR}});                // 82
  reg("setDirectVariableList", &T::setDirectVariableList, {{"varList", ARR}});                  // 83
  reg("setToolCommand", &T::setToolCommand, {{"idx", INT}, {"values", ARR}});                   // 84
  reg("getToolState", &T::getToolState, {{"idx", INT}});                                        // 85
  reg("sendToolCommand", &T::sendToolCommand, {});                                              // 86
  // The spelling of this name, like that of setEvantMode and getEvantMode, is what a caller has to
  // send. Changing the literal would leave callers that use the present name without a procedure.
  reg("recieveToolSensing", &T::recieveToolSensing, {{"toolId", INT}, {"cmdId", INT}});         // 87
  reg("setToolInfo", &T::setToolInfo, {{"toolInfo", ARR}});                                     // 88
  reg("getToolInfo", &T::getToolInfo, {});                                                      // 89
  reg("setEvantMode", &T::setEvantMode, {{"useEvant", BOOL}, {"taskControl", ARR}});            // 90
  reg("getEvantMode", &T::getEvantMode, {});                                                    // 91
  // A program travels as three arrays. setDefaultProgram and setDefaultProgramIdx declare the same
  // three keys, and checkConstVelMode takes two of them, moveList and wpList.
  reg("loadProgram", &T::loadProgram, {{"program", ARR}, {"moveList", ARR}, {"wpList", ARR}});  // 92
  // This row has to stay ahead of the other startProgram row, because the first registration of a
  // name wins. Swapping them would make collisionPolicy a declared parameter of every start
  // request.
  reg("startProgram", &T::startProgram, {});                                                    // 93
  // The pendant registers startProgram a second time with a collision policy;
  // that registration is refused and the first one stays in force.
  reg("startProgram", &T::startProgram, {{"collisionPolicy", OBJ}});                                              // 94
  reg("pauseProgram", &T::pauseProgram, {});                                                                      // 95
  reg("resumeProgram", &T::resumeProgram, {});                                                                    // 96
  reg("stopProgram", &T::stopProgram, {});                                                                        // 97
  reg("restartProgram", &T::restartProgram, {});                                                                  // 98
  reg("terminateProgram", &T::terminateProgram, {});                                                              // 99
  reg("getCurrentProgram", &T::getCurrentProgram, {});                                                            // 100
  reg("getDefaultProgram", &T::getDefaultProgram, {});                                                            // 101
  reg("getDefaultProgramIdx", &T::getDefaultProgramIdx, {{"idx", INT}});                                          // 102
  reg("getDefaultProgramList", &T::getDefaultProgramList, {});                                                    // 103
  reg("getProgramStatus", &T::getProgramStatus, {});                                                              // 104
  reg("setDefaultProgram", &T::setDefaultProgram, {{"program", ARR}, {"moveList", ARR}, {"wpList", ARR}});        // 105
  reg("setDefaultProgramIdx", &T::setDefaultProgramIdx, {{"program", ARR}, {"moveList", ARR}, {"wpList", ARR}});  // 106
  reg("checkPalletPoints", &T::checkPalletPoints, {{"target", OBJ}});                                             // 107
  reg("getPnPPoint", &T::getPnPPoint, {{"target", OBJ}, {"approach", OBJ}, {"retract", OBJ}});                    // 108
  reg("getPalletPoints", &T::getPalletPoints, {{"target", OBJ}, {"approach", OBJ}, {"retract", OBJ}});            // 109
  reg("checkConstVelMode", &T::checkConstVelMode, {{"moveList", ARR}, {"wpList", ARR}});                          // 110
  // As the startProgram row with collisionPolicy is refused, this is the row through which a call
  // can pass a declared policy.
  reg("setCollisionPolicyInProgram", &T::setCollisionPolicyInProgram, {{"policy", INT}, {"time", REAL}});         // 111
  reg("getCollisionPolicyInProgram", &T::getCollisionPolicyInProgram, {});                                        // 112
  reg("setOnStartConfig", &T::setOnStartConfig, {{"onStart", OBJ}});                                              // 113
  reg("getOnStartConfig", &T::getOnStartConfig, {});                                                              // 114
  reg("setDIOConfigMap", &T::setDIOConfigMap, {});                                                                // 115
  reg("getDIOConfigMap", &T::getDIOConfigMap, {});                                                                // 116
  reg("getRobotSpecsError", &T::getRobotSpecsError, {});                                                          // 117
  reg("getMotorStatus", &T::getMotorStatus, {});                                                                  // 118
  reg("getMotorVersions", &T::getMotorVersions, {});                                                              // 119
  // Keys are case-sensitive: startZPos has a capital P and targetZpos a small one, and the
  // procedure has to read them exactly as declared here.
  reg("setVisionArrayMotion", &T::setVisionArrayMotion,
      {{"visionPos", ARR},
       {"startZPos", REAL},
       {"targetZpos", REAL},
       {"startArrPos", ARR},
       {"connerArrPos", ARR},
       {"endArrPos", ARR},
       {"arrayInfo", ARR}});                                      // 120
  reg("startVisionArrayMotion", &T::startVisionArrayMotion, {});  // 121
  reg("stopVisionArrayMotion", &T::stopVisionArrayMotion, {});    // 122
}

// The manager remains the caller's; only the direct-variable access built over it belongs to this
// object. With a null manager that access is null as well, so users of _directVariables must allow
// for an empty pointer.
void TOLMGUISocket::setZorvShmem(TOLMFramework::ShmemManager* manager) {
  _shmemManager = manager;
  // The new object is built before reset deletes the one held so far, so on a second call both
  // exist for a moment.
  _directVariables.reset(manager ? new SharedData::DirectVariableManager(*manager) : nullptr);
  _modbus = ModbusTCPConnector::getInstance();
}

// Gives an ordinary result object, not a JSON-RPC error, so a client has to look at message to
// learn that nothing was done. Keys already present in result are left as they are.
void TOLMGUISocket::_answerNotAvailable(const char* method, Json::Value& result) {
  result["method"] = method;
  result["message"] = kNotAvailable;
}

// A snapshot for procedures that must not interfere with a program: the state may change as soon
// as the function has returned. No current program counts as not running. State 1 always gives
// true; state 2 gives true only with includePaused, and any other state gives false.
bool TOLMGUISocket::_checkProgramRunning(bool includePaused) {
  ProgramManager* manager = ProgramManager::getInstance();
  // Taken before the program pointer is fetched and held until return, so that the pointer is both
  // obtained and used under the right. Fetching the pointer first would leave a gap in which the
  // current program could be replaced.
  ProgramRefRight::Holding holding(manager->refRight());
  const RobotProgram::Program* program = manager->getCurrentProgram();
  if (!program) return false;
  const int state = program->getRunningState();
  return state == 1 || (includePaused && state == 2);
}

// Filters before it copies, because the ring is small and overwrites its oldest entry when full:
// events of no interest to the pendant would push out those it still has to report. The reset
// outcome is noted ahead of the filter, so it sees the events that are not queued as well.
void TOLMGUISocket::_handleCtrlEvent(const void*, Events::_Event& event) {
  // Runs in the real-time cycle for immediate events: a copy into the ring,
  // no lock, no allocation.
  ProcedureSupport::noteResetOutcome(event);
  // Starts as false, so an event type without a case below is dropped.
  bool take = false;
  switch (event.type) {
    case Events::EVENT_TYPE_SYNC:
      // Not the reset requests (soft, hard, over-current).
      take = event.code != 90 && event.code != 91 && event.code != 95;
      break;
    case Events::EVENT_TYPE_ROBOT_STATUS:
      take = event.code == 102;  // a configuration was refused
      break;
    case Events::EVENT_TYPE_CONTROL: {
      // Moves and jogs cancelled, refused or stopped, told to a connected pendant.
      const int code = event.code;
      // Read only in this case; the other types are selected by code alone.
      const int phase = event.argInt[0];
      // For example, code 302 with phase 5 is queued while a pendant is connected, but phase 3 or
      // code 304 is not. The connection is asked for last, so only matching events pay for it.
      // Without a connection these events are dropped, whereas the other types are queued whether
      // or not a pendant is there.
      take = (code == 301 || code == 302 || code == 303 || code == 331 || code == 332) && phase >= 4 && phase <= 7 &&
             hasConnection();
      break;
    }
    case Events::EVENT_TYPE_PROGRAM:
      take = event.code == 401 || event.code == 402;  // the monitoring link failed
      break;
    default: break;
  }
  if (take) _addEventToQueue(event);
}

// Blocks its caller until the flag is cleared, so it needs a thread of its own. Entering sets the
// flag again, which lets the loop be run anew after an earlier stop.
void TOLMGUISocket::_runCheckJogging() {
  _jogWatchdogRunning = true;
  while (_jogWatchdogRunning) {
    // Sleeping at the top paces every path, including the two that continue early; at the end of
    // the loop it would be skipped by them and the thread would spin.
    Poco::Thread::sleep(20);
    if (!controller) continue;
    // Loaded once so that both comparisons judge the same value even if the controller changes
    // mode in between.
    const int mode = controller->cmode.load();
    // Leaves every other mode alone, so that a missing jog command never stops a motion that is
    // not a jog.
    if (mode != CMODE_JOINT_JOG && mode != CMODE_TASK_JOG) continue;
    // Both times come from the controller's clock, so changes to the system clock have no effect.
    // With the last command at 12.00 s, a pass at 12.10 s does nothing and one at 12.15 s stops
    // the jog. A lost connection stops it without waiting for the limit. The call is repeated on
    // each pass for as long as the mode is still a jog mode.
    if (!hasConnection() || controller->time.load() - _lastJogTime.load() >= 0.14) controller->jogStop(0.1);
  }
}

}  // namespace HRI
}  // namespace TOLMZorv
