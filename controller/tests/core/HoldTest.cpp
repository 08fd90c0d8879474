// What the hold carries (controller/CarriedTorque.h), its contract as a
// table: each situation on joints 2, 5 and 6, on an arm whose drives'
// inertia and friction are half, as much or one and a half times what the
// model has, with a load the model lacks. The controller's closed-loop rig:
// the simulated arm, its state read in the tick it is sent.
//
//   a load comes (6 kg at the flange on the shoulder, 2 kg 10 cm off the
//   flange's axis on the wrist): it sags at most 1° at most 10°/s and is
//   back within 0.05° of where it is held;
//   let go (the load taken off, a push released): no joint goes more than
//   0.5° past where it was held, none faster than 30°/s, and nothing moves
//   afterwards;
//   a joint nobody touches, while another is loaded or pushed: within 0.05°;
//   hand-overs (a move of the joint and its end, a jog and its stop, a gain
//   set, the joints switched off and on as a reset does, direct teaching on
//   and off): no joint moves more than 0.1° beyond what it was told,
//   teaching untouched at most 1° in 3 s;
//   a load beyond what a joint's drive holds (at rest, in a move, in
//   teaching): the arm stops on its brakes before the joint has moved 1° or
//   reached 15°/s; a push to and fro walks nothing away.
//
// (The hold used to wind an integral up under a push and fling the joint
// when it went, 34° at 1,670°/s on joint 6; then it gave way to every error
// beyond friction's share, so that a load coming in the hold was never
// taken up, and the joints the model's coupling reached stood off a degree.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "HoldRig.h"
#include "controller/CarriedTorque.h"
#include "foundation/model/Zorv7Limits.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

// The contract (degrees, deg/s).
constexpr double kSag = 1.0;
constexpr double kSagSpeed = 10.0;
constexpr double kBack = 0.05;
constexpr double kPastHeld = 0.5;
constexpr double kLetGoSpeed = 30.0;
constexpr double kUntouched = 0.05;
constexpr double kHandOver = 0.1;
constexpr double kTeaching = 1.0;

const int kJoints[] = {1, 4, 5};

/// The load each joint is given, N·m: 6 kg at the flange on the shoulder
/// (0.35 m out), 2 kg 10 cm off the flange's axis on the wrist (0.27 m from
/// joint 5's axis, 0.1 m from joint 6's).
double loadOf(int j) { return j == 1 ? 6.0 * 9.81 * 0.35 : j == 4 ? 2.0 * 9.81 * 0.27 : 2.0 * 9.81 * 0.1; }
/// A push each joint's hold takes and lets go (N·m).
double pushOf(int j) { return j == 1 ? 20.0 : j == 4 ? 1.5 : 0.8; }

using HoldTest = HoldRigTest;

// A load comes in the hold, and is taken off; a push comes and goes. The
// worst figures over the plants are printed per joint (one test a joint:
// they run side by side).
class HoldLoadTest : public HoldTest, public ::testing::WithParamInterface<int> {};

