// Direct teaching on the drives of a run: the control task in lock-step on
// the simulated bus (the drives' torque steps, the bus's one-cycle delay, the
// joints' friction), switched by a pendant written from the wire format and
// by the short-command block's Enter key. An arm nobody touches stays where
// it is, at the run's start pose, at home and at seeded poses; a push by hand
// through the simulated hardware's control block moves it, and it stays
// where it is left; a part put into the gripper or taken out of it (the
// block's payload) moves it little, and it comes to rest.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <json/json.h>

#include "PendantClient.h"
#include "control_task/tests/task/PendantTaskStart.h"
#include "control_task/tests/task/TaskRig.h"
#include "controller/ControllerTypes.h"
#include "io_tools/SmartIOManager.h"
#include "simulation/devices/SimulatedSuperIO.h"
#include "simulation/simrobot/SimControlBlock.h"

using PendantTest::Client;
using ZorvSimulation::Vector6d;
using ZorvTesting::TaskRig;

namespace {

constexpr double kDeg = M_PI / 180.0;
/// How far an untouched joint may go in direct teaching.
constexpr double kStill = 0.5 * kDeg;
/// How long the arm is left alone at each pose, s.
constexpr double kUntouched = 10.0;

/// The run's start pose (scripts/run-robot.txt).
ZorvSimulation::SimulatedRobot startPoseRobot() {
  ZorvSimulation::SimulatedRobot r = ZorvSimulation::SimulatedRobot::standard();
  r.initialPosition = {0.0, 0.0, -90.0 * kDeg, 0.0, -90.0 * kDeg, 0.0};
  return r;
}

/// The task past its start-up, servos on, ready, with a pendant on its
/// pendant server and the simulated hardware's control block served.
class TeachingTask {
 public:
  TeachingTask() : rig(startPoseRobot()) {
    ZorvTesting::startTaskForAPendant(rig);
    servosOn();
    if (!rig.tickUntilWall([&] { return task().controlEnabled.load(); }, 60.0)) throw std::runtime_error("start-up");
    rig.tickTo(15.1);
    ZorvTesting::connectPendant(rig, pendant);
  }
  ~TeachingTask() { rig.shutdown(); }

  TOLMZorv::ZorvControlTask& task() { return rig.task(); }
  TOLMZorv::ZorvController& controller() { return rig.task().controller; }
  Vector6d& q() { return rig.bus().arm().q; }

  void servosOn() {
    for (int j = 0; j < 6; ++j) controller().robot.servo[j] = 2;
    if (!rig.tickUntil([&] { return rig.allServos(1); }, 1.0)) throw std::runtime_error("servos");
  }

  /// A procedure call's message; the cycle goes on while the pendant waits for the answer.
  std::string call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    return ZorvTesting::callWhileTicking(rig, pendant, method, params)["message"].asString();
  }
  /// Switches direct teaching; leaving it, the cycles go on until the arm
  /// holds.
  std::string teaching(bool enable) {
    Json::Value p;
    p["enable"] = enable;
    const std::string answer = call("switchDirectTeachingMode", p);
    if (!enable) rig.tickUntil([&] { return !controller().moving.load(); }, 1.0);
    return answer;
  }

  /// One key through the short-command block, as the simulation client
  /// writes it; the cycles go on until the key's worker has made `done` hold.
  bool key(uint8_t code, const std::function<bool()>& done) {
    volatile uint8_t* block = task().shortCommand;
    if (block == nullptr) return false;
    block[0] = code;
    block[1] = 1;
    return rig.tickUntilWall(done, 30.0, 5.0);
  }

  /// The arm put at `pose` with its servos off (brakes holding), then
  /// switched on again, holding there.
  void placeAt(const Vector6d& pose) {
    for (int j = 0; j < 6; ++j) controller().robot.servo[j] = 0;
    rig.tick(8);
    rig.bus().arm().setState(pose, Vector6d::Zero());
    rig.tick(8);
    servosOn();
    controller().stopException();
    rig.tick(400);
  }

  /// Runs `seconds` of cycles; the largest distance (rad) of any joint from
  /// where it was at the start.
  double largestDrift(double seconds) {
    const Vector6d from = q();
    double worst = 0.0;
    rig.tickUntil(
        [&] {
          worst = std::max(worst, (q() - from).cwiseAbs().maxCoeff());
          return false;
        },
        seconds);
    return std::max(worst, (q() - from).cwiseAbs().maxCoeff());
  }

