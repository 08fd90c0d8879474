// The safety checks and reactions of the control task, each shown by a fault
// on the simulated bus or arm while the task runs in lock-step with its
// servos on: the condition is raised once as a type-0 event (code, first,
// second, cmode), the event handler latches it, and the stop the code calls
// for reaches the drives.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "control_task/tests/task/TaskRig.h"
#include "controller/tests/CycleLockHolder.h"
#include "framework/EventGenerator.h"
#include "io_tools/SmartIOManager.h"
#include "platform/RealtimeThread.h"
#include "platform/testing/TestTables.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "services/tests/DcpClient.h"
#include "services/tests/EventHandlerProbe.h"
#include "simulation/devices/SimulatedSuperIO.h"

using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;
using ZorvTesting::TaskRig;

namespace {

constexpr double kRadToDeg = 57.29577951308232;

/// Safety events (type 0, below the reset codes) recorded so far.
std::vector<RecordedEvent> safetyEvents(EventRecorder& recorder) {
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : recorder.events())
    if (e.type == 0 && e.code < 90) out.push_back(e);
  return out;
}

/// A started task in lock-step whose servos the test switched on, past the
/// start-up (control enabled) and, unless told otherwise, past 15 s of task
/// time (ready; drive faults and missing slaves count).
class ArmedTask {
 public:
  explicit ArmedTask(double until = 15.2, int rate = 4000) : rig(TaskRig::standardRobot(), rate) {
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    io().setEmgDO(false);
    io().setEmgDI(false);
    rig.scriptTools();
    rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
    if (!rig.start()) throw std::runtime_error("configure failed");
    rig.tick(20);
    for (int j = 0; j < 6; ++j) task().controller.robot.servo[j] = 2;
    if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) throw std::runtime_error("servos");
    // The system thread enables the checks once the task time passed 5 s.
    // Wall time only bounds a stuck start-up: on a busy machine the cycles
    // up to 5 s of task time alone may take a minute.
    if (!rig.tickUntilWall([&] { return task().controlEnabled.load(); }, 600.0, 60.0))
      throw std::runtime_error("start-up");
    rig.tickTo(until);
    recorder.settle();
    recorder.clear();
  }
  ~ArmedTask() {
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    rig.shutdown();
    io().setEmgDO(false);
    io().setEmgDI(false);
  }

  /// Cycles until a safety event was recorded; at most `seconds` of task time.
  bool tickUntilEvent(double seconds) {
    return rig.tickUntil([&] { return !safetyEvents(recorder).empty(); }, seconds);
  }
  /// Poses the simulated arm at its present position with joint j at q (rad).
  void poseJoint(int j, double q) {
    ZorvSimulation::Vector6d pose = rig.bus().arm().q;
    pose[j] = q;
    rig.bus().arm().setState(pose, ZorvSimulation::Vector6d::Zero());
  }
  /// A soft reset through the event bus (event 90), as the pendant asks for
  /// it: the servos come on again, the latch is cleared, event 92 follows.
  /// Its waits run at a tenth of their length while the cycle goes on; with
  /// `paced` the cycle runs only while a servo is switching on, so the task
  /// time the reset costs does not depend on how fast the reset's thread
  /// gets through its waits.
  bool softReset(bool paced = false) {
    const size_t before = recorder.events(0, 92).size();
    // A stop still running is ended first (the reset would end it hard).
    rig.tickUntil([&] { return !controller().moving.load(); }, 2.0);
    // The reset's waits stay long enough on a loaded machine (paced: at full
    // length, the test ticks only while a servo switches on).
    setenv("ZORV_DELAY_SCALE", paced ? "1" : "0.1", 1);
    TOLMZorv::Events::_Event reset;
    reset.type = 0;
    reset.code = 90;
    TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(reset);
    // Event 92 comes before the reset's thread clears its flag and gives
    // back its slot: until then the cycle leaves a position limit in the
    // hold to the reset (the tracking check raises it instead) and another
    // reset is refused, so the reset counts as done once its thread ended.
    const auto finished = [&] {
      return recorder.events(0, 92).size() > before && rig.allServos(1) && !controller().emergencyLatch.load() &&
             resetEnded();
    };
    bool done;
    if (paced) {
      // A drive switches on within a few cycles of its request: all six
      // together get 0.5 s of task time, so a switch-on that never completes
      // fails here instead of ticking for as long as the wall-time bound.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const double switchingEnd = task().taskTime() + 0.5;
      while (!(done = finished()) && std::chrono::steady_clock::now() < end) {
        bool switching = false;
        for (int j = 0; j < 6; ++j) switching = switching || controller().robot.servo[j].load() == 2;
        if (switching && task().taskTime() > switchingEnd) break;
        if (switching) {
          rig.tick(1);
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    } else {
      done = rig.tickUntilWall(finished, 60.0);
    }
    setenv("ZORV_DELAY_SCALE", "0", 1);
    rig.tick(4);
    return done;
  }
  /// No reset decided, running or left on the event handler's pool.
  bool resetEnded() { return TOLMZorv::Service::ZorvEventHandlerProbe::resetsIdle(task().eventHandler); }
  static TOLMZorv::HRI::SmartIOManager& io() { return *TOLMZorv::HRI::SmartIOManager::getInstance(); }
  TOLMZorv::ZorvControlTask& task() { return rig.task(); }
  TOLMZorv::ZorvController& controller() { return rig.task().controller; }
  bool drivesOff() {
    for (int j = 1; j <= 6; ++j)
      if (rig.bus().controlWord(j) != 0) return false;
    return rig.allServos(0);
  }

  TaskRig rig;
  EventRecorder recorder;
};

/// The codes of recorded events, for failure messages.
std::string codes(const std::vector<RecordedEvent>& events) {
  std::string out;
  for (const RecordedEvent& e : events)
    out += "(" + std::to_string(e.code) + "," + std::to_string(e.sub) + "," + std::to_string(e.value) + ") ";
  return out;
}

/// What a row expects of the reaction.
enum class Stop { Hard, Slow, Safe, SlowShort, None };

}  // namespace

