// Motion, jog, stop, reset and key procedures, called by a wire-format pendant
// over TCP on a controller whose cycle the test ticks against the simulated
// arm; a bus spy records the reset requests and the controller's events.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "PendantRig.h"
#include "controller/ZorvController.h"
#include "framework/EventGenerator.h"
#include "platform/Settings.h"
#include "platform/testing/TestEnvironment.h"
#include "programs/ProgramManager.h"

using namespace PendantTest;
using TOLMZorv::ZorvController;

namespace {

constexpr double kDeg = 0.017453292519943295;

Json::Value numbers(std::initializer_list<double> values) {
  Json::Value a(Json::arrayValue);
  for (double v : values) a.append(v);
  return a;
}

Json::Value qdes(std::initializer_list<double> degrees) {
  Json::Value p;
  p["qdes"] = numbers(degrees);
  return p;
}

Json::Value pose(Json::Value pos, Json::Value rot, int frame = 0) {
  Json::Value p;
  p["pos"] = pos;
  p["rot"] = rot;
  p["tBase"] = frame;
  return p;
}

Json::Value strongHardReset(bool strong) {
  Json::Value p;
  p["strongHardReset"] = strong;
  return p;
}

Json::Value keyCmd(int key, int sub = 0) {
  Json::Value p;
  p["keyCode"] = key;
  p["subKeyCode"] = sub;
  return p;
}

/// Stands in for the reset service, refusing every soft-reset request the
/// way the event handler refuses one over a drive file the start-up did not
/// take: event 96, sub-code 180, robot-spec code 13, published in the
/// requesting thread before the request returns.
struct RefusingResetService {
  RefusingResetService() { bus().subscribe(this, &RefusingResetService::onEvent); }
  ~RefusingResetService() { bus().unsubscribe(this, &RefusingResetService::onEvent); }
  void onEvent(const void*, TOLMZorv::Events::_Event& e) {
    if (e.type != 0 || e.code != 90) return;
    TOLMZorv::Events::_Event refusal;
    refusal.type = 0;
    refusal.code = 96;
    refusal.argInt[0] = 180;
    refusal.argInt[1] = 13;
    refusal.flag = 1;
    bus().publishEvent(refusal);
  }
  static TOLMZorv::Events::EventGenerator& bus() { return *TOLMZorv::Events::EventGenerator::getInstance(); }
};

struct MotionTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(client.connect(rig.port));
    recorder.clear();
  }
  ZorvController& c() { return rig.controller(); }
  ZorvSimulation::ClosedLoop& loop() { return rig.arm->loop; }
  /// Ticks until the arm rests in mode 0 (at most `seconds`).
  bool settle(double seconds = 8.0) {
    return loop().runUntil([&] { return !c().moving.load() && c().cmode.load() == TOLMZorv::CMODE_HOLD; }, seconds);
  }
  std::array<double, 6> q() {
    std::array<double, 6> out;
    for (int i = 0; i < 6; ++i) out[i] = rig.arm->arm.q[i];
    return out;
  }
  /// The answer's message, with its method checked.
  std::string call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    const Json::Value r = client.call(method, params);
    EXPECT_EQ(r["method"].asString(), method) << r.toStyledString();
    return r["message"].asString();
  }
  /// Reset requests (type 0, codes 90, 91, 95) seen by the spy.
  std::vector<int> resetRequests() {
    std::vector<int> codes;
    for (const auto& e : recorder.events())
      if (e.type == 0 && (e.code == 90 || e.code == 91 || e.code == 95)) codes.push_back(e.code);
    return codes;
  }

  ServerRig rig;
  Client client;
  ZorvSimulation::EventRecorder recorder;
};

}  // namespace

