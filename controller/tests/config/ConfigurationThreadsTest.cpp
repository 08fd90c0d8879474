// The mount-angle trial on a pool-like thread while the cycle ticks, and
// reservations, apply requests, getters and file updates from several threads
// at once (also run under ThreadSanitizer); a refusal printed to a console
// that takes nothing does not keep the cycle's lock.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ControllerFixture.h"
#include "controller/tests/CycleThread.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using LieGroup::Displacement;
using ZorvSimulation::RecordedEvent;

std::string robotFile(const char* name) { return TOLMPlatform::Settings::robotSpecDir() + name; }

LieGroup::Vector3D gravityOf(double yDeg, double zDeg) {
  const double y = yDeg * M_PI / 180.0, z = zDeg * M_PI / 180.0;
  return LieGroup::Vector3D(9.81 * std::sin(y) * std::cos(z), -9.81 * std::sin(y) * std::sin(z), -9.81 * std::cos(y));
}

class ThreadsTest : public ControllerTest {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(TOLMPlatform::Settings::robotSpecDir());
    ControllerTest::SetUp();
    // The ticks here come back to back, far faster than the control period:
    // a command's microseconds span many of them (the stop after a run of
    // skipped ticks has its own test).
    controller->skippedCycleLimit = 1 << 30;
  }
  void TearDown() override {
    ZorvController& c = *controller;
    arm->gravity = gravityOf(0, 0);
    c.gravity = gravityOf(0, 0);
    c.robot.mountAngles[0] = c.robot.mountAngles[1] = 0.0;
    c.collisionLevel = 3;
    c.mountStallLimit = 5.0;
    c.configWaitTimeout = 5.0;
    c.skippedCycleLimit = 4;
    ControllerTest::TearDown();
  }

  /// Runs the trial on its own thread while this thread ticks, as the pool
  /// thread and the real-time thread do, and 0.2 s on. `moved`: the largest
  /// excursion of a joint meanwhile (rad); `levelChanged`: the cycle saw
  /// another collision level than the one at the start.
  bool runTrial(double& moved, bool& levelChanged) {
    ZorvController& c = *controller;
    std::atomic<bool> done{false};
    bool result = false;
    const Vector6d from = measuredQ();
    const int level = c.collisionLevel;
    std::thread trial([&] {
      result = c.applyAndWaitRobotMountAngle();
      done = true;
    });
    moved = 0.0;
    levelChanged = false;
    const auto watch = [&] {
      moved = std::max(moved, (measuredQ() - from).cwiseAbs().maxCoeff());
      if (c.collisionLevel != level) levelChanged = true;
    };
    // The trial needs about 1 s of controller time. Its thread may lag far
    // behind the ticks on a busy machine: the ticks go on until it is done
    // (the bound only ends a trial that hangs).
    for (long k = 0; k < static_cast<long>(600.0 / kPeriod) && !done; ++k) {
      loop->tick();
      watch();
    }
    trial.join();
    for (long k = 0; k < static_cast<long>(0.2 / kPeriod); ++k) {
      loop->tick();
      watch();
    }
    return result;
  }
  bool runTrial() {
    double moved;
    bool levelChanged;
    return runTrial(moved, levelChanged);
  }

  /// The arm stands on a surface tilted 4° about 30° that the controller
  /// does not know yet (its hold carries the difference); the angle of that
  /// surface reserved. Whether the reservation was taken.
  bool reserveTheTrueAngle() {
    arm->gravity = gravityOf(4.0, 30.0);
    loop->run(3.0);
    const double angles[2] = {4.0, 30.0};
    return controller->reserveRobotMountAngle(angles);
  }

  static std::string captured() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(ThreadsTest, MountAngleOfTheTrueGravityPassesAndIsWritten) {
  ZorvController& c = *controller;
  ASSERT_TRUE(reserveTheTrueAngle());
  double moved;
  bool levelChanged;
  ASSERT_TRUE(runTrial(moved, levelChanged));
  // The trial reads the hold and never leaves it, and the new gravity model
  // goes in with what the hold carried handed over: the arm stays within a
  // tenth of a degree or so. (What is left: the hold's friction compensation
  // follows the law's pull, which the better model takes away.)
  std::printf("true angle taken: a joint moved %.4f deg\n", moved * 180.0 / M_PI);
  EXPECT_LT(moved, 0.15 * M_PI / 180.0);
  EXPECT_FALSE(levelChanged);
  EXPECT_FALSE(std::filesystem::exists(robotFile("CollisionLevelZorv7.xml")));
  double now[2];
  c.getRobotMountAngle(now);
  EXPECT_EQ(now[0], 4.0);
  EXPECT_EQ(now[1], 30.0);
  EXPECT_LT((c.gravity - gravityOf(4.0, 30.0)).norm(), 1e-12);
  EXPECT_EQ(c.mountAngleReserved[0], 0.0);
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  EXPECT_EQ(ZorvTesting::readFile(robotFile("MountAnglesZorv7.xml")),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n\n<MountAngles>\n\n"
            "<angles yRot=\"4.000000\" zRot=\"30.000000\">\n</angles>\n\n</MountAngles>");
  recorder->settle();
  EXPECT_EQ(recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED),
            (std::vector<RecordedEvent>{{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, CFG_MOUNT_ANGLE, 0, 0, 0.0}}));
  // The model built from the file takes the same angle.
  Zorv7 fresh;
  EXPECT_EQ(fresh.mountAngles[0], 4.0);
  EXPECT_EQ(fresh.mountAngles[1], 30.0);
  std::filesystem::remove(robotFile("MountAnglesZorv7.xml"));
}

