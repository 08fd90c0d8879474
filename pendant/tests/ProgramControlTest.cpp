// Program-control procedures and the program rows of the key command, called
// by a wire-format pendant over TCP; the real program manager runs the
// programs on the controller the test ticks against the simulated arm.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "PendantRig.h"
#include "ProgramManagerWiring.h"
#include "ProgramSamples.h"
#include "controller/ZorvController.h"
#include "programs/DefaultProgramManager.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"

using namespace PendantTest;
using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::ProgramRefRight;
using TOLMZorv::HRI::RobotProgram::Program;

namespace {

Json::Value keyCmd(int key, int sub = 0) {
  Json::Value p;
  p["keyCode"] = key;
  p["subKeyCode"] = sub;
  return p;
}

struct ProgramControlTest : ::testing::Test {
  void SetUp() override {
    wireProgramManager(rig);
    ASSERT_TRUE(client.connect(rig.port));
  }
  void TearDown() override { unwireProgramManager(rig, true); }
  TOLMZorv::ZorvController& c() { return rig.controller(); }
  void tick(double s) { rig.arm->loop.run(s); }
  bool tickUntil(const std::function<bool()>& done, double s = 10.0) { return rig.arm->loop.runUntil(done, s); }
  std::string call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    const Json::Value r = client.call(method, params);
    EXPECT_EQ(r["method"].asString(), method) << r.toStyledString();
    EXPECT_FALSE(manager.refRight().isHeld()) << method << ": the right is given back";
    return r["message"].asString();
  }
  Program* current() {
    ProgramRefRight::Holding holding(manager.refRight());
    return manager.getCurrentProgram();
  }
  int state() {
    ProgramRefRight::Holding holding(manager.refRight());
    Program* p = manager.getCurrentProgram();
    return p ? p->getRunningState() : -1;
  }

  ServerRig rig;
  ProgramManager& manager = *ProgramManager::getInstance();
  Client client;
  ZorvSimulation::EventRecorder recorder;
};

}  // namespace

TEST_F(ProgramControlTest, WithoutAProgramEveryProcedureSaysSo) {
  const char* none = "There is no loaded Program.";
  EXPECT_EQ(call("startProgram"), none);
  EXPECT_EQ(call("pauseProgram"), none);
  EXPECT_EQ(call("resumeProgram"), none);
  EXPECT_EQ(call("stopProgram"), none);
  EXPECT_EQ(call("restartProgram"), none);
  EXPECT_EQ(call("getCurrentProgram"), none);
  Json::Value policy;
  policy["policy"] = 3;
  policy["time"] = 5.0;
  EXPECT_EQ(call("setCollisionPolicyInProgram", policy), none);
  EXPECT_EQ(call("getCollisionPolicyInProgram"), none);
  EXPECT_EQ(call("terminateProgram"), "Success");
  const Json::Value status = client.call("getProgramStatus");
  EXPECT_EQ(status["message"].asString(), "Success");
  EXPECT_FALSE(status["hasCurrentProgram"].asBool());
  EXPECT_FALSE(status["hasDefaultProgram"].asBool());
  EXPECT_EQ(current(), nullptr);
}

