// The records the event handler keeps in "zorvSHM", driven by events handed
// to its subscriber: construction and start values, tables of events to the
// status bytes and the emergency record (delivered in place and from the
// real-time cycle), the configuration snapshot written field by field, blocks
// too small for a record, the last-event area, and the type-0 path of the
// real-time cycle: it latches at once, allocates nothing and waits for no
// lock, and the records follow on the handler's own side.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventHandlerRig.h"
#include "EventRecorder.h"
#include "controller/ControllerTypes.h"
#include "framework/EventGenerator.h"
#include "framework/tests/QueueTestAccess.h"
#include "io_tools/ToolManager.h"
#include "io_tools/UserConfigManager.h"
#include "platform/RealtimeThread.h"
#include "platform/testing/LockHolder.h"
#include "platform/testing/RealtimeWindow.h"
#include "services/events/EventHandlerTypes.h"

using namespace ZorvServicesTesting;
using namespace TOLMZorv;
using namespace TOLMZorv::Service;
namespace SD = TOLMZorv::SharedData;

namespace {

/// The eleven control status bytes as text, "ready emergency collided ...".
std::string bytes(const SD::ControlStatusRecord& s) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
  std::string out;
  for (size_t i = 0; i < sizeof s; ++i) out += static_cast<char>('0' + b[i]);
  return out;
}

SD::ControlStatusRecord statusOf(const char* text) {
  SD::ControlStatusRecord s;
  std::memset(&s, 0, sizeof s);
  uint8_t* b = reinterpret_cast<uint8_t*>(&s);
  for (size_t i = 0; i < sizeof s && text[i]; ++i) b[i] = static_cast<uint8_t>(text[i] - '0');
  return s;
}

/// Byte order of the status strings: R E C Err Busy Fin Home Zero Reset Teach Direct.
constexpr const char* kAllBusy = "10001111011";

/// The event delivered as the real-time cycle's publish delivers it.
void fromTheCycle(Rig& rig, TOLMZorv::Events::_Event& e) {
  const TOLMPlatform::RealtimeScope realtime;
  rig.handler->_handleEvent(nullptr, e);
}

TOLMZorv::Events::_Event safetyEvent(int code, int first = 0, double time = 1.0) {
  TOLMZorv::Events::_Event e;
  e.type = 0;
  e.code = code;
  e.argInt[0] = first;
  e.time = time;
  return e;
}

}  // namespace

TEST(EventHandlerRecords, ConstructedHandlerHoldsItsConstructionValuesAndWritesNothing) {
  Rig rig;
  std::memset(rig.shm.data + 0x61000, 0xAB, 0x12000);  // every record's area
  const SD::RobotConfigRecord c = rig.handler->configSnapshot();
  EXPECT_EQ(c.jointWaypointTime, 4.0);
  EXPECT_EQ(c.taskWaypointTime, 4.0);
  EXPECT_EQ(c.jointVelLevel, 5);
  EXPECT_EQ(c.jointAccLevel, 5);
  EXPECT_EQ(c.taskVelLevel, 5);
  EXPECT_EQ(c.taskAccLevel, 5);
  EXPECT_EQ(c.collisionLevel, 2);
  EXPECT_EQ(c.refFrameType, 0);
  EXPECT_EQ(c.toolMass, 0.0);
  EXPECT_EQ(c.mountZRot, 0.0);
  EXPECT_EQ(bytes(rig.handler->controlStatus()), "00000000000");
  const SD::RobotStatusRecord r = rig.handler->robotStatus();
  EXPECT_EQ(std::memcmp(&r, "\0\0\0\0\0\0\0\0\0", 9), 0);
  const SD::RobotEmergencySharedData e = rig.handler->emergency();
  const SD::RobotEmergencySharedData none = SD::noEmergencyRecord();
  EXPECT_EQ(std::memcmp(&e, &none, sizeof e), 0);
  EXPECT_EQ(rig.handler->onStartProgramIndex(), -1);
  EXPECT_FALSE(rig.handler->getHardResetRequested());
  for (uint32_t i = 0x61000; i < 0x73000; ++i) ASSERT_EQ(rig.shm.data[i], 0xAB) << std::hex << i;

  // Events reach nothing before the handler is started.
  rig.event(0, EVT_COLLISION);
  rig.event(2, EVT_ROBOT_STATUS, STATUS_PENDANT_CONNECTED, 1);
  EXPECT_EQ(bytes(rig.handler->controlStatus()), "00000000000");
  EXPECT_FALSE(rig.controller.emergencyLatch.load());
  for (uint32_t i = 0x61000; i < 0x73000; ++i) ASSERT_EQ(rig.shm.data[i], 0xAB) << std::hex << i;
}