TEST_F(MotionTest, MovesConvertDegreesAndReachTheirTargets) {
  // Short default segments keep the simulated time down.
  Json::Value t;
  t["time"] = 0.8;
  ASSERT_EQ(call("setMotionTime", t), "Success");
  // Absolute joint move: degrees in, radians at the arm. The pose leaves the
  // task moves below clear of the singular poses: from (10, -20, 60, ...)°
  // the 2 cm move along x led the wrist centre towards the base axis (joint
  // 2 at -17°, joint 3 at 48°, |jDet| under 0.004 m³) and the task law's
  // guard rightly slow-stopped it on the way; from here |jDet| stays near
  // 0.028 m³ throughout.
  EXPECT_EQ(call("moveJointAbs", qdes({10, 10, 60, 5, 30, -10})), "Success");
  // The answer comes before the cycle took the move up: a second move now
  // is refused by the controller, later ones by the busy gate.
  loop().run(0.01);
  EXPECT_EQ(call("moveJointAbs", qdes({0, 0, 0, 0, 0, 0})), "The robot is busy state");
  EXPECT_EQ(call("moveJointRel", qdes({1, 0, 0, 0, 0, 0})), "The robot is busy state");
  EXPECT_EQ(call("moveTaskAbs", pose(numbers({0, 0, 0}), numbers({0, 0, 0}))), "The robot is busy state");
  EXPECT_EQ(call("moveTaskRel", pose(numbers({0, 0, 0}), numbers({0, 0, 0}))), "The robot is busy state");
  EXPECT_EQ(call("moveJointHome"), "Joint Move To Home Failed. The robot is busy.");
  EXPECT_EQ(call("moveJointZero"), "Joint Zero To Home Failed. The robot is busy.");
  ASSERT_TRUE(settle());
  const double target[6] = {10, 10, 60, 5, 30, -10};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(q()[i], target[i] * kDeg, 2e-3) << "joint " << i;

  // Relative joint move.
  EXPECT_EQ(call("moveJointRel", qdes({0, 0, 0, 0, 0, 15})), "Success");
  ASSERT_TRUE(settle());
  EXPECT_NEAR(q()[5], 5 * kDeg, 2e-3);

  // Absolute task move to the present orientation (sent in degrees), 3 cm up.
  loop().run(0.01);
  const double u = c().p[0], v = c().p[1], w = c().p[2], x = c().p[3], y = c().p[4], z = c().p[5];
  EXPECT_EQ(call("moveTaskAbs", pose(numbers({x, y, z + 0.03}), numbers({u / kDeg, v / kDeg, w / kDeg}))), "Success");
  ASSERT_TRUE(settle());
  loop().run(0.01);
  EXPECT_NEAR(c().p[3], x, 1e-3);
  EXPECT_NEAR(c().p[5], z + 0.03, 1e-3);
  EXPECT_NEAR(c().p[0], u, 5e-3);

  // Relative task move in the base frame: 2 cm along x.
  EXPECT_EQ(call("moveTaskRel", pose(numbers({0.02, 0, 0}), numbers({0, 0, 0}))), "Success");
  ASSERT_TRUE(settle());
  loop().run(0.01);
  EXPECT_NEAR(c().p[3], x + 0.02, 1e-3);
  recorder.settle();
  EXPECT_TRUE(recorder.events(TOLMZorv::EVT_TYPE_SYNC, TOLMZorv::EVT_SINGULAR).empty())
      << "a task move was stopped near a singular pose";

  // Zero (home is the key command's test).
  EXPECT_EQ(call("moveJointZero"), "Success");
  ASSERT_TRUE(settle());
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(q()[i], 0.0, 2e-3);
}

TEST_F(MotionTest, RefusedByTheControllerMeansMoveFailed) {
  // Servo of joint 2 off: the controller refuses every move.
  c().robot.servo[2] = 0;
  const auto before = q();
  struct Row {
    const char* method;
    Json::Value params;
  } rows[] = {
      {"moveJointAbs", qdes({0, 0, 0, 0, 0, 0})},
      {"moveJointRel", qdes({1, 1, 1, 1, 1, 1})},
      {"moveTaskAbs", pose(numbers({0.3, 0, 0.4}), numbers({0, 0, 0}))},
      {"moveTaskRel", pose(numbers({0.01, 0, 0}), numbers({0, 0, 0}))},
      {"moveJointHome", Json::Value(Json::objectValue)},
      {"moveJointZero", Json::Value(Json::objectValue)},
      {"alignToHorizontal", Json::Value(Json::objectValue)},
      {"alignToVertical", Json::Value(Json::objectValue)},
  };
  for (const Row& row : rows) EXPECT_EQ(call(row.method, row.params), "Move failed.") << row.method;
  // Direct teaching refused as well, and told.
  Json::Value on;
  on["enable"] = true;
  EXPECT_EQ(call("switchDirectTeachingMode", on), "switchDirectTeachingMode failed.");
  loop().run(0.2);
  EXPECT_FALSE(c().moving.load());
  // A held arm settles by a few tenths of a milliradian; any move is far more.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(q()[i], before[i], 1e-2);
}

