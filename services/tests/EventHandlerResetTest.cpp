// The resets, requested the way the system requests them (type-0 events on
// the real bus), carried out on the thread pool while a test thread plays the
// part of the control cycle that switches a requested servo on. The drives'
// error codes come from the hardware interface (no bus runs here, so every
// error-code request goes unanswered and the decision works on the stored
// codes); the over-current tool is a stub script that records its arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriveCycle.h"
#include "EventHandlerRig.h"
#include "EventRecorder.h"
#include "controller/ControllerTypes.h"
#include "framework/EventGenerator.h"
#include "platform/testing/TestEnvironment.h"
#include "services/events/EventHandlerTypes.h"

using namespace ZorvServicesTesting;
using namespace TOLMZorv;
using namespace TOLMZorv::Service;
namespace SD = TOLMZorv::SharedData;

namespace {

void publish(int code, int sub = 0, int value = 0, int third = 0) {
  Events::_Event e;
  e.type = 0;
  e.code = code;
  e.argInt[0] = sub;
  e.argInt[1] = value;
  e.argInt[2] = third;
  e.time = 4.0;
  Events::EventGenerator::getInstance()->publishEvent(e);
}

/// Plays the part of the control cycle that completes a servo switch-on, in
/// lock-step with the reset: at each of the reset's waits a joint at 2
/// becomes 1, unless its drive never answers. Records the order in which the
/// joints were asked to come on and the waits (the robot's, in ms). The state
/// is shared with the handler's wait hook, so it lives as long as the handler.
class RecordingServoCycle {
 public:
  RecordingServoCycle(ZorvEventHandler& h, ZorvController& c, unsigned stuckMask = 0)
      : _state(std::make_shared<State>(c, stuckMask)) {
    std::shared_ptr<State> state = _state;
    ZorvEventHandlerProbe::setWaitHook(h, [state](double ms) { state->step(ms); });
  }
  std::vector<int> order() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->order;
  }
  std::vector<double> waits() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->waits;
  }
  /// The reset's next wait holds it until release(); true once it is held.
  void holdNextWait() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->hold = true;
  }
  bool held() {
    std::unique_lock<std::mutex> lock(_state->mutex);
    return _state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return _state->holding; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->hold = false;
    _state->changed.notify_all();
  }

 private:
  struct State {
    State(ZorvController& c, unsigned stuck) : c(c), stuck(stuck) {}
    void step(double ms) {
      std::unique_lock<std::mutex> lock(mutex);
      if (hold) {
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        holding = false;
      }
      waits.push_back(ms);
      for (int j = 0; j < 6; ++j) {
        if (c.robot.servo[j].load() != 2) continue;
        if (order.empty() || order.back() != j) order.push_back(j);
        int two = 2;
        if (!(stuck & (1u << j))) c.robot.servo[j].compare_exchange_strong(two, 1);
      }
    }
    ZorvController& c;
    unsigned stuck;
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool holding = false;
    std::vector<int> order;
    std::vector<double> waits;
  };
  std::shared_ptr<State> _state;
};

/// The drives on the simulated bus in lock-step with the reset: each wait of
/// the reset runs the control cycles of that wait (at most 200).
std::shared_ptr<DriveCycle> lockStepDrives(Rig& rig, std::shared_ptr<std::vector<double>> waits = nullptr) {
  auto drives = std::make_shared<DriveCycle>(*rig.hw, rig.controller, DriveCycle::LockStep);
  ZorvEventHandlerProbe::setWaitHook(*rig.handler, [drives, waits](double ms) {
    if (waits) waits->push_back(ms);
    drives->runFor(ms);
  });
  return drives;
}

class Resets : public ::testing::Test {
 protected:
  Resets() {
    ::setenv("ZORV_OVERCURRENT_RESET_TOOL", (ZorvTesting::homeDir() + "/no-such-tool").c_str(), 1);
    rig.handler->startHandler();
  }
  ~Resets() override { ::unsetenv("ZORV_OVERCURRENT_RESET_TOOL"); }

  /// Waits for the reset to end: no reset scheduled, no task on the pool.
  bool resetEnds() {
    return eventually([&] { return ZorvEventHandlerProbe::resetsIdle(*rig.handler); });
  }
  /// Records a collision, so there is an emergency to reset.
  void collide() {
    publish(EVT_COLLISION, 0, 0, CMODE_HOLD);
    ASSERT_EQ(rig.handler->controlStatus().isEmergencyState, 1);
    ASSERT_TRUE(rig.controller.emergencyLatch.load());
  }
  void expectCleared() {
    const SD::ControlStatusRecord s = rig.handler->controlStatus();
    EXPECT_EQ(s.isReady, 1);
    EXPECT_EQ(s.isEmergencyState, 0);
    EXPECT_EQ(s.isCollided, 0);
    EXPECT_EQ(s.isInResetting, 0);
    EXPECT_EQ(rig.handler->emergency().code, -1);
    EXPECT_FALSE(rig.controller.emergencyLatch.load());
  }