TEST_F(ProgramControlTest, ALoadedProgramRunsPausesResumesAndStops) {
  const Json::Value program = moveProgram();
  ASSERT_EQ(call("loadProgram", program), "Success");
  ASSERT_NE(current(), nullptr);
  EXPECT_EQ(manager.getProgramMode(), 2);
  const Json::Value got = client.call("getCurrentProgram");
  EXPECT_EQ(got["params"], program);

  // The collision policy, its time at least 2 s.
  const struct {
    int policy;
    double time, stored;
  } policies[] = {{3, 0.5, 2.0}, {2, 5.0, 5.0}};
  for (const auto& p : policies) {
    Json::Value params;
    params["policy"] = p.policy;
    params["time"] = p.time;
    EXPECT_EQ(call("setCollisionPolicyInProgram", params), "Success");
    const Json::Value r = client.call("getCollisionPolicyInProgram");
    EXPECT_EQ(r["policy"].asInt(), p.policy);
    EXPECT_EQ(r["time"].asDouble(), p.stored);
  }

  EXPECT_EQ(call("pauseProgram"), "There is no running program.");
  EXPECT_EQ(call("resumeProgram"), "A program is not paused");
  ASSERT_EQ(call("startProgram"), "Success");
  Program* running = current();
  ASSERT_TRUE(tickUntil([&] { return c().moving.load(); }));
  // A new load leaves the running program alone.
  EXPECT_EQ(call("loadProgram", moveProgram(-10)), "Robot is already moving. Please stop and execute again.");
  EXPECT_EQ(current(), running);
  EXPECT_EQ(state(), 1);
  // The motion procedures and the keys (but the resets) are gated.
  const char* gate = "A program is running. Please stop the program first.";
  Json::Value q;
  for (int i = 0; i < 6; ++i) q["qdes"].append(0.0);
  EXPECT_EQ(call("moveJointAbs", q), gate);
  EXPECT_EQ(call("moveJointHome"), gate);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('E')), gate);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('H')), gate);
  Json::Value mount;
  mount["mounting"].append(0.0);
  mount["mounting"].append(0.0);
  EXPECT_EQ(call("setRobotMountAngle", mount),
            "setRobotMountAngle failed. A program is running. Please stop the program first.");

  // Pause: the arm slows to rest; resume waits for that.
  EXPECT_EQ(call("pauseProgram"), "Success");
  EXPECT_EQ(state(), 2);
  if (c().moving.load()) {
    EXPECT_EQ(call("resumeProgram"), "The robot is already moving.");
  }
  ASSERT_TRUE(tickUntil([&] { return !c().moving.load(); }));
  EXPECT_EQ(call("resumeProgram"), "Success");
  EXPECT_EQ(state(), 1);
  ASSERT_TRUE(tickUntil([&] { return c().moving.load(); }));

  // The key command's program stop is behind the gate like every key but
  // the resets; stopProgram stops it, and the program stays loaded.
  EXPECT_EQ(call("executeKeyCmd", keyCmd('P', 'F')), gate);
  EXPECT_EQ(call("stopProgram"), "Success");
  // At rest means held again: a stop still ramping down refuses the next move.
  ASSERT_TRUE(tickUntil(
      [&] { return !running->isThreadAlive() && !c().moving.load() && c().cmode.load() == TOLMZorv::CMODE_HOLD; }));
  EXPECT_EQ(current(), running);
  EXPECT_EQ(state(), 0);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('P', 'F')), "Success");
  // The key's stop slows an arm at rest too: the restart waits for the hold,
  // or its first move would be refused and the run end at once.
  ASSERT_TRUE(tickUntil([&] { return !c().moving.load() && c().cmode.load() == TOLMZorv::CMODE_HOLD; }));

  // Restart runs it again from the start.
  EXPECT_EQ(call("restartProgram"), "Success");
  // Running from the answer on; the slow stop of the last run, its event
  // perhaps still queued, does not end it.
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(call("stopProgram"), "Success");
  ASSERT_TRUE(tickUntil([&] { return !running->isThreadAlive() && !c().moving.load(); }));

  // A program that runs to its end.
  EXPECT_EQ(call("startProgram"), "Success");
  ASSERT_TRUE(tickUntil([&] { return !running->isThreadAlive(); }, 20.0));
  EXPECT_NEAR(rig.arm->arm.q[0], 0.1, 3e-3) << "back at the start";

  // 'C'+'R' discards it.
  EXPECT_EQ(call("executeKeyCmd", keyCmd('C', 'R')), "Success");
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(manager.getProgramMode(), 0);
}

// A start while the program runs (or is paused) is taken as a mistake the
// robot must not go on with: the program is stopped and discarded, and the
// next start finds none.
TEST_F(ProgramControlTest, ASecondStartStopsAndDiscardsTheProgram) {
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused" : "running");
    ASSERT_EQ(call("loadProgram", moveProgram()), "Success");
    ASSERT_EQ(call("startProgram"), "Success");
    ASSERT_TRUE(tickUntil([&] { return c().moving.load(); }));
    if (pause) {
      ASSERT_EQ(call("pauseProgram"), "Success");
      ASSERT_TRUE(tickUntil([&] { return !c().moving.load(); }));
    }
    EXPECT_EQ(call("startProgram"), "A program is already running.");
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(manager.getProgramMode(), 0);
    EXPECT_EQ(call("startProgram"), "There is no loaded Program.");
    // The discarded run's move is stopped: the arm comes to rest.
    ASSERT_TRUE(tickUntil([&] { return !c().moving.load() && c().cmode.load() == TOLMZorv::CMODE_HOLD; }));
  }
}