TEST(EventHandlerRecords, StartWritesEveryRecordAndStopClearsOnlyByteZero) {
  Rig rig;
  std::memset(rig.shm.data + SD::kEmergencyOffset, 0x5A, sizeof(SD::RobotEmergencySharedData));
  rig.shm.data[SD::kRobotStatusOffset + 1] = 1;  // the streaming task's byte
  rig.controller.setJointBoundaryCondLevel(7, 2);
  rig.controller.updateCollisionThresholdLev(4);
  rig.handler->startHandler();

  const SD::RobotConfigRecord c = rig.config();
  EXPECT_EQ(c.jointWaypointTime, rig.controller.defaultJointWaypointTime.load());
  EXPECT_EQ(c.taskWaypointTime, rig.controller.defaultTaskWaypointTime.load());
  EXPECT_EQ(c.jointVelLevel, 7);
  EXPECT_EQ(c.jointAccLevel, 2);
  EXPECT_EQ(c.taskVelLevel, rig.controller.taskVelLevel.load());
  EXPECT_EQ(c.collisionLevel, 4);
  EXPECT_EQ(c.jointBlendRadius, rig.controller.defaultJointBlendRadius.load());
  double mass = -1, com[3];
  rig.controller.getToolProperty(mass, com);
  EXPECT_EQ(c.toolMass, mass);
  EXPECT_EQ(c.toolCenterOfMass[2], com[2]);
  double tcp[6];
  rig.controller.getDefaultTCP(tcp);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.defaultTCP[i], tcp[i]) << i;
  ZorvController::Vector6d home;
  rig.controller.getJointHome(home);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.homePosition[i], home[i]) << i;
  EXPECT_EQ(c.mountYRot, 0.0) << "mount angles keep their construction values until an event";

  const SD::RobotEmergencySharedData e = rig.emergency();
  const SD::RobotEmergencySharedData none = SD::noEmergencyRecord();
  EXPECT_EQ(std::memcmp(&e, &none, sizeof e), 0) << "the no-emergency record, text included";
  EXPECT_EQ(bytes(rig.controlStatus()), "00000000000");
  EXPECT_EQ(rig.read<int32_t>(SD::kOnStartProgramIndexOffset), -1);
  EXPECT_EQ(rig.robotStatus().controlTaskRunning, 1);
  EXPECT_EQ(rig.robotStatus().simulationClientReady, 1) << "never written by the handler";
  EXPECT_TRUE(rig.handler->isActive());

  rig.handler->stopHandler();
  EXPECT_EQ(rig.robotStatus().controlTaskRunning, 0);
  EXPECT_EQ(rig.robotStatus().simulationClientReady, 1);
  EXPECT_FALSE(rig.handler->isActive());
  rig.event(0, EVT_COLLISION);
  EXPECT_EQ(rig.controlStatus().isEmergencyState, 0) << "inactive after stop";
}

// ---- type 0 ----------------------------------------------------------------------------

TEST(EventHandlerRecords, SafetyEventsLatchAndRecordByTheirCode) {
  struct Row {
    int code, third;
    const char* after;  // control status bytes after the event, from kAllBusy
    bool latched, recorded;
  };
  const Row rows[] = {
      {EVT_COLLISION, 1, "11100000000", true, true},
      {EVT_SAFETY_STOPPED, 0, "11000000000", true, true},
      {22, 1, "11010000000", true, true},
      {EVT_EMERGENCY_INPUT, 0, "11010000000", true, true},
      // Direct teaching ended at a joint limit: no latch, no emergency state,
      // but the last emergency names it.
      {EVT_JOINT_LIMIT_POSITION, kDirectTeachingMode, "10000000000", false, true},
      {EVT_JOINT_LIMIT_VELOCITY, kDirectTeachingMode, "10000000000", false, true},
      {EVT_JOINT_LIMIT_POSITION, 1, "11010000000", true, true},
      {EVT_JOINT_LIMIT_VELOCITY, 7, "11010000000", true, true},
      {EVT_RESET_FAILED, 0, "11010000000", true, true},
      {EVT_RESET_REFUSED, 0, "11010000000", true, true},
      {4711, 0, "11010000000", true, true},
      {EVT_RESET_DONE, 0, kAllBusy, false, false},
      {EVT_HARD_RESET_DONE, 0, kAllBusy, false, false},
  };
  for (const bool cycle : {false, true})
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << "code " << row.code << " third " << row.third
                                      << (cycle ? ", from the cycle" : ", in place"));
      Rig rig;
      rig.activate();
      ZorvEventHandlerProbe::setControlStatus(*rig.handler, statusOf(kAllBusy));
      TOLMZorv::Events::_Event e;
      e.type = 0;
      e.code = row.code;
      e.argInt[0] = 3;
      e.argInt[1] = -9;
      e.argInt[2] = row.third;
      e.argFloat[0] = 0.25;
      e.argFloat[2] = -1e9;
      e.time = 12.5;
      std::strcpy(e.text, "joint 3");
      if (cycle) {
        fromTheCycle(rig, e);
        EXPECT_EQ(rig.controller.emergencyLatch.load(), row.latched) << "latched at once";
        EXPECT_EQ(bytes(rig.controlStatus()), "00000000000") << "nothing written on the cycle's thread";
        EXPECT_EQ(rig.read<int32_t>(ZorvEventHandler::kLastEventOffset), 0);
      } else {
        rig.handler->_handleEvent(nullptr, e);
      }
      EXPECT_EQ(bytes(rig.handler->controlStatus()), row.after);
      EXPECT_EQ(rig.controller.emergencyLatch.load(), row.latched);
      const SD::RobotEmergencySharedData rec = rig.emergency();
      if (row.recorded) {
        EXPECT_EQ(bytes(rig.controlStatus()), row.after) << "written";
        EXPECT_EQ(rec.code, row.code);
        EXPECT_EQ(rec.args[0], 3);
        EXPECT_EQ(rec.args[1], -9);
        EXPECT_EQ(rec.args[2], row.third);
        EXPECT_EQ(rec.values[0], 0.25);
        EXPECT_EQ(rec.values[2], -1e9);
        EXPECT_EQ(rec.time, 12.5);
        EXPECT_STREQ(rec.text, "joint 3");
      } else {
        EXPECT_EQ(rec.code, 0) << "the block's emergency record untouched";
        EXPECT_EQ(rig.handler->emergency().code, -1);
      }
    }
}

