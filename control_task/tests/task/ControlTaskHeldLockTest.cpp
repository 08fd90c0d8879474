// Service threads hold the locks the cycle could meet for 200 cycles (50 ms
// at 4 kHz) while a collision fires during a move, and while the emergency
// input fires. No cycle waits: each holder still holds its lock when the 200
// cycles are done (a cycle that waited would have lasted until the holder's
// 5 s time-out) and no blocking acquisition is seen on the real-time thread.
// The collision latches and starts its safe stop in the cycle that detects
// it; the drives go off in the cycle that sees the input; the event
// handler's records are written once the locks are free. One row holds the
// event handler's record lock alone, the other every further service lock at
// once (the controller's own cycle lock has its test among the safety tests:
// holding it starves the controller, which is a reaction of its own).
//
// The two conditions come on tasks of their own: after the input the arm no
// longer moves, and the collision needs a move. The input is watched from the first switch-on, so
// its task needs no start-up; the collision needs a move, so 15 s of task
// time.
//
// The second test runs a program when the reaction comes, with the program's
// own lock held: a pendant program that pauses or stops at a collision (its
// step lock held, as its run thread holds it while it looks at its flags),
// and the collision-tuning program (the tuner's lock held, as a calculation
// holds it) meeting a collision and a velocity limit, whose reaction stops
// the current program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_task/tests/task/TaskRig.h"
#include "controller/tests/ControllerTestAccess.h"
#include "io_tools/SmartIOManager.h"
#include "platform/RealtimeThread.h"
#include "platform/testing/LockDetector.h"
#include "platform/testing/LockHolder.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "services/events/EventHandlerTypes.h"
#include "services/tests/CollisionTunerProbe.h"
#include "services/tests/EventHandlerProbe.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/ethercat/SimulatedBus.h"

using TOLMZorv::ZorvControlTask;
using TOLMZorv::Service::ZorvEventHandlerProbe;
using ZorvTesting::LockHolder;
using ZorvTesting::oneMoveProgram;
using ZorvTesting::TaskRig;
namespace SD = TOLMZorv::SharedData;

namespace {

constexpr int kHeldCycles = 200;
/// Far above what a lock-step cycle takes under the sanitizers on a busy
/// machine, far below the holders' 5 s.
constexpr uint64_t kBudgetNs = 500000000;

TOLMZorv::HRI::SmartIOManager& io() { return *TOLMZorv::HRI::SmartIOManager::getInstance(); }

void clearInput() {
  ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(false);
  io().setEmgDI(false);
  io().setEmgDO(false);
}

using Holders = std::vector<std::unique_ptr<LockHolder>>;

void holdRecordLock(ZorvControlTask& task, Holders& holders) {
  holders.push_back(std::make_unique<LockHolder>(ZorvEventHandlerProbe::recordMutex(task.eventHandler)));
}

void holdServiceLocks(ZorvControlTask& task, Holders& holders) {
  TOLMZorv::ZorvController& c = task.controller;
  holders.push_back(std::make_unique<LockHolder>(ZorvEventHandlerProbe::handOverMutex(task.eventHandler)));
  holders.push_back(std::make_unique<LockHolder>(ZorvEventHandlerProbe::taskMutex(task.eventHandler)));
  holders.push_back(std::make_unique<LockHolder>(c.waypointMoveMutex));
  holders.push_back(std::make_unique<LockHolder>(c.parameterFileMutex));
  holders.push_back(std::make_unique<LockHolder>(c.configMutex));
  holders.push_back(std::make_unique<LockHolder>(c.extLoadMutex));
  holders.push_back(std::make_unique<LockHolder>(c.taskKinematicsSimMutex));
  holders.push_back(std::make_unique<LockHolder>(c.constVelCheckMutex));
  holders.push_back(std::make_unique<LockHolder>(task.systemInterface.sdoMutex));
  TOLMZorv::HRI::ProgramManager& programs = *TOLMZorv::HRI::ProgramManager::getInstance();
  holders.push_back(std::make_unique<LockHolder>([&programs] { programs.acquireProgramRefRight(false); },
                                                 [&programs] { programs.releaseProgramRefRight(); }));
}

struct Row {
  const char* name;
  std::function<void(ZorvControlTask&, Holders&)> hold;
};

enum class Condition { Collision, Input };

/// What the held cycles showed.
struct Held {
  int withinBudget = 0;
  uint64_t longest = 0;
  uint64_t locks = 0;
  bool stillHeld = true;
  int firedAt = -1;        ///< the cycle after which the condition's event was published
  bool reactedAt = false;  ///< its reaction was in place after that same cycle
};

/// A task with its servos on; for the collision past the 15 s of start-up,
/// in a joint move with low collision thresholds.
bool prepare(TaskRig& rig, Condition condition) {
  clearInput();
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  if (!rig.start()) return false;
  ZorvControlTask& task = rig.task();
  TOLMZorv::ZorvController& c = task.controller;
  rig.tick(20);
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
  if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) return false;
  if (condition == Condition::Input) return true;
  // The system thread enables the checks after 5 s of task time; wall time
  // only bounds a stuck start-up.
  if (!rig.tickUntilWall([&] { return task.controlEnabled.load(); }, 600.0, 60.0)) return false;
  rig.tickTo(15.2);
  if (!c.updateCollisionThreshold(1, 5, 1, 5, 1, 5, 1, 1, 1)) return false;
  double target[6];
  for (int j = 0; j < 6; ++j) target[j] = c.robot.q[j] + (j == 3 ? 0.3 : 0.0);
  if (c.jointMoveTo(target, 4.0, 1) != 0) return false;
  rig.tick(400);
  return c.moving.load() && !c.emergencyLatch.load();
}