  Rig rig;
  ZorvSimulation::EventRecorder spy;
};

}  // namespace

TEST_F(Resets, SoftResetWithEveryServoOnSucceedsAtOnce) {
  collide();
  ::testing::internal::CaptureStdout();
  publish(EVT_SOFT_RESET_REQUEST);
  ASSERT_TRUE(resetEnds());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("EventHandler : reset Soft! (withThread=1)"), std::string::npos);
  EXPECT_NE(out.find("SharedMemoryCommand : Start Resetting Controller..."), std::string::npos);
  EXPECT_NE(out.find("SharedMemoryCommand : Reset Done!"), std::string::npos);
  ASSERT_EQ(spy.events(0, EVT_RESET_DONE).size(), 1u);
  expectCleared();
  EXPECT_TRUE(rig.allServos(1));
}

TEST_F(Resets, SoftResetSwitchesTheServosOnFromJointSixDown) {
  collide();
  rig.setServos(0);
  RecordingServoCycle cycle(*rig.handler, rig.controller);
  publish(EVT_SOFT_RESET_REQUEST);
  ASSERT_TRUE(resetEnds());
  EXPECT_EQ(cycle.order(), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  ASSERT_EQ(spy.events(0, EVT_RESET_DONE).size(), 1u);
  expectCleared();
}

TEST_F(Resets, ServoThatNeverComesOnFailsTheReset) {
  collide();
  rig.setServos(0);
  RecordingServoCycle cycle(*rig.handler, rig.controller, 1u << 2);  // joint 3's drive never answers
  ::testing::internal::CaptureStdout();
  publish(EVT_SOFT_RESET_REQUEST);
  ASSERT_TRUE(resetEnds());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("SharedMemoryCommand : Servo can't on.. reset failed!"),
            std::string::npos);
  EXPECT_EQ(spy.events(0, EVT_RESET_FAILED).size(), 1u);
  EXPECT_EQ(spy.events(0, EVT_RESET_DONE).size(), 0u);
  const SD::ControlStatusRecord s = rig.handler->controlStatus();
  EXPECT_EQ(s.isEmergencyState, 1);
  EXPECT_EQ(s.isErrorState, 1) << "the failure report is recorded as an error";
  EXPECT_EQ(s.isReady, 0);
  EXPECT_EQ(s.isInResetting, 0);
  EXPECT_EQ(rig.handler->emergency().code, EVT_RESET_FAILED);
  EXPECT_TRUE(rig.controller.emergencyLatch.load());
  // 0.5 s after each joint switched, then 1 s, and the failure.
  const std::vector<double> w = cycle.waits();
  ASSERT_GE(w.size(), 7u);
  EXPECT_EQ(std::vector<double>(w.end() - 7, w.end()), (std::vector<double>{500, 500, 500, 500, 500, 500, 1000}));
}

TEST_F(Resets, ActiveEmergencyLinesTurnTheSoftResetIntoAHardReset) {
  rig.handler->stopHandler();  // a handler of its own per row
  for (int line = 0; line < 2; ++line) {
    SCOPED_TRACE(line == 0 ? "emergency input" : "emergency output");
    Rig r;
    r.handler->startHandler();
    ZorvSimulation::EventRecorder s;
    if (line == 0)
      Rig::io().setEmgDI(true);
    else
      Rig::io().setEmgDO(true);
    publish(EVT_SOFT_RESET_REQUEST);
    EXPECT_TRUE(r.handler->getHardResetRequested()) << "decided in the requesting thread";
    EXPECT_EQ(s.events(0, EVT_HARD_RESET_DONE).size(), 1u);
    EXPECT_EQ(r.handler->robotStatus().controlTaskRunning, 0);
    EXPECT_FALSE(Rig::io().getEmgDO()) << "the reset clears the emergency-output request";
    Rig::io().setEmgDI(false);
    r.handler->stopHandler();
  }
}

