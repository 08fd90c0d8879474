// The arm against what it presses on, as an operator meets it on the running
// system: the control task in lock-step on the simulated bus at the run's
// start pose, moved from a pendant written from the wire format and stopped
// from a direct-control client on loopback, with a wall put on the simulated
// arm as `zorv_simctl wall` puts it.
//
// What the arm does: a move that ends short of a wall presses it with no
// more than the hold's pull (kPress), not growing; freed, the joint goes at
// most 0.5° at most 30°/s. A stop while the joint presses a wall lets go of
// what came with the contact: the press falls to the hold's pull. Direct
// teaching switched on after either, the wall then taken away: at most 1°
// in 3 s, at most 30°/s, no event. Each case prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "control_task/tests/task/ContactTask.h"

namespace {

using ZorvSimulation::RecordedEvent;
using ZorvTesting::codes;
using ZorvTesting::ContactTask;
using ZorvTesting::JointWatch;
using ZorvTesting::kDeg;
using ZorvTesting::safetyEvents;
using ZorvTesting::Vector6d;

/// The most joint j presses a wall with in the hold, N·m: the hold's pull
/// (its law at CarriedTorque::kHoldPull of error) and what may be taken up
/// against a joint that stands (a gear's friction). The drives give 184 and
/// 40 N·m.
double pressBound(int j) { return j < 3 ? 12.0 : 2.0; }
/// How much the press may grow between 3 and 8 s after the move, N·m.
constexpr double kGrowth = 0.05;
/// Freed: the most a joint goes, and how fast, deg and deg/s.
constexpr double kFreed = 0.5, kFreedSpeed = 30.0;
/// Direct teaching after a contact, the wall taken away: deg in 3 s, deg/s.
constexpr double kTaught = 1.0, kTaughtSpeed = 30.0;

/// What follows the contact: the wall taken away in the hold, or direct
/// teaching switched on half a second before the wall goes.
enum class Freed { kInTheHold, kInTeaching };

/// The wall taken away (after direct teaching was switched on, for
/// kInTeaching) and the arm watched for 3 s: how far and how fast the
/// joints went, and no event.
void letGo(ContactTask& t, int j, Freed how, const std::string& what) {
  JointWatch watch;
  watch.begin(t.q());
  if (how == Freed::kInTeaching) {
    EXPECT_EQ(t.teaching(true, watch), "Success");
    EXPECT_EQ(t.controller().cmode.load(), TOLMZorv::CMODE_DIRECT_TEACHING);
    t.run(0.5, watch);
  }
  t.rig.bus().removeWall(j + 1);
  t.run(3.0, watch);
  watch.print(what +
              (how == Freed::kInTeaching ? ", direct teaching on, wall taken away, 3.5 s" : ", wall taken away, 3 s"));
  if (how == Freed::kInTeaching) {
    EXPECT_LE(watch.most(), kTaught);
    EXPECT_LE(watch.fastest(), kTaughtSpeed);
    EXPECT_EQ(t.controller().cmode.load(), TOLMZorv::CMODE_DIRECT_TEACHING) << "no stop";
  } else {
    EXPECT_LE(watch.moved[j], kFreed);
    EXPECT_LE(watch.speed[j], kFreedSpeed);
  }
  EXPECT_EQ(codes(safetyEvents(t.recorder)), "none");
}

struct ShortRow {
  const char* name;
  int joint;  ///< 0-based
  Freed freed;
};

// `moveJointRel` of 5° towards a wall 4.8° ahead (`zorv_simctl wall`): the
// move ends held back short of its plan's end, and the joint presses the
// wall with no more than the hold's pull, the same 3 and 8 s later; freed,
// it goes at most 0.5° at 30°/s; direct teaching switched on instead and
// the wall taken away, it goes at most 1° in 3 s. (Held 0.2° beyond the
// wall, joint 2 pressed it with 75.6 N·m, its drive at its 92 N·m less what
// holds the joint, 3 and 8 s later alike, and went 0.23° at 6.3°/s when
// freed; joint 6 with 20 N·m, 0.49° at 18.4°/s; in direct teaching joint 2
// ran 14.1° at 93.9°/s and joint 6 12.0° at 106°/s into the teaching speed
// check's stop, event 13.)
TEST(ControlTaskContact, AMoveThatEndsShortOfAWallPressesItWithTheHoldsPullAtMost) {
  ContactTask t;
  const ShortRow rows[] = {
      {"joint 2, freed in the hold", 1, Freed::kInTheHold},
      {"joint 6, freed in the hold", 5, Freed::kInTheHold},
      {"joint 2, freed in direct teaching", 1, Freed::kInTeaching},
      {"joint 6, freed in direct teaching", 5, Freed::kInTeaching},
  };
  for (const ShortRow& row : rows) {
    SCOPED_TRACE(row.name);
    const int j = row.joint;
    std::printf("-- a move of 5 deg ending short of a wall, %s\n", row.name);
    ASSERT_TRUE(t.rig.bus().setWall(j + 1, t.controller().robot.q[j] + 4.8 * kDeg));
    JointWatch move;
    move.begin(t.q());
    Vector6d by = Vector6d::Zero();
    by[j] = 5.0;
    ASSERT_EQ(t.startMoveBy(by, move), "Success");
    ASSERT_TRUE(t.finishMove(move));
    double wall = 0.0;
    ASSERT_TRUE(t.rig.bus().wall(j + 1, wall));
    const double fromWall = (t.controller().robot.q[j] - wall) / kDeg;
    EXPECT_NEAR(fromWall, 0.0, 0.01) << "the joint stands at the wall";
    const double heldFromWall = (t.controller().qd[j] - t.controller().robot.q[j]) / kDeg;
    if (row.freed == Freed::kInTheHold) {
      const double early = t.pressOver(j, 3.0);
      const double at3 = t.press(j);
      const double late = t.pressOver(j, 5.0);
      const double at8 = t.press(j);
      std::printf(
          "%s: stands %.4f deg from the wall, held %.3f deg beyond it; press %.2f N*m at most in the first 3 s, %.2f at 3 s, "
          "%.2f at most from 3 to 8 s, %.2f at 8 s\n",
          row.name, fromWall, heldFromWall, early, at3, late, at8);
      EXPECT_LE(late, pressBound(j));
      EXPECT_LE(at8, at3 + kGrowth) << "the press grows";
    } else {
      t.run(1.0);
      std::printf("%s: press %.2f N*m 1 s after the move\n", row.name, t.press(j));
      EXPECT_LE(t.press(j), pressBound(j));
    }
    EXPECT_TRUE(t.holding());
    letGo(t, j, row.freed, row.name);
    t.endCase();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A move of 10° into a wall 3° ahead of joint 2, stopped by a direct-control
// client's `stop-slow` 0.1 s after the joint met the wall: the press falls
// to the hold's pull within half a second of the stop's end and stays there
// 5 s after the stop; freed, the joint goes at most 0.5°; direct teaching
// switched on instead and the wall taken away, at most 1° in 3 s. (Joint 2
// still pressed with 74 N·m 5 s later, its drive at its 92 N·m; in direct
// teaching it ran 14.3° at 94°/s into event 13.)
TEST(ControlTaskContact, AStopAgainstAWallLetsGoOfWhatCameWithTheContact) {
  ContactTask t;
  ASSERT_GT(t.rig.task().dcpServer.boundPort(), 0);
  DcpTesting::Client client(t.rig.task().dcpServer.boundPort());
  ASSERT_GE(client.fd(), 0);
  constexpr int32_t kStopSlow = 5;
  const int j = 1;
  for (const Freed freed : {Freed::kInTheHold, Freed::kInTeaching}) {
    const std::string name = std::string("joint 2 stopped against a wall, ") +
                             (freed == Freed::kInTheHold ? "freed in the hold" : "freed in direct teaching");
    SCOPED_TRACE(name);
    std::printf("-- %s\n", name.c_str());
    ASSERT_TRUE(t.rig.bus().setWall(j + 1, t.controller().robot.q[j] + 3.0 * kDeg));
    JointWatch move;
    move.begin(t.q());
    Vector6d by = Vector6d::Zero();
    by[j] = 10.0;
    ASSERT_EQ(t.startMoveBy(by, move), "Success");
    ASSERT_TRUE(t.rig.tickUntil([&] { return t.atWall(j); }, 4.0)) << "the wall was not met";
    const double met = t.now();
    t.run(0.1);
    const double sent = t.now();
    const DcpTesting::Answer stop = t.direct(client, kStopSlow);
    ASSERT_TRUE(stop.ok);
    EXPECT_EQ(stop.cmd(), kStopSlow) << "refused with " << stop.code();
    const double answered = t.now();
    ASSERT_TRUE(t.finishMove(move, 5.0));
    const double ended = t.now();
    t.run(0.5);
    const double late = t.pressOver(j, std::max(0.0, sent + 5.0 - t.now()));
    std::printf(
        "%s: stop sent %.1f ms after contact (answered %.1f ms later), the stop ended %.0f ms after it was sent; "
        "press %.2f N*m at most from 0.5 s after that to 5 s after the stop, %.2f at 5 s\n",
        name.c_str(), (sent - met) * 1e3, (answered - sent) * 1e3, (ended - sent) * 1e3, late, t.press(j));
    EXPECT_LE(late, pressBound(j));
    EXPECT_TRUE(t.holding());
    letGo(t, j, freed, name);
    t.endCase();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
