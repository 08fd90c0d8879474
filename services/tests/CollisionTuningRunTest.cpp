// Tuning runs through the real interpreter on a controller that the test's
// thread ticks against the closed-loop simulated arm; each tick does what the
// control cycle does for the tuner (TuningCycle.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "programs/tests/run/RunRig.h"
#include "services/tests/TuningCycle.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"

namespace {

using TOLMZorv::Service::AutoTuning::CollisionThresholdTuner;
using TOLMZorv::Service::AutoTuning::CollisionThresholdTuningProgram;
using ZorvProgramTesting::RunRig;
using ZorvSimulation::Vector6d;

class CollisionTuningRun : public ::testing::Test {
 protected:
  CollisionTuningRun() : cycle(rig.io.shm) {}

  /// One control period as the control task runs it for the tuner.
  void tick() {
    // A push on one joint during the joint moves, which only the plant knows of.
    rig.arm.arm.externalTorque[pushedJoint] = rig.controller.cmode.load() == TOLMZorv::CMODE_JOINT_PATH ? push : 0.0;
    rig.arm.loop.tick();
    cycle.afterTick(rig.controller);
  }
  bool tickUntil(const std::function<bool()>& done, double seconds) {
    const long n = static_cast<long>(seconds / rig.controller.period);
    for (long k = 0; k < n; ++k) {
      if (done()) return true;
      tick();
    }
    return done();
  }

  /// A joint move to a pose near the start, then a constant-velocity task
  /// move of 5 cm from there, limited to velocity level 6.
  CollisionThresholdTuningProgram* makeCurrent(std::vector<int>& constVel) {
    Vector6d a = ZorvProgramTesting::startPose();
    a[0] += 0.15;
    a[2] -= 0.1;
    const std::string json = R"({"wpList": [{"id": 1, "q": )" + ZorvProgramTesting::degrees(a) +
                             R"(}, {"id": 2, "type": 2, "p": [0.05, 0.0, 0.02, 0, 0, 0]}],
      "moveList": [{"name": "j", "type": 102, "wpList": [{"id": 1}]},
                   {"name": "c", "type": 103, "wpList": [{"id": 2}], "blendOpt": 2, "boundary": {"velLevel": 6}}],
      "program": [{"id": 1, "type": 102, "name": "j"}, {"id": 2, "type": 22, "time": 0.1},
                  {"id": 3, "type": 103, "name": "c"}]})";
    std::string error;
    auto* program =
        CollisionThresholdTuningProgram::Builder::createTuningProgram(ZorvProgramTesting::parse(json), error, constVel);
    EXPECT_NE(program, nullptr) << error;
    if (program == nullptr) return nullptr;
    program->setConstVel(constVel);
    TOLMZorv::HRI::ProgramRefRight::Holding holding(rig.manager.refRight());
    EXPECT_TRUE(rig.manager.setCurrentProgram(TOLMZorv::HRI::RobotProgram::PROGRAM_MODE_COLLISION_TUNING, program));
    return program;
  }

  int lastState() {
    rig.recorder.settle();
    const std::vector<int> states = rig.states();
    return states.empty() ? -1 : states.back();
  }

  RunRig rig;
  ZorvTuningTesting::TuningCycle cycle;
  int pushedJoint = 0;
  double push = 0.0;  // N·m
};

