#pragma once
// The held arm of HeldArmTask for the tests of what the arm presses on and of
// what collision detection counts: a watch of each joint, the pendant's
// moves, direct teaching, the collision thresholds and the soft reset, a
// direct-control client on loopback written from the wire format, what the
// simulated arm's walls supply and the external-torque estimate the control
// record shows its clients.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "control_task/records/RobotSharedData.h"
#include "control_task/tests/task/HeldArmTask.h"
#include "controller/ControllerTypes.h"
#include "services/tests/DcpClient.h"
#include "services/tests/EventHandlerProbe.h"

namespace ZorvTesting {

/// How far each joint of the simulated arm went from where the watch began,
/// and how fast it went, deg and deg/s.
struct JointWatch {
  Vector6d from = Vector6d::Zero();
  Vector6d moved = Vector6d::Zero();
  Vector6d speed = Vector6d::Zero();
  void begin(const Vector6d& q) {
    from = q;
    moved.setZero();
    speed.setZero();
  }
  void see(const ZorvSimulation::ArmSimulator& arm) {
    moved = moved.cwiseMax((arm.q - from).cwiseAbs() / kDeg);
    speed = speed.cwiseMax(arm.qdot.cwiseAbs() / kDeg);
  }
  double most() const { return moved.maxCoeff(); }
  double fastest() const { return speed.maxCoeff(); }
  void print(const std::string& what) const {
    std::printf(
        "%s: moved (%.3f, %.3f, %.3f, %.3f, %.3f, %.3f) deg, peak speed (%.2f, %.2f, %.2f, %.2f, %.2f, %.2f) "
        "deg/s\n",
        what.c_str(), moved[0], moved[1], moved[2], moved[3], moved[4], moved[5], speed[0], speed[1], speed[2],
        speed[3], speed[4], speed[5]);
  }
};

/// Safety events as "(code, joint N, value)", for failure messages.
inline std::string codes(const std::vector<RecordedEvent>& events) {
  std::string out;
  for (const RecordedEvent& e : events)
    out +=
        "(" + std::to_string(e.code) + ", joint " + std::to_string(e.sub + 1) + ", " + std::to_string(e.value) + ") ";
  return out.empty() ? "none" : out;
}

/// The held arm with a pendant, its events recorded from the end of the
/// start-up on.
class ContactTask : public HeldArmTask {
 public:
  ContactTask() {
    for (int j = 0; j < 6; ++j) start[j] = controller().robot.q[j] / kDeg;
    recorder.settle();
    recorder.clear();
    // The reset's waits (its drives coming on stage by stage) last their
    // time on the cycle's clock, which this thread ticks; outside a reset
    // they pass at once.
    std::shared_ptr<Pacing> pacing = pacing_;
    TOLMZorv::ZorvControlTask* task = &rig.task();
    TOLMZorv::Service::ZorvEventHandlerProbe::setWaitHook(task->eventHandler, [pacing, task](double ms) {
      if (!pacing->on.load()) return;
      const double until = task->taskTime() + ms / 1000.0;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (pacing->on.load() && task->taskTime() < until && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  }
  ~ContactTask() { setenv("ZORV_DELAY_SCALE", "0", 1); }

  using HeldArmTask::call;
  using HeldArmTask::run;
  const ZorvSimulation::ArmSimulator& arm() { return rig.bus().arm(); }
  double now() { return rig.task().taskTime(); }

  /// A procedure's answer message; the cycle goes on, watched, until it came.
  std::string say(const std::string& method, const Json::Value& params, JointWatch& watch) {
    const int id = pendant.nextId++;
    if (!pendant.sendRequest(PendantTest::Client::requestText(method, params, id))) return "(not sent)";
    Json::Value answer;
    rig.tickUntilWall(
        [&] {
          watch.see(arm());
          pendant.pushes.clear();
          return pendant.readAnswer(answer, 1e-4);
        },
        60.0);
    return answer["result"]["message"].asString();
  }
  std::string say(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    JointWatch ignored;
    return say(method, params, ignored);
  }
  /// `seconds` of cycles, watched tick by tick.
  void run(double seconds, JointWatch& watch) {
    const double end = now() + seconds;
    while (now() < end) {
      rig.tick(1);
      watch.see(arm());
    }
  }

  /// `moveJointRel` by `deg` (six angles, deg) from the pendant: its answer,
  /// and the cycles up to the move's start.
  std::string startMoveBy(const Vector6d& deg, JointWatch& watch) {
    Json::Value move;
    move["qdes"] = numbers({deg[0], deg[1], deg[2], deg[3], deg[4], deg[5]});
    const std::string answer = say("moveJointRel", move, watch);
    if (answer == "Success")
      rig.tickUntil(
          [&] {
            watch.see(arm());
            return controller().moving.load();
          },
          0.1);
    return answer;
  }
  /// Cycles until the controller no longer moves (at most `maxSeconds`).
  bool finishMove(JointWatch& watch, double maxSeconds = 20.0) {
    return rig.tickUntil(
        [&] {
          watch.see(arm());
          return !controller().moving.load();
        },
        maxSeconds);
  }
  /// A joint move from the pendant to `pose` (deg, as the controller gives
  /// the joints) unless the arm stands there, then half a second of hold.
  void moveTo(const double* pose) {
    JointWatch ignored;
    double off = 0.0;
    for (int j = 0; j < 6; ++j) off = std::max(off, std::fabs(controller().robot.q[j] / kDeg - pose[j]));
    if (off < 0.01) return;
    Json::Value move;
    move["qdes"] = numbers({pose[0], pose[1], pose[2], pose[3], pose[4], pose[5]});
    ASSERT_EQ(say("moveJointAbs", move), "Success");
    ASSERT_TRUE(rig.tickUntil([&] { return controller().moving.load(); }, 0.1));
    ASSERT_TRUE(rig.tickUntil([&] { return !controller().moving.load(); }, 30.0));
    run(0.5);
  }
  std::string teaching(bool enable, JointWatch& watch) {
    Json::Value p;
    p["enable"] = enable;
    return say("switchDirectTeachingMode", p, watch);
  }

  /// Collision thresholds of `torque` N·m on every joint in every kind of
  /// motion (the velocity level adds nothing), the error thresholds as they
  /// are, at sensitivity `level`: the pendant's answers, "Success" twice.
  std::string setThresholds(double torque, int level = 3) {
    Json::Value table = call("getCollisionThresholds")["thresholds"];
    if (table.size() != 6) return "(no table)";
    for (Json::Value& row : table)
      for (int k = 0; k < 6; ++k) row[k] = k % 2 == 0 ? torque : 0.0;
    Json::Value p;
    p["thresholds"] = table;
    Json::Value l;
    l["level"] = level;
    return say("setCollisionThresholds", p) + " " + say("setCollisionSensitivity", l);
  }

  /// `resetRobot {"strongHardReset": false}` from the pendant, the cycle going
  /// on, watched tick by tick, until the reset ended: 92 (done), 94 (failed),
  /// 0 when neither came within 60 s of wall time.
  int reset(JointWatch& watch) {
    const size_t done = recorder.events(0, 92).size(), failed = recorder.events(0, 94).size();
    pacing_->on.store(true);
    Json::Value p;
    p["strongHardReset"] = false;
    int end = 0;
    const std::string answer = say("resetRobot", p, watch);
    EXPECT_EQ(answer, "Success");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (long k = 0; answer == "Success" && end == 0 && std::chrono::steady_clock::now() < limit; ++k) {
      rig.tick(1);
      watch.see(arm());
      if (k % 8 != 0) continue;
      if (recorder.events(0, 92).size() > done) end = 92;
      if (recorder.events(0, 94).size() > failed) end = 94;
    }
    pacing_->on.store(false);
    return end;
  }
  int reset() {
    JointWatch ignored;
    return reset(ignored);
  }
  /// Every servo on, none switched off by a reaction, no stop latched.
  bool holding() {
    return rig.allServos(1) && controller().checkServoOn() && !controller().emergencyLatch.load() &&
           controller().cmode.load() == TOLMZorv::CMODE_HOLD;
  }
  /// After a case: nothing on the arm, the arm held again (direct teaching
  /// left, a reset where a case stopped it), at the start pose, the events
  /// cleared.
  void endCase() {
    JointWatch ignored;
    rig.bus().setExternalTorque(Vector6d::Zero());
    for (int j = 1; j <= 6; ++j) rig.bus().removeWall(j);
    if (controller().cmode.load() == TOLMZorv::CMODE_DIRECT_TEACHING) {
      teaching(false, ignored);
      run(0.5);
    }
    rig.tickUntil([&] { return !controller().moving.load(); }, 5.0);
    if (!holding()) {
      std::printf("(the arm was stopped: reset before the next case, ended with %d)\n", reset());
      run(0.5);
    }
    moveTo(start);
    recorder.settle();
    recorder.clear();
  }

  /// Whether joint j stands at its wall (the simulated arm's, rigid).
  bool atWall(int j) {
    const auto& wall = arm().walls[static_cast<size_t>(j)];
    return wall.set && std::fabs(arm().q[j] - wall.angle) < 1e-6;
  }
  /// The torque joint j presses its wall with, N·m: what the wall supplies.
  double press(int j) { return std::fabs(arm().constraintTorque[j]); }
  /// The largest press of joint j over `seconds` of cycles.
  double pressOver(int j, double seconds) {
    double most = 0.0;
    const double end = now() + seconds;
    while (now() < end) {
      rig.tick(1);
      most = std::max(most, press(j));
    }
    return most;
  }

  /// Joint j's external-torque estimate as the control record shows it to
  /// its clients (the shared memory's "tauext"), N·m.
  double shownEstimate(int j) {
    namespace SD = TOLMZorv::SharedData;
    constexpr size_t kAt = SD::kRobotControlOffset + offsetof(SD::RobotControlSharedData, tauext);
    double v = 0.0;
    std::memcpy(&v, rig.shm() + kAt + sizeof(double) * static_cast<size_t>(j), sizeof v);
    return v;
  }

  /// A direct-control request on `client`, the cycle going on until its
  /// answer came (at most 60 s of wall time). The cycle waits a little for
  /// the server's thread between its ticks, so that a request takes effect
  /// within a few ticks of when it was sent, as on the box.
  DcpTesting::Answer direct(DcpTesting::Client& client, int32_t cmd) {
    DcpTesting::Request request;
    request.cmd = cmd;
    if (!client.sendRaw(request.bytes())) return DcpTesting::Answer();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{client.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return client.read(10.0);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      rig.tick(1);
    }
    return DcpTesting::Answer();
  }

  /// The start pose, deg, as the controller gives the joints' angles.
  double start[6];

 private:
  /// Shared with the reset's wait hook, which may outlive this object's
  /// members while the rig goes down.
  struct Pacing {
    std::atomic<bool> on{false};
  };
  std::shared_ptr<Pacing> pacing_ = std::make_shared<Pacing>();
};

}  // namespace ZorvTesting