TEST(EventHandlerRecords, LaterSafetyEventsReplaceTheRecordAndTextsAreCut) {
  Rig rig;
  rig.activate();
  TOLMZorv::Events::_Event e;
  e.type = 0;
  e.code = EVT_COLLISION;
  e.time = 1.0;
  rig.handler->_handleEvent(nullptr, e);
  // A second one, with a text field that has no NUL at all.
  e.code = 22;
  e.argInt[0] = 4;
  e.time = 2.0;
  std::memset(e.text, 'x', sizeof e.text);
  rig.handler->_handleEvent(nullptr, e);
  SD::RobotEmergencySharedData rec = rig.emergency();
  EXPECT_EQ(rec.code, 22);
  EXPECT_EQ(rec.args[0], 4);
  EXPECT_EQ(rec.time, 2.0);
  EXPECT_EQ(std::strlen(rec.text), 255u);
  EXPECT_EQ(rec.text[255], '\0');
  EXPECT_EQ(rig.controlStatus().isCollided, 0);
  EXPECT_EQ(rig.controlStatus().isErrorState, 1);

  // A joint-limit event in direct teaching replaces the recorded emergency
  // while one is recorded, without latching anything new.
  rig.controller.emergencyLatch = false;
  std::strcpy(e.text, "limit");
  e.code = EVT_JOINT_LIMIT_POSITION;
  e.argInt[2] = kDirectTeachingMode;
  rig.handler->_handleEvent(nullptr, e);
  rec = rig.emergency();
  EXPECT_EQ(rec.code, EVT_JOINT_LIMIT_POSITION);
  EXPECT_STREQ(rec.text, "limit");
  EXPECT_FALSE(rig.controller.emergencyLatch.load());
  EXPECT_EQ(rig.controlStatus().isErrorState, 1) << "the flags stay those of the recorded emergency";
}

// A service thread holds the record lock while the cycle hands over a
// hundred safety events: the cycle latches at the first, allocates nothing
// and takes no blocking lock, and the holder still holds the lock when the
// cycle is done. The records are written once the lock is free, the latest
// event in the emergency record.
TEST(EventHandlerRecords, FromTheCycleNothingWaitsForTheRecordLock) {
  Rig rig;
  rig.activate();
  TOLMZorv::Events::_Event e = safetyEvent(EVT_COLLISION);
  std::memset(e.text, 'y', sizeof e.text);
  {
    ZorvTesting::LockHolder service(ZorvEventHandlerProbe::recordMutex(*rig.handler));
    ZorvTesting::RealtimeWindow rt;
    for (int i = 0; i < 100; ++i) {
      e.code = (i % 2) ? EVT_COLLISION : EVT_JOINT_LIMIT_POSITION;
      e.argInt[0] = i;
      e.argInt[2] = i % 4;
      rig.handler->_handleEvent(nullptr, e);
      if (i == 0) {
        EXPECT_TRUE(rig.controller.emergencyLatch.load()) << "latched by the first";
      }
    }
    rt.close();
    EXPECT_EQ(rt.allocations(), 0);
    EXPECT_EQ(rt.blockingLocks(), 0u) << rt.lockReport();
    EXPECT_FALSE(service.released.load()) << "the cycle waited for the record lock";
    EXPECT_EQ(rig.controlStatus().isEmergencyState, 0) << "not written while the lock is held";
  }
  // The last event (i = 99): a collision, args 99, -, 3.
  ::testing::internal::CaptureStdout();
  const SD::ControlStatusRecord s = rig.handler->controlStatus();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(bytes(s), "01100000000");
  EXPECT_EQ(bytes(rig.controlStatus()), "01100000000");
  const SD::RobotEmergencySharedData rec = rig.emergency();
  EXPECT_EQ(rec.code, EVT_COLLISION);
  EXPECT_EQ(rec.args[0], 99);
  EXPECT_EQ(rec.args[2], 3);
  EXPECT_EQ(std::strlen(rec.text), 255u);
  TOLMZorv::Events::_Event last;
  std::memcpy(&last, rig.shm.data + ZorvEventHandler::kLastEventOffset, sizeof last);
  EXPECT_EQ(last.argInt[0], 99) << "the last-event slot";
  // More than the ring holds came while the lock was held: the oldest were
  // lost, and the loss is reported once.
  EXPECT_NE(out.find("36 events of the control cycle came faster than they could be recorded"), std::string::npos)
      << out;
  EXPECT_TRUE(rig.controller.emergencyLatch.load());
}

// A push into the hand-over ring that meets a place still being written
// (another thread handing over, preempted in its push) gives its event up
// rather than wait. The loss is reported as such, never as events that came
// faster than they could be recorded (nothing overflowed), and the records
// hold every event the ring took.
TEST(EventHandlerRecords, AHandOverThatGivesUpIsNamedApartFromAnOverflow) {
  using TOLMZorv::Utils::QueueTestAccess;
  Rig rig;
  rig.activate();
  auto& ring = ZorvEventHandlerProbe::handOverRing(*rig.handler);
  const uint64_t stalled = QueueTestAccess::beginPush(ring);
  // As many events as the ring holds: the last comes round to the stalled
  // place and is given up.
  TOLMZorv::Events::_Event e = safetyEvent(EVT_COLLISION);
  for (int i = 0; i < ZorvEventHandler::kHandOverCapacity; ++i) {
    e.argInt[0] = i;
    fromTheCycle(rig, e);
  }
  EXPECT_TRUE(rig.controller.emergencyLatch.load());
  ::testing::internal::CaptureStdout();
  const SD::RobotEmergencySharedData rec = rig.handler->emergency();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec.code, EVT_COLLISION);
  EXPECT_EQ(rec.args[0], ZorvEventHandler::kHandOverCapacity - 2) << "the last event the ring took";
  EXPECT_EQ(out.find("came faster than they could be recorded"), std::string::npos) << out;
  EXPECT_NE(out.find("SharedMemoryCommandHandler : 1 events of the control cycle were given up at the hand-over"),
            std::string::npos)
      << out;
  // Reported once.
  ::testing::internal::CaptureStdout();
  fromTheCycle(rig, e);
  (void)rig.handler->emergency();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("given up"), std::string::npos);
  QueueTestAccess::finishPush(ring, stalled, e);
}