  /// External torques on the joints (N·m) through the simulated hardware's
  /// control block, from another thread as the control tool sends them; the
  /// cycles go on until the bus has taken them.
  bool push(const std::array<double, 6>& torque) {
    ZorvSimulation::SimControlBlock* block = ZorvSimulation::simControlBlock();
    if (block == nullptr) return false;
    ZorvSimulation::SimCommand command{};
    command.code = ZorvSimulation::kSimExternalTorque;
    for (int j = 0; j < 6; ++j) command.d[j] = torque[j];
    std::atomic<int32_t> result{1};
    std::thread tool([&] { result = ZorvSimulation::sendSimCommand(*block, command, 10.0); });
    const bool taken = rig.tickUntil(
        [&] {
          for (int j = 0; j < 6; ++j)
            if (rig.bus().arm().externalTorque[j] != torque[j]) return false;
          return true;
        },
        20.0);
    tool.join();
    return taken && result.load() == ZorvSimulation::kSimOk;
  }

  /// A part of `kg` in the gripper, 10 cm out along the flange's x axis,
  /// through the simulated hardware's control block as the control tool
  /// sends it (0: none); the cycles go on until the bus has taken it.
  bool part(double kg) {
    ZorvSimulation::SimControlBlock* block = ZorvSimulation::simControlBlock();
    if (block == nullptr) return false;
    ZorvSimulation::SimCommand command{};
    command.code = ZorvSimulation::kSimPayload;
    command.d[0] = kg;
    command.d[1] = 0.1;
    std::atomic<bool> answered{false};
    std::atomic<int32_t> result{1};
    std::thread tool([&] {
      result = ZorvSimulation::sendSimCommand(*block, command, 10.0);
      answered = true;
    });
    const bool taken = rig.tickUntilWall([&] { return answered.load(); }, 20.0);
    tool.join();
    return taken && result.load() == ZorvSimulation::kSimOk;
  }

  TaskRig rig;
  Client pendant;
};

std::string degrees(const Vector6d& q) {
  char b[128];
  std::snprintf(b, sizeof b, "(%.2f, %.2f, %.2f, %.2f, %.2f, %.2f)°", q[0] / kDeg, q[1] / kDeg, q[2] / kDeg,
                q[3] / kDeg, q[4] / kDeg, q[5] / kDeg);
  return b;
}

