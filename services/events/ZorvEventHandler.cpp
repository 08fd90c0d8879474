// ZorvEventHandler: construction, start and stop, and the five records.
#include "services/events/ZorvEventHandler.h"

#include <Poco/ThreadPool.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>

#include <json/value.h>

#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "framework/ShmemManager.h"
#include "io_tools/SmartIOManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/FatalSignal.h"

namespace TOLMZorv {
namespace Service {

using SharedData::ControlStatusRecord;
using SharedData::RobotConfigRecord;
using SharedData::RobotEmergencySharedData;
using SharedData::RobotStatusRecord;

ZorvEventHandler::ZorvEventHandler(ZorvController& controller, SystemInterface& systemInterface,
                                   TOLMFramework::ShmemManager& shmemManager)
    : _controller(controller),
      _systemInterface(systemInterface),
      _shmemManager(shmemManager),
      _eventGenerator(Events::EventGenerator::getInstance()),
      _smartIOManager(HRI::SmartIOManager::getInstance()),
      _commandRunnable(*this, &ZorvEventHandler::_runHanldeSharedMemoryCommands),
      _softResetRunnable(*this, &ZorvEventHandler::_runSoftResetTask),
      _specialResetRunnable(*this, &ZorvEventHandler::_runSpecialResetTask),
      _commandThread("SharedMemoryCommand"),
      _recordRunnable(*this, &ZorvEventHandler::_runRecordHandedOver),
      _recordThread("EventRecords"),
      _threadPool(&Poco::ThreadPool::defaultPool()) {
  std::memset(&_configSnapshot, 0, sizeof _configSnapshot);
  _configSnapshot.jointWaypointTime = 4.0;
  _configSnapshot.taskWaypointTime = 4.0;
  _configSnapshot.jointVelLevel = 5;
  _configSnapshot.jointAccLevel = 5;
  _configSnapshot.taskVelLevel = 5;
  _configSnapshot.taskAccLevel = 5;
  _configSnapshot.collisionLevel = 2;
  _configSnapshot.refFrameType = 0;
  std::memset(&_robotStatus, 0, sizeof _robotStatus);
  std::memset(&_controlStatus, 0, sizeof _controlStatus);
  _emergency = SharedData::noEmergencyRecord();
  _onStartProgramIndex = -1;
}

ZorvEventHandler::~ZorvEventHandler() {
  std::printf("SharedMemoryCommandHandler : Terminated\n");
  // The control task stops the handler first. Should it not have, the bus must
  // not keep calling into a destroyed object and the thread must not outlive it.
  try {
    if (_subscribed || _threadStarted) stopHandler();
  } catch (const std::exception& e) {
    std::printf("SharedMemoryCommandHandler : %s\n", e.what());
  }
  // A reset task on the pool runs on this object: wait for it to end.
  std::unique_lock<std::mutex> lock(_taskMutex);
  _taskEnded.wait(lock, [this] { return _runningTasks == 0; });
}

void ZorvEventHandler::setThreadPool(Poco::ThreadPool* pool) {
  _threadPool = pool ? pool : &Poco::ThreadPool::defaultPool();
}

// ---- life cycle -----------------------------------------------------------------

void ZorvEventHandler::startHandler() {
  // A control task started again after a hard reset (its cleanup stopped
  // this handler) begins anew: the reset's stop no longer stands between the
  // stop's motion event and the latch, and the supervision does not end the
  // new task for the old reset. Cleared before the subscription, under the
  // lock where the motion event looks for it.
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    _bHardResetRequested.store(false);
  }
  const int before = _eventGenerator->syncDelegateCount();
  _eventGenerator->subscribe(this, &ZorvEventHandler::_handleEvent);
  _subscribed = true;
  if (before >= Events::EventGenerator::kMaxSyncDelegates)
    std::printf(
        "SharedMemoryCommandHandler : The table of synchronous subscribers is full: safety events will not reach the "
        "event handler!\n");