// The records keep the order of the events whatever thread delivered them: a
// thread that handles an event in place first records what the cycle handed
// over before it.
TEST(EventHandlerRecords, AnEventInPlaceComesAfterWhatTheCycleHandedOverBefore) {
  Rig rig;
  rig.activate();
  TOLMZorv::Events::_Event collision = safetyEvent(EVT_COLLISION, 2, 1.0);
  fromTheCycle(rig, collision);
  // A joint limit in direct teaching replaces the record only while an
  // emergency is recorded: in this order it does.
  TOLMZorv::Events::_Event limit = safetyEvent(EVT_JOINT_LIMIT_POSITION, 4, 2.0);
  limit.argInt[2] = kDirectTeachingMode;
  rig.handler->_handleEvent(nullptr, limit);
  const SD::RobotEmergencySharedData rec = rig.emergency();
  EXPECT_EQ(rec.code, EVT_JOINT_LIMIT_POSITION);
  EXPECT_EQ(rec.time, 2.0);
  EXPECT_EQ(bytes(rig.controlStatus()), "01100000000");
}

// Only a reset clears the latch: an event the cycle handed over that is
// recorded after a reset cleared the latch is history and does not write an
// emergency over the reset's records (nor latch again).
TEST(EventHandlerRecords, AHandedOverEventIsNotRecordedOverALaterReset) {
  Rig rig;
  rig.activate();
  TOLMZorv::Events::_Event collision = safetyEvent(EVT_COLLISION, 2, 1.0);
  {
    ZorvTesting::LockHolder service(ZorvEventHandlerProbe::handOverMutex(*rig.handler));
    fromTheCycle(rig, collision);
    ASSERT_TRUE(rig.controller.emergencyLatch.load());
    rig.controller.emergencyLatch.store(false);  // what a reset does last
  }
  rig.handler->recordHandedOverEvents();
  EXPECT_EQ(bytes(rig.controlStatus()), "00000000000");
  EXPECT_EQ(rig.handler->emergency().code, -1);
  EXPECT_FALSE(rig.controller.emergencyLatch.load());
}

// A reader of the records that comes while another thread records what the
// cycle handed over (the ring already empty, the round waiting for the record
// lock) reads after that round, not around it.
TEST(EventHandlerRecords, AReaderWaitsForTheRoundThatRecordsTheCyclesEvents) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Rig rig;
    rig.activate();
    TOLMZorv::Events::_Event collision = safetyEvent(EVT_COLLISION, 2, 1.0);
    std::mutex& records = ZorvEventHandlerProbe::recordMutex(*rig.handler);
    records.lock();
    fromTheCycle(rig, collision);
    std::thread recorder([&rig] { rig.handler->recordHandedOverEvents(); });
    while (ZorvEventHandlerProbe::handedOverWaiting(*rig.handler) != 0) std::this_thread::yield();
    // The lock is free and the round that took the event is at most woken.
    records.unlock();
    EXPECT_EQ(rig.handler->emergency().code, EVT_COLLISION);
    recorder.join();
  }
}

// A soft reset requested right after the cycle handed over the emergency
// input decides on it (a hard reset), not on the records before it.
TEST(EventHandlerRecords, AResetRequestSeesTheEmergencyTheCycleHandedOver) {
  Rig rig;
  rig.activate();
  TOLMZorv::Events::_Event input = safetyEvent(EVT_EMERGENCY_INPUT, -1, 1.0);
  fromTheCycle(rig, input);
  ::testing::internal::CaptureStdout();
  rig.event(0, EVT_SOFT_RESET_REQUEST);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rig.handler->getHardResetRequested());
  EXPECT_EQ(rig.handler->emergency().code, -1) << "cleared by the hard reset";
}