TEST_F(MotionTest, BadArraysAreRefusedAndMoveNothing) {
  const auto before = q();
  const double lastJog = c().lastJogCommandTime.load();
  Json::Value huge(Json::arrayValue);
  for (int i = 0; i < 6; ++i) huge.append(Json::Value::UInt64(18446744073709551615ull));
  Json::Value strings = numbers({0, 0, 0, 0, 0, 0});
  strings[3] = "10";
  Json::Value nulls = numbers({0, 0, 0, 0, 0, 0});
  nulls[5] = Json::Value();
  Json::Value nested = numbers({0, 0, 0, 0, 0, 0});
  nested[0] = numbers({1});
  Json::Value flags = numbers({0, 0, 0, 0, 0, 0});
  flags[1] = true;
  const Json::Value empty(Json::arrayValue);
  const Json::Value sixes[] = {empty, numbers({1, 2, 3}), numbers({1, 2, 3, 4, 5, 6, 7}), strings, nulls, nested,
                               flags};
  const Json::Value threes[] = {empty, numbers({0.1, 0.2}), numbers({0, 0, 0, 0}), numbers({0, 0, 0, 0, 0, 0})};
  for (const Json::Value& a : sixes) {
    SCOPED_TRACE(a.toStyledString());
    Json::Value p;
    p["qdes"] = a;
    EXPECT_EQ(call("moveJointAbs", p), "Invalid parameter: qdes");
    EXPECT_EQ(call("moveJointRel", p), "Invalid parameter: qdes");
    Json::Value v;
    v["vel"] = a;
    EXPECT_EQ(call("moveJoggingJoint", v), "Invalid parameter: vel");
  }
  for (const Json::Value& a : threes) {
    SCOPED_TRACE(a.toStyledString());
    for (const char* m : {"moveTaskAbs", "moveTaskRel", "moveJogging"}) {
      EXPECT_EQ(call(m, pose(a, numbers({0, 0, 0}))), "Invalid parameter: pos") << m;
      EXPECT_EQ(call(m, pose(numbers({0, 0, 0}), a)), "Invalid parameter: rot") << m;
    }
  }
  Json::Value mount;
  mount["mounting"] = numbers({0});
  EXPECT_EQ(call("setRobotMountAngle", mount), "Invalid parameter: mounting");
  mount["mounting"] = numbers({0, 0, 0});
  EXPECT_EQ(call("setRobotMountAngle", mount), "Invalid parameter: mounting");
  // Numbers far beyond any joint: the controller refuses the plan.
  Json::Value far;
  far["qdes"] = huge;
  EXPECT_EQ(call("moveJointAbs", far), "Move failed.");

  // Declared parameters of the wrong type never reach a procedure.
  struct Wrong {
    const char* method;
    const char* params;
  } wrong[] = {
      {"moveJointAbs", R"({"qdes":{"0":1}})"},
      {"moveJointAbs", R"({})"},
      {"moveTaskAbs", R"({"pos":[0,0,0],"rot":[0,0,0],"tBase":"0"})"},
      {"moveTaskRel", R"({"pos":[0,0,0],"rot":null,"tBase":0})"},
      {"moveJogging", R"({"pos":[0,0,0],"rot":[0,0,0],"tBase":0.5})"},
      {"stopMotion", R"({"time":"now"})"},
      {"switchDirectTeachingMode", R"({"enable":1})"},
      {"resetRobot", R"({"strongHardReset":"yes"})"},
      {"setMotionTime", R"({"time":[1]})"},
      {"executeKeyCmd", R"({"keyCode":72})"},
      {"executeKeyCmd", R"({"keyCode":72,"subKeyCode":"U"})"},
  };
  for (const Wrong& w : wrong) {
    Json::Value params;
    ASSERT_TRUE(Json::Reader().parse(w.params, params));
    const Json::Value r = client.call(w.method, params);
    EXPECT_TRUE(r.isMember("error")) << w.method << " " << w.params << " " << r.toStyledString();
  }
  loop().run(0.3);
  EXPECT_FALSE(c().moving.load());
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_HOLD);
  EXPECT_EQ(c().lastJogCommandTime.load(), lastJog);
  EXPECT_TRUE(resetRequests().empty());
  // A held arm settles by a few tenths of a milliradian; any move is far more.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(q()[i], before[i], 1e-2);
}

