// The event intake and the five pushes, read by a wire-format pendant over
// TCP. The pushes are called the way the pendant worker and the pool threads
// call them.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "PendantRig.h"
#include "framework/EventGenerator.h"
#include "programs/Program.h"
#include "programs/ProgramCommands.h"
#include "programs/ProgramManager.h"

using namespace PendantTest;
using TOLMZorv::Events::_Event;
using TOLMZorv::Events::EventGenerator;
using TOLMZorv::HRI::ProgramManager;
using TOLMZorv::HRI::TOLMGUISocket;

namespace {

_Event event(int type, int code, int sub = 0, int value = 0, double time = 1.5) {
  _Event e;
  e.type = type;
  e.code = code;
  e.argInt[0] = sub;
  e.argInt[1] = value;
  e.time = time;
  return e;
}

/// Publishes on the bus and waits until the queued types were delivered; with
/// a server, also until its ring holds `ringSize` events (the handler threads
/// of the queued types hand them over in their own time).
void publish(const std::vector<_Event>& events, TOLMGUISocket* server = nullptr, int ringSize = 0) {
  ZorvSimulation::EventRecorder recorder;
  for (const _Event& e : events) EventGenerator::getInstance()->publishEvent(e);
  for (int i = 0; server && server->eventRing().size() < ringSize && i < 5000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  recorder.settle();
}

std::vector<int> ringCodes(TOLMGUISocket& server) {
  std::vector<int> codes;
  _Event e;
  while (server.eventRing().pop(e)) codes.push_back(e.code);
  return codes;
}

/// A connected pendant whose first answer arrived (so the server has its peer).
void connectPendant(ServerRig& rig, Client& client) {
  ASSERT_TRUE(client.connect(rig.port));
  Json::Value a = client.call("getSystemInfo");
  ASSERT_EQ(a["method"].asString(), "getSystemInfo");
}

Json::Value statusPush(ServerRig& rig, Client& client) {
  EXPECT_TRUE(rig.server->sendUpdateCurrentData());
  Json::Value push;
  EXPECT_TRUE(client.readPush(push, "updateCurrentData"));
  return push;
}

/// The current program of the manager, for the duration of a test.
struct CurrentProgram {
  CurrentProgram(int mode) {
    program = std::make_shared<TOLMZorv::HRI::RobotProgram::Program>();
    ProgramManager* m = ProgramManager::getInstance();
    m->acquireProgramRefRight(false);
    m->_exchangeCurrentProgram(program, Json::Value());
    m->_setProgramMode(mode);
    m->releaseProgramRefRight();
  }
  ~CurrentProgram() {
    ProgramManager* m = ProgramManager::getInstance();
    m->acquireProgramRefRight(false);
    m->_exchangeCurrentProgram(nullptr, Json::Value());
    m->_setProgramMode(0);
    m->releaseProgramRefRight();
  }
  std::shared_ptr<TOLMZorv::HRI::RobotProgram::Program> program;
};

}  // namespace

TEST(PendantIntake, QueuesWhatThePendantIsToldAbout) {
  ServerRig rig;
  // Without a pendant: immediate events but the reset requests, refused
  // configurations and monitoring faults; no motion events.
  publish({event(0, 90), event(0, 91), event(0, 95), event(0, 92), event(0, 93), event(0, 94), event(0, 4, 2),
           event(2, 101, 3), event(2, 102, 3), event(4, 301, 5), event(4, 303, 6), event(5, 400), event(5, 401),
           event(5, 402), event(6, 120, 1), event(1, 7)},
          rig.server.get(), 7);
  // Immediate events arrive in publishing order; the queued types come on one
  // handler thread per type, so their order across types is not fixed.
  std::vector<int> codes = ringCodes(*rig.server);
  ASSERT_EQ(codes.size(), 7u);
  EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 4), (std::vector<int>{92, 93, 94, 4}));
  std::sort(codes.begin() + 4, codes.end());
  EXPECT_EQ(std::vector<int>(codes.begin() + 4, codes.end()), (std::vector<int>{102, 401, 402}));

  // With a pendant, moves cancelled, refused or stopped (phases 4 to 7) of the
  // five motion codes, nothing else.
  Client client;
  connectPendant(rig, client);
  publish({event(4, 301, 1), event(4, 301, 5), event(4, 302, 4), event(4, 303, 6), event(4, 331, 7), event(4, 332, 5),
           event(4, 306, 5), event(4, 398, 5), event(4, 340, 5), event(4, 301, 3), event(4, 301, 8)},
          rig.server.get(), 5);
  EXPECT_EQ(ringCodes(*rig.server), (std::vector<int>{301, 302, 303, 331, 332}));
}