TEST_F(ProgramControlTest, StartRefusalsKeepTheProgram) {
  ASSERT_EQ(call("loadProgram", moveProgram()), "Success");
  Program* loaded = current();
  // Direct teaching: refused, the program stays.
  ASSERT_EQ(c().switchDirectTeaching(), 0);
  EXPECT_EQ(call("startProgram"), "The robot is in teaching state. Please change from teaching mode.");
  EXPECT_EQ(current(), loaded);
  ASSERT_EQ(c().switchDirectTeaching(), 0);
  ASSERT_TRUE(tickUntil([&] { return !c().moving.load(); }));
  // The emergency latch.
  Json::Value none(Json::objectValue);
  EXPECT_EQ(call("stopEmergency"), "Success");
  EXPECT_TRUE(c().emergencyLatch.load());
  EXPECT_EQ(call("startProgram"), "The robot is in emergency state.");
  EXPECT_EQ(call("resumeProgram"), "The robot is in emergency state.");
  EXPECT_EQ(current(), loaded);
  // The reset keys pass the gate while a program is loaded; each is told.
  recorder.clear();
  EXPECT_EQ(call("executeKeyCmd", keyCmd(27)), "Success");
  bool hard = false;
  for (const auto& e : recorder.events(0, 91)) hard = hard || e.type == 0;
  EXPECT_TRUE(hard);
}

TEST_F(ProgramControlTest, ProgramsTheBuilderRefusesLeaveNoProgram) {
  ASSERT_EQ(call("loadProgram", moveProgram()), "Success");
  Json::Value unknownMove = moveProgram();
  unknownMove["program"][0]["name"] = "nowhere";
  Json::Value badWaypoint = moveProgram();
  badWaypoint["moveList"][0]["wpList"][1]["id"] = 99;
  Json::Value strings = moveProgram();
  strings["wpList"][0]["q"] = "far";
  Json::Value huge = moveProgram();
  huge["program"][0]["id"] = Json::Value::UInt64(18446744073709551615ull);
  for (const Json::Value& bad : {unknownMove, badWaypoint, strings, huge}) {
    SCOPED_TRACE(bad.toStyledString());
    const Json::Value r = client.call("loadProgram", bad);
    EXPECT_FALSE(manager.refRight().isHeld());
    if (r.isMember("error")) continue;  // a JSON-RPC error answer: nothing changed either
    const std::string message = r["message"].asString();
    EXPECT_EQ(message.rfind("Parsing Program Json is Failed.\n", 0), 0u) << message;
    EXPECT_EQ(current(), nullptr);
    ASSERT_EQ(call("loadProgram", moveProgram()), "Success");
  }
  // Declared parameters of the wrong type never reach the procedure.
  Json::Value wrong = moveProgram();
  wrong["moveList"] = Json::Value(Json::objectValue);
  EXPECT_TRUE(client.call("loadProgram", wrong).isMember("error"));
  Json::Value policy;
  policy["policy"] = "3";
  policy["time"] = 2.0;
  EXPECT_TRUE(client.call("setCollisionPolicyInProgram", policy).isMember("error"));
  tick(0.2);
  EXPECT_FALSE(c().moving.load());
}

TEST_F(ProgramControlTest, DefaultProgramsListedAndCounted) {
  auto* store = TOLMZorv::HRI::DefaultProgramManager::getInstance();
  ASSERT_TRUE(store->saveDefaultProgram(0, moveProgram()));
  ASSERT_TRUE(store->saveDefaultProgram(3, moveProgram(5)));
  const Json::Value list = client.call("getDefaultProgramList");
  EXPECT_EQ(list["message"].asString(), "Success");
  ASSERT_EQ(list["defProgList"].size(), 2u);
  EXPECT_EQ(list["defProgList"][0]["idx"].asInt(), 0);
  EXPECT_EQ(list["defProgList"][1]["idx"].asInt(), 3);
  EXPECT_EQ(list["defProgList"][1]["info"]["name"].asString(), "DefaultProgram3");

  // Only a registered default program.
  Program* program = nullptr;
  Json::Value json;
  ASSERT_TRUE(store->loadDefaultProgram(3, program, json));
  {
    ProgramRefRight::Holding holding(manager.refRight());
    ASSERT_TRUE(manager.registerDefaultProgram(program, json, false));
  }
  const Json::Value status = client.call("getProgramStatus");
  EXPECT_FALSE(status["hasCurrentProgram"].asBool());
  EXPECT_TRUE(status["hasDefaultProgram"].asBool());
}