// Left alone for 10 s in direct teaching, the arm stays within half a degree:
// at the start pose and at home (the drifts of the report were 25° on joint 4
// and 34.7° on joint 6), switched by the pendant and by the Enter key of the
// short-command block, and at seeded poses. A push by hand through the
// control block moves it; let go, it comes to rest and stays where it was
// left, in direct teaching and after it (a push of 0.3 s ran on 104° after
// the hand let go, and on the wrist 10° at 23°/s). A part taken out of the
// gripper or put into it moves no joint far or fast (0.2 kg taken out ran
// joint 4 on 24° in 5 s and speeding up, 2 kg joints 4 and 5 on 21° and 18°
// until the teaching speed check stopped them; 0.5 kg put in folded the arm
// 130° until it stopped it). One task for all (its start-up takes 15 s of
// cycles).
TEST(DirectTeaching, AHandMovesTheArmAndNothingElseDoes) {
  TeachingTask t;
  const auto teachingMode = [&] { return t.controller().cmode.load() == TOLMZorv::CMODE_DIRECT_TEACHING; };
  const auto holding = [&] { return t.controller().cmode.load() == TOLMZorv::CMODE_HOLD; };

  {
    SCOPED_TRACE("start pose, from the pendant");
    ASSERT_EQ(t.teaching(true), "Success");
    ASSERT_TRUE(teachingMode());
    EXPECT_LT(t.largestDrift(kUntouched), kStill) << degrees(t.q());

    // A hand pushes the shoulder (10 N·m) and the wrist's bend (0.5 N·m) for
    // 0.3 s and lets go: each moves under the hand, goes at most 2° further
    // and is at rest within a second.
    for (const int j : {1, 4}) {
      std::array<double, 6> torque{};
      torque[j] = j == 1 ? 10.0 : 0.5;
      const Vector6d before = t.q();
      ASSERT_TRUE(t.push(torque));
      t.rig.tickTo(t.task().taskTime() + 0.3);
      ASSERT_TRUE(t.push({0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
      const Vector6d released = t.q();
      t.rig.tickTo(t.task().taskTime() + 1.0);
      const double rest = t.rig.bus().arm().qdot.cwiseAbs().maxCoeff();
      t.rig.tickTo(t.task().taskTime() + 1.0);
      const double under = std::fabs(released[j] - before[j]), after = std::fabs(t.q()[j] - released[j]);
      std::printf("joint %d pushed: %.2f deg under the hand, %.2f deg after it let go, %.3f deg/s a second later\n",
                  j + 1, under / kDeg, after / kDeg, rest / kDeg);
      EXPECT_GE(under, 1.0 * kDeg) << "joint " << j + 1;
      EXPECT_LE(after, 2.0 * kDeg) << "joint " << j + 1;
      EXPECT_LT(rest, 0.05 * kDeg) << "joint " << j + 1;
    }
    const Vector6d left = t.q();
    EXPECT_TRUE(teachingMode()) << "no safety stop";
    EXPECT_LT(t.largestDrift(2.0), 0.01 * kDeg) << degrees(t.q());
    ASSERT_EQ(t.teaching(false), "Success");
    EXPECT_LT(t.largestDrift(1.0), 0.1 * kDeg) << degrees(t.q());
    EXPECT_LT((t.q() - left).cwiseAbs().maxCoeff(), 0.1 * kDeg) << degrees(t.q());
  }
  {
    SCOPED_TRACE("home, by the Enter key");
    ASSERT_EQ(t.call("moveJointHome"), "Success");
    ASSERT_TRUE(t.rig.tickUntil([&] { return !t.controller().moving.load() && holding(); }, 10.0));
    t.rig.tick(400);
    ASSERT_TRUE(t.key(0x0D, teachingMode));
    EXPECT_LT(t.largestDrift(kUntouched), kStill) << degrees(t.q());
    ASSERT_TRUE(t.key(0x0D, [&] { return holding() && !t.controller().moving.load(); }));
  }

  const unsigned seed = 20260517;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  // Inside the joints' ranges, clear of the direct-teaching margins.
  const double range[6] = {150.0, 80.0, 140.0, 150.0, 120.0, 180.0};
  for (int n = 0; n < 2; ++n) {
    Vector6d pose;
    for (int j = 0; j < 6; ++j) pose[j] = std::uniform_real_distribution<double>(-range[j], range[j])(rng) * kDeg;
    SCOPED_TRACE("seeded pose " + degrees(pose));
    t.placeAt(pose);
    ASSERT_EQ(t.teaching(true), "Success");
    EXPECT_LT(t.largestDrift(kUntouched), kStill) << degrees(t.q());
    ASSERT_EQ(t.teaching(false), "Success");
  }

  // A part taken out of the gripper (held 3 s in the hold, teaching on for a
  // second, then taken out) or put into it in teaching, nobody touching, at
  // the run's start pose with no tool entered: no joint moves more than 5° or
  // faster than 15°/s, and the arm comes to rest. Switched off, the hold
  // takes the arm where it is.
  double weight = -1.0;
  ASSERT_EQ(t.controller().getToolProperty(weight, nullptr), 1);
  ASSERT_EQ(weight, 0.0);
  const std::array<double, 6> pose = startPoseRobot().initialPosition;
  const Vector6d start(pose.data());
  const struct {
    double kg;
    bool takenOut;
  } parts[] = {{0.2, true}, {2.0, true}, {0.5, false}, {2.0, false}};
  for (const auto& p : parts) {
    char what[64];
    std::snprintf(what, sizeof what, "%.1f kg %s", p.kg, p.takenOut ? "taken out" : "put in");
    SCOPED_TRACE(what);
    ASSERT_TRUE(t.part(0.0));
    t.placeAt(start);
    if (p.takenOut) {
      ASSERT_TRUE(t.part(p.kg));
    }
    t.rig.tickTo(t.task().taskTime() + (p.takenOut ? 3.0 : 1.0));
    ASSERT_EQ(t.teaching(true), "Success");
    t.rig.tickTo(t.task().taskTime() + 1.0);
    const Vector6d before = t.q();
    ASSERT_TRUE(t.part(p.takenOut ? 0.0 : p.kg));
    double moved = 0.0, fastest = 0.0;
    bool left = false;
    t.rig.tickUntil(
        [&] {
          moved = std::max(moved, (t.q() - before).cwiseAbs().maxCoeff());
          fastest = std::max(fastest, t.rig.bus().arm().qdot.cwiseAbs().maxCoeff());
          left = left || !teachingMode();
          return false;
        },
        5.0);
    const Vector6d after = t.q();
    const double rest = t.largestDrift(1.0);
    std::printf("%s: moved %.2f deg at most, %.2f deg/s at most, then %.3f deg in a second%s; %s\n", what, moved / kDeg,
                fastest / kDeg, rest / kDeg, left ? ", teaching ended" : "", degrees(after - before).c_str());
    EXPECT_FALSE(left) << "teaching ended";
    EXPECT_LE(moved, 5.0 * kDeg) << degrees(after - before);
    EXPECT_LE(fastest, 15.0 * kDeg);
    EXPECT_LT(rest, 0.05 * kDeg) << "still moving 5 s after: " << degrees(t.q() - before);
    if (left) continue;
    ASSERT_EQ(t.teaching(false), "Success");
    const Vector6d held = t.q();
    const double off = t.largestDrift(1.0);
    std::printf("%s: switched off, %.3f deg\n", what, off / kDeg);
    EXPECT_LT(off, 0.1 * kDeg) << degrees(t.q() - held);
  }
}

}  // namespace
