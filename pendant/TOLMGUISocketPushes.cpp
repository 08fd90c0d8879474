// The five pushes: JSON-RPC 2.0 requests from the robot that expect no
// answer, each written with toStyledString into a request frame (0x02 ..
// 0x03). A push waits for the socket's write lock only for its limit and is
// dropped when another writer holds it longer.
//
// Threads: updateCurrentData, addWaypoint and updateToolState on the pendant
// worker's thread, the mount-angle and tuning results on pool threads; all
// share the write lock with the answers of the receive thread. The status
// push reads the controller, the shared records and the IO image without a
// lock (values of one push may come from different cycles) and is the event
// ring's only consumer.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "control_task/records/RobotSharedData.h"
#include "controller/ZorvController.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "pendant/MotorStatus.h"
#include "pendant/TOLMGUISocket.h"
#include "programs/Program.h"
#include "programs/ProgramCommands.h"
#include "programs/ProgramManager.h"

namespace TOLMZorv {
namespace HRI {

namespace {

constexpr double kRadToDeg = 180.0 / M_PI;

uint8_t loadByte(const unsigned char* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

/// "%Y.%m.%d %H:%M:%S" of the local time `start` + `seconds`.
std::string localTimeText(const Poco::Timestamp& start, double seconds) {
  // Far outside any real event time (NaN, or centuries): the start itself.
  const double micros = std::isfinite(seconds) && std::fabs(seconds) < 1e12 ? seconds * 1e6 : 0.0;
  const long long at = start.epochMicroseconds() + static_cast<long long>(micros);
  const time_t whole = static_cast<time_t>(at / 1000000 - (at % 1000000 < 0 ? 1 : 0));
  tm local{};
  char text[64] = {};
  if (!localtime_r(&whole, &local) || std::strftime(text, sizeof(text), "%Y.%m.%d %H:%M:%S", &local) == 0)
    return std::string();
  return text;
}

/// parent[key] as an array of n values, made so when it is not.
Json::Value& arrayOf(Json::Value& parent, const char* key, Json::ArrayIndex n) {
  Json::Value& a = parent[key];
  if (!a.isArray() || a.size() != n) {
    a = Json::Value(Json::arrayValue);
    a.resize(n);
  }
  return a;
}

/// Whether the ring's front is the event a status push reported.
bool sameEvent(const Events::_Event& front, const Events::_Event& reported) {
  if (front.type == -1 || reported.type == -1) return false;
  if (front.seq == reported.seq && front.seq > 0) return true;
  return front.time == reported.time && front.type == reported.type && front.code == reported.code;
}

}  // namespace

int32_t TOLMGUISocket::_takePushId() {
  // One counter for the five pushes of this server, advanced atomically: the
  // worker's thread and pool threads never hand out the same id.
  int32_t id = _pushId.load();
  while (!_pushId.compare_exchange_weak(id, id >= kLastPushId || id < 0 ? 0 : id + 1)) {
  }
  return id;
}

bool TOLMGUISocket::_push(const char* method, const Json::Value& params, long limitMs, bool* whole) {
  Json::Value envelope;
  envelope["id"] = _takePushId();
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = method;
  envelope["params"] = params;
  return _writeFrame(GUIPacket::kRequestStart, GUISocketSupport::styledText(envelope), limitMs, whole);
}

void TOLMGUISocket::_buildCurrentData(Json::Value& params, Events::_Event& reported) {
  // Filled in place: called again with the same tree, only the values change,
  // and the keys and arrays of the last push are reused.
  if (!params.isObject()) params = Json::Value(Json::objectValue);
  reported = Events::_Event();
  const ZorvController& c = *controller;
  const int cmode = c.cmode.load();
  const ZorvController::ReportedState arm = c.reported.load();
  params["time"] = c.time.load();
  params["cmode"] = cmode;
  Json::Value& q = arrayOf(params, "q", 6);
  Json::Value& servo = arrayOf(params, "servo", 6);
  Json::Value& brake = arrayOf(params, "brake", 6);
  for (Json::ArrayIndex j = 0; j < 6; ++j) {
    q[j] = arm.q[j] * kRadToDeg;
    servo[j] = static_cast<int>(c.robot.servo[j]);
    brake[j] = static_cast<int>(c.robot.brake[j]);
  }
  // The task pose is (u, v, w, x, y, z).
  Json::Value& pos = arrayOf(params, "pos", 3);
  Json::Value& rot = arrayOf(params, "rot", 3);
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    pos[i] = arm.p[3 + i];
    rot[i] = arm.p[i] * kRadToDeg;
  }
  if (cmode == CMODE_TASK_IMPEDANCE) {
    Json::Value& force = arrayOf(params, "force", 6);
    for (Json::ArrayIndex i = 0; i < 6; ++i) force[i] = c.Fext[i];
  } else {
    params.removeMember("force");
  }