Held runHeld(TaskRig& rig, Condition condition, Holders& holders) {
  ZorvControlTask& task = rig.task();
  TOLMZorv::ZorvController& c = task.controller;
  Held h;
  ZorvTesting::clearRealtimeLockReport();
  const uint64_t locksBefore = ZorvTesting::realtimeBlockingLocks();
  const int code = condition == Condition::Collision ? ZorvControlTask::kCollision : ZorvControlTask::kEmergencyInput;
  if (condition == Condition::Collision) {
    ZorvSimulation::Vector6d push = ZorvSimulation::Vector6d::Zero();
    push[1] = 30.0;
    rig.bus().setExternalTorque(push);
  } else {
    // The input as the emergency-line thread reads it, and its flag at once.
    ZorvSimulation::SimulatedSuperIO::instance().setEmergencyInput(true);
    io().setEmgDI(true);
  }
  for (int k = 1; k <= kHeldCycles; ++k) {
    rig.tick(1);
    const uint64_t duration = task.getLastCycleDuration();
    h.longest = std::max(h.longest, duration);
    if (duration < kBudgetNs) ++h.withinBudget;
    if (h.firedAt < 0 && task.lastSafetyEvent.code == code) {
      h.firedAt = k;
      if (condition == Condition::Collision) {
        h.reactedAt = c.emergencyLatch.load() && c.cmode.load() == TOLMZorv::CMODE_SAFE_STOP;
        rig.bus().setExternalTorque(ZorvSimulation::Vector6d::Zero());
      } else {
        h.reactedAt = c.emergencyLatch.load() && rig.allServos(0);
        for (int j = 1; j <= 6; ++j) h.reactedAt = h.reactedAt && rig.bus().controlWord(j) == 0;
      }
    }
  }
  h.locks = ZorvTesting::realtimeBlockingLocks() - locksBefore;
  for (const auto& holder : holders) h.stillHeld = h.stillHeld && !holder->released.load();
  return h;
}

}  // namespace