// The conditions of the checks, each from a fault of the bus or the arm, with
// the one event it publishes and the stop it causes.
TEST(ControlTaskSafety, EachConditionFromAFaultOnTheBus) {
  struct Row {
    const char* what;
    std::function<void(ArmedTask&)> fault;  ///< injects the fault; returns with the event seen
    int code, first;
    std::function<bool(int)> second;
    Stop stop;
  };
  const Row rows[] = {
      {"emergency input pressed",
       [](ArmedTask& a) {
         ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(true);
         ASSERT_TRUE(a.rig.tickUntilWall([&] { return !safetyEvents(a.recorder).empty(); }, 30.0));
       },
       0, -1, [](int v) { return v == 0; }, Stop::Hard},
      {"powered joint past 175 degrees",
       [](ArmedTask& a) {
         a.poseJoint(2, 3.08);
         ASSERT_TRUE(a.tickUntilEvent(0.1));
       },
       2, 2, [](int v) { return v == static_cast<int>(3.08 * kRadToDeg); }, Stop::Hard},
      {"joint 0 past its limit with its servo off hides nothing",
       [](ArmedTask& a) {
         a.controller().robot.servo[0] = 0;
         a.rig.tick(4);
         a.poseJoint(0, -3.1);
         a.poseJoint(4, 3.07);
         ASSERT_TRUE(a.tickUntilEvent(0.1));
       },
       2, 4, [](int v) { return v == static_cast<int>(3.07 * kRadToDeg); }, Stop::Hard},
      {"drive fault after 15 s",
       [](ArmedTask& a) {
         a.rig.bus().injectDriveFault(3, 0x2310, true);
         ASSERT_TRUE(a.tickUntilEvent(0.1));
       },
       4, 2, [](int v) { return (v & 0x0008) != 0; }, Stop::Hard},
      {"command torque above 600 N·m (a heavy push on the shoulder)",
       [](ArmedTask& a) {
         ZorvSimulation::Vector6d push = ZorvSimulation::Vector6d::Zero();
         push[1] = 1500.0;
         a.rig.bus().setExternalTorque(push);
         ASSERT_TRUE(a.tickUntilEvent(2.0));
       },
       5, 1, [](int v) { return std::abs(v) > 600; }, Stop::Hard},
      {"a blocked joint during a joint move",
       [](ArmedTask& a) {
         double target[6];
         for (int j = 0; j < 6; ++j) target[j] = a.controller().robot.q[j];
         target[5] += 0.4;
         a.rig.bus().arm().coulombFriction[5] = 100.0;
         ASSERT_EQ(a.controller().jointMoveTo(target, 1.0, 1), 0);
         ASSERT_TRUE(a.tickUntilEvent(3.0));
       },
       7, 5, [](int v) { return v == 5; }, Stop::Hard},
      {"a drive falls back to switched on while its servo is on",
       [](ArmedTask& a) {
         a.rig.bus().holdSwitchedOn(4, true);
         ASSERT_TRUE(a.tickUntilEvent(0.1));
       },
       10, 3, [](int v) { return (v & 0x0FFF) == 0x0233; }, Stop::Hard},
      {"direct teaching reaches the margin",
       [](ArmedTask& a) {
         // The wrist roll put near its margin (205°) with the servos off,
         // then pushed slowly across it in direct teaching.
         for (int j = 0; j < 6; ++j) a.controller().robot.servo[j] = 0;
         a.rig.tick(8);
         a.poseJoint(5, 3.55);
         a.rig.tick(8);
         for (int j = 0; j < 6; ++j) a.controller().robot.servo[j] = 2;
         ASSERT_TRUE(a.rig.tickUntil([&] { return a.rig.allServos(1); }, 1.0));
         a.rig.tick(400);
         ASSERT_EQ(a.controller().switchDirectTeaching(), 0);
         // Half a newton-metre beyond the joint's friction, slowly (a hand
         // guiding it).
         ZorvSimulation::Vector6d push = ZorvSimulation::Vector6d::Zero();
         push[5] = ZorvSimulation::ArmSimulator::kCoulombFriction[5] + 0.5;
         a.rig.bus().arm().viscousFriction[5] = 2.0;
         a.rig.bus().setExternalTorque(push);
         ASSERT_TRUE(a.tickUntilEvent(3.0));
       },
       12, 5, [](int v) { return v == 205; }, Stop::SlowShort},
      {"direct teaching too fast",
       [](ArmedTask& a) {
         // The wrist roll spun at 2 rad/s cycle after cycle, its friction off
         // so that the speed the drive reports is exactly that.
         a.rig.bus().arm().coulombFriction[5] = 0.0;
         a.rig.bus().arm().viscousFriction[5] = 0.0;
         ASSERT_EQ(a.controller().switchDirectTeaching(), 0);
         a.rig.tick(4);
         for (int i = 0; i < 400 && safetyEvents(a.recorder).empty(); ++i) {
           a.rig.bus().arm().qdot[5] = 2.0;
           a.rig.tick(1);
         }
         ASSERT_FALSE(safetyEvents(a.recorder).empty());
       },
       13, 5, [](int v) { return v == static_cast<int>(2.0 * kRadToDeg); }, Stop::Slow},
      {"a slave drops out",
       [](ArmedTask& a) {
         a.rig.bus().setSlavePresent(7, false);
         ASSERT_TRUE(a.tickUntilEvent(0.1));
       },
       6, 7, [](int) { return true; }, Stop::Hard},
  };
  // One task for all rows: after each the fault is taken away, the arm put
  // back, and a soft reset switches the servos on again.
  ArmedTask a;
  const ZorvSimulation::Vector6d home = a.rig.bus().arm().q;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    a.recorder.clear();
    const int modeBefore = a.controller().cmode.load();
    row.fault(a);
    if (::testing::Test::HasFatalFailure()) return;
    a.rig.tick(40);
    const auto events = safetyEvents(a.recorder);
    ASSERT_EQ(events.size(), 1u) << codes(events);
    EXPECT_EQ(events[0].code, row.code);
    EXPECT_EQ(events[0].sub, row.first);
    EXPECT_TRUE(row.second(events[0].value)) << events[0].value;
    if (row.code == 12 || row.code == 13) {
      EXPECT_EQ(events[0].third, TOLMZorv::CMODE_DIRECT_TEACHING);
    } else if (row.code == 7) {
      EXPECT_EQ(events[0].third, TOLMZorv::CMODE_JOINT_PATH);
    } else {
      EXPECT_EQ(events[0].third, modeBefore);
    }
    // The event handler latches every safety event but the direct-teaching
    // ones raised in direct teaching.
    const bool teaching = (row.code == 12 || row.code == 13) && events[0].third == TOLMZorv::CMODE_DIRECT_TEACHING;
    EXPECT_EQ(a.controller().emergencyLatch.load(), !teaching);
    switch (row.stop) {
      case Stop::Hard: EXPECT_TRUE(a.drivesOff()); break;
      case Stop::Slow:
      case Stop::SlowShort:
        EXPECT_FALSE(a.rig.allServos(0));
        EXPECT_TRUE(a.controller().cmode.load() == TOLMZorv::CMODE_SLOW_STOP ||
                    a.controller().cmode.load() == TOLMZorv::CMODE_HOLD)
            << a.controller().cmode.load();
        break;
      default: break;
    }
    // The condition lasts or comes again: published once within 5 s.
    a.rig.tickTo(a.task().taskTime() + 1.0);
    EXPECT_EQ(safetyEvents(a.recorder).size(), 1u) << codes(safetyEvents(a.recorder));
    if (row.code == 10) {
      EXPECT_TRUE(ZorvSimulation::SimulatedSuperIO::instance().emergencyOutputAsserted());
    }
    if (row.code == 6) break;  // the last row

    // Undo the fault, put the arm back and reset.
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
    ASSERT_TRUE(a.rig.tickUntilWall([&] { return !ArmedTask::io().getEmgDI(); }, 30.0));
    a.rig.bus().setExternalTorque(ZorvSimulation::Vector6d::Zero());
    a.rig.bus().holdSwitchedOn(4, false);
    a.rig.bus().clearDriveFault(3);
    a.rig.bus().arm().setStandardFriction();
    for (int j = 0; j < 6; ++j) a.controller().robot.servo[j] = 0;
    a.rig.tick(8);
    a.rig.bus().arm().setState(home, ZorvSimulation::Vector6d::Zero());
    a.rig.tick(8);
    ASSERT_TRUE(a.softReset());
    a.rig.tick(400);
    if (row.code == 10) {
      EXPECT_FALSE(ZorvSimulation::SimulatedSuperIO::instance().emergencyOutputAsserted()) << "released by the reset";
    }
  }
}

