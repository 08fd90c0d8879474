// Clients polling while the arm works, as a cell runs: the control task in
// lock-step on the simulated bus (the drives of a run), a pendant written
// from the wire format polling status getters every 20 ms of task time
// (getBasicConfiguration every other poll) and setting the mount angle in
// force now and then, and a direct-control client on loopback polling the
// joint position, the task position and the default TCP every 10 ms, while
// the pendant moves the arm a few degrees and back, leg after leg. The
// cycle runs every tick: none is skipped, no stop for a starved cycle
// (event 30) or any other safety event, every move is taken and finishes,
// every request is answered and its answer agrees with the arm, and the arm
// ends where the moves left it.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <json/json.h>

#include "control_task/ZorvControlTask.h"
#include "control_task/tests/task/HeldArmTask.h"
#include "controller/ControllerTypes.h"
#include "services/dcp/DedicatedCommTypes.h"
#include "services/tests/DcpClient.h"

namespace {

using ZorvSimulation::RecordedEvent;
using ZorvTesting::HeldArmTask;
using ZorvTesting::kDeg;
using ZorvTesting::numbers;
using ZorvTesting::safetyEvents;
using ZorvTesting::Vector6d;

constexpr double kPendantPoll = 0.02;  ///< s of task time between the pendant's getters
constexpr double kQueryPoll = 0.01;    ///< s between the direct-control queries
constexpr double kMoveWithin = 8.0;    ///< s, the longest a move of a few degrees may take
/// How far the joint position a query answers may lie outside what the arm
/// went through while it was asked (the encoders and the bus's cycle), deg.
constexpr double kQueryMargin = 0.02;
/// How close to its last target the arm stands at the end, deg.
constexpr double kOnTarget = 0.05;

std::string codes(const std::vector<RecordedEvent>& events) {
  std::string out;
  for (const RecordedEvent& e : events)
    out += "(" + std::to_string(e.code) + ", " + std::to_string(e.sub) + ", " + std::to_string(e.value) + ", " +
           std::to_string(e.third) + ") ";
  return out.empty() ? "none" : out;
}

bool sameAngles(const Json::Value& a, const double* b) {
  return a.isArray() && a.size() == 2 && a[0].isNumeric() && a[1].isNumeric() && a[0].asDouble() == b[0] &&
         a[1].asDouble() == b[1];
}

/// The held arm with both clients, each polling on its own clock of task
/// time from the loop that ticks, never blocking it.
class Soak : public HeldArmTask {
 public:
  Soak() : dcp(rig.task().dcpServer.boundPort()) {
    recorder.settle();
    recorder.clear();
    // This loop ticks on and on, as the host's periods do: a command that
    // finds the cycle late (this thread held back) waits for its next tick.
    rig.task().periodsBegin();
    // A busy machine may hold this thread back for longer than a real cycle
    // is ever late: the commands wait for it all the same.
    c().turnTimeout = 10.0;
  }
  ~Soak() { rig.task().periodsEnd(); }

  TOLMZorv::ZorvController& c() { return controller(); }
  double now() { return rig.task().taskTime(); }

  /// One tick, then each client's turn.
  void step() {
    rig.tick(1);
    const Vector6d& q = rig.bus().arm().q;
    queryLow = queryLow.cwiseMin(q);
    queryHigh = queryHigh.cwiseMax(q);
    movingSeen = movingSeen || c().moving.load();
    servePendant();
    serveDirectControl();
  }
  /// Steps until `done` holds, at most `seconds` of task time; whether it held.
  bool runUntil(const std::function<bool()>& done, double seconds) {
    const double end = now() + seconds;
    while (!done()) {
      if (now() >= end) return false;
      step();
    }
    return true;
  }
  void runFor(double seconds) {
    runUntil([] { return false; }, seconds);
  }

  /// A move or setter from the pendant, before the next poll; its answer's
  /// message ("" when none came within 5 s).
  std::string order(const std::string& method, const Json::Value& params) {
    orderMethod = method;
    orderParams = params;
    orderAnswer = Json::Value();
    orderAnswered = false;
    orderQueued = true;
    runUntil([&] { return orderAnswered; }, 5.0);
    return orderAnswer["message"].asString();
  }