TEST(ControlTaskHeldLock, NoCycleWaitsForAServiceLockWhileACollisionOrTheEmergencyInputFires) {
  const Row rows[] = {{"the event handler's record lock", holdRecordLock},
                      {"every further service lock", holdServiceLocks}};
  for (const Row& row : rows) {
    for (const Condition condition : {Condition::Collision, Condition::Input}) {
      const char* what = condition == Condition::Collision ? "a collision" : "the emergency input";
      SCOPED_TRACE(std::string(row.name) + ", " + what);
      TaskRig rig;
      ASSERT_TRUE(prepare(rig, condition));
      ZorvControlTask& task = rig.task();

      Holders holders;
      row.hold(task, holders);
      const Held h = runHeld(rig, condition, holders);
      EXPECT_TRUE(h.stillHeld) << "a cycle waited for a held lock";
      EXPECT_EQ(h.locks, 0u) << ZorvTesting::realtimeLockReport();
      EXPECT_EQ(h.withinBudget, kHeldCycles) << "longest cycle " << h.longest << " ns";
      ASSERT_GT(h.firedAt, 0) << "the condition was not raised";
      EXPECT_TRUE(h.reactedAt) << "latched and stopped in the cycle that raised it";
      EXPECT_EQ(rig.shm()[SD::kControlStatusOffset + offsetof(SD::ControlStatusRecord, isEmergencyState)], 0)
          << "recorded while the lock was held";
      std::printf(
          "Held %s, %s: %d cycles, %d within %llu ns, the longest %llu ns; %llu blocking locks on the real-time "
          "thread; raised and reacted to in cycle %d\n",
          row.name, what, kHeldCycles, h.withinBudget, static_cast<unsigned long long>(kBudgetNs),
          static_cast<unsigned long long>(h.longest), static_cast<unsigned long long>(h.locks), h.firedAt);

      holders.clear();
      // The records once the locks are free (the copy is taken after the
      // handed-over events are recorded; the records thread may be first).
      const int code =
          condition == Condition::Collision ? ZorvControlTask::kCollision : ZorvControlTask::kEmergencyInput;
      EXPECT_EQ(task.eventHandler.emergency().code, code);
      SD::RobotEmergencySharedData written;
      std::memcpy(&written, rig.shm() + SD::kEmergencyOffset, sizeof written);
      EXPECT_EQ(written.code, code);
      SD::ControlStatusRecord status;
      std::memcpy(&status, rig.shm() + SD::kControlStatusOffset, sizeof status);
      EXPECT_EQ(status.isEmergencyState, 1);
      EXPECT_EQ(status.isCollided, condition == Condition::Collision ? 1 : 0);
      TOLMZorv::Events::_Event last;
      std::memcpy(&last, rig.shm() + TOLMZorv::Service::ZorvEventHandler::kLastEventOffset, sizeof last);
      EXPECT_EQ(last.code, code) << "the last type-0 event's slot";

      clearInput();
      rig.shutdown();
    }
  }
}

namespace {

using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::RobotProgram::Program;
using TOLMZorv::Service::AutoTuning::CollisionThresholdTunerProbe;
using TOLMZorv::Service::AutoTuning::CollisionThresholdTuningProgram;

enum class ProgramRun { PausedByCollision, StoppedByCollision, Tuning };

/// The program of `run` current and running its move, past the start-up, with
/// collision detection on (the tuning run turns it off at its start).
std::shared_ptr<Program> startProgram(TaskRig& rig, ProgramRun run) {
  clearInput();
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  if (!rig.start()) return nullptr;
  ZorvControlTask& task = rig.task();
  TOLMZorv::ZorvController& c = task.controller;
  rig.tick(20);
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
  if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) return nullptr;
  if (!rig.tickUntilWall([&] { return task.controlEnabled.load(); }, 600.0, 60.0)) return nullptr;
  rig.tickTo(15.2);
  if (!c.updateCollisionThreshold(1, 5, 1, 5, 1, 5, 1, 1, 1)) return nullptr;
  double q[6];
  for (int j = 0; j < 6; ++j) q[j] = c.robot.q[j];
  ProgramManager& programs = *ProgramManager::getInstance();
  std::string error;
  {
    TOLMZorv::HRI::ProgramRefRight::Holding right(programs.refRight());
    if (run == ProgramRun::Tuning) {
      std::vector<int> constVel;
      CollisionThresholdTuningProgram* tuning =
          CollisionThresholdTuningProgram::Builder::createTuningProgram(oneMoveProgram(q, 0), error, constVel);
      if (tuning == nullptr) return nullptr;
      if (!programs.setCurrentProgram(TOLMZorv::HRI::RobotProgram::PROGRAM_MODE_COLLISION_TUNING, tuning)) {
        delete tuning;
        return nullptr;
      }
    } else if (programs.loadDruxoProgram(oneMoveProgram(q, run == ProgramRun::PausedByCollision ? 0 : 2), error) ==
               nullptr) {
      return nullptr;
    }
  }
  std::shared_ptr<Program> program = programs.getCurrentProgramShared();
  if (!program || !program->execute()) return nullptr;
  if (!rig.tickUntilWall([&] { return c.moving.load(); }, 60.0, 5.0)) return nullptr;
  rig.tick(400);
  c.collisionLevel = 3;
  return c.moving.load() && program->isRunning() && !c.emergencyLatch.load() ? program : nullptr;
}

}  // namespace