TEST_F(ThreadsTest, WrongMountAngleFailsAndRestoresAngleAndLevel) {
  ZorvController& c = *controller;
  c.collisionLevel = 2;
  const double angles[2] = {25.0, 0.0};
  ASSERT_TRUE(c.reserveRobotMountAngle(angles));
  ::testing::internal::CaptureStdout();
  double moved;
  bool levelChanged;
  const bool passed = runTrial(moved, levelChanged);
  const std::string out = captured();
  EXPECT_FALSE(passed);
  EXPECT_NE(out.find("ZorvController: Update Robot Mount Angle Failed. Invalid Angle!!\n"), std::string::npos);
  EXPECT_LT(moved, 1e-3 * M_PI / 180.0);
  EXPECT_FALSE(levelChanged);
  EXPECT_EQ(c.collisionLevel, 2);
  double now[2];
  c.getRobotMountAngle(now);
  EXPECT_EQ(now[0], 0.0);
  EXPECT_LT((c.gravity - gravityOf(0, 0)).norm(), 1e-12);
  EXPECT_EQ(c.mountAngleReserved[0], 0.0);
  EXPECT_FALSE(std::filesystem::exists(robotFile("MountAnglesZorv7.xml")));
  loop->run(0.05);
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  recorder->settle();
  EXPECT_EQ(recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED),
            (std::vector<RecordedEvent>{{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_MOUNT_ANGLE,
                                         ZorvController::kConfigInvalidAngle, 0, 0.0}}));

  // While a move runs, neither a reservation nor a trial starts.
  Vector6d target = startPose();
  target[1] += 0.05;
  startTimedJointMove(target, 0.2);
  loop->run(0.02);
  EXPECT_FALSE(c.reserveRobotMountAngle(angles));
  EXPECT_FALSE(c.applyAndWaitRobotMountAngle());
  EXPECT_LT((c.gravity - gravityOf(0, 0)).norm(), 1e-12);
  EXPECT_TRUE(runUntilIdle(2.0));
}

