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
//   pushed harder than the hold holds: it yields, and let go it comes back
//   no faster than 30°/s and no further than where it is held; a push to and
//   fro walks nothing away.
//
// (The hold used to wind an integral up under a push and fling the joint
// when it went, 34° at 1,670°/s on joint 6; then it gave way to every error
// beyond friction's share, so that a load coming in the hold was never
// taken up, and the joints the model's coupling reached stood off a degree.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "ControllerFixture.h"
#include "controller/CarriedTorque.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

constexpr double kDeg = M_PI / 180.0;

// The contract (degrees, deg/s).
constexpr double kSag = 1.0;
constexpr double kSagSpeed = 10.0;
constexpr double kBack = 0.05;
constexpr double kPastHeld = 0.5;
constexpr double kLetGoSpeed = 30.0;
constexpr double kUntouched = 0.05;
constexpr double kHandOver = 0.1;
constexpr double kTeaching = 1.0;

struct Plant {
  double drives, friction;  // times the model's
};
const Plant kPlants[] = {{0.5, 0.5}, {0.5, 1.0}, {0.5, 1.5}, {1.0, 0.5}, {1.0, 1.0},
                         {1.0, 1.5}, {1.5, 0.5}, {1.5, 1.0}, {1.5, 1.5}};
const int kJoints[] = {1, 4, 5};

/// The load each joint is given, N·m: 6 kg at the flange on the shoulder
/// (0.35 m out), 2 kg 10 cm off the flange's axis on the wrist (0.27 m from
/// joint 5's axis, 0.1 m from joint 6's).
double loadOf(int j) { return j == 1 ? 6.0 * 9.81 * 0.35 : j == 4 ? 2.0 * 9.81 * 0.27 : 2.0 * 9.81 * 0.1; }
/// A push each joint's hold takes and lets go (N·m), and one beyond it.
double pushOf(int j) { return j == 1 ? 20.0 : j == 4 ? 1.5 : 0.8; }

class HoldTest : public ControllerTest {
 protected:
  void TearDown() override {
    arm->externalTorque.setZero();
    arm->setAsBuilt();
    ControllerTest::TearDown();
  }

  void plant(const Plant& p) {
    Vector6d d;
    for (int j = 0; j < 6; ++j) d[j] = p.drives * ZorvSimulation::ArmSimulator::kDriveInertia[j];
    ASSERT_TRUE(arm->setDriveInertia(d));
    arm->setStandardFriction();
    arm->coulombFriction *= p.friction;
    arm->viscousFriction *= p.friction;
  }

  /// What the arm did over some ticks, in degrees from `from`.
  struct Watch {
    Vector6d from;
    Vector6d moved = Vector6d::Zero();  // largest |q − from|
    Vector6d speed = Vector6d::Zero();  // largest |q̇|, deg/s
    double others(int j) const {
      double m = 0.0;
      for (int i = 0; i < 6; ++i)
        if (i != j) m = std::max(m, moved[i]);
      return m;
    }
  };
  Watch watch(const Vector6d& from, double seconds, const std::function<void(long)>& each = nullptr) {
    Watch w;
    w.from = from;
    const long n = std::lround(seconds / kPeriod);
    for (long k = 0; k < n; ++k) {
      if (each) each(k);
      loop->tick();
      w.moved = w.moved.cwiseMax((arm->q - w.from).cwiseAbs() / kDeg);
      w.speed = w.speed.cwiseMax(arm->qdot.cwiseAbs() / kDeg);
    }
    return w;
  }
  /// A torque on joint j rising over `rise` seconds.
  std::function<void(long)> ramp(int j, double torque, double rise) {
    return [=](long k) { arm->externalTorque[j] = torque * std::min(1.0, k * kPeriod / rise); };
  }
  Vector6d held() const { return Eigen::Map<const Vector6d>(controller->qhold); }
  double offHeld(int j) const { return std::fabs(arm->q[j] - controller->qhold[j]) / kDeg; }
};

std::string where(const Plant& p, int j) {
  char text[80];
  std::snprintf(text, sizeof text, "joint %d, drives x%.1f, friction x%.1f", j + 1, p.drives, p.friction);
  return text;
}

// A load comes in the hold, and is taken off; a push comes and goes. The
// worst figures over the plants are printed per joint (one test a joint:
// they run side by side).
class HoldLoadTest : public HoldTest, public ::testing::WithParamInterface<int> {};

TEST_P(HoldLoadTest, LoadsAreTakenUpAndPushesLetGo) {
  struct Worst {
    double sag = 0, sagSpeed = 0, off = 0, past = 0, letGoSpeed = 0, untouched = 0;
  } worst[6];
  const int j = GetParam();
  for (const Plant& p : kPlants) {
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

// Beyond what the hold holds (the drive's limit): the joint yields while
// pushed; let go, it comes back no faster than 30°/s, not past where it is
// held, which never moved. A push to and fro walks nothing away.
TEST_F(HoldTest, PushedHarderItYieldsAndComesBackSlowly) {
  for (const Plant& p : {kPlants[0], kPlants[4], kPlants[8]}) {
    for (const int j : kJoints) {
      SCOPED_TRACE(where(p, j));
      teleport(startPose());
      plant(p);
      loop->run(0.3);
      const Vector6d start = held();
      const double beyond = 1.25 * CarriedTorque::kBound[j];
      long k = 0;
      while (offHeld(j) < 3.0 && k++ < std::lround(2.0 / kPeriod)) {
        arm->externalTorque[j] = beyond * std::min(1.0, k * kPeriod / 0.05);
        loop->tick();
      }
      EXPECT_GE(offHeld(j), 3.0) << "did not yield";
      double past = 0.0;
      const Watch w = watch(arm->q, 3.0, [&](long) {
        arm->externalTorque[j] = 0.0;
        past = std::max(past, (start[j] - arm->q[j]) / kDeg);
      });
      EXPECT_LE(past, kPastHeld);
      EXPECT_LE(w.speed[j], kLetGoSpeed);
      EXPECT_EQ(held(), start);
      EXPECT_LE(offHeld(j), kBack);

      // ±0.8 N·m at 5 Hz for 5 s.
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
  for (const Plant& p : {kPlants[0], kPlants[4], kPlants[8], kPlants[2], kPlants[6]}) {
    for (const int j : kJoints) {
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