  _fillConfigSnapshot();
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    _emergency = SharedData::noEmergencyRecord();
    SharedData::RobotEmergencySharedData scratch = _emergency;
    SharedData::resetEmergencyData(_shmemManager, scratch);
    _writeRobotStatusLocked();
    _writeConfigLocked(0, sizeof(RobotConfigRecord));
    _writeControlStatusLocked();
    _writeOnStartIndexLocked();
  }
  if (!_recordThreadStarted) {
    _recordThreadRuns = true;
    _recordThread.start(_recordRunnable);
    _recordThreadStarted = true;
  }
  _bActive = true;
  if (!_threadStarted) {
    _commandThread.start(_commandRunnable);
    _threadStarted = true;
  }
  _setRobotStatusByte(offsetof(RobotStatusRecord, controlTaskRunning), 1);
}

void ZorvEventHandler::stopHandler() {
  _bActive = false;
  // Joined even when it ended by itself (after the hard-reset command), so
  // that its end is complete before the handler goes.
  if (_threadStarted) {
    _commandThread.join();
    _threadStarted = false;
  }
  // What the cycle handed over while the handler was active is still recorded.
  if (_recordThreadStarted) {
    _recordThreadRuns = false;
    _recordThread.join();
    _recordThreadStarted = false;
  }
  recordHandedOverEvents();
  _setRobotStatusByte(offsetof(RobotStatusRecord, controlTaskRunning), 0);
  if (_subscribed) {
    _eventGenerator->unsubscribe(this, &ZorvEventHandler::_handleEvent);
    _subscribed = false;
  }
  _printRecordedEventFailures();
}

// ---- copies -----------------------------------------------------------------------

RobotStatusRecord ZorvEventHandler::robotStatus() {
  recordHandedOverEvents(true);
  std::lock_guard<std::mutex> lock(_recordMutex);
  return _robotStatus;
}

ControlStatusRecord ZorvEventHandler::controlStatus() {
  recordHandedOverEvents(true);
  std::lock_guard<std::mutex> lock(_recordMutex);
  return _controlStatus;
}

RobotEmergencySharedData ZorvEventHandler::emergency() {
  recordHandedOverEvents(true);
  std::lock_guard<std::mutex> lock(_recordMutex);
  return _emergency;
}

RobotConfigRecord ZorvEventHandler::configSnapshot() {
  recordHandedOverEvents(true);
  std::lock_guard<std::mutex> lock(_recordMutex);
  return _configSnapshot;
}

int32_t ZorvEventHandler::onStartProgramIndex() {
  recordHandedOverEvents(true);
  std::lock_guard<std::mutex> lock(_recordMutex);
  return _onStartProgramIndex;
}

// ---- writes into the block ----------------------------------------------------------

void ZorvEventHandler::_writeBlockLocked(uint32_t offset, const void* bytes, size_t length) {
  if (!_shmemManager.fits(offset, length)) return;
  // After a fatal signal the records say that the control task has ended
  // (platform/FatalSignal.h): these copies do not know it, and their bytes
  // of the end are left as the end published them.
  const TOLMPlatform::FatalSignal::RecordWrite write;
  constexpr uint32_t kEnded[] = {SharedData::kRobotStatusOffset + offsetof(RobotStatusRecord, controlTaskRunning),
                                 SharedData::kControlStatusOffset + offsetof(ControlStatusRecord, isReady),
                                 SharedData::kControlStatusOffset + offsetof(ControlStatusRecord, isBusy)};
  // Byte by byte with relaxed atomic stores: the cycle, the DI/DO handler and
  // the pendant read single bytes of these records the same way.
  const uint8_t* from = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    const uint32_t at = offset + static_cast<uint32_t>(i);
    if (write.afterSignal() && std::find(std::begin(kEnded), std::end(kEnded), at) != std::end(kEnded)) continue;
    __atomic_store_n(_shmemManager.data + at, from[i], __ATOMIC_RELAXED);
  }
}

void ZorvEventHandler::_writeRobotStatusByteLocked(size_t index) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&_robotStatus);
  _writeBlockLocked(SharedData::kRobotStatusOffset + static_cast<uint32_t>(index), bytes + index, 1);
}

void ZorvEventHandler::_writeRobotStatusLocked() {
  // Byte 1 belongs to the streaming task.
  for (size_t i = 0; i < sizeof(RobotStatusRecord); ++i)
    if (i != offsetof(RobotStatusRecord, simulationClientReady)) _writeRobotStatusByteLocked(i);
}