// A reset request the cycle handed over is acted on with the hand-over lock
// released: the reset's decision (its first wait) finds the lock free, so
// nothing it does (stops, the controller's lock, events of its own) can make
// the records of the cycle's events, or a thread that reads them, wait.
TEST(EventHandlerRecords, AHandedOverResetRequestRunsWithoutTheHandOverLock) {
  Rig rig;
  rig.activate();
  std::atomic<int> decisions{0};
  std::atomic<bool> lockFree{false};
  ZorvEventHandlerProbe::setWaitHook(*rig.handler, [&](double) {
    if (decisions.fetch_add(1) != 0) return;
    std::thread other([&] {
      std::mutex& handOver = ZorvEventHandlerProbe::handOverMutex(*rig.handler);
      if (handOver.try_lock()) {
        lockFree = true;
        handOver.unlock();
      }
    });
    other.join();
  });
  TOLMZorv::Events::_Event input = safetyEvent(EVT_EMERGENCY_INPUT, -1, 1.0);
  fromTheCycle(rig, input);
  TOLMZorv::Events::_Event request = safetyEvent(EVT_SOFT_RESET_REQUEST, 0, 1.1);
  fromTheCycle(rig, request);
  ::testing::internal::CaptureStdout();
  rig.handler->recordHandedOverEvents();
  ::testing::internal::GetCapturedStdout();
  ASSERT_GE(decisions.load(), 1) << "the request was acted on";
  EXPECT_TRUE(lockFree.load()) << "the reset ran under the hand-over lock";
  // In order: the emergency before it was recorded first, and decided on.
  EXPECT_TRUE(rig.handler->getHardResetRequested());
  EXPECT_EQ(rig.handler->emergency().code, -1) << "cleared by the hard reset";
  ZorvEventHandlerProbe::setWaitHook(*rig.handler, nullptr);
}

// ---- type 2 ----------------------------------------------------------------------------

TEST(EventHandlerRecords, RobotStatusEventsSetTheirBytes) {
  struct Row {
    int sub, value, third;
    size_t byte;
    int expected;
  };
  const Row rows[] = {
      {STATUS_PENDANT_CONNECTED, 7, 0, 2, 1},
      {STATUS_PENDANT_CONNECTED, 0, 0, 2, 0},
      {STATUS_SUB4, 1, 0, 5, 1},
      {STATUS_PROGRAM_MODE, 0x164, 0x102, 7, 0x64},
      {STATUS_PROGRAM_MODE, 0x164, 0x102, 8, 2},
      {STATUS_PROGRAM_STATE, 1, 0, 8, 1},
      {STATUS_CONTROL_TASK_RUNNING, 5, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "sub-code " << row.sub << " byte " << row.byte);
    Rig rig;
    rig.activate();
    rig.event(2, EVT_ROBOT_STATUS, row.sub, row.value, row.third);
    EXPECT_EQ(rig.shm.data[SD::kRobotStatusOffset + row.byte], row.expected);
    const SD::RobotStatusRecord copy = rig.handler->robotStatus();
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&copy)[row.byte], row.expected);
  }
  // Sub-codes without a byte write nothing.
  Rig rig;
  rig.activate();
  std::memset(rig.shm.data + SD::kRobotStatusOffset, 0x77, 9);
  for (int sub : {1, 3, 5, 8, 100, -1}) rig.event(2, EVT_ROBOT_STATUS, sub, 1, 1);
  rig.event(2, 4242, 0, 1, 1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(rig.shm.data[SD::kRobotStatusOffset + i], 0x77) << i;
}

TEST(EventHandlerRecords, ProgramStopOrPauseRunsTheResetToolCommandsOnce) {
  Rig rig;
  rig.activate();
  HRI::ToolManager* tools = HRI::ToolManager::getInstance();
  std::string error;
  ASSERT_TRUE(tools->replaceToolsByJson(
      ZorvServicesTesting::json(
          R"([{"id": 1, "name": "gripper", "toolCommand": [{"id": 1, "name": "Reset", "commType": 1,
              "doMap": [{"idx": 5, "value": 1}]}]}])"),
      &error))
      << error;
  auto resetRan = [&] {
    const bool on = Rig::io().getSmartDO(5);
    Rig::io().setSmartDO(5, false);
    return on;
  };
  rig.event(2, EVT_ROBOT_STATUS, STATUS_PROGRAM_STATE, 1);
  EXPECT_FALSE(resetRan()) << "running: nothing";
  rig.event(2, EVT_ROBOT_STATUS, STATUS_PROGRAM_STATE, 2);
  EXPECT_TRUE(resetRan()) << "paused";
  rig.event(2, EVT_ROBOT_STATUS, STATUS_PROGRAM_STATE, 2);
  EXPECT_FALSE(resetRan()) << "the same state again only rewrites the byte";
  rig.event(2, EVT_ROBOT_STATUS, STATUS_PROGRAM_STATE, 0);
  EXPECT_TRUE(resetRan()) << "stopped, without a current program: the tools only";
  EXPECT_EQ(rig.robotStatus().programState, 0);
  tools->clear();
}

TEST(EventHandlerRecords, ControlTaskStoppingMeansHardReset) {
  Rig rig;
  rig.handler->startHandler();
  ZorvSimulation::EventRecorder spy;
  rig.event(0, EVT_COLLISION);
  ASSERT_TRUE(rig.controller.emergencyLatch.load());
  rig.event(2, EVT_ROBOT_STATUS, STATUS_CONTROL_TASK_RUNNING, 0);
  EXPECT_TRUE(rig.handler->getHardResetRequested());
  EXPECT_EQ(rig.robotStatus().controlTaskRunning, 0);
  EXPECT_EQ(bytes(rig.controlStatus()), "00000000000");
  EXPECT_EQ(rig.emergency().code, -1);
  EXPECT_FALSE(rig.controller.emergencyLatch.load());
  const auto done = spy.events(0, EVT_HARD_RESET_DONE);
  ASSERT_EQ(done.size(), 1u);
}