  /// The pendant's joint move to `pose` (deg), taken and run to its end.
  void moveTo(const std::array<double, 6>& pose) {
    Json::Value p;
    p["qdes"] = numbers({pose[0], pose[1], pose[2], pose[3], pose[4], pose[5]});
    movingSeen = false;
    ++moves;
    EXPECT_EQ(order("moveJointAbs", p), "Success");
    EXPECT_TRUE(runUntil([&] { return movingSeen; }, 0.1)) << "the move was not taken";
    EXPECT_TRUE(runUntil([&] { return movingSeen && !c().moving.load(); }, kMoveWithin)) << "not finished";
  }

  /// Polls no more and takes the answers still to come.
  bool quiet() {
    polling = false;
    return runUntil([&] { return !pendantOut && !dcpOut; }, 5.0);
  }

  // --- the pendant ------------------------------------------------------------
  void servePendant() {
    if (pendantOut) {
      Json::Value answer;
      // A tenth of a millisecond for the answer before the next tick, as a
      // pendant's wait paces the cycle in the other tests: the server's
      // threads get their turn and the polls keep their 20 ms.
      if (pendant.readAnswer(answer, 1e-4)) {
        pendantOut = false;
        if (!answer.isMember("id") || answer["id"].asInt() != pendantId)
          bad.push_back("pendant: answer of another request: " + answer.toStyledString());
        else
          takePendantAnswer(answer["result"]);
      }
    }
    for (const PendantTest::Frame& f : pendant.pushes) {
      Json::Value push;
      Json::Reader reader;
      if (reader.parse(f.text, push) && push["method"].asString() == "handleMountAngleEvent")
        mountEvents.push_back(push["params"]);
    }
    pendant.pushes.clear();
    if (pendantOut) return;
    if (orderQueued) {
      orderQueued = false;
      send(orderMethod, orderParams);
      pendantMethod = "";  // the order's own
    } else if (polling && now() >= nextPendantPoll) {
      static const char* const kGetters[] = {"getRobotMountAngle", "getToolProperties", "getDefaultTCP", "getRefFrame"};
      const std::string method = (polls % 2 == 0) ? "getBasicConfiguration" : kGetters[(polls / 2) % 4];
      ++polls;
      send(method, Json::Value(Json::objectValue));
      pendantMethod = method;
      nextPendantPoll = std::max(nextPendantPoll + kPendantPoll, now());
    }
  }
  void send(const std::string& method, const Json::Value& params) {
    pendantId = pendant.nextId++;
    pendantOut = true;
    if (!pendant.sendRequest(PendantTest::Client::requestText(method, params, pendantId))) {
      pendantOut = false;
      bad.push_back("pendant: " + method + " not sent");
    }
  }
  void takePendantAnswer(const Json::Value& result) {
    if (pendantMethod.empty()) {
      orderAnswer = result;
      orderAnswered = true;
      return;
    }
    ++pendantAnswers;
    const std::string& m = pendantMethod;
    bool ok = result["message"].asString() == "Success" && result["method"].asString() == m;
    if (m == "getBasicConfiguration")
      ok = ok && sameAngles(result["robotMountAngle"]["mounting"], mountInForce) &&
           result["toolProperties"]["mass"].asDouble() == 0.0;
    else if (m == "getRobotMountAngle")
      ok = ok && sameAngles(result["mounting"], mountInForce);
    if (!ok) bad.push_back("pendant: " + m + " answered " + result.toStyledString());
  }