TEST_P(HoldLoadTest, LoadsAreTakenUpAndPushesLetGo) {
  struct Worst {
    double sag = 0, sagSpeed = 0, off = 0, past = 0, letGoSpeed = 0, untouched = 0;
  } worst[6];
  const int j = GetParam();
  const size_t row = j == 1 ? 0 : j == 4 ? 1 : 2;
  for (size_t k = 0; k < std::size(kPlants); ++k) {
    if (!runsOn(4 * row, k, std::size(kPlants))) continue;
    const Plant& p = kPlants[k];
    {
      Worst& m = worst[j];
      SCOPED_TRACE(where(p, j));
      teleport(startPose());
      plant(p);
      loop->run(0.3);
      const Vector6d start = held();
      // Set down over 50 ms, pulling the joint down (negative).
      Watch w = watch(arm->q, 3.0, ramp(j, -loadOf(j), 0.05));
      EXPECT_LE(w.moved[j], kSag);
      EXPECT_LE(w.speed[j], kSagSpeed);
      EXPECT_LE(offHeld(j), kBack);
      EXPECT_LE(w.others(j), kUntouched);
      m.sag = std::max(m.sag, w.moved[j]);
      m.sagSpeed = std::max(m.sagSpeed, w.speed[j]);
      m.off = std::max(m.off, offHeld(j));
      m.untouched = std::max(m.untouched, w.others(j));
      EXPECT_EQ(held(), start);
      // Taken off at once.
      double past = 0.0;
      w = watch(arm->q, 2.0, [&](long) {
        arm->externalTorque[j] = 0.0;
        past = std::max(past, (arm->q[j] - start[j]) / kDeg);
      });
      EXPECT_LE(past, kPastHeld);
      EXPECT_LE(w.speed[j], kLetGoSpeed);
      m.past = std::max(m.past, past);
      m.letGoSpeed = std::max(m.letGoSpeed, w.speed[j]);
      EXPECT_LE(w.others(j), kUntouched);
      EXPECT_LE(offHeld(j), kBack);
      EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff() / kDeg, 0.01) << "still moving";
      // A push at once, held 2 s, released.
      w = watch(arm->q, 2.0, [&](long) { arm->externalTorque[j] = pushOf(j); });
      EXPECT_LE(w.others(j), kUntouched);
      past = 0.0;
      w = watch(arm->q, 2.0, [&](long) {
        arm->externalTorque[j] = 0.0;
        past = std::max(past, (start[j] - arm->q[j]) / kDeg);
      });
      EXPECT_LE(past, kPastHeld);
      EXPECT_LE(w.speed[j], kLetGoSpeed);
      EXPECT_LE(offHeld(j), kBack);
      EXPECT_LT(arm->qdot.cwiseAbs().maxCoeff() / kDeg, 0.01) << "still moving";
      m.past = std::max(m.past, past);
      m.letGoSpeed = std::max(m.letGoSpeed, w.speed[j]);
    }
  }
  std::printf(
      "joint %d, %.2f N*m coming and going, a %.2f N*m push let go (worst of the plants): sag %.3f deg at %.2f "
      "deg/s, %.4f deg off after 3 s; let go %.3f deg past at %.2f deg/s; others %.4f deg\n",
      j + 1, loadOf(j), pushOf(j), worst[j].sag, worst[j].sagSpeed, worst[j].off, worst[j].past, worst[j].letGoSpeed,
      worst[j].untouched);
}

INSTANTIATE_TEST_SUITE_P(Joints, HoldLoadTest, ::testing::ValuesIn(kJoints),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "joint" + std::to_string(info.param + 1);
                         });