  // Control status bytes and the recorded emergency, when the block holds them.
  uint8_t status[sizeof(SharedData::ControlStatusRecord)] = {};
  const bool haveStatus =
      _shmemManager && _shmemManager->fits(SharedData::kControlStatusOffset, sizeof(SharedData::ControlStatusRecord));
  if (haveStatus)
    for (size_t i = 0; i < sizeof(status); ++i)
      status[i] = loadByte(_shmemManager->data + SharedData::kControlStatusOffset + i);
  Json::Value& ctrl = params["ctrlStatus"];
  ctrl["isReady"] = status[0] != 0;
  ctrl["isBusy"] = status[4] != 0;
  ctrl["isMoveFinished"] = status[5] != 0;
  ctrl["isHome"] = status[6] != 0;
  ctrl["isZero"] = status[7] != 0;
  ctrl["isEmergencyState"] = status[1] != 0;
  ctrl["isCollided"] = status[2] != 0;
  ctrl["isErrorState"] = status[3] != 0;
  ctrl["isInResetting"] = status[8] != 0;
  if (status[1] != 0) {
    int32_t code = -1;
    if (_shmemManager->fits(SharedData::kEmergencyOffset, sizeof(SharedData::RobotEmergencySharedData)))
      code = __atomic_load_n(reinterpret_cast<const int32_t*>(_shmemManager->data + SharedData::kEmergencyOffset),
                             __ATOMIC_RELAXED);
    ctrl["emgCode"] = code;
  } else {
    ctrl.removeMember("emgCode");
  }

  bool haveProgram = false;
  {
    ProgramManager* programs = ProgramManager::getInstance();
    ProgramRefRight::Holding holding(programs->refRight());
    const RobotProgram::Program* program = programs->getCurrentProgram();
    const int mode = programs->getProgramMode();
    if (program &&
        (mode == RobotProgram::PROGRAM_MODE_PENDANT || mode == RobotProgram::PROGRAM_MODE_COLLISION_TUNING)) {
      Json::Value& p = params["program"];
      p["mode"] = mode;
      p["state"] = program->getRunningState();
      const RobotProgram::Command* command = program->getCurrentCommand(false);
      p["currCmd"] = command ? command->id : -1;
      p["time"] = program->elapsedTime.load();
      haveProgram = true;
    }
  }
  if (!haveProgram) params.removeMember("program");

  const SmartIOManager* io = SmartIOManager::getInstance();
  Json::Value& smartIO = params["smartIO"];
  Json::Value& di = arrayOf(smartIO, "di", SmartIOManager::kDICount);
  Json::Value& dout = arrayOf(smartIO, "do", SmartIOManager::kDOCount);
  Json::Value& ai = arrayOf(smartIO, "ai", 2);
  Json::Value& ao = arrayOf(smartIO, "ao", 2);
  for (Json::ArrayIndex i = 0; i < SmartIOManager::kDICount; ++i) di[i] = io->getSmartDI(static_cast<int>(i));
  for (Json::ArrayIndex i = 0; i < SmartIOManager::kDOCount; ++i) dout[i] = io->getSmartDO(static_cast<int>(i));
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    ai[i] = io->getSmartAI(static_cast<int>(i));
    ao[i] = io->getSmartAO(static_cast<int>(i));
  }