TEST_F(MotionTest, JogsTheirGatesAndTheirStop) {
  Json::Value jv;
  jv["vel"] = numbers({10, 0, 0, 0, 0, 0});
  EXPECT_EQ(call("moveJoggingJoint", jv), "Success");
  loop().run(0.05);
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_JOINT_JOG);
  // A task jog while the joint jog runs is refused and the jog goes on.
  EXPECT_EQ(call("moveJogging", pose(numbers({0.01, 0, 0}), numbers({0, 0, 0}))),
            "The robot is jogging(joint). Please stop the robot first.");
  EXPECT_EQ(call("moveJoggingJoint", jv), "Success") << "repeating keeps the jog alive";
  loop().run(0.05);
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_JOINT_JOG);
  const double q0 = q()[0];
  EXPECT_EQ(call("stopJogging"), "Success");
  ASSERT_TRUE(settle(2.0));
  EXPECT_GT(q()[0], q0) << "the jog moved joint 1 on";

  // Task jog: 2 cm/s along x in the base frame; a second is accepted.
  const auto pj = pose(numbers({0.02, 0, 0}), numbers({0, 0, 0}));
  EXPECT_EQ(call("moveJogging", pj), "Success");
  loop().run(0.05);
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_TASK_JOG);
  EXPECT_EQ(call("moveJogging", pj), "Success");
  EXPECT_EQ(call("moveJoggingJoint", jv), "The robot is jogging(task). Please stop the robot first.");
  EXPECT_EQ(call("stopJogging"), "Success");
  ASSERT_TRUE(settle(2.0));
  // Without a jog, stopJogging does nothing.
  EXPECT_EQ(call("stopJogging"), "Success");

  // A path move running: both jogs answer the already-moving text.
  EXPECT_EQ(call("moveJointRel", qdes({20, 0, 0, 0, 0, 0})), "Success");
  loop().run(0.05);
  ASSERT_TRUE(c().moving.load());
  EXPECT_EQ(call("moveJogging", pj), "The robot is already moving. Please stop the robot first.");
  EXPECT_EQ(call("moveJoggingJoint", jv), "The robot is already moving. Please stop the robot first.");
  ASSERT_TRUE(settle());
}

TEST_F(MotionTest, StopsNeverWaitForTheProgramRight) {
  EXPECT_EQ(call("moveJointRel", qdes({40, 0, 0, 0, 0, 0})), "Success");
  loop().run(0.3);
  ASSERT_TRUE(c().moving.load());
  // Another thread holds the program reference right: the arm is slowed at
  // once, the answer follows when the right comes free.
  auto& right = TOLMZorv::HRI::ProgramManager::getInstance()->refRight();
  std::promise<void> held, letGo;
  std::thread holder([&] {
    right.acquire();
    held.set_value();
    letGo.get_future().wait();
    right.release();
  });
  held.get_future().wait();
  Json::Value stop;
  stop["time"] = 0.5;  // read, not used
  const bool sent = client.sendRequest(Client::requestText("stopMotion", stop, 77));
  const bool slowed = loop().runUntil([&] { return c().cmode.load() == TOLMZorv::CMODE_SLOW_STOP; }, 5.0);
  letGo.set_value();
  holder.join();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(slowed) << "slowed while the right is held";
  Json::Value a;
  ASSERT_TRUE(client.readAnswer(a));
  EXPECT_EQ(a["result"]["message"].asString(), "Success");
  ASSERT_TRUE(settle());

  // The emergency stop: servos off, brakes on, latch set; moves refused after.
  EXPECT_EQ(call("moveJointRel", qdes({-20, 0, 0, 0, 0, 0})), "Success");
  loop().run(0.2);
  EXPECT_EQ(call("stopEmergency"), "Success");
  loop().run(0.01);
  EXPECT_TRUE(c().emergencyLatch.load());
  for (int j = 0; j < 6; ++j) EXPECT_EQ(c().robot.servo[j], 0);
  EXPECT_EQ(call("moveJointRel", qdes({1, 0, 0, 0, 0, 0})), "Move failed.");
}

