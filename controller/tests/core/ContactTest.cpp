// The arm against what it presses on: an obstacle (a rigid stop of one
// joint, ArmSimulator::setWall) that a move or a jog meets, a stop while the
// joint presses it, direct teaching switched on afterwards with the obstacle
// taken away. On joints 2, 5 and 6 and the nine plants of the hold's rig.
//
//   a move or jog that ends short of an obstacle presses it with no more than
//   the hold's pull (kPress), and the press does not grow; freed, the joint
//   goes at most 0.5° at most 30°/s;
//   any stop while the joint presses an obstacle, 10 to 100 ms after contact,
//   lets go of what came with the contact: within 0.5 s the press is down to
//   the hold's pull; freed, at most 0.5°;
//   direct teaching and the impedance mode switched on after either, the
//   obstacle then taken away: at most 1° in 3 s, at most 30°/s.
//
// (The carried torque's estimator saw the law's own pull come back from the
// obstacle as a torque nobody carried and wound it up to the drive's bound:
// 92 N·m on joint 2 for good, and direct teaching flung the arm when the
// obstacle went.)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "HoldRig.h"
#include "controller/CarriedTorque.h"
#include "controller/tests/ControllerTestAccess.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

const int kJoints[] = {1, 4, 5};

/// The most a joint presses an obstacle with in the hold, N·m: its hold's
/// pull (the law at CarriedTorque::kHoldPull of error) and what the carried
/// torque may take up against a joint that stands (the friction a gear may
/// have).
double pressBound(int j) { return j == 1 ? 12.0 : 2.0; }
constexpr double kFreed = 0.5;        // deg
constexpr double kFreedSpeed = 30.0;  // deg/s
constexpr double kTaught = 1.0;       // deg in 3 s
constexpr double kTaughtSpeed = 30.0;

class ContactTest : public HoldRigTest {
 protected:
  /// The torque joint j presses its obstacle with, N·m (what the wall
  /// supplies).
  double press(int j) const { return std::fabs(arm->constraintTorque[j]); }
  /// Watches the press for `seconds`: the largest.
  double pressOver(int j, double seconds) {
    double most = 0.0;
    const long n = std::lround(seconds / kPeriod);
    for (long k = 0; k < n; ++k) {
      loop->tick();
      most = std::max(most, press(j));
    }
    return most;
  }
  /// Takes the obstacle away and watches the joint for 2 s.
  Watch free(int j) {
    arm->removeWall(j);
    return watch(arm->q, 2.0);
  }
};

// A move of 5° that an obstacle stops 0.1° or 0.3° short of its end (and
// 0.05° and 3°, on the plant as built), and a jog stopped at an obstacle.
TEST_F(ContactTest, AMoveThatEndsShortOfAnObstaclePressesItWithTheHoldsPullAtMost) {
  ZorvController& c = *controller;
  struct Worst {
    double press = 0, growth = 0, freed = 0, speed = 0;
  } worst[6];
  for (const int j : kJoints) {
    for (size_t k = 0; k < std::size(kPlants); ++k) {
      const Plant& p = kPlants[k];
      for (const double shortBy : {0.1, 0.3, 0.05, 3.0}) {
        if ((shortBy == 0.05 || shortBy == 3.0) && (p.drives != 1.0 || p.friction != 1.0)) continue;
        const size_t row = 2 * static_cast<size_t>(j) + (shortBy == 0.3 ? 1 : 0);
        if (shortBy < 1.0 && shortBy != 0.05 && !runsOn(4 * row, k, std::size(kPlants))) continue;
        SCOPED_TRACE(where(p, j) + ", short by " + std::to_string(shortBy) + " deg");
        teleport(startPose());
        plant(p);
        loop->run(0.3);
        const double sign = j == 4 ? -1.0 : 1.0;
        ASSERT_TRUE(arm->setWall(j, arm->q[j] + sign * (5.0 - shortBy) * kDeg));
        double d[6] = {0, 0, 0, 0, 0, 0};
        d[j] = sign * 5.0 * kDeg;
        ASSERT_EQ(c.jointMoveBy(d, 1.0, 0), CMD_ACCEPTED);
        ASSERT_TRUE(runUntilIdle(4.0));
        const double early = pressOver(j, 1.0);
        const double late = pressOver(j, 2.0);
        const double last = press(j);
        EXPECT_LE(late, pressBound(j));
        EXPECT_LE(last, early + 0.05) << "the press grows";
        const Watch w = free(j);
        EXPECT_LE(w.moved[j], kFreed);
        EXPECT_LE(w.speed[j], kFreedSpeed);
        Worst& m = worst[j];
        m.press = std::max(m.press, late);
        m.growth = std::max(m.growth, last - early);
        m.freed = std::max(m.freed, w.moved[j]);
        m.speed = std::max(m.speed, w.speed[j]);
      }
    }
    std::printf(
        "joint %d, move short of an obstacle (worst of the plants): press %.2f N*m (grew %.3f); freed %.3f "
        "deg at %.2f deg/s\n",
        j + 1, worst[j].press, worst[j].growth, worst[j].freed, worst[j].speed);
  }
}