// A load beyond what the joint's drive holds, at rest, during a move of
// another joint and in direct teaching: the arm is stopped on its brakes
// (drives off) before the joint has moved 1° or reached 15°/s, and the
// controller names the joint and what it lacked. (The hold yielded to it,
// and the control task stopped the arm once the joint stood 5° off: a load
// at the drive's limit fell 5° at 38°/s into that stop.)
TEST_F(HoldTest, ALoadBeyondWhatTheDriveHoldsStopsTheArmOnItsBrakes) {
  ZorvController& c = *controller;
  enum class When { kAtRest, kInAMove, kInTeaching };
  double worstMoved = 0.0, worstSpeed = 0.0;
  for (size_t k = 0; k < std::size(kPlants); ++k) {
    const Plant& p = kPlants[k];
    for (const int j : kJoints) {
      for (const When when : {When::kAtRest, When::kInAMove, When::kInTeaching}) {
        const size_t row = 3 * static_cast<size_t>(j == 1 ? 0 : j == 4 ? 1 : 2) + static_cast<size_t>(when);
        if (!runsOn(4 * row, k, std::size(kPlants))) continue;
        // The arm carries nine tenths of what the drive gives (a load its
        // model lacks, set down in the hold over half a second); then a
        // fifth more comes, at once or over 50 ms.
        const bool atOnce = (j + static_cast<int>(when)) % 2 == 1;
        SCOPED_TRACE(where(p, j) + (atOnce ? ", at once" : ", over 50 ms") +
                     (when == When::kAtRest    ? ", at rest"
                      : when == When::kInAMove ? ", in a move of joint 1"
                                               : ", in direct teaching"));
        teleport(startPose());
        plant(p);
        loop->run(0.2);
        const double peak = ZORV_DRIVE_PEAK_TORQUE[j];
        watch(arm->q, 1.5, ramp(j, -0.9 * peak, 0.5));
        if (when == When::kInAMove) {
          const double d[6] = {10.0 * kDeg, 0, 0, 0, 0, 0};
          ASSERT_EQ(c.jointMoveBy(d, 2.0, 0), CMD_ACCEPTED);
          loop->run(0.5);
        } else if (when == When::kInTeaching) {
          ASSERT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
          loop->run(0.3);
        }
        ASSERT_EQ(c.robot.servo[j], 1) << "stopped before the load went beyond the drive";
        int joint = -1;
        double lacked = 0.0;
        const Vector6d from = arm->q;
        Watch w = watch(from, 1.0, [&](long k) {
          if (c.robot.servo[j] == 1)
            arm->externalTorque[j] = -peak * (0.9 + 0.2 * std::min(1.0, k * kPeriod / (atOnce ? kPeriod : 0.05)));
        });
        EXPECT_EQ(c.robot.servo[j], 0) << "the drives are on";
        EXPECT_EQ(c.robot.brake[j], 1) << "the brake is off";
        EXPECT_TRUE(c.emergencyLatch.load());
        EXPECT_LT(w.moved[j], 1.0);
        EXPECT_LT(w.speed[j], 15.0);
        ASSERT_TRUE(c.takeOverload(true, joint, lacked));
        EXPECT_EQ(joint, j);
        EXPECT_GT(lacked, 0.0);
        ASSERT_TRUE(c.takeOverload(false, joint, lacked));
        EXPECT_EQ(joint, j);
        worstMoved = std::max(worstMoved, w.moved[j]);
        worstSpeed = std::max(worstSpeed, w.speed[j]);
        arm->externalTorque[j] = 0.0;
        c.emergencyLatch = false;
        for (int i = 0; i < 6; ++i) {
          c.robot.brake[i] = 0;
          c.robot.servo[i] = 1;
        }
      }
    }
  }
  std::printf("a load beyond the drive: stopped on the brakes after %.3f deg at %.2f deg/s at most\n", worstMoved,
              worstSpeed);
}

// A push to and fro (±0.8 N·m at 5 Hz) walks nothing away: where a joint is
// held never moves with a push.
TEST_F(HoldTest, APushToAndFroWalksNothingAway) {
  const Plant plants[] = {kPlants[0], kPlants[4], kPlants[8]};
  for (size_t k = 0; k < std::size(plants); ++k) {
    const Plant& p = plants[k];
    for (const int j : kJoints) {
      if (!runsOn(static_cast<size_t>(j), k, std::size(plants))) continue;
      SCOPED_TRACE(where(p, j));
      teleport(startPose());
      plant(p);
      loop->run(0.3);
      const Vector6d start = held();
      watch(arm->q, 5.0,
            [&](long t) { arm->externalTorque[j] = std::sin(2.0 * M_PI * 5.0 * t * kPeriod) > 0.0 ? 0.8 : -0.8; });
      watch(arm->q, 1.0, [&](long) { arm->externalTorque[j] = 0.0; });
      EXPECT_EQ(held(), start);
      EXPECT_LE(offHeld(j), kBack);
    }
  }
}

