// Collision detection end to end, on the control task in lock-step with the
// simulated bus, driven as a user would: a pendant written from the wire
// format tunes the collision thresholds on a taught program with the tuning
// procedure, sets what it learned, runs the program again at every velocity
// level, and then the arm is pushed during the program through the simulated
// hardware's control block, the way "zorv_simctl torque" pushes it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "control_task/identity/UniversalSystemInterfaceZorv7.h"
#include "control_task/tests/task/PendantTaskStart.h"
#include "control_task/tests/task/TaskRig.h"
#include "controller/CollisionWindow.h"
#include "io_tools/SmartIOManager.h"
#include "programs/ProgramManager.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/simrobot/SimControlBlock.h"

namespace {

using PendantTest::Client;
using PendantTest::Frame;
using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;
using ZorvTesting::TaskRig;

constexpr double kRadToDeg = 57.29577951308232;

std::vector<RecordedEvent> collisions(EventRecorder& recorder) {
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : recorder.events())
    if (e.type == 0 && e.code == 1) out.push_back(e);
  return out;
}

/// A started task in lock-step, servos on, ready (past 15 s of task time),
/// with a pendant connected to its pendant server.
class TunedTask {
 public:
  TunedTask() {
    ZorvTesting::startTaskForAPendant(rig);
    for (int j = 0; j < 6; ++j) task().controller.robot.servo[j] = 2;
    if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) throw std::runtime_error("servos");
    if (!rig.tickUntilWall([&] { return task().controlEnabled.load(); }, 60.0)) throw std::runtime_error("start-up");
    rig.tickTo(15.2);
    ZorvTesting::connectPendant(rig, pendant);
    recorder.settle();
    recorder.clear();
  }
  ~TunedTask() { rig.shutdown(); }

  TOLMZorv::ZorvControlTask& task() { return rig.task(); }

  /// A procedure call's result; the cycle goes on while the pendant waits for the answer.
  Json::Value call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    return ZorvTesting::callWhileTicking(rig, pendant, method, params);
  }

  /// The push `method`, the cycle going on meanwhile; null after `wallSeconds`.
  Json::Value awaitPush(const std::string& method, double wallSeconds) {
    Json::Value found;
    rig.tickUntilWall(
        [&] {
          Frame f;
          while (pendant.readFrame(f, 1e-4)) {
            Json::Value push;
            if (f.start == 0x02 && Json::Reader().parse(f.text, push) && push["method"].asString() == method) {
              found = push;
              return true;
            }
          }
          return false;
        },
        wallSeconds);
    return found;
  }

  /// Runs the current program once to its end; false when it did not start
  /// or end. The largest window mean of the estimate per joint while it ran,
  /// against the threshold in force, goes into `worstShare`, the velocity
  /// level of its joint moves into `level`.
  bool runProgram(double& worstShare, int& level) {
    TOLMZorv::ZorvController& c = task().controller;
    if (call("startProgram")["message"].asString() != "Success") return false;
    auto running = [&] { return TOLMHelper::sharedLoad(task().robotStatus->programState) != 0; };
    if (!rig.tickUntilWall(running, 30.0)) return false;
    return rig.tickUntilWall(
               [&] {
                 const int mode = c.cmode.load();
                 if (mode == TOLMZorv::CMODE_JOINT_PATH || mode == TOLMZorv::CMODE_JOINT_TIMED) {
                   level = c.jointVelLevel.load();
                   for (int j = 0; j < 6; ++j) {
                     const double threshold = c.jTorqueBase[j] + level * c.jTorqueTangent[j];
                     worstShare = std::max(worstShare,
                                           TOLMControl::CollisionWindow::mean(task().collision.history, j) / threshold);
                   }
                 }
                 return !running();
               },
               120.0) &&
           rig.tickUntilWall([&] { return c.isConfigurationApplied(); }, 10.0);
  }

  /// External torques on joints 1 to 6 (N·m) through the simulated
  /// hardware's control block, from another thread as the control tool sends
  /// them; the cycles go on until the bus has taken them. The task time after
  /// the cycle that took them, or a negative time when they were not taken.
  double pushThroughTheControlBlock(const std::array<double, 6>& torque) {
    ZorvSimulation::SimControlBlock* block = ZorvSimulation::simControlBlock();
    if (block == nullptr) return -1.0;
    ZorvSimulation::SimCommand command{};
    command.code = ZorvSimulation::kSimExternalTorque;
    for (int j = 0; j < 6; ++j) command.d[j] = torque[j];
    std::atomic<int32_t> result{1};
    std::thread tool([&] { result = ZorvSimulation::sendSimCommand(*block, command, 10.0); });
    double takenAt = -1.0;
    rig.tickUntil(
        [&] {
          for (int j = 0; j < 6; ++j)
            if (rig.bus().arm().externalTorque[j] != torque[j]) return false;
          takenAt = task().taskTime();
          return true;
        },
        20.0);
    tool.join();
    return result.load() == ZorvSimulation::kSimOk ? takenAt : -1.0;
  }

  TaskRig rig;
  EventRecorder recorder;
  Client pendant;
};