// The host's stop while the arm moves (its Ctrl-C): the cycles that follow
// bring the arm to rest under a slow stop, refusing new motions, then switch
// the drives off; the task clears its running flag (the host ends its
// periods) once the drives report disabled, within 2.1 s of task time. No
// brake closes on a moving joint.
TEST(ControlTaskSafety, AStopWhileTheArmMovesBringsItToRestBeforeTheDrivesGoOff) {
  ArmedTask a;
  TOLMZorv::ZorvControlTask& task = a.task();
  TOLMZorv::ZorvController& c = a.controller();
  ZorvSimulation::SimulatedBus& bus = a.rig.bus();
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 0 ? 1.0 : 0.0);
  ASSERT_EQ(c.jointMoveTo(target, 2.0, 1), 0);
  ASSERT_TRUE(a.rig.tickUntil([&] { return std::fabs(bus.arm().qdot[0]) > 0.5; }, 2.0));

  const double stopAt = task.taskTime();
  task.stop();
  EXPECT_TRUE(task.running.load()) << "the periods go on while the arm slows down";
  a.rig.tick(1);
  EXPECT_NE(c.jointMoveTo(target, 2.0, 1), TOLMZorv::CMD_ACCEPTED) << "no new motion";
  double fastestBraked = 0.0;
  const bool ended = a.rig.tickUntil(
      [&] {
        for (int j = 1; j <= 6; ++j)
          if (bus.brakeEngaged(j)) fastestBraked = std::max(fastestBraked, std::fabs(bus.arm().qdot[j - 1]));
        return !task.running.load();
      },
      3.0);
  ASSERT_TRUE(ended);
  const double took = task.taskTime() - stopAt;
  std::printf("From the stop to the end of the periods: %.4f s of task time\n", took);
  EXPECT_LE(took, TOLMZorv::ControlTaskConfig::kWindDownStopLimit +
                      TOLMZorv::ControlTaskConfig::kWindDownDrivesOffLimit + 0.001);
  EXPECT_LT(fastestBraked, 0.01) << "rad/s of a joint whose brake had closed";
  EXPECT_TRUE(a.drivesOff());
  for (int j = 1; j <= 6; ++j) EXPECT_TRUE(bus.brakeEngaged(j)) << j;
  EXPECT_LT(bus.arm().qdot.cwiseAbs().maxCoeff(), 0.01);
  EXPECT_TRUE(safetyEvents(a.recorder).empty()) << codes(safetyEvents(a.recorder));
}

// A drive fault in the first 15 s of task time is ignored.
TEST(ControlTaskSafety, DriveFaultBefore15sIsIgnored) {
  ArmedTask a(8.0);
  a.rig.bus().injectDriveFault(2, 0x2310, true);
  a.rig.tickTo(14.9);
  EXPECT_TRUE(safetyEvents(a.recorder).empty());
  EXPECT_FALSE(a.controller().emergencyLatch.load());
  // Past 15 s the same fault stops the arm.
  a.rig.tickTo(15.1);
  const auto events = safetyEvents(a.recorder);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 4);
  EXPECT_EQ(events[0].sub, 1);
  a.rig.bus().clearDriveFault(2);
}

// A velocity violation is raised on the 41st check that sees it; the reaction
// is a slow stop, or the hard stop when a powered joint's command torque is
// above 600 N·m.
TEST(ControlTaskSafety, VelocityViolationAfter40Checks) {
  // One task for both: the slow stop of the first ends, a soft reset clears
  // the latch and the monitors.
  ArmedTask a;
  const auto& axis = a.task().systemInterface.axes[4];
  const ZorvSimulation::Vector6d pose = a.rig.bus().arm().q;
  for (const bool overTorque : {false, true}) {
    SCOPED_TRACE(overTorque ? "command torque above 600" : "torques within 600");
    if (overTorque) {
      ASSERT_TRUE(a.rig.tickUntil([&] { return !a.controller().moving.load(); }, 5.0));
      ASSERT_TRUE(a.softReset());
      a.rig.tick(400);
      a.recorder.settle();
      a.recorder.clear();
    }
    int violations = 0;
    while (safetyEvents(a.recorder).empty() && violations < 100) {
      // The joint is reported fast while it stays where it is.
      ZorvSimulation::Vector6d qdot = ZorvSimulation::Vector6d::Zero();
      qdot[4] = 3.3;
      a.rig.bus().arm().setState(pose, qdot);
      // The previous command as the 41st check sees it.
      if (overTorque && violations == 40) a.controller().robot.tau[2] = 650.0;
      a.rig.tick(1);
      if (axis.velocity > axis.maxVelocity) ++violations;
    }
    const auto events = safetyEvents(a.recorder);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(violations, 41);
    EXPECT_EQ(events[0].code, 3);
    EXPECT_EQ(events[0].sub, 4);
    // The measured velocity, over the limit of 179°/s.
    EXPECT_GT(events[0].value, 179);
    EXPECT_LE(events[0].value, static_cast<int>(3.3 * kRadToDeg));
    a.rig.bus().arm().setState(pose, ZorvSimulation::Vector6d::Zero());
    a.rig.tick(40);
    if (overTorque)
      EXPECT_TRUE(a.drivesOff());
    else
      EXPECT_TRUE(a.rig.allServos(1));
  }
}

// A collision during a program's joint move: the joint is pushed on the
// simulated arm; the reaction follows the program's collision policy.
TEST(ControlTaskSafety, CollisionDuringAProgramMoveByPolicy) {
  using TOLMZorv::HRI::ProgramManager;
  struct Row {
    int policy;  ///< -1: no program
    bool published;
    bool programRunning, programPaused;
    int cmodeAfter;  ///< right after the reaction; -1: the move goes on
  };
  const Row rows[] = {
      {-1, true, false, false, TOLMZorv::CMODE_SAFE_STOP},
      {0, true, true, true, TOLMZorv::CMODE_SAFE_STOP},
      {1, true, true, true, TOLMZorv::CMODE_SAFE_STOP},
      {2, true, false, false, TOLMZorv::CMODE_SAFE_STOP},
      {3, false, true, false, -1},
  };
  // One task for all rows (its start-up is most of a row's time): after each
  // row's stop the arm is put back where it started and a soft reset
  // switches the servos on again, clearing the latch and the collision
  // monitor; the last row's move goes on and needs none.
  ArmedTask a(15.2, 4000);
  // The rigid arm, and a controller that knows it has no friction to
  // carry: the two pushed joints' estimates then rise alike and cross in
  // the same cycle (with the joints' friction, joint 2's crosses a cycle
  // before joint 3's).
  a.rig.bus().arm().coulombFriction.setZero();
  a.rig.bus().arm().viscousFriction.setZero();
  TOLMZorv::ZorvController& c = a.controller();
  c.jointFriction = TOLMZorv::JointFriction::none();
  const ZorvSimulation::Vector6d home = a.rig.bus().arm().q;
  for (const Row& row : rows) {
    SCOPED_TRACE("policy " + std::to_string(row.policy));
    if (&row != &rows[0]) {
      ASSERT_TRUE(a.rig.tickUntil([&] { return !c.moving.load(); }, 5.0));
      for (int j = 0; j < 6; ++j) c.robot.servo[j] = 0;
      a.rig.tick(8);
      a.rig.bus().arm().setState(home, ZorvSimulation::Vector6d::Zero());
      a.rig.tick(8);
      ASSERT_TRUE(a.softReset());
      a.rig.tick(400);
      a.recorder.settle();
      a.recorder.clear();
      ASSERT_EQ(a.task().collision.detectedJoint, -1);
    }
    for (int j = 0; j < 6; ++j) ASSERT_TRUE(c.updateCollisionThreshold(j, 5, 1, 5, 1, 5, 1, 1, 1));
    ProgramManager& programs = *ProgramManager::getInstance();
    double q[6];
    for (int j = 0; j < 6; ++j) q[j] = c.robot.q[j];
    std::shared_ptr<TOLMZorv::HRI::RobotProgram::Program> program;
    if (row.policy >= 0) {
      std::string error;
      ASSERT_TRUE(programs.acquireProgramRefRight(false));
      ASSERT_NE(programs.loadDruxoProgram(ZorvTesting::oneMoveProgram(q, row.policy), error), nullptr) << error;
      program = programs.getCurrentProgramShared();
      ASSERT_TRUE(program->execute());
      programs.releaseProgramRefRight();
    } else {
      programs.releaseCurrentProgram();
      double target[6];
      for (int j = 0; j < 6; ++j) target[j] = q[j] + (j == 0 ? 0.3 : 0.0);
      ASSERT_EQ(c.jointMoveTo(target, 4.0, 1), 0);
    }
    ASSERT_TRUE(a.rig.tickUntilWall([&] { return c.moving.load(); }, 60.0, 5.0));
    const int moveMode = c.cmode.load();  // 9 for the program's timed move, 1 for the path
    a.rig.tick(400);
    ASSERT_TRUE(safetyEvents(a.recorder).empty());
    // Joints 1 and 2 pushed at once: the higher one is reported.
    ZorvSimulation::Vector6d push = ZorvSimulation::Vector6d::Zero();
    push[1] = 30.0;
    push[2] = 30.0;
    a.rig.bus().setExternalTorque(push);
    const uint64_t blocking = TOLMPlatform::RealtimeThread::blockingLocks();
    const bool tripped = a.rig.tickUntil([&] { return a.task().collision.detectedJoint >= 0; }, 0.5);
    a.rig.bus().setExternalTorque(ZorvSimulation::Vector6d::Zero());
    ASSERT_TRUE(tripped);
    EXPECT_EQ(TOLMPlatform::RealtimeThread::blockingLocks(), blocking) << "the reaction took a blocking lock";
    EXPECT_EQ(a.task().collision.detectedJoint, 2);
    if (row.cmodeAfter < 0) {
      a.rig.tick(40);
      EXPECT_EQ(c.cmode.load(), moveMode) << "the move goes on";
    } else {
      // The reaction's stop is applied in the detecting cycle, or, when a
      // command held the cycle's lock just then, as a request in a following
      // one: wait for it by the wall clock. Looked at every 4 cycles, the
      // change is seen well within the safe stop's 50 ms.
      ASSERT_TRUE(a.rig.tickUntilWall([&] { return c.cmode.load() != moveMode; }, 30.0, 1.0));
      EXPECT_EQ(c.cmode.load(), row.cmodeAfter);
    }
    const auto events = safetyEvents(a.recorder);
    if (row.published) {
      ASSERT_EQ(events.size(), 1u) << codes(events);
      EXPECT_EQ(events[0].code, 1);
      EXPECT_EQ(events[0].sub, 2);
      EXPECT_GT(events[0].value, 0);
      EXPECT_EQ(events[0].third, moveMode);
    } else {
      EXPECT_TRUE(events.empty()) << codes(events);
    }
    if (program) {
      EXPECT_EQ(program->isRunning(), row.programRunning);
      EXPECT_EQ(program->isPaused(), row.programPaused);
    }
    EXPECT_TRUE(a.rig.allServos(1)) << "a collision is never a hard stop";
    program.reset();
    programs.releaseCurrentProgram();
  }
}