TEST(EventHandlerRecords, ConfigurationEventsWriteOnlyTheirFields) {
  struct Row {
    int subject;
    size_t offset, length;
  };
  const Row rows[] = {
      {0, 0x000, 16}, {1, 0x010, 16}, {2, 0x1A0, 16}, {3, 0x048, 96}, {4, 0x0A8, 120},
      {6, 0x020, 4},  {7, 0x028, 32}, {8, 0x120, 48}, {9, 0x1B0, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "subject " << row.subject);
    Rig rig;
    rig.handler->startHandler();
    rig.handler->stopHandler();  // records written; events now by hand
    rig.activate();
    uint8_t* area = rig.shm.data + SD::kRobotConfigOffset;
    std::memset(area, 0xCD, sizeof(SD::RobotConfigRecord));
    rig.event(2, EVT_CONFIG_APPLIED, row.subject);
    const SD::RobotConfigRecord copy = rig.handler->configSnapshot();
    const uint8_t* c = reinterpret_cast<const uint8_t*>(&copy);
    for (size_t i = 0; i < sizeof copy; ++i) {
      const bool inside = i >= row.offset && i < row.offset + row.length;
      if (row.subject == 4 && i >= 0x24 && i < 0x28) continue;  // the frame type, checked below
      ASSERT_EQ(area[i], inside ? c[i] : 0xCD) << "byte 0x" << std::hex << i;
    }
    if (row.subject == 4) {
      EXPECT_EQ(rig.config().refFrameType, copy.refFrameType);
    }
  }
  Rig rig;
  rig.activate();
  uint8_t* area = rig.shm.data + SD::kRobotConfigOffset;
  std::memset(area, 0xCD, sizeof(SD::RobotConfigRecord));
  for (int subject : {5, 10, -1, INT_MIN}) rig.event(2, EVT_CONFIG_APPLIED, subject);
  for (size_t i = 0; i < sizeof(SD::RobotConfigRecord); ++i) ASSERT_EQ(area[i], 0xCD) << i;
}

// The refusal of a configuration change reaches the handler on the bus's
// thread, some time after it happened. It changes nothing: a move running
// then, or started since, goes on to its target (a running program whose
// configuration was refused stops: EventHandlerProgramTest).
TEST(EventHandlerRecords, ARefusedConfigurationLeavesTheMoveItMetToGoOn) {
  Rig rig;
  rig.activate();
  ZorvController& c = rig.controller;
  ZorvController::Vector6d home;
  c.getJointHome(home);
  const double farOrigin[6] = {-1e6, 0, 0, 0, 0, 0};
  EXPECT_FALSE(c.reserveSetReferenceFrame(1, nullptr, farOrigin)) << "refused at rest";
  ASSERT_EQ(c.jointMoveHome(1.0, 1), CMD_ACCEPTED);
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return c.moving.load(); }, 0.1));
  rig.event(2, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 1, 3);
  EXPECT_EQ(c.cmode.load(), CMODE_JOINT_PATH) << "a move started after the refusal";

  EXPECT_FALSE(c.reserveResetReferenceFrame()) << "refused while moving";
  rig.event(2, EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 0, 0);
  EXPECT_EQ(c.updateToolProperty(0.5, 0.0, 0.0, 0.05), 0) << "refused while moving";
  rig.event(2, EVT_CONFIG_REFUSED, CFG_TOOL_PROPERTIES, 0, 0);
  EXPECT_EQ(c.cmode.load(), CMODE_JOINT_PATH) << "the move the refusals met";
  ASSERT_TRUE(rig.arm.loop.runUntil([&] { return !c.moving.load(); }, 20.0));
  EXPECT_EQ(c.targetKind.load(), TARGET_HOME);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(rig.arm.arm.q[i], home[i], 1e-3) << "joint " << i + 1;
}

TEST(EventHandlerRecords, MotionLimitsSubjectReadsAllFourLevels) {
  Rig rig;
  rig.activate();
  rig.controller.jointVelLevel = 9;
  rig.controller.jointAccLevel = 8;
  rig.controller.taskVelLevel = 2;
  rig.controller.taskAccLevel = 1;
  rig.event(2, EVT_CONFIG_APPLIED, CFG_MOTION_LIMITS);
  const SD::RobotConfigRecord c = rig.config();
  EXPECT_EQ(c.jointVelLevel, 9);
  EXPECT_EQ(c.jointAccLevel, 8);
  EXPECT_EQ(c.taskVelLevel, 2);
  EXPECT_EQ(c.taskAccLevel, 1);
}

// ---- type 4 ----------------------------------------------------------------------------