TEST_F(Resets, DriveConditionsAndSpecificationFlagsRefuseWithEvent96) {
  struct Row {
    const char* name;
    int joint;
    uint16_t errorCode;
    int specsFlag;  ///< -1 none; 0 zero positions, 1 torque constants, 2 serial number
    int sub, value, third;
    const char* why;  ///< the refusal's line says this
  };
  rig.handler->stopHandler();  // a handler of its own per row
  const std::string fault = "refused TorqueConstantZorv7.xml: torque value of joint 2 = 0.5664 lies outside";
  const Row rows[] = {
      {"error bit on joint 3", 2, 0xFF11, -1, 1, 2, 0xFF11, "joint 3's drive reports an error (0xFF11)"},
      {"low battery on joint 1", 0, 0xFF10, -1, 2, 0, 0xFF10, "joint 1's drive reports a low battery (0xFF10)"},
      {"zero positions", -1, 0, 0, 180, 1, 0, "the joints' zero positions are not set"},
      {"torque constants", -1, 0, 1, 180, 13, 0, "the torque constants are not valid: refused TorqueConstantZorv7.xml"},
      {"serial number", -1, 0, 2, 180, 100, 0, "the robot's serial number is not set"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.handler->startHandler();
    ZorvSimulation::EventRecorder s;
    r.setServos(0);
    if (row.joint >= 0) r.hw->driveSnapshot.errorCode[row.joint] = row.errorCode;
    if (row.specsFlag == 0) r.hw->zeroPositionsSet = false;
    if (row.specsFlag == 1) {
      r.hw->torqueConstantsValid = false;
      r.hw->driveDataFault = fault;
    }
    if (row.specsFlag == 2) r.hw->serialNumberSet = false;
    ::testing::internal::CaptureStdout();
    publish(EVT_SOFT_RESET_REQUEST);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Said at once, with the reason: nobody waits for drives that cannot come on.
    EXPECT_NE(out.find(std::string("Reset refused, the drives stay off: ") + row.why), std::string::npos) << out;
    const auto refused = s.events(0, EVT_RESET_REFUSED);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].sub, row.sub);
    EXPECT_EQ(refused[0].value, row.value);
    EXPECT_EQ(refused[0].third, row.third);
    EXPECT_EQ(refused[0].time, -1.0);
    EXPECT_TRUE(r.allServos(0)) << "no servo is touched";
    EXPECT_TRUE(ZorvEventHandlerProbe::resetsIdle(*r.handler));
    EXPECT_EQ(r.handler->controlStatus().isErrorState, 1) << "the refusal is recorded as an error";
    r.handler->stopHandler();
  }
  // Slaves missing: the hard reset.
  rig.handler->startHandler();
  rig.hw->slavesInitialized = false;
  publish(EVT_SOFT_RESET_REQUEST);
  EXPECT_TRUE(rig.handler->getHardResetRequested());
}