// Sensitivity above 5 detects nothing, but the window still advances.
TEST(ControlTaskSafety, SensitivitySixDetectsNothingButTheWindowAdvances) {
  ArmedTask a(15.2, 4000);
  TOLMZorv::ZorvController& c = a.controller();
  for (int j = 0; j < 6; ++j) ASSERT_TRUE(c.updateCollisionThreshold(j, 5, 1, 5, 1, 5, 1, 1, 1));
  c.collisionLevel = 6;
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 0 ? 0.3 : 0.0);
  ASSERT_EQ(c.jointMoveTo(target, 4.0, 1), 0);
  a.rig.tick(400);
  ZorvSimulation::Vector6d push = ZorvSimulation::Vector6d::Zero();
  push[1] = 30.0;
  a.rig.bus().setExternalTorque(push);
  a.rig.tick(1000);
  ASSERT_EQ(c.cmode.load(), TOLMZorv::CMODE_JOINT_PATH);
  EXPECT_DOUBLE_EQ(a.task().collision.history[0][1], c.carried.collisionEstimate[1]);
  EXPECT_GT(TOLMControl::CollisionWindow::mean(a.task().collision.history, 1), 12.0);
  a.rig.bus().setExternalTorque(ZorvSimulation::Vector6d::Zero());
  EXPECT_TRUE(safetyEvents(a.recorder).empty()) << codes(safetyEvents(a.recorder));
  EXPECT_EQ(a.task().collision.detectedJoint, -1);
}

// The torque pushed onto the base joint of the simulated arm during a joint
// move of the wrist at which each sensitivity level trips. The estimate settles at half
// the applied torque, so a level trips at about 2 x threshold x (1 + 0.1 x
// (level - 3)): here (threshold 5 + 3 x 1 = 8 N·m) 12.8, 14.4, 16.0, 17.6
// and 19.2 N·m; 5 % below that nothing is detected, 5 % above it is. (Under
// the sanitizers each level is tried on one side, below and above in turn:
// platform/testing/TestTables.h.)
TEST(ControlTaskSafety, TripTorqueOfEachSensitivityLevel) {
  ArmedTask a(15.2, 4000);
  TOLMZorv::ZorvController& c = a.controller();
  // A low threshold on the base joint only.
  ASSERT_TRUE(c.updateCollisionThreshold(0, 5, 1, 5, 1, 5, 1, 1, 1));
  ASSERT_EQ(c.jointVelLevel.load(), 3);
  const double threshold = 5.0 + 3.0 * 1.0;
  double sign = 1.0;
  for (int level = 1; level <= 5; ++level) {
    const double trip = 2.0 * threshold * (1.0 + 0.1 * (level - 3));
    for (const double share : ZorvTesting::variantsOfRow({0.95, 1.05}, level - 1)) {
      SCOPED_TRACE("level " + std::to_string(level) + " at " + std::to_string(share * trip) + " N·m");
      double target[6];
      for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 3 ? 0.3 * sign : 0.0);
      sign = -sign;
      c.collisionLevel = level;
      ASSERT_EQ(c.jointMoveTo(target, 4.0, 1), 0);
      a.rig.tick(400);
      ASSERT_EQ(c.cmode.load(), TOLMZorv::CMODE_JOINT_PATH) << codes(a.recorder.events());
      ZorvSimulation::Vector6d push = ZorvSimulation::Vector6d::Zero();
      push[0] = share * trip;
      a.rig.bus().setExternalTorque(push);
      const bool tripped = a.rig.tickUntil([&] { return !safetyEvents(a.recorder).empty(); }, 0.15);
      a.rig.bus().setExternalTorque(ZorvSimulation::Vector6d::Zero());
      // The estimate swings when the move ends: the check is off from here.
      c.collisionLevel = 6;
      EXPECT_EQ(tripped, share > 1.0) << codes(safetyEvents(a.recorder)) << " after " << a.task().taskTime();
      if (tripped) {
        const auto events = safetyEvents(a.recorder);
        EXPECT_EQ(events[0].code, 1);
        EXPECT_EQ(events[0].sub, 0);
        ASSERT_TRUE(a.softReset());
        a.recorder.clear();
      }
      ASSERT_TRUE(a.rig.tickUntil([&] { return !c.moving.load() && c.cmode.load() == 0; }, 5.0));
      a.rig.tick(400);  // the window forgets the end of the move
    }
  }
}