TEST(PendantIntake, SeventeenEventsKeepTheNewestSixteenOldestFirst) {
  ServerRig rig;
  std::vector<_Event> events;
  for (int i = 1; i <= 17; ++i) events.push_back(event(0, 1000 + i));
  publish(events);
  std::vector<int> expected;
  for (int i = 2; i <= 17; ++i) expected.push_back(1000 + i);
  EXPECT_EQ(ringCodes(*rig.server), expected);
}

TEST(PendantPushes, StatusPushCarriesTheRobotState) {
  ServerRig rig;
  Client client;
  connectPendant(rig, client);
  TOLMZorv::ZorvController& c = rig.controller();
  rig.setControlStatus(0, 1);  // ready
  rig.setControlStatus(6, 1);  // home
  rig.setEmergencyCode(17);

  Json::Value push = statusPush(rig, client);
  EXPECT_EQ(push["jsonrpc"].asString(), "2.0");
  EXPECT_EQ(push["method"].asString(), "updateCurrentData");
  const Json::Value& p = push["params"];
  EXPECT_DOUBLE_EQ(p["time"].asDouble(), c.time.load());
  EXPECT_EQ(p["cmode"].asInt(), c.cmode.load());
  ASSERT_EQ(p["q"].size(), 6u);
  for (int j = 0; j < 6; ++j) {
    EXPECT_NEAR(p["q"][j].asDouble(), c.robot.q(j) * 180.0 / M_PI, 1e-9);
    EXPECT_EQ(p["servo"][j].asInt(), 1);
    EXPECT_EQ(p["brake"][j].asInt(), c.robot.brake[j]);
  }
  // The controller's task vector is (u, v, w, x, y, z).
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(p["pos"][i].asDouble(), c.p[3 + i], 1e-12);
    EXPECT_NEAR(p["rot"][i].asDouble(), c.p[i] * 180.0 / M_PI, 1e-9);
  }
  EXPECT_GT(std::fabs(p["pos"][0].asDouble()) + std::fabs(p["pos"][2].asDouble()), 0.1) << "a real TCP position";
  EXPECT_FALSE(p.isMember("force"));
  EXPECT_FALSE(p.isMember("program"));
  EXPECT_FALSE(p.isMember("event"));
  const Json::Value& s = p["ctrlStatus"];
  EXPECT_TRUE(s["isReady"].asBool());
  EXPECT_TRUE(s["isHome"].asBool());
  EXPECT_FALSE(s["isBusy"].asBool());
  EXPECT_FALSE(s["isEmergencyState"].asBool());
  EXPECT_FALSE(s.isMember("emgCode"));
  ASSERT_EQ(p["smartIO"]["di"].size(), 32u);
  ASSERT_EQ(p["smartIO"]["do"].size(), 32u);
  ASSERT_EQ(p["smartIO"]["ai"].size(), 2u);
  ASSERT_EQ(p["smartIO"]["ao"].size(), 2u);

  rig.setControlStatus(1, 1);
  c.cmode = TOLMZorv::CMODE_TASK_IMPEDANCE;
  c.Fext[2] = -12.5;
  push = statusPush(rig, client);
  EXPECT_TRUE(push["params"]["ctrlStatus"]["isEmergencyState"].asBool());
  EXPECT_EQ(push["params"]["ctrlStatus"]["emgCode"].asInt(), 17);
  ASSERT_EQ(push["params"]["force"].size(), 6u);
  EXPECT_EQ(push["params"]["force"][2].asDouble(), -12.5);
  // The keys of a state that ended go with it.
  c.cmode = TOLMZorv::CMODE_HOLD;
  rig.setControlStatus(1, 0);
  push = statusPush(rig, client);
  EXPECT_FALSE(push["params"].isMember("force"));
  EXPECT_FALSE(push["params"]["ctrlStatus"].isMember("emgCode"));
}