TEST(ControlTaskHeldLock, NoCycleWaitsForAProgramsLockWhenAReactionMeetsTheProgram) {
  struct ProgramRow {
    const char* name;
    ProgramRun run;
    int code;  ///< the condition: a collision pushed on the arm, or a velocity limit raised as the cycle raises it
  };
  const ProgramRow rows[] = {
      {"a program that pauses at a collision, its step lock held", ProgramRun::PausedByCollision,
       ZorvControlTask::kCollision},
      {"a program that stops at a collision, its step lock held", ProgramRun::StoppedByCollision,
       ZorvControlTask::kCollision},
      {"the tuning program at a collision, the tuner's lock held", ProgramRun::Tuning, ZorvControlTask::kCollision},
      {"the tuning program at a velocity limit, the tuner's lock held", ProgramRun::Tuning,
       ZorvControlTask::kVelocityLimit},
  };
  ProgramManager& programs = *ProgramManager::getInstance();
  for (const ProgramRow& row : rows) {
    SCOPED_TRACE(row.name);
    TaskRig rig;
    std::shared_ptr<Program> program = startProgram(rig, row.run);
    ASSERT_TRUE(program) << "the program did not start its move";
    ZorvControlTask& task = rig.task();
    TOLMZorv::ZorvController& c = task.controller;

    Holders holders;
    if (row.run == ProgramRun::Tuning) {
      auto& tuning = static_cast<CollisionThresholdTuningProgram&>(*program);
      holders.push_back(std::make_unique<LockHolder>(CollisionThresholdTunerProbe::operationLock(tuning.tuner)));
    } else {
      holders.push_back(std::make_unique<LockHolder>(program->stepMutex));
    }
    ZorvTesting::clearRealtimeLockReport();
    const uint64_t locksBefore = ZorvTesting::realtimeBlockingLocks();
    if (row.code == ZorvControlTask::kCollision) {
      ZorvSimulation::Vector6d push = ZorvSimulation::Vector6d::Zero();
      push[1] = 30.0;
      rig.bus().setExternalTorque(push);
    }
    int withinBudget = 0, firedAt = -1;
    uint64_t longest = 0;
    bool reacted = false;
    for (int k = 1; k <= kHeldCycles; ++k) {
      rig.tick(1);
      if (k == 1 && row.code == ZorvControlTask::kVelocityLimit) {
        const TOLMPlatform::RealtimeScope cycle;
        task._handleEmergencyEvent(ZorvControlTask::kVelocityLimit, 3, 200);
      }
      const uint64_t duration = task.getLastCycleDuration();
      longest = std::max(longest, duration);
      if (duration < kBudgetNs) ++withinBudget;
      if (firedAt < 0 && task.lastSafetyEvent.code == row.code) {
        firedAt = k;
        rig.bus().setExternalTorque(ZorvSimulation::Vector6d::Zero());
      }
      // The reaction, in the cycle that raised the condition or the next.
      if (firedAt > 0 && k <= firedAt + 1 && !reacted) {
        const int mode = c.cmode.load();
        switch (row.run) {
          case ProgramRun::PausedByCollision:
            reacted = mode == TOLMZorv::CMODE_SAFE_STOP && program->isRunning() && program->isPaused();
            break;
          case ProgramRun::StoppedByCollision:
            reacted = mode == TOLMZorv::CMODE_SAFE_STOP && !program->isRunning();
            break;
          case ProgramRun::Tuning:
            reacted =
                !program->isRunning() && (row.code == ZorvControlTask::kCollision ? mode == TOLMZorv::CMODE_SAFE_STOP
                                                                                  : mode == TOLMZorv::CMODE_SLOW_STOP);
            break;
        }
      }
    }
    const uint64_t locks = ZorvTesting::realtimeBlockingLocks() - locksBefore;
    bool stillHeld = true;
    for (const auto& holder : holders) stillHeld = stillHeld && !holder->released.load();
    EXPECT_TRUE(stillHeld) << "a cycle waited for a held lock";
    EXPECT_EQ(locks, 0u) << ZorvTesting::realtimeLockReport();
    EXPECT_EQ(withinBudget, kHeldCycles) << "longest cycle " << longest << " ns";
    ASSERT_GT(firedAt, 0) << "the condition was not raised";
    EXPECT_TRUE(reacted) << "the reaction, within a cycle of the condition";
    std::printf("Held for %s: %d cycles, %d within %llu ns, the longest %llu ns; %llu blocking waits\n", row.name,
                kHeldCycles, withinBudget, static_cast<unsigned long long>(kBudgetNs),
                static_cast<unsigned long long>(longest), static_cast<unsigned long long>(locks));

    // Once the lock is free the run ends (the paused one when it is stopped;
    // the tuning run stops its tuner).
    holders.clear();
    program->stop();
    EXPECT_TRUE(rig.tickUntilWall([&] { return !program->isThreadAlive(); }, 60.0, 30.0)) << "the run did not end";
    program.reset();
    programs.releaseCurrentProgram();
    clearInput();
    rig.shutdown();
  }
}