  // --- direct control ---------------------------------------------------------
  void serveDirectControl() {
    if (dcpOut) {
      pollfd p{dcp.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      const DcpTesting::Answer a = dcp.read(10.0);  // the rest follows the header at once
      dcpOut = false;
      takeQueryAnswer(a);
      return;
    }
    if (!polling || now() < nextQuery) return;
    static const int32_t kQueries[] = {TOLMZorv::Service::CMD_GET_JOINT_POSITION,
                                       TOLMZorv::Service::CMD_GET_TASK_POSITION,
                                       TOLMZorv::Service::CMD_GET_DEFAULT_TCP};
    DcpTesting::Request r;
    r.cmd = kQueries[queries % 3];
    r.invokeId = static_cast<int32_t>(queries);
    ++queries;
    queryLow = queryHigh = rig.bus().arm().q;
    dcpOut = dcp.sendRaw(r.bytes());
    if (!dcpOut) bad.push_back("direct control: query " + std::to_string(r.cmd) + " not sent");
    queryCmd = r.cmd;
    queryId = r.invokeId;
    nextQuery = std::max(nextQuery + kQueryPoll, now());
  }
  void takeQueryAnswer(const DcpTesting::Answer& a) {
    const std::string what = "direct control: query " + std::to_string(queryCmd);
    if (!a.ok || a.error() || a.cmd() != queryCmd || a.invokeId() != queryId || a.size() != 48 || a.data.size() != 48) {
      bad.push_back(what + " answered " +
                    (a.ok ? "command " + std::to_string(a.cmd()) + ", code " + std::to_string(a.code()) + ", " +
                                std::to_string(a.size()) + " bytes"
                          : std::string("nothing")));
      return;
    }
    ++queryAnswers;
    double v[6];
    for (int i = 0; i < 6; ++i) v[i] = a.value<double>(8 * i);
    bool ok = std::all_of(v, v + 6, [](double x) { return std::isfinite(x); });
    if (queryCmd == TOLMZorv::Service::CMD_GET_JOINT_POSITION) {
      // Where the arm was while the query was on its way, degrees on the wire.
      for (int j = 0; j < 6; ++j)
        ok = ok && v[j] >= queryLow[j] / kDeg - kQueryMargin && v[j] <= queryHigh[j] / kDeg + kQueryMargin;
    } else if (queryCmd == TOLMZorv::Service::CMD_GET_DEFAULT_TCP) {
      if (!tcpSeen) std::copy(v, v + 6, tcp);
      tcpSeen = true;
      ok = ok && std::equal(v, v + 6, tcp);
    }
    if (!ok) {
      char text[256];
      std::snprintf(text, sizeof text, " answered (%.4f, %.4f, %.4f, %.4f, %.4f, %.4f)", v[0], v[1], v[2], v[3], v[4],
                    v[5]);
      bad.push_back(what + text);
    }
  }

  DcpTesting::Client dcp;
  bool polling = true;
  double mountInForce[2] = {0.0, 0.0};
  std::vector<Json::Value> mountEvents;  ///< "handleMountAngleEvent" pushes' params
  std::vector<std::string> bad;          ///< answers missing, refused or wrong
  long polls = 0, pendantAnswers = 0, queries = 0, queryAnswers = 0, moves = 0;
  bool movingSeen = false;

 private:
  bool pendantOut = false;
  int pendantId = 0;
  std::string pendantMethod;
  double nextPendantPoll = 0.0;
  bool orderQueued = false, orderAnswered = false;
  std::string orderMethod;
  Json::Value orderParams, orderAnswer;

  bool dcpOut = false;
  int32_t queryCmd = 0, queryId = 0;
  double nextQuery = 0.0;
  Vector6d queryLow = Vector6d::Zero(), queryHigh = Vector6d::Zero();
  bool tcpSeen = false;
  double tcp[6] = {0, 0, 0, 0, 0, 0};
};

// About 13 s of task time: four legs, each a joint move of a few degrees
// and back from the pendant, then the mount angle in force set again, while
// both clients poll.
TEST(ControlTaskClientSoak, ClientsPollingWhileTheArmMovesKeepEveryTickOfTheCycle) {
  Soak s;
  const Json::Value mounting = s.call("getRobotMountAngle")["mounting"];
  ASSERT_TRUE(mounting.isArray() && mounting.size() == 2);
  s.mountInForce[0] = mounting[0].asDouble();
  s.mountInForce[1] = mounting[1].asDouble();

  std::array<double, 6> start;
  for (int j = 0; j < 6; ++j) start[j] = s.c().robot.q[j] / kDeg;
  const uint64_t skipped = s.c().skippedCycles.load(), starved = s.c().starvedStops.load();
  const double began = s.now();
  const auto wallBegan = std::chrono::steady_clock::now();

  s.runFor(0.5);
  const std::array<double, 6> legs[] = {
      {4.0, -3.0, 0.0, 0.0, 0.0, 0.0},
      {0.0, 0.0, 4.0, -5.0, 0.0, 0.0},
      {0.0, 0.0, 0.0, 0.0, -4.0, 5.0},
      {-3.0, 2.0, -3.0, 3.0, 3.0, -3.0},
  };
  Json::Value mount;
  mount["mounting"] = numbers({s.mountInForce[0], s.mountInForce[1]});
  for (const std::array<double, 6>& leg : legs) {
    std::array<double, 6> out = start;
    for (int j = 0; j < 6; ++j) out[j] += leg[j];
    s.moveTo(out);
    s.runFor(0.3);
    s.moveTo(start);
    s.runFor(0.3);
    const size_t events = s.mountEvents.size();
    EXPECT_EQ(s.order("setRobotMountAngle", mount), "Success");
    EXPECT_TRUE(s.runUntil([&] { return s.mountEvents.size() > events; }, 3.0)) << "no mount angle event";
    if (s.mountEvents.size() > events) {
      EXPECT_TRUE(s.mountEvents.back()["applied"].asBool()) << s.mountEvents.back().toStyledString();
      EXPECT_TRUE(sameAngles(s.mountEvents.back()["mounting"], s.mountInForce));
    }
    s.runFor(0.2);
  }
  EXPECT_TRUE(s.quiet()) << "answers still to come";
  const double soaked = s.now() - began;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBegan).count();