// Nothing ticks: the trial notices that the controller time stands still and
// gives up, the angle and the level as they were.
TEST_F(ThreadsTest, MountAngleTrialGivesUpWhenTheCycleStandsStill) {
  ZorvController& c = *controller;
  c.mountStallLimit = 0.05;
  const double angles[2] = {4.0, 30.0};
  ASSERT_TRUE(c.reserveRobotMountAngle(angles));
  ::testing::internal::CaptureStdout();
  const bool passed = c.applyAndWaitRobotMountAngle();
  const std::string out = captured();
  EXPECT_FALSE(passed);
  EXPECT_NE(out.find("ZorvController: Update Robot Mount Angle Failed. The control cycle does not run!\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(c.collisionLevel, 3);
  EXPECT_LT((c.gravity - gravityOf(0, 0)).norm(), 1e-12);
  EXPECT_EQ(c.mountAngleReserved[0], 0.0);
  EXPECT_FALSE(std::filesystem::exists(robotFile("MountAnglesZorv7.xml")));
}

// A cycle that comes late (its thread held back for longer than a command
// waits for it) interrupts nothing: the trial takes the sample the cycle did
// not take in time again, and ends as it would have on time.
TEST_F(ThreadsTest, MountAngleTrialWaitsOutALateCycle) {
  ZorvController& c = *controller;
  ASSERT_TRUE(reserveTheTrueAngle());
  c.periodsBegin();  // this thread's ticks are the periods
  c.turnTimeout = 0.005;
  std::atomic<bool> done{false};
  bool result = false;
  const uint64_t taken = c.turnsTaken.load();
  std::thread trial([&] {
    result = c.applyAndWaitRobotMountAngle();
    done = true;
  });
  // The trial under way: its first samples taken.
  while (c.turnsTaken.load() < taken + 5 && !done) loop->tick();
  // Then no tick until a sample was not taken in time.
  const uint64_t refused = c.turnsRefused.load();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c.turnsRefused.load() == refused && !done && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(c.turnsRefused.load(), refused) << "the cycle was never late";
  for (long k = 0; k < static_cast<long>(600.0 / kPeriod) && !done; ++k) loop->tick();
  trial.join();
  c.periodsEnd();
  c.turnTimeout = ZorvController::kTurnTimeout;
  EXPECT_TRUE(result);
  double now[2];
  c.getRobotMountAngle(now);
  EXPECT_EQ(now[0], 4.0);
  EXPECT_EQ(now[1], 30.0);
}

TEST_F(ThreadsTest, MountAngleThatCannotBeWrittenIsNotTaken) {
  ZorvController& c = *controller;
  // A folder where the file should be: the angle passes the trial but cannot
  // be stored, so it is not taken (after a restart the file would say otherwise).
  std::filesystem::create_directories(robotFile("MountAnglesZorv7.xml"));
  const double angles[2] = {0.0, 45.0};  // about the vertical: the true gravity
  ASSERT_TRUE(c.reserveRobotMountAngle(angles));
  EXPECT_FALSE(runTrial());
  double now[2];
  c.getRobotMountAngle(now);
  EXPECT_EQ(now[1], 0.0);
  EXPECT_EQ(c.collisionLevel, 3);
  EXPECT_EQ(c.cmode, CMODE_HOLD);
  recorder->settle();
  EXPECT_EQ(recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED),
            (std::vector<RecordedEvent>{{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_MOUNT_ANGLE,
                                         ZorvController::kConfigFileNotWritten, 0, 0.0}}));
}

TEST_F(ThreadsTest, ReservationsFromSeveralThreadsWhileTheCycleRuns) {
  ZorvController& c = *controller;
  // The callers queue for the configuration lock behind each other's waits;
  // on a busy machine that takes longer than the usual give-up.
  c.configWaitTimeout = 600.0;
  CycleThread rt(*loop);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int id = 1; id <= 4; ++id) {
    callers.emplace_back([&, id] {
      for (int k = 0; k < 30; ++k) {
        const double v = 0.001 * id;
        const double tcp[6] = {v, v, v, v, v, v};
        if (!c.reserveSetDefaultTCP(tcp, true)) ++failures;
        const Displacement p1(v, 0, 0), p2(v + 0.5, 0, 0), p3(v, 0.5 + v, 0.1);
        if (!c.reserveSetReferenceFramePlanar(p1, p2, p3)) ++failures;
        c.applyConfiguration(k % 2 == 0, 0.5);
        double out[6];
        if (!c.getCurrentTCP(out)) ++failures;
        int type;
        double points[3][3], frame[6];
        if (!c.getReferenceFrame(type, points, frame)) ++failures;
        if (!c.checkReferenceFrame(3, points, frame) && type != 0) ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  c.applyConfiguration();
  rt.stop();
  // The last request is applied by ticks of this thread, on controller time.
  EXPECT_TRUE(loop->runUntil([&] { return c.isConfigurationApplied(); }, 1.0));
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(c.configStatus, 0);
  // The applied TCP is one caller's whole request, and the transform agrees.
  const double v = c.tcpSetting.defaultTcp[0];
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.tcpSetting.defaultTcp[i], v);
  EXPECT_NEAR(c.robot.tcpTransform(2, 3), v + 0.061, 1e-15);
  EXPECT_EQ(c.refFrameSetting.type, 2);
  EXPECT_EQ(c.refFrameSetting.points[0][0], c.refFrameRaw.points[0][0]);
  EXPECT_EQ(c.refFrameSetting.frame(0, 3), c.refFrameSetting.points[0][0]);

  c.reserveResetTCP();
  c.reserveResetReferenceFrame();
  c.applyConfiguration();
  loop->tick();
  EXPECT_TRUE(c.isConfigurationApplied());
}

TEST_F(ThreadsTest, ConcurrentGainUpdatesAllReachTheFile) {
  ZorvController& c = *controller;
  CycleThread rt(*loop);
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&, i] {
      // A gain pass in progress on another thread may refuse this one; retry
      // (the bound only ends a test that hangs).
      for (int attempt = 0; attempt < 60000; ++attempt) {
        if (c.updateJointGains(i, 100.0 + i, 20.0, 1.0)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  std::thread level([&] {
    for (int k = 1; k <= 6; ++k) c.updateCollisionThresholdLev(k);
  });
  for (auto& t : callers) t.join();
  level.join();
  rt.stop();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.jointGainKp[i], 100.0 + i);
  for (int i = 0; i < 6; ++i) c.jointGainKp[i] = 0.0;
  ASSERT_TRUE(c.setJointGains());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.jointGainKp[i], 100.0 + i);
  EXPECT_EQ(c.collisionLevel, 6);
  for (int i = 0; i < 6; ++i) c.jointGainKp[i] = 100.0;
  c.collisionLevel = 3;
}

// A setter refused while it holds the cycle's lock prints why; with the
// console's pipe full and nobody reading it, that print blocks. It comes
// after the lock is given back: the cycle gets its lock and skips no tick.
// (Printed under the lock, it kept the lock until the pipe was read.)
TEST_F(ThreadsTest, ARefusalPrintedToAFullConsoleDoesNotKeepTheCyclesLock) {
  ZorvController& c = *controller;
  loop->run(0.05);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
  ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
  const std::string block(512, 'x');
  while (::write(pipeEnds[1], block.data(), block.size()) > 0) {
  }
  while (::write(pipeEnds[1], block.data(), 1) > 0) {
  }
  ::fcntl(pipeEnds[1], F_SETFL, 0);  // full, and a writer blocks
  ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
  std::fflush(stdout);
  const int console = ::dup(STDOUT_FILENO);
  ::dup2(pipeEnds[1], STDOUT_FILENO);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  const struct {
    const char* name;
    std::function<void()> refused;
    int subject;
  } rows[] = {
      {"tool outside its bound", [&] { c.updateToolProperty(-1.0, 0.0, 0.0, 0.0); }, CFG_TOOL_PROPERTIES},
      {"gain change while a move runs", [&] { c.updateJointGains(0, 100.0, 20.0, 1.0); }, CFG_GAINS},
  };
  std::vector<std::string> failures;
  for (const auto& row : rows) {
    if (row.subject == CFG_GAINS) {
      Vector6d target = startPose();
      target[0] += 0.05;
      startTimedJointMove(target, 1.0);
      loop->run(0.02);
    }
    recorder->settle();
    recorder->clear();
    std::atomic<bool> done{false};
    std::thread caller([&] {
      row.refused();
      done = true;
    });
    using Clock = std::chrono::steady_clock;
    // The refusal's event comes under the lock, before its line.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool refused = !recorder->events(EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED).empty();
    // Generous for a busy machine: the lock is given back at once.
    bool lockFree = false;
    for (const Clock::time_point until = Clock::now() + std::chrono::seconds(5); !lockFree && Clock::now() < until;) {
      lockFree = c.cycleState.try_lock();
      if (lockFree)
        c.cycleState.unlock();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t skipped = c.skippedCycles.load();
    c.skippedCycleLimit = 4;
    loop->run(0.01);
    const uint64_t skippedNow = c.skippedCycles.load();
    const uint64_t starved = c.starvedStops.load();
    c.skippedCycleLimit = 1 << 30;
    // Read the console so that the caller's line can go out.
    char sink[4096];
    while (!done) {
      if (::read(pipeEnds[0], sink, sizeof sink) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();
    if (!refused) failures.push_back(std::string(row.name) + ": no refusal event");
    if (!lockFree) failures.push_back(std::string(row.name) + ": the cycle's lock was kept while the line waited");
    if (skippedNow != skipped) failures.push_back(std::string(row.name) + ": ticks skipped");
    if (starved != 0) failures.push_back(std::string(row.name) + ": the cycle stopped starved");
  }
  std::fflush(stdout);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(runUntilIdle(3.0));
  EXPECT_TRUE(c.checkServoOn());
}

}  // namespace
}  // namespace ZorvTesting
