// The setters on a held arm, on the drives of a run: the control task in
// lock-step on the simulated bus (the drives' torque steps, the bus's
// one-cycle delay, the joints' friction), driven from a pendant written from
// the wire format. The controller's model is not exact, as no real arm's is:
// it has a tool entry the arm does not carry. Every setter, called again and
// again with the value in force, leaves the held arm where it is; a finished
// move stays held on its target through a frame application. Each row prints
// how far the arm went and how fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "control_task/tests/task/PendantTaskStart.h"
#include "control_task/tests/task/TaskRig.h"
#include "controller/ControllerTypes.h"
#include "platform/Settings.h"

using ZorvSimulation::EventRecorder;
using ZorvSimulation::Vector6d;
using ZorvTesting::TaskRig;

namespace {

constexpr double kDeg = M_PI / 180.0;
constexpr double kTick = 1.0 / 4000.0;  // s

ZorvSimulation::SimulatedRobot startPoseRobot() {
  ZorvSimulation::SimulatedRobot r = ZorvSimulation::SimulatedRobot::standard();
  r.initialPosition = {0.0, 0.0, -90.0 * kDeg, 0.0, -90.0 * kDeg, 0.0};
  return r;
}

void removeRobotSpecFiles() { std::filesystem::remove_all(TOLMPlatform::Settings::robotSpecDir()); }

/// How far the simulated arm went from where the watch began, and how fast.
struct Watch {
  Vector6d from = Vector6d::Zero();
  double moved = 0.0;      ///< deg, the largest joint excursion
  double peakSpeed = 0.0;  ///< deg/s, the largest joint speed
  void begin(const Vector6d& q) {
    from = q;
    moved = peakSpeed = 0.0;
  }
  void see(const ZorvSimulation::ArmSimulator& arm) {
    moved = std::max(moved, (arm.q - from).cwiseAbs().maxCoeff() / kDeg);
    peakSpeed = std::max(peakSpeed, arm.qdot.cwiseAbs().maxCoeff() / kDeg);
  }
};

Json::Value numbers(std::initializer_list<double> values) {
  Json::Value a(Json::arrayValue);
  for (double v : values) a.append(v);
  return a;
}

/// The task past its start-up at the run's start pose, servos on, with a
/// pendant on its pendant server.
class SetterTask {
 public:
  SetterTask() : rig((removeRobotSpecFiles(), startPoseRobot())) {
    ZorvTesting::startTaskForAPendant(rig);
    for (int j = 0; j < 6; ++j) controller().robot.servo[j] = 2;
    if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) throw std::runtime_error("servos");
    if (!rig.tickUntilWall([&] { return rig.task().controlEnabled.load(); }, 600.0, 60.0))
      throw std::runtime_error("start-up");
    rig.tickTo(15.2);
    ZorvTesting::connectPendant(rig, pendant);
  }
  ~SetterTask() {
    rig.shutdown();
    removeRobotSpecFiles();
  }

  TOLMZorv::ZorvController& controller() { return rig.task().controller; }
  const Vector6d& q() { return rig.bus().arm().q; }

  /// A procedure call, the cycle going on (and watched) until the answer.
  Json::Value call(const std::string& method, const Json::Value& params, Watch& watch) {
    const int id = pendant.nextId++;
    if (!pendant.sendRequest(PendantTest::Client::requestText(method, params, id))) return Json::Value();
    Json::Value answer;
    rig.tickUntilWall(
        [&] {
          watch.see(rig.bus().arm());
          pendant.pushes.clear();
          return pendant.readAnswer(answer, 1e-4);
        },
        60.0);
    return answer["result"];
  }
  Json::Value call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    Watch ignored;
    return call(method, params, ignored);
  }
  /// `seconds` of cycles, watched.
  void run(double seconds, Watch& watch) {
    const double end = rig.task().taskTime() + seconds;
    while (rig.task().taskTime() < end) {
      rig.tick(1);
      watch.see(rig.bus().arm());
    }
  }
  void run(double seconds) {
    Watch ignored;
    run(seconds, ignored);
  }
  /// Configuration events of `subject` recorded so far.
  size_t configEvents(int subject) {
    size_t n = 0;
    for (const auto& e : recorder.events())
      if ((e.code == TOLMZorv::EVT_CONFIG_APPLIED || e.code == TOLMZorv::EVT_CONFIG_REFUSED) && e.sub == subject) ++n;
    return n;
  }

  EventRecorder recorder;
  TaskRig rig;
  PendantTest::Client pendant;
};

struct SetterRow {
  const char* method;
  Json::Value params;
  int calls;
  /// The change ends after its answer (the mount-angle trial): this
  /// configuration subject's event is waited for before the next call.
  int awaitSubject = -1;
};