TEST_F(MotionTest, DirectTeachingSwitch) {
  Json::Value on, off;
  on["enable"] = true;
  off["enable"] = false;
  EXPECT_EQ(call("switchDirectTeachingMode", off), "The robot is not direct teaching mode.");
  EXPECT_EQ(call("switchDirectTeachingMode", on), "Success");
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_DIRECT_TEACHING);
  // Before the cycle took the mode up, the arm is not yet busy.
  EXPECT_EQ(call("switchDirectTeachingMode", on), "The robot is already in direct teaching mode.");
  loop().run(0.01);
  EXPECT_EQ(call("switchDirectTeachingMode", on), "Cannot switch direct teaching mode. The robot is busy.")
      << "teaching counts as moving";
  EXPECT_EQ(call("switchDirectTeachingMode", off), "Success");
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_HOLD);
  ASSERT_TRUE(settle(1.0));
}

TEST_F(MotionTest, MotionTimeGoesIntoBothDefaults) {
  // Values outside 0.5 to 60 s are clamped (ConfigurationProceduresTest).
  // The rig's own start-up events may still be on their way: counted first.
  recorder.settle();
  const size_t configEvents = recorder.events(2, 101).size();
  const double rows[] = {2.5, 0.5, 60, 7.25};
  for (double t : rows) {
    Json::Value p;
    p["time"] = t;
    EXPECT_EQ(call("setMotionTime", p), "Success");
    EXPECT_EQ(c().defaultJointWaypointTime.load(), t);
    EXPECT_EQ(c().defaultTaskWaypointTime.load(), t);
  }
  recorder.settle();
  EXPECT_EQ(recorder.events(2, 101).size(), configEvents) << "no configuration event";
  Json::Value vision;
  for (const char* k : {"visionPos", "startArrPos", "connerArrPos", "endArrPos", "arrayInfo"}) vision[k] = numbers({1});
  vision["startZPos"] = 0.1;
  vision["targetZpos"] = 0.2;
  EXPECT_EQ(call("setVisionArrayMotion", vision), "Success");
}

TEST_F(MotionTest, ResetRequestsReachTheBusBeforeTheAnswer) {
  loop().run(0.05);
  const double now = c().time.load();
  Json::Value hard, soft;
  hard["strongHardReset"] = true;
  soft["strongHardReset"] = false;
  // Type-0 events are delivered in the publishing thread: each is recorded
  // by the time its answer arrives.
  EXPECT_EQ(call("resetRobot", hard), "Success");
  EXPECT_EQ(resetRequests(), std::vector<int>({91}));
  EXPECT_EQ(call("resetRobot", soft), "Success");
  EXPECT_EQ(call("resetRobotWithPosition"), "Success");
  EXPECT_EQ(call("resetRobotOvercurrent"), "Success");
  EXPECT_EQ(resetRequests(), std::vector<int>({91, 90, 95, 95}));
  for (const auto& e : recorder.events())
    if (e.type == 0) {
      EXPECT_EQ(e.time, now);
      EXPECT_EQ(e.sub, 0);
      EXPECT_EQ(e.value, 0);
    }
  // The pendant is not told of its own requests.
  EXPECT_EQ(rig.server->eventRing().size(), 0u);
}

