// Collision-threshold tuning from the pendant: the two procedures, the
// supervision task's push and keys 'A' and 'Z', called by a wire-format
// pendant over TCP. The real tuning program runs on the controller the test
// ticks against the simulated arm, fed as the control cycle feeds it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "PendantClient.h"
#include "PendantRig.h"
#include "ProgramManagerWiring.h"
#include "controller/ZorvController.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "services/tests/TuningCycle.h"
#include "services/tuning/CollisionThresholdTuningProgram.h"

using namespace PendantTest;
using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::ProgramRefRight;
using TOLMZorv::HRI::RobotProgram::Program;
using TOLMZorv::Service::AutoTuning::CollisionThresholdTuningProgram;

namespace {

constexpr double kDeg = 0.017453292519943295;
const char* kRunning = "A program is running. Please stop the program first.";

/// One blended joint move: joint 1 turned by 8 degrees from the rig's pose and back.
Json::Value tuningProgram() {
  const double q0[6] = {0.1, -0.3, 0.9, 0.2, 0.5, -0.4};
  Json::Value json;
  for (int w = 0; w < 2; ++w) {
    Json::Value wp;
    wp["id"] = w + 1;
    for (int i = 0; i < 6; ++i) wp["q"].append(q0[i] / kDeg + (i == 0 && w == 0 ? 8.0 : 0.0));
    json["wpList"].append(wp);
    Json::Value ref;
    ref["id"] = w + 1;
    json["moveList"][0]["wpList"].append(ref);
  }
  json["moveList"][0]["name"] = "m";
  json["moveList"][0]["type"] = 102;
  Json::Value command;
  command["id"] = 50;
  command["type"] = 102;
  command["name"] = "m";
  json["program"].append(command);
  return json;
}

Json::Value keyCmd(int key) {
  Json::Value p;
  p["keyCode"] = key;
  p["subKeyCode"] = 0;
  return p;
}

struct TuningProceduresTest : ::testing::Test {
  TuningProceduresTest() : cycle(*rig.shm) {}
  void SetUp() override {
    wireProgramManager(rig);
    ASSERT_TRUE(client.connect(rig.port));
  }
  void TearDown() override { unwireProgramManager(rig); }
  TOLMZorv::ZorvController& c() { return rig.controller(); }
  bool tickUntil(const std::function<bool()>& done, double seconds) {
    const long n = static_cast<long>(seconds / c().period);
    for (long k = 0; k < n; ++k) {
      if (done()) return true;
      rig.arm->loop.tick();
      cycle.afterTick(c());
    }
    return done();
  }
  std::string call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    const Json::Value r = client.call(method, params);
    EXPECT_EQ(r["method"].asString(), method) << r.toStyledString();
    // Given back: free within a second (the supervision takes it for a push
    // of its own now and then; a holding left behind lasts its 10 s lease).
    bool held = manager.refRight().isHeld();
    for (int i = 0; held && i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held = manager.refRight().isHeld();
    }
    EXPECT_FALSE(held) << method << ": the right is given back";
    return r["message"].asString();
  }
  Program* current() {
    ProgramRefRight::Holding holding(manager.refRight());
    return manager.getCurrentProgram();
  }
  CollisionThresholdTuningProgram* tuning() { return dynamic_cast<CollisionThresholdTuningProgram*>(current()); }
  /// Ticks until the tuning run's thread has ended.
  bool runToEnd(CollisionThresholdTuningProgram* program, double seconds = 120.0) {
    return tickUntil([&] { return !program->isThreadAlive(); }, seconds);
  }

  ServerRig rig;
  ZorvTuningTesting::TuningCycle cycle;
  ProgramManager& manager = *ProgramManager::getInstance();
  Client client;
};

}  // namespace