/// Every setter of `rows`, each `calls` times 50 ms apart with the value in
/// force, on the arm held with a tool entry of `toolMass` kg that it does
/// not carry; one line per row. Returns the largest excursion (deg).
double runSetters(SetterTask& t, double toolMass, const std::vector<SetterRow>& rows) {
  Watch watch;
  EXPECT_EQ(t.call("setToolProperties", [&] {
    Json::Value p;
    p["mass"] = toolMass;
    p["com"] = numbers({0.0, 0.0, 0.05});
    return p;
  }())["message"].asString(),
            "Success");
  // The blend (1 s) and the hold's settling: its integral takes over what
  // the entry asks beyond the arm's load, slowly at the end (seconds).
  double settled = 0.0;
  for (int s = 0; s < 24; ++s) {
    watch.begin(t.q());
    t.run(1.0, watch);
    settled += 1.0;
    if (s >= 2 && watch.moved < 0.003) break;
  }
  std::printf("%.1f kg entry: settled after %.0f s\n", toolMass, settled);
  double worst = 0.0;
  for (const SetterRow& row : rows) {
    SCOPED_TRACE(row.method);
    watch.begin(t.q());
    int refused = 0;
    std::string firstRefusal;
    for (int k = 0; k < row.calls; ++k) {
      const double start = t.rig.task().taskTime();
      const size_t before = row.awaitSubject >= 0 ? t.configEvents(row.awaitSubject) : 0;
      const std::string answer = t.call(row.method, row.params, watch)["message"].asString();
      if (answer != "Success" && refused++ == 0) firstRefusal = answer;
      if (row.awaitSubject >= 0) {
        EXPECT_TRUE(t.rig.tickUntilWall(
            [&] {
              watch.see(t.rig.bus().arm());
              return t.configEvents(row.awaitSubject) > before;
            },
            120.0, 10.0));
      }
      while (t.rig.task().taskTime() < start + 0.05 - 0.5 * kTick) {
        t.rig.tick(1);
        watch.see(t.rig.bus().arm());
      }
    }
    t.run(1.0, watch);
    std::printf("%.1f kg entry, %-24s x%-2d: moved %7.3f deg, peak speed %7.2f deg/s, %d refused%s%s\n", toolMass,
                row.method, row.calls, watch.moved, watch.peakSpeed, refused, refused ? ": " : "",
                firstRefusal.c_str());
    EXPECT_LT(watch.moved, 0.1) << "deg";
    EXPECT_EQ(refused, 0) << firstRefusal;
    worst = std::max(worst, watch.moved);
  }
  return worst;
}

Json::Value gainRow(const Json::Value& got, const char* index, int i) {
  Json::Value p;
  p[index] = i;
  p["kp"] = got["kp"];
  p["kv"] = got["kv"];
  p["ki"] = got["ki"];
  return p;
}

// Every setter, 50 times 50 ms apart with the value in force: no joint of the
// held arm goes more than 0.1°. (A gain change used to carry the arm by
// gravity compensation while it wrote its file and then held it wherever it
// had got to, with the integral cleared: 21° at 48°/s with this 1 kg entry;
// the frame, TCP, threshold and mount setters cleared the integral and held
// the measured position: up to 6°.)
TEST(ControlTaskSetterHold, SettersLeaveTheHeldArmWhereItIs) {
  SetterTask t;
  Json::Value index;
  index["jointIdx"] = 1;
  const Json::Value joint = gainRow(t.call("getJointGain", index), "jointIdx", 1);
  const Json::Value task = gainRow(t.call("getTaskGain", index), "jointIdx", 1);
  Json::Value axis;
  axis["axisIdx"] = 1;
  Json::Value impedance = t.call("getImpedanceGain", axis);
  impedance["axisIdx"] = 1;
  impedance.removeMember("message");
  impedance.removeMember("method");
  Json::Value thresholds;
  thresholds["thresholds"] = t.call("getCollisionThresholds")["thresholds"];
  Json::Value level;
  level["level"] = t.call("getCollisionSensitivity")["level"];
  Json::Value home;
  home["qHome"] = t.call("getHomePos")["qHome"];
  Json::Value mount;
  mount["mounting"] = t.call("getRobotMountAngle")["mounting"];
  Json::Value frame;
  frame["pos"] = numbers({0.1, 0.0, 0.0});
  frame["rot"] = numbers({0.0, 0.0, 0.0});
  Json::Value tcp;
  tcp["pos"] = numbers({0.0, 0.0, 0.1});
  tcp["rot"] = numbers({0.0, 0.0, 0.0});

  const std::vector<SetterRow> rows = {
      {"setJointGain", joint, 50},
      {"setTaskGain", task, 50},
      {"setImpedanceGain", impedance, 50},
      {"setCollisionThresholds", thresholds, 50},
      {"setCollisionSensitivity", level, 50},
      {"setHomePos", home, 50},
      {"setRefFrameDirect", frame, 50},
      {"resetRefFrame", Json::Value(Json::objectValue), 50},
      {"setDefaultTCP", tcp, 50},
      {"setRobotMountAngle", mount, 3, TOLMZorv::CFG_MOUNT_ANGLE},
  };
  runSetters(t, 1.0, rows);
  runSetters(t, 4.7, {{"setJointGain", joint, 20}});
}

}  // namespace
