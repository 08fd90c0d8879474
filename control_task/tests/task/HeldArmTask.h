#pragma once
// The control task past its start-up at the run's start pose, servos on, in
// lock-step on the simulated bus, with a pendant written from the wire
// format on its pendant server; and a watch of how far and how fast the
// simulated arm goes. For the tests of what the held arm does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "EventRecorder.h"
#include "PendantClient.h"
#include "control_task/tests/task/PendantTaskStart.h"
#include "control_task/tests/task/TaskRig.h"
#include "platform/Settings.h"

namespace ZorvTesting {

using ZorvSimulation::EventRecorder;
using ZorvSimulation::RecordedEvent;
using ZorvSimulation::Vector6d;

inline constexpr double kDeg = M_PI / 180.0;
inline constexpr double kTick = 1.0 / 4000.0;  // s

inline ZorvSimulation::SimulatedRobot startPoseRobot() {
  ZorvSimulation::SimulatedRobot r = ZorvSimulation::SimulatedRobot::standard();
  r.initialPosition = {0.0, 0.0, -90.0 * kDeg, 0.0, -90.0 * kDeg, 0.0};
  return r;
}

inline void removeRobotSpecFiles() { std::filesystem::remove_all(TOLMPlatform::Settings::robotSpecDir()); }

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
  void print(const char* what) const {
    std::printf("%s: moved %.3f deg, peak speed %.2f deg/s\n", what, moved, peakSpeed);
  }
};

inline Json::Value numbers(std::initializer_list<double> values) {
  Json::Value a(Json::arrayValue);
  for (double v : values) a.append(v);
  return a;
}

/// Safety events (type 0, below the reset codes) recorded so far.
inline std::vector<RecordedEvent> safetyEvents(EventRecorder& recorder) {
  recorder.settle();
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : recorder.events())
    if (e.type == 0 && e.code < 90) out.push_back(e);
  return out;
}

/// The task past its start-up at the run's start pose, servos on, with a
/// pendant on its pendant server.
class HeldArmTask {
 public:
  /// `cleanSpecFolder`: the robot-spec folder is emptied first (not where it
  /// is a RAM disk the test put there).
  explicit HeldArmTask(bool cleanSpecFolder = true)
      : clean(cleanSpecFolder), rig((clean ? removeRobotSpecFiles() : void(), startPoseRobot())) {
    ZorvTesting::startTaskForAPendant(rig);
    for (int j = 0; j < 6; ++j) controller().robot.servo[j] = 2;
    if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) throw std::runtime_error("servos");
    if (!rig.tickUntilWall([&] { return rig.task().controlEnabled.load(); }, 600.0, 60.0))
      throw std::runtime_error("start-up");
    rig.tickTo(15.2);
    ZorvTesting::connectPendant(rig, pendant);
  }
  ~HeldArmTask() {
    rig.shutdown();
    if (clean) removeRobotSpecFiles();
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
  /// An external torque of `torque` N·m on joint `j` alone (0: none), as
  /// `zorv_simctl torque` sets it.
  void pushJoint(int j, double torque) {
    Vector6d push = Vector6d::Zero();
    push[j] = torque;
    rig.bus().setExternalTorque(push);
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

  bool clean;
  EventRecorder recorder;
  TaskRig rig;
  PendantTest::Client pendant;
};

}  // namespace ZorvTesting