  Events::_Event e;
  if (!_eventRing.peek(e)) {
    params.removeMember("event");
    return;
  }
  Json::Value ev;
  ev["id"] = e.seq;
  ev["time"] = e.time;
  ev["timeStr"] = localTimeText(c.startTime, e.time);
  ev["cat"] = e.type;
  ev["type"] = e.code;
  for (int i = 0; i < 3; ++i) {
    ev["argInt"].append(e.argInt[i]);
    ev["argFloat"].append(e.argFloat[i]);
  }
  // Drive faults name their joint in the first argument; other values have
  // no drive to report.
  const int joint = e.argInt[0];
  if (e.type == Events::EVENT_TYPE_SYNC && (e.code == 4 || e.code == 20) && systemInterface && joint >= 0 &&
      joint < PendantHardware::kJointCount) {
    Json::Value m = _motorStatusOf(joint);
    m["index"] = joint;
    ev["motorStatus"] = m;
  }
  params["event"] = ev;
  reported = e;
}

bool TOLMGUISocket::sendUpdateCurrentData() {
  std::lock_guard<std::mutex> lock(_statusMutex);
  Json::Value& envelope = _statusEnvelope;
  envelope["id"] = _takePushId();
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = "updateCurrentData";
  Events::_Event reported;
  _buildCurrentData(envelope["params"], reported);
  bool whole = false;
  if (!_writeFrame(GUIPacket::kRequestStart, GUISocketSupport::styledText(envelope), kStatusPushLimitMs, &whole))
    return false;
  // The reported event leaves the ring only once its frame went out whole: a
  // push that found no pendant, or whose send failed, reports it again.
  if (reported.type != -1 && whole)
    _eventRing.popIfFront([&reported](const Events::_Event& front) { return sameEvent(front, reported); });
  return true;
}

bool TOLMGUISocket::sendAddWaypoint() { return _push("addWaypoint", Json::Value(), kNoticePushLimitMs); }

bool TOLMGUISocket::sendUpdateToolState(int, int) {
  return _push("updateToolState", Json::Value(), kNoticePushLimitMs);
}

bool TOLMGUISocket::sendHandleMountAngleEvent(bool applied, const double* mounting) {
  const double m0 = mounting ? mounting[0] : 0.0;
  const double m1 = mounting ? mounting[1] : 0.0;
  std::printf("TOLMGUISocket::sendHandleMountAngleEvent: result=%d, mmounting=(%.3f, %.3f)", applied ? 1 : 0, m0, m1);
  std::fflush(stdout);
  Json::Value params;
  params["mounting"].append(m0);
  params["mounting"].append(m1);
  params["applied"] = applied;
  return _push("handleMountAngleEvent", params, kResultPushLimitMs);
}

bool TOLMGUISocket::sendHandleAutoTuningEvent(int mode, int eventCode, const void*, const void* results) {
  std::printf("TOLMGUISocket::sendHandleAutoTuningEvent : progMode=%d, eventCode=%d\n", mode, eventCode);
  std::fflush(stdout);
  Json::Value params;
  params["mode"] = mode;
  params["event"]["code"] = eventCode;
  if (mode == RobotProgram::PROGRAM_MODE_COLLISION_TUNING && eventCode == 201) {
    if (results) {
      const double* r = static_cast<const double*>(results);
      Json::Value table(Json::arrayValue);
      for (int j = 0; j < 6; ++j) {
        Json::Value row(Json::arrayValue);
        for (int k = 0; k < 8; ++k) row.append(r[8 * j + k]);
        table.append(row);
      }
      params["tunedResult"] = table;
    } else {
      std::printf("TOLMGUISocket::sendHandleAutoTuningEvent : No thresholds!\n");
      std::fflush(stdout);
    }
  }
  return _push("handleAutoTuningEvent", params, kResultPushLimitMs);
}

}  // namespace HRI
}  // namespace TOLMZorv