TEST_F(ContactTest, AJogStoppedAtAnObstaclePressesItWithTheHoldsPullAtMost) {
  ZorvController& c = *controller;
  const Plant plants[] = {kPlants[0], kPlants[4], kPlants[8]};
  for (const int j : kJoints) {
    for (size_t k = 0; k < std::size(plants); ++k) {
      if (!runsOn(static_cast<size_t>(j), k, std::size(plants))) continue;
      const Plant& p = plants[k];
      SCOPED_TRACE(where(p, j));
      teleport(startPose());
      plant(p);
      loop->run(0.3);
      ASSERT_TRUE(arm->setWall(j, arm->q[j] + 2.0 * kDeg));
      double v[6] = {0, 0, 0, 0, 0, 0};
      v[j] = 0.1;
      for (int k = 0; k < 12; ++k) {
        ASSERT_EQ(c.jointJogMove(v, 0.2), CMD_ACCEPTED);
        loop->run(0.05);
      }
      c.jointJogStop(0.2);
      ASSERT_TRUE(runUntilIdle(2.0));
      const double early = pressOver(j, 1.0);
      const double late = pressOver(j, 2.0);
      EXPECT_LE(late, pressBound(j));
      EXPECT_LE(press(j), early + 0.05) << "the press grows";
      const Watch w = free(j);
      EXPECT_LE(w.moved[j], kFreed);
      EXPECT_LE(w.speed[j], kFreedSpeed);
    }
  }
}

enum class Stop { kSafe, kSlow, kException, kEmergencyAndReset };
const char* name(Stop s) {
  switch (s) {
    case Stop::kSafe: return "safe stop";
    case Stop::kSlow: return "slow stop";
    case Stop::kException: return "exception stop";
    default: return "emergency stop and reset";
  }
}