  const Vector6d q = s.q();
  double off = 0.0;
  for (int j = 0; j < 6; ++j) off = std::max(off, std::fabs(q[j] / kDeg - start[j]));
  std::printf(
      "%.2f s of task time in %.2f s: %ld pendant polls, %ld answered; %ld direct-control queries, %ld answered; "
      "%ld moves; %zu mount angle events; %llu ticks skipped; the arm %.4f deg from its last target\n",
      soaked, wall, s.polls, s.pendantAnswers, s.queries, s.queryAnswers, s.moves, s.mountEvents.size(),
      static_cast<unsigned long long>(s.c().skippedCycles.load() - skipped), off);

  EXPECT_EQ(s.c().skippedCycles.load(), skipped) << "ticks without the law";
  EXPECT_EQ(s.c().starvedStops.load(), starved);
  const std::vector<RecordedEvent> safety = safetyEvents(s.recorder);
  EXPECT_EQ(safety, std::vector<RecordedEvent>{}) << codes(safety);
  EXPECT_TRUE(s.rig.allServos(1) && s.c().checkServoOn() && !s.c().emergencyLatch.load());

  // Every move started and finished on its target, none refused, cancelled
  // or stopped.
  long started = 0, finished = 0;
  std::vector<RecordedEvent> otherPhases;
  for (const RecordedEvent& e : s.recorder.events(TOLMZorv::EVT_TYPE_CONTROL, TOLMZorv::EVT_JOINT_MOVE)) {
    if (e.sub == TOLMZorv::PHASE_STARTED)
      ++started;
    else if (e.sub == TOLMZorv::PHASE_FINISHED && e.third == 0)  // on its target
      ++finished;
    else
      otherPhases.push_back(e);
  }
  EXPECT_EQ(started, s.moves);
  EXPECT_EQ(finished, s.moves);
  EXPECT_EQ(otherPhases, std::vector<RecordedEvent>{}) << codes(otherPhases);
  EXPECT_EQ(s.mountEvents.size(), std::size(legs));

  // Every request answered, and right; the clients kept polling all along.
  EXPECT_EQ(s.bad, std::vector<std::string>{});
  EXPECT_EQ(s.pendantAnswers, s.polls);
  EXPECT_EQ(s.queryAnswers, s.queries);
  // The pace is one request per period or one per answer, whichever is
  // slower; a tenth of the periods still shows a client that kept polling on
  // a slow machine.
  EXPECT_GE(s.polls, static_cast<long>(soaked / kPendantPoll / 10));
  EXPECT_GE(s.queries, static_cast<long>(soaked / kQueryPoll / 10));
  EXPECT_LE(off, kOnTarget);
}

}  // namespace