// Programs whose content the arm cannot follow are refused at load, with the
// builder's text, and leave no program: a pallet corner of absurd joint values
// (it once gave a pallet, and the arm moved 37 degrees toward positions made
// from the sine and cosine of 1e308), segment times that once turned into a
// reference that was not a number or into a move that never ended, and more
// waypoints in a move than the controller takes. A default program is
// checked alike, so none of them can latch an emergency at every start-up.
TEST_F(ProgramControlTest, ProgramsWithAbsurdContentAreRefusedAtLoad) {
  auto corner = [&](double degrees) {
    Json::Value json = palletProgram(c());
    json["program"][0]["palletInfo"][0]["points"][1]["q"][0] = degrees;
    return json;
  };
  const std::string range = " lies outside the software range of +-174.5 degrees";
  const struct {
    const char* what;
    Json::Value program;
    std::string error;
  } cases[] = {
      {"corner 1e308", corner(1e308), "Corner point 1 of pallet 1 is invalid: joint 1 = 1e+308 degrees" + range},
      {"corner 400", corner(400), "Corner point 1 of pallet 1 is invalid: joint 1 = 400 degrees" + range},
      {"segment 1e308 s", moveProgram(20, 1e308),
       "Move \"m\": the time 1e+308 s of its waypoint 1 lies outside 0 to 60 s!"},
      {"segment 1e61 s", moveProgram(20, 1e61),
       "Move \"m\": the time 1e+61 s of its waypoint 1 lies outside 0 to 60 s!"},
      {"600 waypoints", moveProgram(20, 0.5, 600), "Move \"m\" has 600 waypoints: a move has at most 499!"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(call("loadProgram", k.program), "Parsing Program Json is Failed.\n" + k.error);
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(call("startProgram"), "There is no loaded Program.");
    EXPECT_EQ(call("setDefaultProgram", k.program), "Saving default program failed.");
    tick(0.05);
    EXPECT_FALSE(c().moving.load());
    EXPECT_FALSE(c().emergencyLatch.load());
  }
  EXPECT_EQ(call("loadProgram", moveProgram(20, 60.0, 499)), "Success") << "at the limits";
}

// A load builds its program without the reference right, which every status
// push takes: a program being built (held here in its pick-and-place geometry
// by the controller's scratch lock) does not stop the pushes. A load once held
// the right across a build of 38 s, and the pushes stopped until the lease
// watchdog revoked it.
TEST_F(ProgramControlTest, StatusPushesGoOnWhileAProgramIsBuilt) {
  ASSERT_EQ(call("loadProgram", moveProgram()), "Success");
  ASSERT_EQ(manager.getProgramMode(), 2);
  std::unique_lock<std::mutex> geometry(c().taskKinematicsSimMutex);
  ASSERT_TRUE(client.sendRequest(Client::requestText("loadProgram", pickProgram(), 77)));
  // The loaded program is discarded before the new one is built.
  for (int i = 0; i < 5000 && manager.getProgramMode() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(manager.getProgramMode(), 0);
  std::thread pusher([&] { rig.server->sendUpdateCurrentData(); });
  Frame frame;
  bool pushed = false;
  while (!pushed && client.readFrame(frame, 5.0))
    pushed = frame.start == 0x02 && frame.text.find("updateCurrentData") != std::string::npos;
  EXPECT_TRUE(pushed) << "no status push while the program was built";
  geometry.unlock();
  pusher.join();
  Json::Value answer;
  ASSERT_TRUE(client.readAnswer(answer, 30.0));
  EXPECT_EQ(answer["result"]["message"].asString(), "Success");
  EXPECT_NE(current(), nullptr);
}