TEST(EventHandlerRecords, ControlEventsSetTheMotionBytes) {
  struct Row {
    int code, sub;
    bool moving, atHome;
    int cmode;
    const char* before;
    const char* after;
  };
  const Row rows[] = {
      // robot ready / not ready
      {EVT_ROBOT_READY, 1, true, false, CMODE_JOINT_JOG, "00000111000", "10001000010"},
      {EVT_ROBOT_READY, 1, false, false, CMODE_DIRECT_TEACHING, "00000000000", "10000000011"},
      {EVT_ROBOT_READY, 0, true, false, CMODE_HOLD, "10001111011", "00000000000"},
      {EVT_ROBOT_READY, 1, true, false, CMODE_HOLD, "00000000100", "00000000100"},  // resetting: ignored
      // control mode changed (sub-code the new mode)
      {EVT_MODE_CHANGED, CMODE_DIRECT_TEACHING, false, false, CMODE_DIRECT_TEACHING, "10000111000", "10001000011"},
      {EVT_MODE_CHANGED, CMODE_TASK_IMPEDANCE, false, false, CMODE_TASK_IMPEDANCE, "10000111000", "10001000010"},
      {EVT_MODE_CHANGED, CMODE_HOLD, false, false, CMODE_HOLD, "10001111011", "10000111000"},
      {EVT_MODE_CHANGED, CMODE_JOINT_JOG, true, false, CMODE_JOINT_JOG, "10001111001", "10001111010"},
      // motion phases
      {EVT_JOINT_MOVE, PHASE_STARTED, true, false, CMODE_JOINT_PATH, "10000111000", "10001000000"},
      {EVT_JOINT_MOVE, PHASE_FINISHED, false, true, CMODE_HOLD, "10001000011", "10000110000"},
      {EVT_JOG, PHASE_STOPPING, true, false, CMODE_SLOW_STOP, "10001000000", "10001000000"},
      {EVT_JOG, PHASE_STARTED, true, false, CMODE_TASK_JOG, "10000000000", "10001000010"},
      {EVT_TASK_MOVE, PHASE_SLOW_STOPPED, false, false, CMODE_HOLD, "10001111011", "10000000000"},
      {EVT_TASK_MOVE, PHASE_CANCELLED, true, false, CMODE_TASK_PATH, "10000111011", "10001000000"},
      // A refused move changes nothing: at rest the move stays finished (home
      // and zero as the controller has them), under way its flags stay.
      {EVT_JOINT_MOVE, PHASE_REFUSED, false, false, CMODE_HOLD, "10000111011", "10000100011"},
      {EVT_JOINT_MOVE, PHASE_REFUSED, false, true, CMODE_HOLD, "10000000000", "10000110000"},
      {EVT_TASK_MOVE, PHASE_REFUSED, true, false, CMODE_JOINT_PATH, "10001000000", "10001000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "code " << row.code << " sub " << row.sub);
    Rig rig;
    rig.activate();
    const SD::ControlStatusRecord before = statusOf(row.before);
    ZorvEventHandlerProbe::setControlStatus(*rig.handler, before);
    std::memcpy(rig.shm.data + SD::kControlStatusOffset, &before, sizeof before);
    rig.controller.moving = row.moving;
    rig.controller.atHome = row.atHome;
    rig.controller.atZero = false;
    rig.controller.cmode = row.cmode;
    rig.event(4, row.code, row.sub);
    EXPECT_EQ(bytes(rig.handler->controlStatus()), row.after);
    EXPECT_EQ(bytes(rig.controlStatus()), row.after) << "written";
    rig.controller.moving = false;
    rig.controller.cmode = CMODE_HOLD;
  }
}

TEST(EventHandlerRecords, RobotReadyClearsTheTargetAndHoldsWhereTheArmIs) {
  Rig rig;
  rig.activate();
  rig.controller.targetKind = TARGET_HOME;
  rig.controller.atHome = true;
  rig.controller.atZero = true;
  rig.event(4, EVT_ROBOT_READY, 1);
  EXPECT_EQ(rig.controller.targetKind.load(), TARGET_OTHER);
  EXPECT_FALSE(rig.controller.atHome.load());
  EXPECT_FALSE(rig.controller.atZero.load());
}

TEST(EventHandlerRecords, EmergencyStopPhaseLatchesAndRecordsOnlyTheFirst) {
  Rig rig;
  rig.activate();
  TOLMZorv::Events::_Event e;
  e.type = 4;
  e.code = EVT_JOINT_MOVE;
  e.argInt[0] = PHASE_EMERGENCY_STOPPED;
  e.argInt[1] = 17;
  e.argInt[2] = 1;
  e.argFloat[1] = 0.5;
  e.time = 3.25;
  std::strcpy(e.text, "stopped");
  rig.handler->_handleEvent(nullptr, e);
  EXPECT_TRUE(rig.controller.emergencyLatch.load());
  SD::RobotEmergencySharedData rec = rig.emergency();
  EXPECT_EQ(rec.code, 0);
  EXPECT_EQ(rec.args[0], 6);
  EXPECT_EQ(rec.args[1], 17);
  EXPECT_EQ(rec.args[2], 1);
  EXPECT_EQ(rec.values[1], 0.5);
  EXPECT_EQ(rec.time, 3.25);
  EXPECT_STREQ(rec.text, "stopped");
  EXPECT_EQ(bytes(rig.controlStatus()), "01000000000");

  // Another one keeps the recorded emergency and still latches.
  rig.controller.emergencyLatch = false;
  e.argInt[1] = 99;
  e.time = 9.0;
  rig.handler->_handleEvent(nullptr, e);
  EXPECT_TRUE(rig.controller.emergencyLatch.load());
  rec = rig.emergency();
  EXPECT_EQ(rec.args[1], 17);
  EXPECT_EQ(rec.time, 3.25);
}

// ---- type 6 ----------------------------------------------------------------------------

TEST(EventHandlerRecords, UserConfigurationEventsRefreshTheOnStartIndex) {
  Rig rig;
  rig.activate();
  HRI::UserConfigManager* config = HRI::UserConfigManager::getInstance();
  config->setOnStartConfigProgIdx(4);
  rig.event(6, EVT_USER_CONFIG_CHANGED, 1);
  EXPECT_EQ(rig.read<int32_t>(SD::kOnStartProgramIndexOffset), 4);
  config->setOnStartConfigProgIdx(7);
  rig.event(6, EVT_USER_CONFIG_CHANGED, 2);  // the DI map: not re-read, written again
  EXPECT_EQ(rig.read<int32_t>(SD::kOnStartProgramIndexOffset), 4);
  rig.shm.data[SD::kOnStartProgramIndexOffset] = 0x55;
  rig.event(6, EVT_USER_CONFIG_CHANGED, 3);
  EXPECT_EQ(rig.read<int32_t>(SD::kOnStartProgramIndexOffset), 4);
  rig.event(6, EVT_USER_CONFIG_CHANGED, 0);
  EXPECT_EQ(rig.read<int32_t>(SD::kOnStartProgramIndexOffset), 7);
  rig.event(6, 121, 0);
  EXPECT_EQ(rig.handler->onStartProgramIndex(), 7);
}

// ---- the block and the last-event area -------------------------------------------------

TEST(EventHandlerRecords, LastEventOfEachTypeHasASlotOfItsOwn) {
  Rig rig;
  rig.activate();
  for (int t = 0; t <= 6; ++t) {
    TOLMZorv::Events::_Event e;
    e.type = t;
    e.code = t == 0 ? EVT_HARD_RESET_DONE : 7000 + t;  // nothing the records show
    e.seq = 100 + t;
    std::memset(e.text, 'a' + t, 255);
    rig.handler->_handleEvent(nullptr, e);
  }
  for (int t = 0; t <= 6; ++t) {
    const TOLMZorv::Events::_Event slot = rig.read<TOLMZorv::Events::_Event>(ZorvEventHandler::kLastEventOffset +
                                                                             ZorvEventHandler::kLastEventSpacing * t);
    EXPECT_EQ(slot.type, t);
    EXPECT_EQ(slot.code, t == 0 ? EVT_HARD_RESET_DONE : 7000 + t);
    EXPECT_EQ(slot.seq, 100 + t);
    EXPECT_EQ(slot.text[254], 'a' + t) << "whole, not overlapped by the next slot";
  }
  TOLMZorv::Events::_Event e;
  e.type = 7;
  e.code = 1;
  rig.handler->_handleEvent(nullptr, e);
  EXPECT_EQ(rig.read<int32_t>(ZorvEventHandler::kLastEventOffset + ZorvEventHandler::kLastEventSpacing * 7), 0);
  EXPECT_EQ(rig.controlStatus().isEmergencyState, 0) << "types above 6 are ignored";
}

TEST(EventHandlerRecords, BlocksTooSmallForARecordGetNoWriteOfIt) {
  // Each block ends one byte before the end of a record (of the configuration
  // snapshot, whose fields are written one by one: before the end of its last
  // field).
  struct Row {
    uint32_t size;
    uint32_t recordOffset;  ///< from here to the block's end nothing is written
  };
  const Row rows[] = {
      {SD::kEmergencyOffset + sizeof(SD::RobotEmergencySharedData) - 1, SD::kEmergencyOffset},
      {SD::kControlStatusOffset + 10, SD::kControlStatusOffset},
      {SD::kRobotConfigOffset + sizeof(SD::RobotConfigRecord) - 1,
       SD::kRobotConfigOffset + offsetof(SD::RobotConfigRecord, mountYRot)},
      {SD::kOnStartProgramIndexOffset + 3, SD::kOnStartProgramIndexOffset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "block of 0x" << std::hex << row.size);
    Rig rig(row.size);
    std::memset(rig.shm.data + row.recordOffset, 0x3C, row.size - row.recordOffset);
    ::testing::internal::CaptureStdout();
    rig.handler->startHandler();  // the command thread ends at once: no request bytes
    rig.event(0, EVT_COLLISION);
    rig.event(2, EVT_ROBOT_STATUS, STATUS_PROGRAM_STATE, 2);
    rig.event(2, EVT_CONFIG_APPLIED, CFG_MOUNT_ANGLE);  // the snapshot's last field
    rig.event(6, EVT_USER_CONFIG_CHANGED, 1);
    rig.handler->stopHandler();
    ::testing::internal::GetCapturedStdout();
    for (uint32_t i = row.recordOffset; i < row.size; ++i)
      ASSERT_EQ(rig.shm.data[i], 0x3C) << "byte 0x" << std::hex << i;
    EXPECT_EQ(rig.handler->controlStatus().isEmergencyState, 1) << "the copy still changes";
    EXPECT_EQ(rig.handler->emergency().code, EVT_COLLISION);
    EXPECT_EQ(rig.handler->robotStatus().programState, 2);
  }
  // The robot status bytes are written one at a time, each where it fits.
  Rig rig(SD::kRobotStatusOffset + 8);
  ::testing::internal::CaptureStdout();
  rig.handler->startHandler();
  rig.event(2, EVT_ROBOT_STATUS, STATUS_PROGRAM_MODE, 2, 1);
  rig.handler->stopHandler();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.shm.data[SD::kRobotStatusOffset + 7], 2);
  EXPECT_EQ(rig.handler->robotStatus().programState, 1);
}

TEST(EventHandlerRecords, AFullTableOfSynchronousSubscribersIsReported) {
  struct Dummy {
    void onEvent(const void*, TOLMZorv::Events::_Event&) {}
  };
  Events::EventGenerator* bus = Events::EventGenerator::getInstance();
  std::vector<std::unique_ptr<Dummy>> dummies;
  while (bus->syncDelegateCount() < Events::EventGenerator::kMaxSyncDelegates) {
    dummies.push_back(std::make_unique<Dummy>());
    bus->subscribe(dummies.back().get(), &Dummy::onEvent);
  }
  Rig rig;
  ::testing::internal::CaptureStdout();
  rig.handler->startHandler();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("The table of synchronous subscribers is full"), std::string::npos) << out;
  rig.handler->stopHandler();
  for (auto& d : dummies) bus->unsubscribe(d.get(), &Dummy::onEvent);
}