// Every hand-over with a load the model lacks on the joint: a move of it,
// the ends of moves and jogs, a gain set, the joints switched off and on (a
// reset), direct teaching on and off. Nothing moves beyond what it is told.
TEST_F(HoldTest, HandOversKeepWhatIsCarried) {
  ZorvController& c = *controller;
  const Plant plants[] = {kPlants[0], kPlants[4], kPlants[8], kPlants[2], kPlants[6]};
  for (size_t k = 0; k < std::size(plants); ++k) {
    const Plant& p = plants[k];
    for (const int j : kJoints) {
      if (!runsOn(static_cast<size_t>(j), k, std::size(plants))) continue;
      SCOPED_TRACE(where(p, j));
      teleport(startPose());
      plant(p);
      arm->externalTorque[j] = -loadOf(j);
      loop->run(1.0);
      // A move of the joint and back: the others stay, it ends where sent.
      double d[6] = {0, 0, 0, 0, 0, 0};
      d[j] = 5.0 * kDeg;
      const Vector6d before = arm->q, heldBefore = held();
      ASSERT_EQ(c.jointMoveBy(d, 1.0, 0), CMD_ACCEPTED);
      Watch w = watch(before, 0.0);
      ASSERT_TRUE(loop->runUntil(
          [&] {
            w.moved = w.moved.cwiseMax((arm->q - before).cwiseAbs() / kDeg);
            return c.cmode == CMODE_HOLD && !c.moving;
          },
          4.0));
      EXPECT_LE(w.others(j), kHandOver) << "during the move";
      // (A relative move is relative to where the joint is held.)
      EXPECT_NEAR((arm->q[j] - heldBefore[j]) / kDeg, 5.0, 0.01);
      w = watch(arm->q, 1.0);
      EXPECT_LE(w.moved.maxCoeff(), kHandOver) << "after the move";
      // A jog and its stop.
      double v[6] = {0, 0, 0, 0, 0, 0};
      v[j] = -0.05;
      const Vector6d beforeJog = arm->q;
      for (int k = 0; k < 10; ++k) {
        ASSERT_EQ(c.jointJogMove(v, 0.2), CMD_ACCEPTED);
        loop->run(0.05);
      }
      c.jointJogStop(0.2);
      ASSERT_TRUE(runUntilIdle(2.0));
      w = watch(beforeJog, 1.0);
      EXPECT_LE(w.others(j), kHandOver) << "the jog";
      w = watch(arm->q, 1.0);
      EXPECT_LE(w.moved.maxCoeff(), 0.01) << "after the jog";
      // A gain set in force, the joints off and on, teaching on and off.
      ASSERT_TRUE(c.updateJointGains(j, c.jointGainKp[j], c.jointGainKv[j], c.jointGainInvL2sqr[j]));
      w = watch(arm->q, 0.5);
      EXPECT_LE(w.moved.maxCoeff(), kHandOver) << "a gain set";
      // (Off, the joints stand on their brakes; on again, the reset holds
      // where they are.)
      const Vector6d beforeReset = arm->q;
      for (int i = 0; i < 6; ++i) c.robot.servo[i] = 0;
      arm->brake.fill(true);
      loop->run(0.05);
      arm->brake.fill(false);
      for (int i = 0; i < 6; ++i) c.robot.servo[i] = 1;
      c.resetQZero();
      w = watch(beforeReset, 1.0);
      EXPECT_LE(w.moved.maxCoeff(), kHandOver) << "off and on";
      ASSERT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
      w = watch(arm->q, 3.0);
      EXPECT_LE(w.moved.maxCoeff(), kTeaching) << "teaching, untouched";
      ASSERT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
      w = watch(arm->q, 1.0);
      EXPECT_LE(w.moved.maxCoeff(), kHandOver) << "teaching off";
      arm->externalTorque[j] = 0.0;
    }
  }
}

}  // namespace
}  // namespace ZorvTesting