// Events 92 and 300/1 reset the monitors at the next cycle: after a reset a
// condition is published again within 5 s; 300/1 leaves the collision
// monitor alone.
TEST(ControlTaskSafety, ResetEventsClearTheMonitors) {
  // The cycle runs only where the test says: the threads that take part
  // (emergency line, event bus, reset) are waited for in wall time without
  // cycles, so every task time below is a count of the test's own ticks.
  ArmedTask a;
  TOLMZorv::ZorvControlTask& task = a.task();
  auto& bus = *TOLMZorv::Events::EventGenerator::getInstance();
  auto& chip = ZorvSimulation::SimulatedSuperIO::instance();
  const auto waitWall = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  };
  // Pressed: raised by the next cycles (the event may reach the recorder
  // from another thread).
  const auto press = [&](size_t events) {
    chip.setEmergencyInput(true);
    ASSERT_TRUE(waitWall([&] { return ArmedTask::io().getEmgDI(); }));
    ASSERT_TRUE(a.rig.tickUntil(
        [&] { return safetyEvents(a.recorder).size() == events || task.lastSafetyEvent.code == 0; }, 0.05));
    ASSERT_TRUE(waitWall([&] { return safetyEvents(a.recorder).size() == events; }));
  };
  press(1);
  chip.setEmergencyInput(false);
  ASSERT_TRUE(waitWall([&] { return !ArmedTask::io().getEmgDI(); }));
  EXPECT_EQ(task.lastSafetyEvent.code, 0);
  const double firstTime = task.lastSafetyEventTime;

  task.collision.peakMean[3] = 12.5;
  task.collision.detectedJoint = 3;
  TOLMZorv::Events::_Event ready;
  ready.type = 4;
  ready.code = 300;
  ready.argInt[0] = 1;
  bus.publishEvent(ready);
  ASSERT_TRUE(waitWall([&] { return task.monitorResetRequest.load() != 0; }));
  a.rig.tick(1);
  EXPECT_EQ(task.lastSafetyEvent.code, -1);
  EXPECT_EQ(task.collision.detectedJoint, 3) << "the collision monitor stays";
  EXPECT_EQ(task.collision.peakMean[3], 12.5);
  EXPECT_NEAR(task.lastSafetyEventTime, task.taskTime(), 0.001);

  // Not ready (sub-code 0) resets nothing.
  task.lastSafetyEvent.code = 0;
  ready.argInt[0] = 0;
  bus.publishEvent(ready);
  a.recorder.settle();
  a.rig.tick(8);
  EXPECT_EQ(task.lastSafetyEvent.code, 0);

  // A soft reset switches the servos on again and publishes 92, which clears
  // the last event and the collision monitor.
  ASSERT_TRUE(a.softReset(true));
  EXPECT_EQ(task.lastSafetyEvent.code, -1);
  EXPECT_EQ(task.collision.detectedJoint, -1);
  EXPECT_EQ(task.collision.peakMean[3], 0.0);

  // Pressed again within 5 s of the first: published again.
  press(2);
  EXPECT_LT(task.taskTime(), firstTime + 5.0);
  EXPECT_EQ(safetyEvents(a.recorder)[1].code, 0);
  a.rig.tick(4);
  EXPECT_TRUE(a.drivesOff());
}

// The reactions of the codes no check raises (8, 9, 14, 16, 20, the default
// codes and -1), raised between two cycles as the cycle would raise them: in
// order, so that the latch the first event sets shows the latch rules of 8
// and 16.
TEST(ControlTaskSafety, ReactionsOfTheCodesWithoutARaiser) {
  ArmedTask a;
  TOLMZorv::ZorvController& c = a.controller();
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 3 ? 0.2 : 0.0);
  ASSERT_EQ(c.jointMoveTo(target, 4.0, 1), 0);
  a.rig.tick(200);
  ASSERT_TRUE(c.moving.load());

  // -1: nothing at all.
  a.task()._handleEmergencyEvent(-1, 3, 77);
  a.rig.tick(8);
  EXPECT_TRUE(safetyEvents(a.recorder).empty());
  EXPECT_EQ(c.cmode.load(), TOLMZorv::CMODE_JOINT_PATH);
  // 14 without a program: the slow stop; published and latched.
  a.task()._handleEmergencyEvent(14, 3, 77);
  a.rig.tick(8);
  EXPECT_EQ(c.cmode.load(), TOLMZorv::CMODE_SLOW_STOP);
  EXPECT_TRUE(a.rig.allServos(1));
  ASSERT_EQ(safetyEvents(a.recorder).size(), 1u);
  EXPECT_EQ(safetyEvents(a.recorder)[0].third, TOLMZorv::CMODE_JOINT_PATH);
  ASSERT_TRUE(c.emergencyLatch.load());

  // The emergency input (0) acts while latched too: the button switches the
  // drives off whatever stop came before it.
  const struct {
    int code;
    bool acts;
  } rows[] = {{8, false}, {16, false}, {0, true},  {9, true}, {20, true},
              {11, true}, {50, true},  {81, true}, {-7, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE("code " + std::to_string(row.code));
    auto readyEvents = [&] {
      size_t n = 0;
      for (const RecordedEvent& e : a.recorder.events(4, 300)) n += e.sub == 1;
      return n;
    };
    const size_t ready = readyEvents();
    const bool servosWereOff = a.rig.allServos(0);
    for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
    ASSERT_TRUE(a.rig.tickUntil([&] { return a.rig.allServos(1); }, 1.0));
    // Ready again (it clears the record of the last event): taken up first.
    if (servosWereOff) {
      ASSERT_TRUE(a.rig.tickUntilWall([&] { return readyEvents() > ready; }, 30.0));
    }
    a.rig.tick(8);
    const size_t before = safetyEvents(a.recorder).size();
    a.task()._handleEmergencyEvent(row.code, 3, 77);
    a.rig.tick(8);
    const auto events = safetyEvents(a.recorder);
    if (!row.acts) {
      EXPECT_EQ(events.size(), before) << "latched: none, no event";
      EXPECT_TRUE(a.rig.allServos(1));
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << codes(events);
    EXPECT_EQ(events.back().code, row.code);
    EXPECT_EQ(events.back().sub, 3);
    EXPECT_EQ(events.back().value, 77);
    EXPECT_TRUE(a.drivesOff());
    // Again within 5 s (and before the robot is ready again, which would
    // clear the record): no second publication.
    a.task()._handleEmergencyEvent(row.code, 3, 78);
    a.rig.tick(8);
    EXPECT_EQ(safetyEvents(a.recorder).size(), before + 1);
    EXPECT_TRUE(a.drivesOff());
  }
}

// Integers in events: truncated toward zero, saturated, not a number as 0.
TEST(ControlTaskSafety, EventIntegersAreDefinedForAnyValue) {
  using Task = TOLMZorv::ZorvControlTask;
  const struct {
    double radians;
    int32_t degrees;
  } cases[] = {{0.2, 11},           {-0.2, -11},       {3.08, 176},          {1e300, INT32_MAX},
               {-1e300, INT32_MIN}, {std::nan(""), 0}, {INFINITY, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(Task::eventDegrees(c.radians), c.degrees) << c.radians;
  EXPECT_EQ(Task::eventInt(101.2), 101);
  EXPECT_EQ(Task::eventInt(-650.9), -650);
  EXPECT_EQ(Task::eventInt(-std::nan("")), 0);
}

// A command holds the controller's lock for 200 cycles (50 ms at 4 kHz) while
// the emergency input goes active: no cycle waits for it (each ends within its
// budget), the drives are switched off within two cycles, the emergency is
// published once, and no blocking lock is taken on the real-time thread. The
// rest of the stop (the hold, the move's end) follows once the lock is free.
TEST(ControlTaskFaultReaction, EmergencyReachesTheDrivesWhileACommandHoldsTheControllerLock) {
  // The holder lets go only when the test says so (or after 5 s): a cycle that
  // waited for it would last that long. The budget is far below that and far
  // above what a lock-step cycle takes under the sanitizers on a busy machine,
  // where a descheduled cycle was seen to take 17 ms (the cycle's own speed
  // is the benchmarks' business).
  constexpr uint64_t kBudgetNs = 500000000;
  constexpr int kHeldCycles = 200;
  ArmedTask a;
  TOLMZorv::ZorvController& c = a.controller();
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 3 ? 0.3 : 0.0);
  ASSERT_EQ(c.jointMoveTo(target, 4.0, 1), 0);
  a.rig.tick(200);
  ASSERT_TRUE(c.moving.load());
  const uint64_t blocking = TOLMPlatform::RealtimeThread::blockingLocks();

  int withinBudget = 0, stoppedAfter = -1;
  uint64_t longest = 0;
  {
    ZorvTesting::CycleLockHolder command(c);
    // The input as the emergency-line thread reads it, and its flag at once.
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(true);
    ArmedTask::io().setEmgDI(true);
    for (int k = 1; k <= kHeldCycles; ++k) {
      a.rig.tick(1);
      const uint64_t duration = a.task().getLastCycleDuration();
      longest = std::max(longest, duration);
      if (duration < kBudgetNs) ++withinBudget;
      if (stoppedAfter < 0 && a.drivesOff()) stoppedAfter = k;
    }
    EXPECT_FALSE(command.released.load()) << "a cycle waited for the command";
    EXPECT_EQ(c.cmode.load(), TOLMZorv::CMODE_JOINT_PATH) << "the rest of the stop waits for the lock";
  }
  EXPECT_EQ(withinBudget, kHeldCycles) << "longest cycle " << longest << " ns";
  std::printf(
      "While the command held the lock: %d of %d cycles within %llu ns, the longest %llu ns; drives off "
      "after %d cycle(s)\n",
      withinBudget, kHeldCycles, static_cast<unsigned long long>(kBudgetNs), static_cast<unsigned long long>(longest),
      stoppedAfter);
  EXPECT_GE(stoppedAfter, 1);
  EXPECT_LE(stoppedAfter, 2);
  for (int j = 1; j <= 6; ++j) EXPECT_TRUE(a.rig.bus().brakeEngaged(j)) << j;

  a.rig.tick(40);
  EXPECT_EQ(c.cmode.load(), TOLMZorv::CMODE_HOLD);
  EXPECT_FALSE(c.moving.load());
  EXPECT_TRUE(c.emergencyLatch.load());
  EXPECT_TRUE(a.drivesOff());
  a.recorder.settle();
  size_t emergencies = 0;
  for (const RecordedEvent& e : safetyEvents(a.recorder)) emergencies += e.code == 0;
  EXPECT_EQ(emergencies, 1u) << codes(safetyEvents(a.recorder));
  const auto moves = a.recorder.events(4, 301);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().sub, 6) << "the move ends as emergency-stopped";
  EXPECT_EQ(TOLMPlatform::RealtimeThread::blockingLocks(), blocking);
}

// A torque command that is not a number (forced into the controller's output
// through its held position) is a safety condition like a drive fault: the
// drives go off with their brakes holding in the same cycle, the condition is
// published once and latched, and the arm does not fall. A reset switches the
// servos on again with finite torques.
TEST(ControlTaskFaultReaction, ANonFiniteTorqueCommandStopsTheArmWithTheBrakesHolding) {
  ArmedTask a;
  TOLMZorv::ZorvControlTask& task = a.task();
  TOLMZorv::ZorvController& c = a.controller();
  const ZorvSimulation::Vector6d before = a.rig.bus().arm().q;
  c.qhold[2] = std::nan("");
  a.rig.tick(1);
  EXPECT_TRUE(a.drivesOff()) << "switched off in the cycle that computed it";
  a.rig.tick(400);  // 0.1 s: a falling arm would be far away by now
  for (int j = 1; j <= 6; ++j) EXPECT_TRUE(a.rig.bus().brakeEngaged(j)) << j;
  EXPECT_LT((a.rig.bus().arm().q - before).cwiseAbs().maxCoeff(), 0.01);
  EXPECT_TRUE(c.emergencyLatch.load());
  a.rig.tickTo(task.taskTime() + 6.0);  // beyond the repeat interval: still once
  auto events = safetyEvents(a.recorder);
  ASSERT_EQ(events.size(), 1u) << codes(events);
  EXPECT_EQ(events[0].code, TOLMZorv::ZorvControlTask::kNonFinite);
  EXPECT_EQ(events[0].value, TOLMZorv::ZorvControlTask::kNonFiniteTorque);
  EXPECT_EQ(events[0].third, TOLMZorv::CMODE_HOLD);

  ASSERT_TRUE(a.softReset());
  a.rig.tick(400);
  EXPECT_TRUE(a.rig.allServos(1));
  for (int j = 0; j < 6; ++j) EXPECT_TRUE(std::isfinite(c.robot.tau[j])) << j;
  EXPECT_LT((a.rig.bus().arm().q - before).cwiseAbs().maxCoeff(), 0.01);
  EXPECT_EQ(safetyEvents(a.recorder).size(), 1u) << codes(safetyEvents(a.recorder));
}

namespace {

/// Sends a direct-control request to the running task and runs cycles until
/// its answer arrives (the server waits for the cycle to apply a setting).
DcpTesting::Answer callTickingRaw(ArmedTask& a, DcpTesting::Client& client, int32_t cmd,
                                  const DcpTesting::Bytes& data) {
  DcpTesting::Request request;
  request.cmd = cmd;
  request.data = data;
  if (!client.sendRaw(request.bytes())) return DcpTesting::Answer();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return client.read(10.0);
    a.rig.tick(4);
  }
  return DcpTesting::Answer();
}

DcpTesting::Answer callTicking(ArmedTask& a, DcpTesting::Client& client, int32_t cmd,
                               const std::vector<double>& values = {}) {
  DcpTesting::Bytes data;
  for (double v : values) DcpTesting::append(data, v);
  return callTickingRaw(a, client, cmd, data);
}

}  // namespace