TEST_F(CollisionTuningRun, FullRunLearnsAJointsExternalTorque) {
  rig.controller.updateCollisionThresholdLev(2);
  pushedJoint = 1;
  push = 12.0;
  std::vector<int> constVel;
  CollisionThresholdTuningProgram* program = makeCurrent(constVel);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(constVel, std::vector<int>{6});
  ASSERT_TRUE(program->execute());
  EXPECT_TRUE(program->isRunning());
  ASSERT_TRUE(tickUntil([&] { return rig.controller.collisionLevel.load() == 6; }, 5.0));
  ASSERT_TRUE(tickUntil([&] { return !program->isThreadAlive(); }, 200.0));
  EXPECT_GT(cycle.fed, 1000);

  ASSERT_TRUE(program->hasResult());
  const double(*r)[8] = program->getThresholdResults();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(rig.controller.collisionLevel.load(), 3);
  EXPECT_EQ(lastState(), 0);
  EXPECT_FALSE(program->isRunning());
  EXPECT_EQ(CollisionThresholdTuner::currentInstance(), nullptr);
  for (int j = 0; j < 6; ++j)
    std::printf("    [%d] %.6f, %.6f, %.6f, %.6f, %.6f, %.6f, %.6f, %.6f\n", j, r[j][0], r[j][1], r[j][2], r[j][3],
                r[j][4], r[j][5], r[j][6], r[j][7]);
  // The observer reports about half of the push; the joint line over the
  // levels starts at or above it (K = 1.625) and above every other joint's.
  const double K = 1.25 * 1.3;
  EXPECT_GT(r[1][CollisionThresholdTuner::kJTorqueBase] + 9 * r[1][CollisionThresholdTuner::kJTorqueTangent],
            K * 0.4 * 12.0);
  for (int j : {0, 2, 3, 4, 5}) {
    EXPECT_GT(r[1][CollisionThresholdTuner::kJTorqueBase], r[j][CollisionThresholdTuner::kJTorqueBase]) << j;
  }
  // No task path move ran: the task pair keeps its start values.
  EXPECT_EQ(r[3][CollisionThresholdTuner::kTTorqueBase], 500.0);
  EXPECT_EQ(r[3][CollisionThresholdTuner::kTTorqueTangent], 100.0);
  // Joints lagged: the error pair is learned, not the start values (1, 1).
  EXPECT_LT(r[0][CollisionThresholdTuner::kErrBase] + r[0][CollisionThresholdTuner::kErrTangent], 1.0);
  EXPECT_GT(r[0][CollisionThresholdTuner::kErrBase] + r[0][CollisionThresholdTuner::kErrTangent], 0.0);
  // The levels were 1 to 9 for the joint move; the constant move was held at 6.
  EXPECT_EQ(program->moves[0].velLevel, 9);
  EXPECT_EQ(program->moves[1].velLevel, 6);
}

TEST_F(CollisionTuningRun, StopDuringTheThirdLevelEndsWithoutResult) {
  std::vector<int> constVel;
  CollisionThresholdTuningProgram* program = makeCurrent(constVel);
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(tickUntil([&] { return program->tuner.levelIndex.load() == 2 && rig.controller.moving.load(); }, 100.0));
  EXPECT_TRUE(program->stop());
  ASSERT_TRUE(tickUntil([&] { return !program->isThreadAlive(); }, 20.0));
  EXPECT_FALSE(program->hasResult());
  EXPECT_EQ(program->getThresholdResults(), nullptr);
  EXPECT_EQ(rig.controller.collisionLevel.load(), 3);
  EXPECT_EQ(lastState(), 0);
  EXPECT_FALSE(program->tuner.tuningActive.load());
  EXPECT_EQ(CollisionThresholdTuner::currentInstance(), nullptr);
  EXPECT_TRUE(tickUntil([&] { return !rig.controller.moving.load(); }, 5.0));
}

TEST_F(CollisionTuningRun, EmergencyEventDuringALevelEndsWithoutResult) {
  std::vector<int> constVel;
  CollisionThresholdTuningProgram* program = makeCurrent(constVel);
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->execute());
  ASSERT_TRUE(tickUntil([&] { return program->tuner.levelIndex.load() == 1 && rig.controller.moving.load(); }, 100.0));
  TOLMZorv::Events::_Event emergency;
  emergency.type = 0;
  emergency.code = 3;  // the emergency input
  emergency.time = rig.controller.time.load();
  rig.controller.stopEmergency();
  TOLMZorv::Events::EventGenerator::getInstance()->publishEvent(emergency);
  EXPECT_FALSE(program->isRunning());
  ASSERT_TRUE(tickUntil([&] { return !program->isThreadAlive(); }, 20.0));
  EXPECT_FALSE(program->hasResult());
  EXPECT_EQ(rig.controller.collisionLevel.load(), 3);
  EXPECT_EQ(lastState(), 0);
  rig.controller.emergencyLatch = false;
  for (int j = 0; j < 6; ++j) rig.controller.robot.servo[j] = 1;
}

}  // namespace