void ZorvEventHandler::_writeControlStatusLocked() {
  _writeBlockLocked(SharedData::kControlStatusOffset, &_controlStatus, sizeof _controlStatus);
}

void ZorvEventHandler::_writeControlStatusByteLocked(size_t index) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&_controlStatus);
  _writeBlockLocked(SharedData::kControlStatusOffset + static_cast<uint32_t>(index), bytes + index, 1);
}

void ZorvEventHandler::_writeEmergencyLocked() {
  _writeBlockLocked(SharedData::kEmergencyOffset, &_emergency, sizeof _emergency);
}

void ZorvEventHandler::_writeConfigLocked(size_t offset, size_t length) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&_configSnapshot);
  _writeBlockLocked(SharedData::kRobotConfigOffset + static_cast<uint32_t>(offset), bytes + offset, length);
}

void ZorvEventHandler::_writeOnStartIndexLocked() {
  _writeBlockLocked(SharedData::kOnStartProgramIndexOffset, &_onStartProgramIndex, sizeof _onStartProgramIndex);
}

// The resets and the commands read and write the control bytes through these
// two: what the cycle handed over is recorded first, so that a reset never
// decides on, or clears, records older than the events before it.
void ZorvEventHandler::_setControlByte(size_t index, uint8_t value, bool write) {
  recordHandedOverEvents();
  std::lock_guard<std::mutex> lock(_recordMutex);
  reinterpret_cast<uint8_t*>(&_controlStatus)[index] = value;
  if (write) _writeControlStatusByteLocked(index);
}

uint8_t ZorvEventHandler::_controlByte(size_t index) {
  recordHandedOverEvents();
  std::lock_guard<std::mutex> lock(_recordMutex);
  return reinterpret_cast<const uint8_t*>(&_controlStatus)[index];
}

void ZorvEventHandler::_setRobotStatusByte(size_t index, uint8_t value) {
  std::lock_guard<std::mutex> lock(_recordMutex);
  reinterpret_cast<uint8_t*>(&_robotStatus)[index] = value;
  _writeRobotStatusByteLocked(index);
}

// ---- configuration snapshot ------------------------------------------------------------

void ZorvEventHandler::_fillConfigSnapshot() {
  RobotConfigRecord r;
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    r = _configSnapshot;
  }
  r.jointWaypointTime = _controller.defaultJointWaypointTime.load();
  r.taskWaypointTime = _controller.defaultTaskWaypointTime.load();
  r.jointVelLevel = _controller.jointVelLevel.load();
  r.jointAccLevel = _controller.jointAccLevel.load();
  r.taskVelLevel = _controller.taskVelLevel.load();
  r.taskAccLevel = _controller.taskAccLevel.load();
  r.jointBlendRadius = _controller.defaultJointBlendRadius.load();
  r.taskBlendRadius = _controller.defaultTaskBlendRadius.load();
  r.collisionLevel = _controller.collisionLevel.load();
  _controller.getToolProperty(r.toolMass, r.toolCenterOfMass);
  _controller.getDefaultTCP(r.defaultTCP);
  _controller.getTCPCompensation(r.tcpCompensation);
  int type = r.refFrameType;
  if (_controller.getReferenceFrame(type, r.refFramePoints, r.refFrame)) r.refFrameType = type;
  ZorvController::Vector6d home;
  _controller.getJointHome(home);
  for (int i = 0; i < 6; ++i) r.homePosition[i] = home[i];
  std::lock_guard<std::mutex> lock(_recordMutex);
  _configSnapshot = r;
}