// Finite but absurd poses sent over the direct-control protocol (a real
// client on loopback, written from the wire format) are refused with the
// protocol's refusal code and change nothing; a plausible TCP is taken. The
// reproduction: a TCP 1e308 m along y, then a task move by 1 cm, used to drop
// the arm under gravity; now the TCP is refused and the move goes 1 cm.
TEST(ControlTaskFaultReaction, AbsurdPosesOverTheDirectControlProtocolAreRefused) {
  constexpr double kDeg = 57.29577951308232;
  constexpr int32_t kRefused = 9;
  ArmedTask a;
  TOLMZorv::ZorvController& c = a.controller();
  ASSERT_GT(a.task().dcpServer.boundPort(), 0);
  DcpTesting::Client client(a.task().dcpServer.boundPort());
  ASSERT_GE(client.fd(), 0);
  const struct {
    const char* what;
    int32_t cmd;
    std::vector<double> values;  ///< x, y, z (m), u, v, w (degrees on the wire)
    bool taken;
  } rows[] = {
      {"TCP 1e308 m along y", 100, {0, 1e308, 0, 0, 0, 0}, false},
      {"TCP turned by 1e6 rad", 100, {0, 0, 0, 1e6 * kDeg, 0, 0}, false},
      {"TCP 2.5 m along x", 100, {2.5, 0, 0, 0, 0, 0}, false},
      {"TCP compensation 1e308 m along x", 102, {1e308, 0, 0, 0, 0, 0}, false},
      {"reference frame at x = -1e6 m", 104, {-1e6, 0, 0, 0, 0, 0}, false},
      {"reference frame turned by 1e6 rad", 104, {0, 0, 0, 0, 0, 1e6 * kDeg}, false},
      {"TCP 0.1 m along z", 100, {0, 0, 0.1, 0, 0, 0}, true},
      {"TCP reset", 101, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const TOLMZorv::ZorvController::TCPSetting tcpBefore = c.tcpSetting;
    const int frameBefore = c.refFrameSetting.type;
    const DcpTesting::Answer answer = callTicking(a, client, row.cmd, row.values);
    ASSERT_TRUE(answer.ok);
    if (row.taken) {
      EXPECT_EQ(answer.cmd(), row.cmd) << answer.code();
      continue;
    }
    EXPECT_TRUE(answer.error());
    EXPECT_EQ(answer.code(), kRefused);
    a.rig.tick(8);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.tcpSetting.defaultTcp[i], tcpBefore.defaultTcp[i]) << i;
    EXPECT_EQ(c.tcpSetting.compensated, tcpBefore.compensated);
    EXPECT_EQ(c.refFrameSetting.type, frameBefore);
  }
  EXPECT_EQ(c.tcpSetting.defaultTcp[2], 0.0) << "reset";

  // The reproduction.
  const double x0 = c.p[3], y0 = c.p[4], z0 = c.p[5];
  const ZorvSimulation::Vector6d q0 = a.rig.bus().arm().q;
  EXPECT_EQ(callTicking(a, client, 100, {0, 1e308, 0, 0, 0, 0}).code(), kRefused);
  const DcpTesting::Answer move = callTicking(a, client, 12, {0.01, 0, 0, 0, 0, 0});
  ASSERT_EQ(move.cmd(), 12) << move.code();
  ASSERT_TRUE(a.rig.tickUntil([&] { return c.moving.load(); }, 1.0));
  ASSERT_TRUE(a.rig.tickUntil([&] { return !c.moving.load(); }, 10.0));
  a.rig.tick(40);
  EXPECT_TRUE(safetyEvents(a.recorder).empty()) << codes(safetyEvents(a.recorder));
  EXPECT_TRUE(a.rig.allServos(1));
  a.recorder.settle();
  std::string motion;
  for (const RecordedEvent& e : a.recorder.events())
    if (e.type == 4) motion += "(" + std::to_string(e.code) + "," + std::to_string(e.sub) + ") ";
  EXPECT_LT((Eigen::Vector3d(c.p[3], c.p[4], c.p[5]) - Eigen::Vector3d(x0 + 0.01, y0, z0)).norm(), 0.005)
      << "from " << x0 << " " << y0 << " " << z0 << " to " << c.p[3] << " " << c.p[4] << " " << c.p[5]
      << "; motion events " << motion;
  // The arm was not dropped: it used to fall 115 degrees before the position
  // limit switched it off.
  EXPECT_LT((a.rig.bus().arm().q - q0).cwiseAbs().maxCoeff(), 0.5);
  EXPECT_EQ(a.task().nonFiniteCommands.load(), 0u);
}