TEST_F(MotionTest, MountAngleIsAppliedOnAPoolThreadAndPushed) {
  Json::Value p;
  p["mounting"] = numbers({0, 0});
  EXPECT_EQ(call("setRobotMountAngle", p), "Success");
  // The task waits on controller time: the test ticks while it looks for the push.
  Json::Value push;
  bool pushed = false;
  for (int i = 0; i < 400 && !pushed; ++i) {
    loop().run(0.02);
    Frame f;
    pushed = client.readPush(push, "handleMountAngleEvent", 0.001);
  }
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(push["params"]["applied"].asBool());
  EXPECT_EQ(push["params"]["mounting"], numbers({0, 0}));

  // Busy: refused before anything is reserved.
  EXPECT_EQ(call("moveJointRel", qdes({10, 0, 0, 0, 0, 0})), "Success");
  loop().run(0.05);
  EXPECT_EQ(call("setRobotMountAngle", p), "setRobotMountAngle failed. The robot is busy.");
  ASSERT_TRUE(settle());
}

// A reset the reset service refuses at once answers that it failed, with
// the reason and the hardware interface's account of it, from the procedure
// and from the reset keys alike; a request it takes answers "Success".
TEST_F(MotionTest, AResetThatCannotSwitchTheDrivesOnAnswersThatItFailed) {
  RefusingResetService service;
  rig.drives.torqueConstants = false;
  const std::string fault =
      "refused TorqueConstantZorv7.xml: torque value of joint 2 = 0.5664 lies outside 0.0049253 to 0.0065136";
  rig.drives.setDriveDataFault(fault);
  const std::string why = "the torque constants are not valid: " + fault;
  const struct {
    const char* method;
    Json::Value params;
    bool refused;
  } rows[] = {
      {"resetRobot", strongHardReset(false), true},
      {"executeKeyCmd", keyCmd('W'), true},
      {"resetRobot", strongHardReset(true), false},
      {"resetRobotOvercurrent", Json::Value(Json::objectValue), false},
  };
  for (const auto& row : rows) {
    const Json::Value r = client.call(row.method, row.params);
    SCOPED_TRACE(r.toStyledString());
    EXPECT_EQ(r["method"].asString(), row.method);
    EXPECT_EQ(r["message"].asString(), row.refused ? std::string(row.method) + " failed." : "Success");
    EXPECT_EQ(r["reason"].asString(), row.refused ? why : "");
  }
  rig.drives.torqueConstants = true;
  rig.drives.setDriveDataFault("");
}

