// What the hold carries, on the drives of a run: the control task in
// lock-step on the simulated bus (the drives' torque limits and steps, the
// bus's one-cycle delay, the joints' friction and inertia), a pendant
// written from the wire format, and the simulated arm pushed (`zorv_simctl
// torque`) or blocked by a wall (`zorv_simctl wall`) as an operator would.
// Let go, a pushed or blocked joint goes at most 0.5° past where it was held
// and at most 30°/s; a joint pushed harder than its drive holds yields and
// is stopped 5° from where it is held, the arm braked, so that letting go
// moves nothing. (A held joint used to wind its integral up under the push:
// joint 6 flung itself 34° at 1,670°/s, a joint blocked 3° short of its
// target ran 34° past it.)
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "control_task/ZorvControlTask.h"
#include "control_task/tests/task/HeldArmTask.h"
#include "controller/ControllerTypes.h"

namespace {

using ZorvSimulation::RecordedEvent;
using ZorvTesting::HeldArmTask;
using ZorvTesting::kDeg;
using ZorvTesting::numbers;
using ZorvTesting::safetyEvents;
using ZorvTesting::Vector6d;
using ZorvTesting::Watch;

constexpr double kPastHeld = 0.5;   // deg
constexpr double kLetGoSpeed = 30;  // deg/s

/// After `t` ran a push or a wall away: how far joint j went past `held`
/// against the push's direction `push` (+1, -1), and how fast, in 3 s.
void watchLetGo(HeldArmTask& t, int j, double held, double push, double& past, double& speed) {
  past = speed = 0.0;
  const double end = t.rig.task().taskTime() + 3.0;
  while (t.rig.task().taskTime() < end) {
    t.rig.tick(1);
    const auto& arm = t.rig.bus().arm();
    past = std::max(past, -push * (arm.q[j] - held) / kDeg);
    speed = std::max(speed, std::fabs(arm.qdot[j]) / kDeg);
  }
}

TEST(ControlTaskHold, PushedBlockedAndLetGo) {
  HeldArmTask t;
  // The shoulder pushed with 20 N·m for 10 s, within what its hold carries.
  {
    SCOPED_TRACE("joint 2 pushed with 20 N·m");
    const double held = t.q()[1];
    t.pushJoint(1, 20.0);
    t.run(10.0);
    t.pushJoint(1, 0.0);
    double past = 0.0, speed = 0.0;
    watchLetGo(t, 1, held, 1.0, past, speed);
    std::printf("joint 2 let go after 20 N·m for 10 s: %.3f deg past its held angle, %.2f deg/s\n", past, speed);
    EXPECT_LE(past, kPastHeld);
    EXPECT_LE(speed, kLetGoSpeed);
  }
  // A joint move from the pendant against a wall 3° short of its target,
  // held there 10 s, the wall then taken away.
  {
    SCOPED_TRACE("joint 1 blocked 3 deg short");
    const double target = t.q()[0] + 6.0 * kDeg;
    ASSERT_TRUE(t.rig.bus().setWall(1, t.controller().robot.q[0] + 3.0 * kDeg));
    Json::Value move;
    move["qdes"] = numbers({6.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    EXPECT_EQ(t.call("moveJointRel", move)["message"].asString(), "Success");
    t.run(12.0);
    EXPECT_FALSE(t.controller().moving.load());
    EXPECT_NEAR(t.q()[0], target - 3.0 * kDeg, 0.05 * kDeg);
    t.rig.bus().removeWall(1);
    double past = 0.0, speed = 0.0;
    watchLetGo(t, 0, target, -1.0, past, speed);
    std::printf("joint 1 freed 3 deg short of its target after 10 s: %.3f deg past it, %.2f deg/s\n", past, speed);
    EXPECT_LE(past, kPastHeld);
    EXPECT_LE(speed, kLetGoSpeed);
  }
  EXPECT_EQ(safetyEvents(t.recorder), std::vector<RecordedEvent>{});
  // The wrist pushed with 50 N·m, more than its drive delivers (40 N·m):
  // the arm is stopped on its brakes before the joint has moved a degree,
  // and the event names the joint and what it lacked; let go, nothing
  // moves.
  {
    SCOPED_TRACE("joint 6 pushed with 50 N·m");
    const double held = t.q()[5];
    t.pushJoint(5, 50.0);
    t.run(2.0);
    const double pushedTo = t.q()[5];
    EXPECT_LT((pushedTo - held) / kDeg, 1.0);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(t.controller().robot.servo[j], 0) << "joint " << j + 1;
    bool overload = false;
    std::string codes;
    for (const RecordedEvent& e : safetyEvents(t.recorder)) {
      codes += " " + std::to_string(e.code) + "/" + std::to_string(e.sub + 1);
      overload = overload || (e.code == TOLMZorv::ZorvControlTask::kTorqueLimit && e.sub == 5 && e.value > 0);
    }
    EXPECT_TRUE(overload) << "events (code/joint):" << codes;
    t.pushJoint(5, 0.0);
    Watch watch;
    watch.begin(t.q());
    t.run(2.0, watch);
    std::printf("joint 6 pushed with 50 N·m: stopped %.3f deg from where it was held; let go it moved %.4f deg\n",
                (pushedTo - held) / kDeg, watch.moved);
    EXPECT_LT(watch.moved, 0.01);
  }
}

}  // namespace