/// The arm's joint-1 program of the issue: 15° out and back.
Json::Value outAndBack(const TOLMZorv::ZorvController& c) {
  Json::Value program;
  Json::Value start(Json::arrayValue), out(Json::arrayValue);
  for (int j = 0; j < 6; ++j) {
    start.append(c.robot.q[j] * kRadToDeg);
    out.append(c.robot.q[j] * kRadToDeg + (j == 0 ? 15.0 : 0.0));
  }
  program["wpList"][0]["id"] = 1;
  program["wpList"][0]["q"] = out;
  program["wpList"][1]["id"] = 2;
  program["wpList"][1]["q"] = start;
  // A collision pauses the program; it resumes by itself 1 s later.
  program["program"][0]["id"] = 9;
  program["program"][0]["type"] = 999;
  program["program"][0]["collisionPolicy"]["policy"] = 1;
  program["program"][0]["collisionPolicy"]["time"] = 1;
  const char* names[2] = {"out", "back"};
  for (int m = 0; m < 2; ++m) {
    program["moveList"][m]["name"] = names[m];
    program["moveList"][m]["type"] = 102;
    program["moveList"][m]["wpList"][0]["id"] = m + 1;
    program["program"][m + 1]["id"] = m + 1;
    program["program"][m + 1]["type"] = 102;
    program["program"][m + 1]["name"] = names[m];
  }
  return program;
}

// Tuned on a program, the thresholds hold when the program runs again at
// every velocity level; a push of 30 N·m on joint 2 during the program is
// reported on joint 2 within 100 ms.
TEST(CollisionTuningTask, TunedThresholdsHoldOnTheirProgramAndAPushTrips) {
  TunedTask t;
  TOLMZorv::ZorvController& c = t.task().controller;
  const Json::Value program = outAndBack(c);

  Json::Value r = t.call("startCollisionThresholdAutoTuning", program);
  ASSERT_EQ(r["message"].asString(), "Success") << r.toStyledString();
  const Json::Value tuned = t.awaitPush("handleAutoTuningEvent", 600.0);
  ASSERT_FALSE(tuned.isNull());
  ASSERT_EQ(tuned["params"]["event"]["code"].asInt(), 201) << tuned.toStyledString();
  const Json::Value& table = tuned["params"]["tunedResult"];
  ASSERT_EQ(table.size(), 6u);
  for (int j = 0; j < 6; ++j)
    std::printf("    joint %d: joint torque %.4f + level x %.4f N·m, error %.6f + level x %.6f rad\n", j + 1,
                table[j][0].asDouble(), table[j][1].asDouble(), table[j][6].asDouble(), table[j][7].asDouble());
  EXPECT_EQ(c.collisionLevel.load(), 3);

  r = t.call("setCollisionThresholds", [&] {
    Json::Value p;
    p["thresholds"] = table;
    return p;
  }());
  ASSERT_EQ(r["message"].asString(), "Success") << r.toStyledString();
  r = t.call("loadProgram", program);
  ASSERT_EQ(r["message"].asString(), "Success") << r.toStyledString();

  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    Json::Value levels;
    levels["velLevel"] = level;
    levels["accLevel"] = level;
    ASSERT_EQ(t.call("setJointBoundaryLevel", levels)["message"].asString(), "Success");
    double worstShare = 0.0;
    int levelSeen = 0;
    ASSERT_TRUE(t.runProgram(worstShare, levelSeen));
    EXPECT_EQ(levelSeen, level);
    std::printf("    level %d: largest window mean %.3f of its threshold\n", level, worstShare);
    t.recorder.settle();
    ASSERT_TRUE(collisions(t.recorder).empty()) << "tripped on joint " << collisions(t.recorder)[0].sub;
    ASSERT_EQ(t.task().collision.detectedJoint, -1);
  }

  // The push, during the program's first move at level 5.
  Json::Value levels;
  levels["velLevel"] = 5;
  levels["accLevel"] = 5;
  ASSERT_EQ(t.call("setJointBoundaryLevel", levels)["message"].asString(), "Success");
  ASSERT_EQ(t.call("startProgram")["message"].asString(), "Success");
  ASSERT_TRUE(t.rig.tickUntilWall([&] { return c.cmode.load() == TOLMZorv::CMODE_JOINT_PATH; }, 30.0));
  t.rig.tick(800);
  const double pushedAt = t.pushThroughTheControlBlock({0, 30, 0, 0, 0, 0});
  ASSERT_GE(pushedAt, 0.0);
  const bool tripped = t.rig.tickUntil([&] { return t.task().collision.detectedJoint >= 0; }, 0.5);
  ASSERT_TRUE(tripped);
  const double tripAfter = t.task().taskTime() - pushedAt;
  std::printf("    a push of 30 N·m on joint 2 tripped after %.1f ms\n", tripAfter * 1e3);
  EXPECT_LT(tripAfter, 0.1);
  EXPECT_EQ(t.task().collision.detectedJoint, 1);
  t.rig.tick(4);
  t.recorder.settle();
  auto events = collisions(t.recorder);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sub, 1) << "joint 2, counted from 0";
  EXPECT_EQ(events[0].value, static_cast<int>(t.task().collision.detectedAbs)) << "|estimate| when it tripped, N·m";
  EXPECT_GE(t.task().collision.detectedAbs, 1.0);

  // The push goes on for half a second while the arm stops and holds, then
  // lets go. The program resumes by itself (its policy) and finishes; nothing
  // touches the arm any more, so nothing else trips, the stops and the
  // resumption included.
  t.rig.tick(2000);
  ASSERT_GE(t.pushThroughTheControlBlock({0, 0, 0, 0, 0, 0}), 0.0);
  ASSERT_TRUE(
      t.rig.tickUntilWall([&] { return TOLMHelper::sharedLoad(t.task().robotStatus->programState) == 0; }, 120.0));
  t.recorder.settle();
  events = collisions(t.recorder);
  EXPECT_EQ(events.size(), 1u) << "a second collision on joint " << events.back().sub << " after the push had gone";
  EXPECT_FALSE(c.emergencyLatch.load());
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(c.robot.q[j], program["wpList"][1]["q"][j].asDouble() / kRadToDeg, 1e-3) << j;
}

}  // namespace