TEST_F(Resets, OverCurrentRunsTheToolForEachJointAndSwitchesTheServosOnAgain) {
  const std::string log = ZorvTesting::homeDir() + "/overcurrent.log";
  const std::string tool = ZorvTesting::homeDir() + "/overcurrent-tool";
  ZorvTesting::writeFile(tool, "#!/bin/sh\necho \"$@\" >> " + log + "\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  ::setenv("ZORV_OVERCURRENT_RESET_TOOL", tool.c_str(), 1);
  collide();
  rig.hw->driveSnapshot.errorCode[3] = 0x2310;  // joint 4
  rig.hw->driveSnapshot.statusWord[3] = 0x0637;
  RecordingServoCycle cycle(*rig.handler, rig.controller);
  ::testing::internal::CaptureStdout();
  publish(EVT_SOFT_RESET_REQUEST);
  ASSERT_TRUE(resetEnds());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SharedMemoryCommandHandler : Overcurrent checked! statusWord=0x0637, errorCode=0x2310"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("SharedMemoryCommand : Reset Overcurrent by Error Code or Motor State!"), std::string::npos);
  EXPECT_EQ(ZorvTesting::readFile(log), "6\n5\n4\n3\n2\n1\n");
  EXPECT_EQ(cycle.order(), (std::vector<int>{5, 4, 3, 2, 1, 0})) << "off, then on again from joint 6";
  for (int j = 0; j < 6; ++j) EXPECT_EQ(rig.controller.robot.brake[j].load(), 1) << "brakes engaged while off";
  ASSERT_EQ(spy.events(0, EVT_RESET_DONE).size(), 1u);
  expectCleared();
}

TEST_F(Resets, RecordedOverCurrentWithoutAToolFallsBackToTheSoftReset) {
  ZorvEventHandlerProbe::setEmergencyCode(*rig.handler, EVT_OVERCURRENT);
  Rig::io().setEmgDI(true);  // the over-current reset does not look at it
  RecordingServoCycle cycle(*rig.handler, rig.controller);
  ::testing::internal::CaptureStdout();
  publish(EVT_SOFT_RESET_REQUEST);
  ASSERT_TRUE(resetEnds());
  const std::string out = ::testing::internal::GetCapturedStdout();
  Rig::io().setEmgDI(false);
  EXPECT_NE(out.find("SharedMemoryCommand : No ResetOverCurrent Command... try normal soft reset!"), std::string::npos);
  EXPECT_EQ(out.find("Overcurrent checked!"), std::string::npos) << "no drive was read";
  EXPECT_FALSE(rig.handler->getHardResetRequested());
  EXPECT_EQ(cycle.order(), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  ASSERT_EQ(spy.events(0, EVT_RESET_DONE).size(), 1u);
  expectCleared();
}

TEST_F(Resets, OneResetAtATime) {
  collide();
  rig.setServos(0);
  RecordingServoCycle cycle(*rig.handler, rig.controller);
  // The first request is held in its decision (before it sets isInResetting):
  // the requests that come meanwhile find the reset taken.
  cycle.holdNextWait();
  std::thread first([] { publish(EVT_SOFT_RESET_REQUEST); });
  ASSERT_TRUE(cycle.held());
  ::testing::internal::CaptureStdout();
  publish(EVT_SOFT_RESET_REQUEST);
  publish(EVT_OVERCURRENT_RESET_REQUEST);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("EventHandler : A reset is already scheduled."), std::string::npos) << out;
  EXPECT_NE(out.find("over-current reset ignored"), std::string::npos) << out;
  EXPECT_EQ(rig.handler->controlStatus().isInResetting, 0) << "the byte keeps its meaning: no reset runs yet";
  cycle.release();
  first.join();
  ASSERT_TRUE(resetEnds());
  EXPECT_EQ(spy.events(0, EVT_RESET_DONE).size(), 1u);
  EXPECT_EQ(cycle.order(), (std::vector<int>{5, 4, 3, 2, 1, 0})) << "each joint switched once";
  // Once it ended, the next request is served.
  publish(EVT_SOFT_RESET_REQUEST);
  ASSERT_TRUE(resetEnds());
  EXPECT_EQ(spy.events(0, EVT_RESET_DONE).size(), 2u);
}

TEST_F(Resets, HardResetRequestClearsTheStatusAndEndsTheTask) {
  collide();
  publish(EVT_HARD_RESET_REQUEST);
  EXPECT_TRUE(rig.handler->getHardResetRequested());
  EXPECT_TRUE(rig.allServos(1)) << "a resting arm is not stopped";
  const SD::ControlStatusRecord s = rig.handler->controlStatus();
  EXPECT_EQ(s.isEmergencyState, 0);
  EXPECT_EQ(s.isCollided, 0);
  EXPECT_EQ(rig.handler->emergency().code, -1);
  EXPECT_EQ(rig.handler->robotStatus().controlTaskRunning, 0);
  EXPECT_FALSE(rig.controller.emergencyLatch.load());
  const auto done = spy.events(0, EVT_HARD_RESET_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].time, rig.controller.time.load());
}

TEST_F(Resets, HardResetRequestStopsAMovingArmFirst) {
  rig.controller.moving = true;
  rig.controller.cmode = CMODE_JOINT_PATH;
  publish(EVT_HARD_RESET_REQUEST);
  EXPECT_TRUE(rig.handler->getHardResetRequested());
  EXPECT_TRUE(rig.allServos(0)) << "the emergency stop";
  // The stop's motion event comes through the bus's queue, before or after
  // the reset has cleared the records: either way the hard reset leaves the
  // latch, the status and the emergency record cleared.
  ASSERT_TRUE(eventually([&] { return !spy.events(4, EVT_JOINT_MOVE).empty(); }));
  spy.settle();
  EXPECT_EQ(spy.events(4, EVT_JOINT_MOVE)[0].sub, PHASE_EMERGENCY_STOPPED);
  EXPECT_FALSE(rig.controller.emergencyLatch.load());
  EXPECT_EQ(rig.handler->controlStatus().isEmergencyState, 0);
  EXPECT_EQ(rig.handler->emergency().code, -1);
}

// The stop's motion event met in the midst of the hard reset: delivered
// between the records' clearing and the event that says the reset is done.
TEST_F(Resets, HardResetMidwayMetByItsStopLeavesTheRecordsCleared) {
  collide();
  struct StopOnDone {
    Rig* rig;
    void onEvent(const void*, Events::_Event& e) {
      if (e.type == 0 && e.code == EVT_HARD_RESET_DONE) rig->event(4, EVT_JOINT_MOVE, PHASE_EMERGENCY_STOPPED);
    }
  } stop{&rig};
  auto* bus = Events::EventGenerator::getInstance();
  bus->subscribe(&stop, &StopOnDone::onEvent);
  publish(EVT_HARD_RESET_REQUEST);
  bus->unsubscribe(&stop, &StopOnDone::onEvent);
  EXPECT_TRUE(rig.handler->getHardResetRequested());
  EXPECT_FALSE(rig.controller.emergencyLatch.load());
  EXPECT_EQ(rig.handler->controlStatus().isEmergencyState, 0);
  EXPECT_EQ(rig.handler->emergency().code, -1);
}