TEST(PendantPushes, ProgramPartOnlyForPendantAndTuningPrograms) {
  ServerRig rig;
  Client client;
  connectPendant(rig, client);
  {
    CurrentProgram command(1);
    EXPECT_FALSE(statusPush(rig, client)["params"].isMember("program"));
  }
  for (int mode : {2, 100}) {
    CurrentProgram current(mode);
    TOLMZorv::HRI::RobotProgram::Command executing(42, 0);
    current.program->running = true;
    current.program->paused = true;
    current.program->elapsedTime = 3.25;
    current.program->current = &executing;
    const Json::Value program = statusPush(rig, client)["params"]["program"];
    EXPECT_EQ(program["mode"].asInt(), mode);
    EXPECT_EQ(program["state"].asInt(), 2);
    EXPECT_EQ(program["currCmd"].asInt(), 42);
    EXPECT_EQ(program["time"].asDouble(), 3.25);
    // The program gate refuses for a paused program as for a running one.
    EXPECT_TRUE(rig.server->_checkProgramRunning(true));
    EXPECT_FALSE(rig.server->_checkProgramRunning(false));
    current.program->paused = false;
    EXPECT_TRUE(rig.server->_checkProgramRunning(false));
    current.program->running = false;
    current.program->current = &TOLMZorv::HRI::RobotProgram::Program::NoneCommand;
    EXPECT_EQ(statusPush(rig, client)["params"]["program"]["currCmd"].asInt(), -1);
    EXPECT_FALSE(rig.server->_checkProgramRunning(true));
  }
  EXPECT_FALSE(statusPush(rig, client)["params"].isMember("program")) << "no current program";
}

TEST(PendantPushes, EventsAreReportedOldestFirstOncePerPush) {
  ServerRig rig;
  Client client;
  connectPendant(rig, client);
  // One at a time: events of different types reach the ring on different threads.
  publish({event(0, 92, 0, 0, 10.0)});
  publish({event(2, 102, 4, 1, 11.0)}, rig.server.get(), 2);
  publish({event(5, 401, 0, 0, 12.0)}, rig.server.get(), 3);
  std::vector<int> reported;
  for (int i = 0; i < 3; ++i) {
    const Json::Value ev = statusPush(rig, client)["params"]["event"];
    reported.push_back(ev["type"].asInt());
    EXPECT_GT(ev["id"].asInt(), 0);
    EXPECT_EQ(ev["argInt"].size(), 3u);
    EXPECT_EQ(ev["argFloat"].size(), 3u);
  }
  EXPECT_EQ(reported, (std::vector<int>{92, 102, 401}));
  EXPECT_FALSE(statusPush(rig, client)["params"].isMember("event"));

  // Categories and arguments as queued.
  publish({event(2, 102, 4, 1, 11.0)}, rig.server.get(), 1);
  const Json::Value ev = statusPush(rig, client)["params"]["event"];
  EXPECT_EQ(ev["cat"].asInt(), 2);
  EXPECT_EQ(ev["argInt"][0].asInt(), 4);
  EXPECT_EQ(ev["argInt"][1].asInt(), 1);
  EXPECT_EQ(ev["time"].asDouble(), 11.0);
}

// A status push that did not reach a pendant leaves its event for the next one.
TEST(PendantPushes, UndeliveredStatusPushKeepsItsEvent) {
  ServerRig rig;
  publish({event(0, 92)});
  // No pendant: the push goes nowhere and reports the event again later.
  EXPECT_TRUE(rig.server->sendUpdateCurrentData());
  EXPECT_EQ(rig.server->eventRing().size(), 1);

  // A pendant that does not read while a long answer occupies the socket: the
  // push gives up after its 20 ms and is dropped.
  // Its buffer takes the probes below for the whole wait, so that only the
  // answer fills it: the server drops a peer that reads nothing for 15 s.
  Client slow;
  slow.setReceiveBuffer(256 << 10);
  ASSERT_TRUE(slow.connect(rig.port));
  // An answer of 8 MB: a batch of calls that each echo an id of 4,000 bytes
  // (one string of a request takes at most 4,096).
  std::string batch = "[";
  for (int n = 0; n < 2048; ++n)
    batch += std::string(n > 0 ? "," : "") + "{\"jsonrpc\":\"2.0\",\"method\":\"nothing\",\"params\":{},\"id\":\"" +
             std::to_string(n) + std::string(4000, 'i') + "\"}";
  ASSERT_TRUE(slow.sendRequest(batch + "]"));
  // The answer holds the write lock once a notice push cannot get it.
  // (Reading and parsing 8 MB takes seconds under the thread sanitizer.)
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    if (rig.server->hasConnection()) held = !rig.server->sendAddWaypoint();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(held);
  EXPECT_FALSE(rig.server->sendUpdateCurrentData());
  EXPECT_EQ(rig.server->eventRing().size(), 1);
  Json::Value answer;
  // Only a deadline for a server that never answers: a busy machine may need
  // many seconds to push 8 MB through the sanitizers.
  ASSERT_TRUE(slow.readAnswer(answer, 120.0));
  // Whatever pushes went out meanwhile: the next status push reports the event.
  Json::Value push;
  bool reported = false;
  while (!reported && slow.readPush(push, "updateCurrentData", 0.2)) reported = push["params"].isMember("event");
  if (!reported) reported = statusPush(rig, slow)["params"]["event"]["type"].asInt() == 92;
  EXPECT_TRUE(reported);
  EXPECT_EQ(rig.server->eventRing().size(), 0);
}