TEST_F(MotionTest, KeyCommands) {
  // Resets first, each with a slow stop.
  const struct {
    int key;
    int code;
  } resets[] = {{27, 91}, {'W', 90}, {'R', 95}};
  for (const auto& r : resets) {
    recorder.clear();
    EXPECT_EQ(call("executeKeyCmd", keyCmd(r.key)), "Success");
    EXPECT_EQ(resetRequests(), std::vector<int>({r.code})) << r.key;
  }

  // Jog frame: 'B'+'T' to tool, again nothing, 'B'+'G' back to base.
  ASSERT_EQ(c().jogFrame.load(), 0);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('B', 'T')), "Success");
  EXPECT_EQ(c().jogFrame.load(), 1);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('B', 'T')), "Success");
  EXPECT_EQ(c().jogFrame.load(), 1);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('B', 'G')), "Success");
  EXPECT_EQ(c().jogFrame.load(), 0);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('B', 'G')), "Success");
  EXPECT_EQ(c().jogFrame.load(), 0);
  // 'T' itself goes to the controller's key command: a toggle.
  EXPECT_EQ(call("executeKeyCmd", keyCmd('T')), "Success");
  EXPECT_EQ(c().jogFrame.load(), 1);
  // Only the low 8 bits of a key reach the controller: 0x100 + 'T' is 'T'.
  EXPECT_EQ(call("executeKeyCmd", keyCmd(0x100 + 'T')), "Success");
  EXPECT_EQ(c().jogFrame.load(), 0);

  // Direct teaching on and off; the other sub-keys leave it.
  EXPECT_EQ(call("executeKeyCmd", keyCmd('D', 'F')), "Success");
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_HOLD);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('D', 'N')), "Success");
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_DIRECT_TEACHING);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('D', 'N')), "Success");
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_DIRECT_TEACHING);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('D', 'F')), "Success");
  EXPECT_EQ(c().cmode.load(), TOLMZorv::CMODE_HOLD);
  ASSERT_TRUE(settle(1.0));

  // Joint selection through the key command, then a step of the selected joint.
  EXPECT_EQ(call("executeKeyCmd", keyCmd('2')), "Success");
  EXPECT_EQ(c().selectedJoints.load(), 1 << 1);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('0')), "Success");
  EXPECT_EQ(c().selectedJoints.load(), 0);

  // Zero and home with their busy texts.
  EXPECT_EQ(call("executeKeyCmd", keyCmd('I')), "Success");
  loop().run(0.05);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('I')), "Joint Move To Zero Failed. The robot is busy.");
  EXPECT_EQ(call("executeKeyCmd", keyCmd('H')), "Joint Move To Home Failed. The robot is busy.");
  ASSERT_TRUE(settle());
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(q()[i], 0.0, 2e-3);
  // 'H'+'U': the present position (zero, nudged) becomes home; 'H' goes there.
  EXPECT_EQ(call("moveJointRel", qdes({0, 0, 0, 0, 0, 3})), "Success");
  ASSERT_TRUE(settle());
  EXPECT_EQ(call("executeKeyCmd", keyCmd('H', 'U')), "Success");
  ZorvController::Vector6d home;
  c().getJointHome(home);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(home[i], q()[i], 1e-3);
  EXPECT_NEAR(home[5], 3 * kDeg, 2e-3);
  EXPECT_EQ(call("executeKeyCmd", keyCmd('H')), "Success");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(c().atHome.load());
  // A home that cannot be saved (its file's place taken by a folder) is not
  // put in force: the key answers as the home setter does, with the
  // controller's reason, and the home stays.
  {
    const std::string homeFile = TOLMPlatform::Settings::robotSpecDir() + "HomePosZorv7.xml";
    const std::string kept = ZorvTesting::readFile(homeFile);
    std::remove(homeFile.c_str());
    std::filesystem::create_directories(homeFile + "/in-the-way");
    EXPECT_EQ(call("moveJointRel", qdes({0, 0, 0, 0, 0, -3})), "Success");
    ASSERT_TRUE(settle());
    const Json::Value r = client.call("executeKeyCmd", keyCmd('H', 'U'));
    std::filesystem::remove_all(homeFile);
    ZorvTesting::writeFile(homeFile, kept);
    EXPECT_EQ(r["message"].asString(), "executeKeyCmd failed.") << r.toStyledString();
    EXPECT_NE(r["reason"].asString().find("not saved, so not in force"), std::string::npos) << r.toStyledString();
    ZorvController::Vector6d after;
    c().getJointHome(after);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(after[i], home[i]) << "joint " << i + 1;
  }
  // Refused by the controller: servo off.
  c().robot.servo[0] = 0;
  EXPECT_EQ(call("executeKeyCmd", keyCmd('H')), "Joint Move To Home Failed.");
  EXPECT_EQ(call("executeKeyCmd", keyCmd('I')), "Joint Move To Zero Failed.");
  c().robot.servo[0] = 1;

  // Keys that do nothing here, unknown keys and huge codes: no motion.
  for (int key : std::vector<int>{'O', 'P', 'E', 'F', 0, -1, 0x7FFFFFFF, 300}) {
    EXPECT_EQ(call("executeKeyCmd", keyCmd(key, 'X')), "Success") << key;
  }
  loop().run(0.2);
  EXPECT_FALSE(c().moving.load());

  // The tuning keys without a program.
  EXPECT_EQ(call("executeKeyCmd", keyCmd('A')), "There is no program or a program is running.");
  EXPECT_EQ(call("executeKeyCmd", keyCmd('Z')), "No Tuning Program!");
}