TEST_F(TuningProceduresTest, RefusalsChangeNothing) {
  const char* start = "startCollisionThresholdAutoTuning";
  struct {
    const char* what;
    Json::Value params;
    std::string message;
  } cases[] = {
      {"precision level a text", tuningProgram(), "Invalid parameter: precisionLevel"},
      {"space option a real", tuningProgram(), "Invalid parameter: spaceOption"},
      {"precision level beyond int", tuningProgram(), "Invalid parameter: precisionLevel"},
      {"missing waypoint", tuningProgram(), "Load tuning program failed. \nCannot find waypoint!"},
      {"five joint angles", tuningProgram(), "Load tuning program failed. \nWaypoint joint position is not valid!"},
      {"move list a number", tuningProgram(), "Load tuning program failed. \n"},
  };
  cases[0].params["precisionLevel"] = "high";
  cases[1].params["spaceOption"] = 1.5;
  cases[2].params["precisionLevel"] = Json::Value(static_cast<Json::Int64>(1) << 40);
  cases[3].params["moveList"][0]["wpList"][0]["id"] = 9;
  cases[4].params["wpList"][0]["q"].resize(5);
  cases[5].params["moveList"] = 5;
  for (auto& c : cases) {
    const std::string message = call(start, c.params);
    if (std::string(c.what) == "move list a number") {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.what << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
    EXPECT_EQ(current(), nullptr) << c.what;
  }
  EXPECT_EQ(call("stopCollisionThresholdAutoTuning"), "There is no loaded program!");
  EXPECT_EQ(call("executeKeyCmd", keyCmd('A')), "There is no program or a program is running.");
  EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), "No Tuning Program!");

  // A pendant program is loaded: it is not a tuning program.
  ASSERT_EQ(call("loadProgram", tuningProgram()), "Success");
  Program* pendantProgram = current();
  EXPECT_EQ(call("stopCollisionThresholdAutoTuning"), "There is no collision tuning program!");
  EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), "There is no program or a program is running.");
  // The supervision finds no tuning program: it ends without a push.
  rig.server->_runHandleCollisionTuning();
  Json::Value push;
  EXPECT_FALSE(client.readPush(push, "handleAutoTuningEvent", 0.3));

  // While the arm moves, no tuning starts.
  const double q[6] = {0.15, -0.3, 0.9, 0.2, 0.5, -0.4};
  ASSERT_EQ(c().jointMoveTo(q, 1.0, 1), 0);
  rig.arm->loop.run(0.01);
  EXPECT_EQ(call(start, tuningProgram()), "The robot is busy state.");
  EXPECT_EQ(current(), pendantProgram);
  EXPECT_EQ(manager.getProgramMode(), 2);
}

// The tuning program is held to the program builders' limits, checked
// before the work they bound: a program of more than 200,000 JSON values,
// commands nested deeper than 100 levels. Tens of thousands of nested groups
// once took minutes to be accepted, with the reference right held throughout.
TEST_F(TuningProceduresTest, ProgramsBeyondTheProgramLimitsAreRefused) {
  const char* start = "startCollisionThresholdAutoTuning";
  // The sound move at the top, then `groups` groups each inside the one before.
  auto nestedGroups = [](int groups) {
    Json::Value json = tuningProgram();
    Json::Value& items = json["program"];
    for (int k = 0; k < groups; ++k) {
      Json::Value group;
      group["id"] = k + 1000;  // the move is 50
      group["type"] = 200;
      group["name"] = "g";
      group["pId"] = k == 0 ? 0 : k + 999;
      items.append(group);
    }
    return json;
  };
  std::function<size_t(const Json::Value&)> values = [&](const Json::Value& v) {
    size_t n = 1;
    if (v.isArray() || v.isObject())
      for (const Json::Value& child : v) n += values(child);
    return n;
  };
  // The move's references alternate between its two waypoints, `count` in all.
  auto longMove = [](Json::ArrayIndex count) {
    Json::Value json = tuningProgram();
    Json::Value& refs = json["moveList"][0]["wpList"];
    while (refs.size() < count) refs.append(refs[refs.size() - 2]);
    return json;
  };
  Json::Value padded = tuningProgram();
  padded["pad"] = Json::Value(Json::arrayValue);
  const size_t base = values(padded);
  for (size_t i = base; i < 200000; ++i) padded["pad"].append(0);
  ASSERT_EQ(values(padded), 200000u);
  Json::Value tooLarge = padded;
  tooLarge["pad"].append(0);
  struct {
    const char* what;
    Json::Value params;
    const char* message;  ///< null: "Success"
  } cases[] = {
      {"100 levels", nestedGroups(100), nullptr},
      {"101 levels", nestedGroups(101),
       "Load tuning program failed. \nThe program nests its commands too deep: a program has at most 100 levels of "
       "commands!"},
      {"39,000 levels", nestedGroups(39000),
       "Load tuning program failed. \nThe program nests its commands too deep: a program has at most 100 levels of "
       "commands!"},
      {"500 waypoints in a move", longMove(500),
       "Load tuning program failed. \nMove \"m\" has 500 waypoints: a move has at most 499!"},
      {"200,000 values", padded, nullptr},
      {"200,001 values", tooLarge,
       "Load tuning program failed. \nThe program is too large: a program holds at most 200000 JSON values!"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(start, c.params), c.message != nullptr ? c.message : "Success");
    if (c.message != nullptr) {
      EXPECT_EQ(current(), nullptr);
      continue;
    }
    CollisionThresholdTuningProgram* program = tuning();
    ASSERT_NE(program, nullptr);
    // The supervision may take the right for its push as the stop is answered.
    EXPECT_EQ(client.call("stopCollisionThresholdAutoTuning")["message"].asString(), "Success");
    ASSERT_TRUE(runToEnd(program));
    Json::Value push;
    ASSERT_TRUE(client.readPush(push, "handleAutoTuningEvent", 5.0));
    ProgramRefRight::Holding holding(manager.refRight());
    manager.releaseCurrentProgram();
  }
}