void ZorvEventHandler::_refreshConfigSubject(int subject) {
  RobotConfigRecord r;
  {
    std::lock_guard<std::mutex> lock(_recordMutex);
    r = _configSnapshot;
  }
  // The fields of the subject, as (offset, length) pairs of the record.
  size_t ranges[3][2] = {};
  int count = 0;
  auto field = [&](size_t offset, size_t length) {
    ranges[count][0] = offset;
    ranges[count][1] = length;
    ++count;
  };
  switch (subject) {
    case 0:  // waypoint times
      r.jointWaypointTime = _controller.defaultJointWaypointTime.load();
      r.taskWaypointTime = _controller.defaultTaskWaypointTime.load();
      field(offsetof(RobotConfigRecord, jointWaypointTime), 2 * sizeof(double));
      break;
    case 1:  // motion limits: the four levels
      r.jointVelLevel = _controller.jointVelLevel.load();
      r.jointAccLevel = _controller.jointAccLevel.load();
      r.taskVelLevel = _controller.taskVelLevel.load();
      r.taskAccLevel = _controller.taskAccLevel.load();
      field(offsetof(RobotConfigRecord, jointVelLevel), 4 * sizeof(int32_t));
      break;
    case 2:  // blend radii
      r.jointBlendRadius = _controller.defaultJointBlendRadius.load();
      r.taskBlendRadius = _controller.defaultTaskBlendRadius.load();
      field(offsetof(RobotConfigRecord, jointBlendRadius), 2 * sizeof(double));
      break;
    case 3:  // TCP and its compensation
      _controller.getDefaultTCP(r.defaultTCP);
      _controller.getTCPCompensation(r.tcpCompensation);
      field(offsetof(RobotConfigRecord, defaultTCP), 12 * sizeof(double));
      break;
    case 4: {  // reference frame
      int type = r.refFrameType;
      if (_controller.getReferenceFrame(type, r.refFramePoints, r.refFrame)) r.refFrameType = type;
      field(offsetof(RobotConfigRecord, refFrameType), sizeof(int32_t));
      field(offsetof(RobotConfigRecord, refFrame), 15 * sizeof(double));
      break;
    }
    case 6:  // collision sensitivity
      r.collisionLevel = _controller.collisionLevel.load();
      field(offsetof(RobotConfigRecord, collisionLevel), sizeof(int32_t));
      break;
    case 7:  // tool
      _controller.getToolProperty(r.toolMass, r.toolCenterOfMass);
      field(offsetof(RobotConfigRecord, toolMass), 4 * sizeof(double));
      break;
    case 8: {  // home position
      ZorvController::Vector6d home;
      _controller.getJointHome(home);
      for (int i = 0; i < 6; ++i) r.homePosition[i] = home[i];
      field(offsetof(RobotConfigRecord, homePosition), 6 * sizeof(double));
      break;
    }
    case 9: {  // mount angles, degrees
      double angles[2] = {r.mountYRot, r.mountZRot};
      _controller.getRobotMountAngle(angles);
      r.mountYRot = angles[0];
      r.mountZRot = angles[1];
      field(offsetof(RobotConfigRecord, mountYRot), 2 * sizeof(double));
      std::printf("Robot Mount Angle updated...\n");
      std::printf("yRot: %f, zRot: %f\n", angles[0], angles[1]);
      break;
    }
    default:  // 5 (gains) and unknown subjects: nothing
      return;
  }
  std::lock_guard<std::mutex> lock(_recordMutex);
  const uint8_t* src = reinterpret_cast<const uint8_t*>(&r);
  uint8_t* dst = reinterpret_cast<uint8_t*>(&_configSnapshot);
  for (int i = 0; i < count; ++i) {
    std::memcpy(dst + ranges[i][0], src + ranges[i][0], ranges[i][1]);
    _writeConfigLocked(ranges[i][0], ranges[i][1]);
  }
}

int32_t ZorvEventHandler::_userConfigOnStartIndex() {
  const Json::Value config = HRI::UserConfigManager::getInstance()->getUserConfig();
  if (!config.isObject()) return -1;
  const Json::Value& onStart = config["onStart"];
  if (!onStart.isObject()) return -1;
  const Json::Value& defProg = onStart["defProgConfig"];
  if (!defProg.isObject()) return -1;
  const Json::Value& index = defProg["onStartProgramIdx"];
  // A number that fits an int32 is taken as it is; anything else means none.
  if (index.isNull() || !index.isNumeric() || !index.isConvertibleTo(Json::intValue)) return -1;
  if (index.isDouble() && index.asDouble() != static_cast<double>(index.asInt())) return -1;
  return index.asInt();
}

}  // namespace Service
}  // namespace TOLMZorv