namespace {

/// A tool whose centre of mass lies 1e308 m out, planted straight into the
/// controller's model (the way a setter or file reader without bounds would
/// install it): every torque command it yields is not a number.
void plantAbsurdTool(TOLMZorv::ZorvController& c) {
  std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
  c.robot.attachTool(1.0, 1e308, 0.0, 0.0);
}

/// Publishes a soft-reset request (event 90) and runs cycles one at a time
/// until the reset has ended (event 92 or 94 seen and the reset's thread
/// done, at most 60 s of wall time), calling `eachCycle` after every one; the
/// reset's waits run at a tenth of their length. The code of the end, 0 when
/// none came.
int softResetWatched(ArmedTask& a, const std::function<void()>& eachCycle) {
  const size_t done = a.recorder.events(0, 92).size(), failed = a.recorder.events(0, 94).size();
  setenv("ZORV_DELAY_SCALE", "0.1", 1);
  TOLMZorv::Events::_Event reset;
  reset.type = 0;
  reset.code = 90;
  TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(reset);
  int end = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((end == 0 || !a.resetEnded()) && std::chrono::steady_clock::now() < limit) {
    a.rig.tick(1);
    eachCycle();
    if (a.recorder.events(0, 92).size() > done) end = 92;
    if (a.recorder.events(0, 94).size() > failed) end = 94;
  }
  setenv("ZORV_DELAY_SCALE", "0", 1);
  return end;
}

}  // namespace

// The reproduction of the absurd tool (centre of mass 1e308 m out, then a
// sound one, then a soft reset), with the tool planted in the model so that
// it does not depend on the setters' bounds. The drives go off with their
// brakes holding in the cycle that computed the torque; while the tool is in
// place no switch-on path switches a joint on: a soft reset fails, the
// pendant's and the direct-control protocol's servo commands are refused,
// each naming the value that is not a number, and in no cycle is a brake
// released. Once a sound tool is set through the controller's setter, one
// soft reset brings the arm back: ready, and a move goes where it is sent.
TEST(ControlTaskFaultReaction, AnAbsurdToolReleasesNoBrakeAndOneResetAfterASoundToolRecovers) {
  ArmedTask a;
  TOLMZorv::ZorvControlTask& task = a.task();
  TOLMZorv::ZorvController& c = a.controller();
  ZorvSimulation::SimulatedBus& bus = a.rig.bus();
  const ZorvSimulation::Vector6d before = bus.arm().q;
  int releasedBrakes = 0;
  const auto watchBrakes = [&] {
    for (int j = 1; j <= 6; ++j) releasedBrakes += bus.brakeEngaged(j) ? 0 : 1;
  };

  plantAbsurdTool(c);
  a.rig.tick(1);
  EXPECT_TRUE(a.drivesOff()) << "switched off in the cycle that computed the torque";
  for (int k = 0; k < 40; ++k) {
    a.rig.tick(1);
    watchBrakes();
  }
  char why[128];
  ASSERT_TRUE(c.servoOnRefused(why, sizeof why));
  EXPECT_NE(std::string(why).find("is not a number"), std::string::npos) << why;

  // A soft reset while the tool is in place fails, switching nothing on.
  EXPECT_EQ(softResetWatched(a, watchBrakes), 94);
  for (int k = 0; k < 400; ++k) {
    a.rig.tick(1);
    watchBrakes();
  }
  EXPECT_TRUE(a.rig.allServos(0));

  // The pendant and the direct-control protocol are refused, naming why.
  PendantTest::Client pendant;
  ASSERT_TRUE(pendant.connect(task.druxoWorker.serverSocket().localPort()));
  Json::Value on;
  on["jointIdx"] = 2;
  on["state"] = 1;
  const std::string answer = pendant.call("setServoOnOff", on)["message"].asString();
  EXPECT_EQ(answer.rfind("Servo on refused: ", 0), 0u) << answer;
  EXPECT_NE(answer.find("is not a number"), std::string::npos) << answer;
  DcpTesting::Client client(task.dcpServer.boundPort());
  ASSERT_GE(client.fd(), 0);
  const DcpTesting::Answer servo = callTickingRaw(a, client, 3, DcpTesting::Bytes{1, 1, 1, 1, 1, 1});
  ASSERT_TRUE(servo.ok);
  EXPECT_TRUE(servo.error());
  EXPECT_EQ(servo.code(), 9);
  for (int k = 0; k < 400; ++k) {
    a.rig.tick(1);
    watchBrakes();
  }
  EXPECT_TRUE(a.rig.allServos(0));
  EXPECT_EQ(releasedBrakes, 0) << "brake-released joint-cycles while the torque was not a number";
  EXPECT_LT((bus.arm().q - before).cwiseAbs().maxCoeff(), 0.01);

  // A sound tool through the setter, then one soft reset.
  ASSERT_EQ(c.updateToolProperty(0.0, 0.0, 0.0, 0.0), 1);
  a.rig.tick(4);
  EXPECT_FALSE(c.servoOnRefused(why, sizeof why)) << why;
  ASSERT_TRUE(a.softReset());
  a.rig.tick(400);
  EXPECT_TRUE(a.rig.allServos(1));
  EXPECT_TRUE(task.readyReported);
  EXPECT_FALSE(c.emergencyLatch.load());
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 3 ? 0.2 : 0.0);
  ASSERT_EQ(c.jointMoveTo(target, 1.0, 1), 0);
  ASSERT_TRUE(a.rig.tickUntil([&] { return c.moving.load(); }, 0.1));
  ASSERT_TRUE(a.rig.tickUntil([&] { return !c.moving.load(); }, 5.0));
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(bus.arm().q[j], target[j], 0.005) << j;
  const auto events = safetyEvents(a.recorder);
  ASSERT_EQ(events.size(), 1u) << codes(events);
  EXPECT_EQ(events[0].code, TOLMZorv::ZorvControlTask::kNonFinite);
  EXPECT_EQ(events[0].value, TOLMZorv::ZorvControlTask::kNonFiniteTorque);
}