// While no cycle has run for a while, a command's body runs on its caller's
// thread and owns the law's state; a period that comes meanwhile (its tick
// skipped) must read none of that state, only what its own tick commanded.
// The cycle's checks and the control record read the law's desired state and
// estimates after the tick whether it had them or not, racing the body's
// writes (ThreadSanitizer reported the hold's release of a contact in a
// program's move against the non-finite check). A body parked with the state,
// writing what the law writes, while the task ticks twice.
TEST(ControlTaskHeldLock, APeriodWhoseTickFindsABodyWithTheStateReadsNoneOfIt) {
  clearInput();
  TaskRig rig;
  rig.scriptTools();
  rig.setUserConfig(R"({"onStart": {"autoServoOn": false}})");
  ASSERT_TRUE(rig.start());
  ZorvControlTask& task = rig.task();
  TOLMZorv::ZorvController& c = task.controller;
  rig.tick(20);
  for (int j = 0; j < 6; ++j) c.robot.servo[j] = 2;
  ASSERT_TRUE(rig.tickUntil([&] { return rig.allServos(1); }, 1.0));
  rig.tick(40);
  const int eventsBefore = task.lastSafetyEvent.code;

  // The cycle quiet: the next command's body runs on its caller's thread.
  TOLMZorv::ZorvControllerTestAccess::delayLastTick(c, 10.0);
  // Relaxed flags only: nothing orders the body's writes before the
  // period's reads but the state's ownership itself.
  std::atomic<bool> entered{false}, release{false};
  bool taken = false;
  std::thread client([&] {
    taken = c.onCycle([&] {
      entered.store(true, std::memory_order_relaxed);
      const double qd = c.qd[0], tauext = c.tauext[0];
      while (!release.load(std::memory_order_relaxed)) {
        c.qd[0] = qd;
        c.tauext[0] = tauext;
        std::this_thread::yield();
      }
    });
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!entered.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  const bool parked = entered.load(std::memory_order_relaxed);
  bool hadState = true;
  if (parked) {
    rig.tick(2);
    hadState = c.lastTickHadState();
  }
  release.store(true, std::memory_order_relaxed);
  client.join();
  ASSERT_TRUE(parked) << "the body did not run on its caller's thread";
  EXPECT_TRUE(taken);
  EXPECT_FALSE(hadState) << "the periods had the state while the body ran";
  rig.tick(40);
  EXPECT_TRUE(c.lastTickHadState());
  EXPECT_TRUE(rig.allServos(1));
  EXPECT_EQ(task.lastSafetyEvent.code, eventsBefore) << "two periods without the law raised a safety event";
  rig.shutdown();
}