TEST(PendantPushes, DriveFaultEventsCarryTheDriveState) {
  ServerRig rig;
  Client client;
  connectPendant(rig, client);
  rig.drives.status[2] = 0x0218;  // fault
  rig.drives.error[2] = 0x2310;
  publish({event(0, 4, 2), event(0, 20, 7), event(0, 20, -1), event(0, 5, 2)});
  const Json::Value first = statusPush(rig, client)["params"]["event"];
  ASSERT_TRUE(first.isMember("motorStatus"));
  EXPECT_EQ(first["motorStatus"]["index"].asInt(), 2);
  EXPECT_EQ(first["motorStatus"]["statusWord"].asInt(), 0x0218);
  EXPECT_EQ(first["motorStatus"]["statusInterpreted"].asInt(), 8);
  EXPECT_EQ(first["motorStatus"]["errorCode"].asInt(), 0x2310);
  // No drive 7 or -1; code 5 is no drive event.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(statusPush(rig, client)["params"]["event"].isMember("motorStatus"));
}

TEST(PendantPushes, EventTimeIsShownAsLocalTimeFromTheControllerStart) {
  ServerRig rig;
  Client client;
  connectPendant(rig, client);
  const long long start = rig.controller().startTime.epochMicroseconds();
  for (double t : {3000.25, 90000.7, 0.999999}) {
    publish({event(0, 92, 0, 0, t)});
    const Json::Value ev = statusPush(rig, client)["params"]["event"];
    const long long at = start + static_cast<long long>(t * 1e6);
    const time_t whole = static_cast<time_t>(at / 1000000);
    tm local{};
    localtime_r(&whole, &local);
    char expected[64];
    strftime(expected, sizeof(expected), "%Y.%m.%d %H:%M:%S", &local);
    EXPECT_EQ(ev["timeStr"].asString(), expected) << t;
  }
}

TEST(PendantPushes, IdsRiseAcrossAllPushesAndWrap) {
  ServerRig rig;
  Client client;
  connectPendant(rig, client);
  rig.server->_setNextPushId(2147483645);
  const double mounting[2] = {90.0, -45.5};
  double thresholds[48];
  for (int i = 0; i < 48; ++i) thresholds[i] = i * 0.5;
  ASSERT_TRUE(rig.server->sendAddWaypoint());
  ASSERT_TRUE(rig.server->sendUpdateToolState(3, 3));
  ASSERT_TRUE(rig.server->sendUpdateCurrentData());
  ASSERT_TRUE(rig.server->sendHandleMountAngleEvent(true, mounting));
  ASSERT_TRUE(rig.server->sendHandleAutoTuningEvent(100, 201, nullptr, thresholds));
  ASSERT_TRUE(rig.server->sendHandleAutoTuningEvent(100, 201, nullptr, nullptr));
  ASSERT_TRUE(rig.server->sendHandleAutoTuningEvent(100, 202, nullptr, thresholds));

  std::vector<Json::Value> pushes(7);
  for (Json::Value& p : pushes) ASSERT_TRUE(client.readPush(p));
  const std::vector<int> ids = {2147483645, 2147483646, 0, 1, 2, 3, 4};
  for (size_t i = 0; i < pushes.size(); ++i) EXPECT_EQ(pushes[i]["id"].asInt(), ids[i]);
  EXPECT_EQ(pushes[0]["method"].asString(), "addWaypoint");
  EXPECT_TRUE(pushes[0].isMember("params") && pushes[0]["params"].isNull());
  EXPECT_EQ(pushes[1]["method"].asString(), "updateToolState");
  EXPECT_TRUE(pushes[1]["params"].isNull());
  EXPECT_EQ(pushes[3]["method"].asString(), "handleMountAngleEvent");
  EXPECT_EQ(pushes[3]["params"]["mounting"][1].asDouble(), -45.5);
  EXPECT_TRUE(pushes[3]["params"]["applied"].asBool());
  const Json::Value& tuned = pushes[4]["params"];
  EXPECT_EQ(tuned["mode"].asInt(), 100);
  EXPECT_EQ(tuned["event"]["code"].asInt(), 201);
  ASSERT_EQ(tuned["tunedResult"].size(), 6u);
  EXPECT_EQ(tuned["tunedResult"][5][7].asDouble(), 47 * 0.5);
  EXPECT_EQ(tuned["tunedResult"][1][0].asDouble(), 8 * 0.5);
  EXPECT_FALSE(pushes[5]["params"].isMember("tunedResult"));
  EXPECT_FALSE(pushes[6]["params"].isMember("tunedResult"));
}