// The drives' invariant holds whatever else says otherwise: the emergency
// latch (the reaction to code 31 is not repeated while it is set), the repeat
// window of the same condition, or a switch-on request in the same cycle. The
// joints whose torque command is not a number are off, with their brakes
// holding and control word 0, after the cycle that computed it.
TEST(ControlTaskFaultReaction, ANonFiniteTorqueIsCutWhateverTheLatchTheRepeatWindowOrASwitchOn) {
  struct Row {
    const char* what;
    bool latched;
    int servo;  ///< the servo state every joint has when the command turns bad
    bool repeated;
  };
  const Row rows[] = {
      {"latched, servos on", true, 1, false},
      {"latched, a switch-on requested", true, 2, false},
      {"a switch-on requested", false, 2, false},
      {"the same condition published 1 s before, servos on", false, 1, true},
  };
  ArmedTask a;
  TOLMZorv::ZorvControlTask& task = a.task();
  TOLMZorv::ZorvController& c = a.controller();
  const TOLMZorv::Zorv7::ToolSetting sound = c.robot.readToolSetting();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.servo == 2) {
      // Drives disabled first: the request is one the cycle has yet to act on.
      for (int j = 0; j < 6; ++j) c.robot.servo[j] = 0;
      a.rig.tick(8);
    }
    c.emergencyLatch = row.latched;
    // Latched after the same condition: its reaction is not repeated.
    if (row.repeated || row.latched) {
      task.lastSafetyEvent.code = TOLMZorv::ZorvControlTask::kNonFinite;
      task.lastSafetyEvent.argInt[0] = 0;
      task.lastSafetyEventTime = task.taskTime() - 1.0;
    }
    // The last joint stays off: with all six on, the robot-ready event would
    // clear the last safety event and let the reaction act first.
    for (int j = 0; j < 5; ++j) c.robot.servo[j] = row.servo;
    c.robot.servo[5] = 0;
    c.robot.brake[5] = 1;
    plantAbsurdTool(c);
    a.rig.tick(1);
    EXPECT_EQ(c.nonFiniteFound.load() / 8, TOLMZorv::ZorvController::kNonFiniteTorque);
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(c.robot.servo[j].load(), 0) << j;
      EXPECT_EQ(c.robot.brake[j].load(), 1) << j;
      EXPECT_EQ(a.rig.bus().controlWord(j + 1), 0) << j;
    }
    a.rig.tick(40);
    for (int j = 1; j <= 6; ++j) EXPECT_TRUE(a.rig.bus().brakeEngaged(j)) << j;

    // Back to a sound arm with its servos on.
    {
      std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
      c.robot.installToolSetting(sound);
    }
    a.rig.tick(4);
    c.emergencyLatch = false;
    task.monitorResetRequest.fetch_or(TOLMZorv::ZorvControlTask::kResetLastEvent);
    for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
    ASSERT_TRUE(a.rig.tickUntil([&] { return a.rig.allServos(1); }, 1.0));
    a.rig.tick(400);
  }
}

namespace {

/// A 300 kg tool on the flange axis, planted straight into the controller's
/// model (past every setter's bound): the gravity torque the shoulder and
/// elbow would need lies far above the 600 N·m limit, the base joint's and
/// the flange joint's stay near zero.
void plantHeavyTool(TOLMZorv::ZorvController& c) {
  std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(c.cycleState);
  c.robot.attachTool(300.0, 0.0, 0.0, 0.05);
}

}  // namespace

// A reset is all or nothing, whatever makes it fail: a torque command above
// its limit (a switch-on onto it is refused, so nothing comes on at all), a
// drive that will not switch on, or a drive fault raised by a joint the
// reset switched on (its reaction switches every joint off, and the stages
// used to go on switching the rest on). Outside the reset's own run no cycle
// has some joints on and others off; the failed reset ends with every joint
// off, control word 0 and brakes holding, the robot not ready; with the cause
// gone, one soft reset brings every joint on and the robot ready.
TEST(ControlTaskFaultReaction, AResetThatFailsLeavesEveryJointOffWhateverTheCause) {
  struct Row {
    const char* what;
    std::function<void(ArmedTask&)> cause, cure;
    bool nothingComesOn;  ///< no joint's brake is ever released by the reset
  };
  TOLMZorv::Zorv7::ToolSetting sound{};
  const Row rows[] = {
      {"a torque command above its limit", [&](ArmedTask& a) { plantHeavyTool(a.controller()); },
       [&](ArmedTask& a) {
         std::lock_guard<TOLMZorv::ZorvController::StateOwner> lock(a.controller().cycleState);
         a.controller().robot.installToolSetting(sound);
       },
       true},
      {"a drive that will not switch on", [](ArmedTask& a) { a.rig.bus().holdSwitchedOn(3, true); },
       [](ArmedTask& a) { a.rig.bus().holdSwitchedOn(3, false); }, false},
      {"a drive fault once its joint is asked to switch on",
       [](ArmedTask& a) { a.rig.bus().injectDriveFault(4, 0x7300, true); },
       [](ArmedTask& a) { a.rig.bus().clearDriveFault(4); }, false},
  };
  ArmedTask a;
  TOLMZorv::ZorvControlTask& task = a.task();
  TOLMZorv::ZorvController& c = a.controller();
  sound = c.robot.readToolSetting();
  ZorvSimulation::SimulatedBus& bus = a.rig.bus();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every joint off and latched, as after the stop of an emergency.
    row.cause(a);
    c.stopEmergency();
    a.rig.tick(40);
    ASSERT_TRUE(a.drivesOff());

    int mixedCycles = 0, releasedBrakes = 0;
    auto watch = [&] {
      int on = 0, off = 0;  // on: enabled (1); off: not (0, or a switch-on still pending)
      for (int j = 0; j < 6; ++j) (c.robot.servo[j].load() == 1 ? on : off) += 1;
      const bool inReset = __atomic_load_n(&task.controlStatus->isInResetting, __ATOMIC_RELAXED) != 0;
      if (on > 0 && off > 0 && !inReset && !task.readyReported) ++mixedCycles;
      for (int j = 1; j <= 6; ++j) releasedBrakes += bus.brakeEngaged(j) ? 0 : 1;
    };
    EXPECT_EQ(softResetWatched(a, watch), 94) << "the reset fails";
    for (int k = 0; k < 400; ++k) {
      a.rig.tick(1);
      watch();
    }
    EXPECT_EQ(mixedCycles, 0) << "cycles with some joints on and others off, outside the reset";
    if (row.nothingComesOn) {
      EXPECT_EQ(releasedBrakes, 0) << "brake-released joint-cycles";
    }
    EXPECT_TRUE(a.drivesOff());
    for (int j = 1; j <= 6; ++j) EXPECT_TRUE(bus.brakeEngaged(j)) << j;
    EXPECT_FALSE(task.readyReported);
    EXPECT_TRUE(c.emergencyLatch.load());
    if (row.nothingComesOn) {
      // A front end's switch-on of a joint whose torque lies above the limit
      // is refused too, naming why, and the cycle refuses one written into
      // the servo state directly; the base joint's is not refused.
      const unsigned above = c.torqueAboveLimit.load();
      ASSERT_NE(above, 0u);
      ASSERT_EQ(above & 1u, 0u);
      int j = 1;
      while (!(above & (1u << j))) ++j;
      char why[160];
      ASSERT_TRUE(c.servoOnRefused(j, why, sizeof why));
      EXPECT_NE(std::string(why).find("joint " + std::to_string(j + 1) + ", "), std::string::npos) << why;
      EXPECT_NE(std::string(why).find("lies above its limit"), std::string::npos) << why;
      EXPECT_FALSE(c.servoOnRefused(0, why, sizeof why)) << why;
      const uint64_t refusals = task.refusedSwitchOns.load();
      c.robot.servo[j] = 2;
      a.rig.tick(40);
      EXPECT_EQ(c.robot.servo[j].load(), 0);
      EXPECT_GT(task.refusedSwitchOns.load(), refusals);
      EXPECT_TRUE(bus.brakeEngaged(j + 1));
    }

    row.cure(a);
    a.rig.tick(8);
    ASSERT_TRUE(a.softReset(true));
    a.rig.tick(400);
    EXPECT_TRUE(a.rig.allServos(1));
    EXPECT_TRUE(task.readyReported);
  }
}