// A 10° move into an obstacle 3° ahead, stopped 10 or 40 ms after the joint
// meets it (the collision check's stop is the safe stop).
TEST_F(ContactTest, AStopWhilePressingAnObstacleLetsGoOfWhatCameWithTheContact) {
  ZorvController& c = *controller;
  struct Worst {
    double press = 0, freed = 0;
  } worst[6];
  for (const int j : kJoints) {
    for (size_t k = 0; k < std::size(kPlants); ++k) {
      const Plant& p = kPlants[k];
      for (const double after : {0.01, 0.04, 0.1}) {
        for (const Stop stop : {Stop::kSafe, Stop::kSlow, Stop::kException}) {
          if (after == 0.1 && stop != Stop::kSafe) continue;
          const size_t a = after == 0.01 ? 0 : after == 0.04 ? 1 : 2;
          const size_t row = 9 * static_cast<size_t>(j) + 3 * a + static_cast<size_t>(stop);
          if (!runsOn(4 * row, k, std::size(kPlants))) continue;
          SCOPED_TRACE(where(p, j) + ", " + name(stop) + " " + std::to_string(after) + " s after contact");
          teleport(startPose());
          plant(p);
          loop->run(0.3);
          const double wall = arm->q[j] + 3.0 * kDeg;
          ASSERT_TRUE(arm->setWall(j, wall));
          double d[6] = {0, 0, 0, 0, 0, 0};
          d[j] = 10.0 * kDeg;
          ASSERT_EQ(c.jointMoveBy(d, 1.0, 0), CMD_ACCEPTED);
          ASSERT_TRUE(loop->runUntil([&] { return arm->q[j] >= wall; }, 4.0));
          loop->run(after);
          switch (stop) {
            case Stop::kSafe: c.stopSafe(); break;
            case Stop::kSlow: c.stopSlow(); break;
            default: c.stopException(); break;
          }
          ASSERT_TRUE(runUntilIdle(2.0));
          loop->run(0.5);
          const double late = pressOver(j, 4.5);
          EXPECT_LE(late, pressBound(j));
          const Watch w = free(j);
          EXPECT_LE(w.moved[j], kFreed);
          worst[j].press = std::max(worst[j].press, late);
          worst[j].freed = std::max(worst[j].freed, w.moved[j]);
        }
      }
    }
    std::printf("joint %d, a stop while pressing (worst): press %.2f N*m 1 to 5 s later; freed %.3f deg\n", j + 1,
                worst[j].press, worst[j].freed);
  }
}

// Direct teaching (and the impedance mode) switched on against the obstacle
// a move ended short of, or a stop left the joint pressing, and the obstacle
// then taken away.
TEST_F(ContactTest, TeachingAfterAContactDoesNotMoveTheArmWhenTheObstacleGoes) {
  ZorvController& c = *controller;
  double worst = 0.0, fastest = 0.0;
  for (const int j : kJoints) {
    for (size_t k = 0; k < std::size(kPlants); ++k) {
      const Plant& p = kPlants[k];
      for (const bool stopped : {false, true}) {
        for (const bool impedance : {false, true}) {
          if (impedance && p.drives != 1.0) continue;
          const size_t row = 4 * static_cast<size_t>(j) + 2 * stopped + impedance;
          if (!runsOn(4 * row + (impedance ? 1 : 0), k, std::size(kPlants))) continue;
          SCOPED_TRACE(where(p, j) + (stopped ? ", stopped against it" : ", a move ended short of it") +
                       (impedance ? ", impedance mode" : ", direct teaching"));
          teleport(startPose());
          plant(p);
          loop->run(0.3);
          const double wall = arm->q[j] + (stopped ? 3.0 : 4.8) * kDeg;
          ASSERT_TRUE(arm->setWall(j, wall));
          double d[6] = {0, 0, 0, 0, 0, 0};
          d[j] = (stopped ? 10.0 : 5.0) * kDeg;
          ASSERT_EQ(c.jointMoveBy(d, 1.0, 0), CMD_ACCEPTED);
          if (stopped) {
            ASSERT_TRUE(loop->runUntil([&] { return arm->q[j] >= wall; }, 4.0));
            loop->run(0.04);
            c.stopSafe();
          }
          ASSERT_TRUE(runUntilIdle(4.0));
          loop->run(1.0);
          if (impedance)
            ZorvControllerTestAccess::setCMode(c, CMODE_TASK_IMPEDANCE);
          else
            ASSERT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
          loop->run(0.5);
          arm->removeWall(j);
          const Watch w = watch(arm->q, 3.0);
          EXPECT_LE(w.moved.maxCoeff(), kTaught);
          EXPECT_LE(w.speed.maxCoeff(), kTaughtSpeed);
          worst = std::max(worst, w.moved.maxCoeff());
          fastest = std::max(fastest, w.speed.maxCoeff());
          if (impedance)
            c.stopException();
          else
            ASSERT_EQ(c.switchDirectTeaching(), CMD_ACCEPTED);
          loop->run(0.2);
        }
      }
    }
  }
  std::printf("teaching after a contact, the obstacle taken away (worst): %.3f deg in 3 s at %.2f deg/s\n", worst,
              fastest);
}

}  // namespace
}  // namespace ZorvTesting