TEST_F(TuningProceduresTest, PendantRunPushesTheThresholds) {
  c().updateCollisionThresholdLev(4);
  ASSERT_EQ(call("startCollisionThresholdAutoTuning", tuningProgram()), "Success");
  CollisionThresholdTuningProgram* program = tuning();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(manager.getProgramMode(), 100);
  EXPECT_EQ(program->precisionLevel, 2);
  EXPECT_EQ(program->spaceOption, 0);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), kRunning);
  ASSERT_TRUE(runToEnd(program));
  EXPECT_GT(cycle.fed, 1000);

  Json::Value push;
  ASSERT_TRUE(client.readPush(push, "handleAutoTuningEvent", 5.0));
  const Json::Value& params = push["params"];
  EXPECT_EQ(params["mode"].asInt(), 100);
  EXPECT_EQ(params["event"]["code"].asInt(), 201);
  const double(*r)[8] = program->getThresholdResults();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(params["tunedResult"].size(), 6u);
  for (int j = 0; j < 6; ++j) {
    ASSERT_EQ(params["tunedResult"][j].size(), 8u);
    for (int k = 0; k < 8; ++k) EXPECT_DOUBLE_EQ(params["tunedResult"][j][k].asDouble(), r[j][k]) << j << " " << k;
  }
  // Joint 1 moved: its joint-torque pair was learned, not kept.
  EXPECT_NE(r[0][0], 500.0);
  EXPECT_EQ(c().collisionLevel.load(), 3);

  EXPECT_EQ(call("stopCollisionThresholdAutoTuning"), "Tuning Program is not Running");
  EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), "Success");
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(manager.getProgramMode(), 0);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), "No Tuning Program!");
}

TEST_F(TuningProceduresTest, StoppedRunPushesFailure) {
  Json::Value params = tuningProgram();
  params["precisionLevel"] = 0;
  params["spaceOption"] = 7;
  ASSERT_EQ(call("startCollisionThresholdAutoTuning", params), "Success");
  CollisionThresholdTuningProgram* program = tuning();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->precisionLevel, 0);
  EXPECT_EQ(program->spaceOption, 2);
  EXPECT_EQ(call("startCollisionThresholdAutoTuning", tuningProgram()), "The robot is busy state.");
  ASSERT_TRUE(tickUntil([&] { return program->tuner.levelIndex.load() == 1 && c().moving.load(); }, 60.0));
  EXPECT_EQ(call("stopCollisionThresholdAutoTuning"), "Success");
  ASSERT_TRUE(runToEnd(program, 20.0));
  Json::Value push;
  ASSERT_TRUE(client.readPush(push, "handleAutoTuningEvent", 5.0));
  EXPECT_EQ(push["params"]["event"]["code"].asInt(), 202);
  EXPECT_FALSE(push["params"].isMember("tunedResult"));
  EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), "Tuning is not Done!");
  EXPECT_EQ(tuning(), program);
}

// A run that measured nothing is no success: a move without waypoints moves
// nothing, and a joint move under the task-space option is not learned. Both
// runs end with 202, without thresholds.
TEST_F(TuningProceduresTest, RunThatRecordedNoMotionPushesNoResult) {
  struct {
    const char* what;
    Json::Value params;
  } cases[] = {{"no waypoints", tuningProgram()}, {"no learned kind of motion", tuningProgram()}};
  cases[0].params["moveList"][0]["wpList"] = Json::Value(Json::arrayValue);
  cases[1].params["spaceOption"] = 2;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(call("startCollisionThresholdAutoTuning", k.params), "Success");
    CollisionThresholdTuningProgram* program = tuning();
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(runToEnd(program));
    Json::Value push;
    ASSERT_TRUE(client.readPush(push, "handleAutoTuningEvent", 5.0));
    EXPECT_EQ(push["params"]["event"]["code"].asInt(), 202);
    EXPECT_FALSE(push["params"].isMember("tunedResult"));
    EXPECT_FALSE(program->hasResult());
    EXPECT_EQ(program->tuner.samplesRecorded, 0);
    EXPECT_EQ(c().collisionLevel.load(), 3);
    EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), "Tuning is not Done!");
    ASSERT_TRUE(rig.arm->loop.runUntil([&] { return !c().moving.load(); }, 5.0));
  }
}

TEST_F(TuningProceduresTest, KeyATunesTheLoadedProgram) {
  ASSERT_EQ(call("loadProgram", tuningProgram()), "Success");
  ASSERT_EQ(call("executeKeyCmd", keyCmd('A')), "Success");
  CollisionThresholdTuningProgram* program = tuning();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(manager.getProgramMode(), 100);
  EXPECT_TRUE(program->isRunning());
  ASSERT_TRUE(runToEnd(program));
  // Key 'A' starts no supervision: nothing is pushed.
  Json::Value push;
  EXPECT_FALSE(client.readPush(push, "handleAutoTuningEvent", 0.3));
  EXPECT_TRUE(program->hasResult());
  testing::internal::CaptureStdout();
  EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), "Success");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("# Collision Thresholds : "), std::string::npos);
  EXPECT_NE(printed.find("    [5] "), std::string::npos);
  EXPECT_EQ(current(), nullptr);
}