// The control task that a hard reset ended is started again in the same
// process: its cleanup stops the handler, its next start-up starts it. The
// hard reset is over: the task's supervision does not see it again (it would
// stop the new task at once), and the stop's motion event latches and
// records the emergency as before the reset.
TEST_F(Resets, AHandlerStartedAgainAfterAHardResetLatchesAndRecordsTheStop) {
  publish(EVT_HARD_RESET_REQUEST);
  ASSERT_TRUE(rig.handler->getHardResetRequested());
  rig.handler->stopHandler();
  rig.handler->startHandler();
  EXPECT_FALSE(rig.handler->getHardResetRequested());
  rig.event(4, EVT_JOINT_MOVE, PHASE_EMERGENCY_STOPPED);
  EXPECT_TRUE(rig.controller.emergencyLatch.load());
  EXPECT_EQ(rig.handler->controlStatus().isEmergencyState, 1);
  EXPECT_EQ(rig.handler->emergency().code, EVT_SAFETY_STOPPED);
}

// ---- the drives on the simulated bus ---------------------------------------------------

namespace {

void post(ZorvSimulation::SimulatedBus& bus, int32_t code, int32_t target, int32_t a = 0, int32_t b = 0) {
  ZorvSimulation::SimCommand c{};
  c.code = code;
  c.target = target;
  c.i[0] = a;
  c.i[1] = b;
  ASSERT_TRUE(bus.post(c));
}

}  // namespace

TEST_F(Resets, DrivesOnTheBusAnswerAndComeOnAgain) {
  auto drives = lockStepDrives(rig);
  ASSERT_TRUE(drives->started());
  collide();
  rig.setServos(0);  // the emergency stop switched them off
  publish(EVT_SOFT_RESET_REQUEST);
  ASSERT_TRUE(resetEnds());
  ASSERT_EQ(spy.events(0, EVT_RESET_DONE).size(), 1u);
  expectCleared();
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(rig.controller.robot.servo[j].load(), 1);
    EXPECT_EQ(rig.hw->driveSnapshot.errorCode[j], 0) << "read from the drive";
  }
}

TEST_F(Resets, ErrorBitReadFromTheDriveRefusesTheReset) {
  auto drives = lockStepDrives(rig);
  ASSERT_TRUE(drives->started());
  post(drives->bus, ZorvSimulation::kSimDriveFault, 3, 0xFF11, 1);
  for (int k = 0; k < 200 && (rig.hw->driveSnapshot.statusWord[2] & 0x08) == 0; ++k) drives->run(1);
  ASSERT_NE(rig.hw->driveSnapshot.statusWord[2] & 0x08, 0) << "the drive reports its fault";
  rig.setServos(0);
  ::testing::internal::CaptureStdout();
  publish(EVT_SOFT_RESET_REQUEST);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("SharedMemoryCommandHandler : Error Bit Checked!"),
            std::string::npos);
  const auto refused = spy.events(0, EVT_RESET_REFUSED);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].sub, RESET_REFUSED_ERROR_BIT);
  EXPECT_EQ(refused[0].value, 2) << "joint 3";
  EXPECT_EQ(refused[0].third, 0xFF11);
  EXPECT_TRUE(rig.allServos(0));
}

TEST_F(Resets, DriveThatNeverAnswersKeepsItsStoredCode) {
  auto waits = std::make_shared<std::vector<double>>();
  auto drives = lockStepDrives(rig, waits);
  ASSERT_TRUE(drives->started());
  post(drives->bus, ZorvSimulation::kSimSdoFault, 2, 2);  // the drive of joint 2
  drives->run(4);
  rig.hw->driveSnapshot.errorCode[1] = 0xFF10;
  rig.setServos(0);
  publish(EVT_SOFT_RESET_REQUEST);
  EXPECT_EQ(*waits, (std::vector<double>{100, 20, 20, 20, 20})) << "the 100 ms wait, then five passes 20 ms apart";
  const auto refused = spy.events(0, EVT_RESET_REFUSED);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].sub, RESET_REFUSED_LOW_BATTERY);
  EXPECT_EQ(refused[0].value, 1);
}
