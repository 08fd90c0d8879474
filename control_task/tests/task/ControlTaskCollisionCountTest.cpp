// What collision detection counts, as an integrator meets it on the running
// system: the control task in lock-step on the simulated bus at the run's
// start pose, its thresholds set and its moves and resets asked for from a
// pendant written from the wire format, with loads, leans, pushes and walls
// put on the simulated arm as `zorv_simctl payload`, `torque` and `wall`
// put them.
//
// The check reads the torque that came since the motion began: what the
// hold carried before a move (a part gripped or let go, a hand leaning) is
// no collision, at the default thresholds and at tuned ones (1 N·m); after a
// collision stop and its reset the estimate starts afresh, and the next move
// with nothing touching goes. A contact during a move is still reported as
// fast: a wall within a few milliseconds, a step of 30 N·m within about
// 20 ms, slow ramps once the estimate reaches the threshold; control moves
// at 1 N·m raise nothing; on the arm as built and with its drives and
// friction at half and one and a half times the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "control_task/tests/task/ContactTask.h"
#include "platform/testing/TestTables.h"

namespace {

using ZorvSimulation::RecordedEvent;
using ZorvTesting::codes;
using ZorvTesting::ContactTask;
using ZorvTesting::JointWatch;
using ZorvTesting::kDeg;
using ZorvTesting::kTick;
using ZorvTesting::safetyEvents;
using ZorvTesting::Vector6d;

constexpr int kCollision = 1;

/// The collision events (code 1) among the safety events so far.
std::vector<RecordedEvent> collisions(ContactTask& t) {
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : safetyEvents(t.recorder))
    if (e.code == kCollision) out.push_back(e);
  return out;
}

/// A joint-1 move of `deg` from the pendant, watched to its end: true when
/// it went the whole way with no safety event.
bool moveGoes(ContactTask& t, double deg, const std::string& what) {
  const double from = t.controller().robot.q[0];
  JointWatch watch;
  watch.begin(t.q());
  Vector6d by = Vector6d::Zero();
  by[0] = deg;
  const std::string answer = t.startMoveBy(by, watch);
  EXPECT_EQ(answer, "Success");
  EXPECT_TRUE(t.finishMove(watch));
  t.run(0.2, watch);
  const double went = (t.controller().robot.q[0] - from) / kDeg;
  const std::vector<RecordedEvent> events = safetyEvents(t.recorder);
  std::printf("%s: a %.0f deg move of joint 1 went %.3f deg; events %s\n", what.c_str(), deg, went,
              codes(events).c_str());
  EXPECT_NEAR(went, deg, 0.05) << "the move was stopped";
  EXPECT_EQ(codes(events), "none");
  EXPECT_TRUE(t.holding());
  return answer == "Success" && std::fabs(went - deg) <= 0.05 && events.empty();
}

/// The largest |external-torque estimate| the control record shows over
/// `seconds` of hold, N·m, any joint.
double shownOver(ContactTask& t, double seconds) {
  double most = 0.0;
  const double end = t.now() + seconds;
  while (t.now() < end) {
    t.rig.tick(1);
    for (int j = 0; j < 6; ++j) most = std::max(most, std::fabs(t.shownEstimate(j)));
  }
  return most;
}

// Thresholds of 5 N·m on every joint (`setCollisionThresholds`,
// sensitivity 3). A hand leaning on the shoulder with 12 N·m, carried in
// the hold for 3 s, and a real contact during a move (a step of 20 N·m more
// on joint 2, a wall on joint 1): event 1; the lean and the contact taken
// away during the stop, 3 s later a soft reset from the pendant: the
// estimate the control record shows is about 0 in the hold, and the next
// move, nothing touching, goes. (Event 1 came at the move's start, for the
// lean; after the reset the estimate of joint 2 stayed at -5.9 N·m, and the
// next move was stopped by event 1 again.) A lean of 12 or 20 N·m carried
// in the hold for 3 s, nothing else: a 5° move of joint 1 goes, no event 1
// (it was raised on joint 2 at the move's start).
TEST(ControlTaskCollisionCount, WhatTheHoldCarriedIsNoCollisionAndAResetStartsTheEstimateAfresh) {
  ContactTask t;
  ASSERT_EQ(t.setThresholds(5.0), "Success Success");
  // The hand leans on the shoulder (12 N·m, carried in the hold for 3 s)
  // when the move begins, and a contact comes during it; both are taken
  // away during the stop.
  enum class Contact { kStep, kWall };
  for (const Contact contact : {Contact::kStep, Contact::kWall}) {
    const std::string name = contact == Contact::kStep ? "a lean of 12 N*m, a step to 32 N*m on joint 2 in a move"
                                                       : "a lean of 12 N*m on joint 2, a wall met by joint 1 in a move";
    SCOPED_TRACE(name);
    t.pushJoint(1, 12.0);
    t.run(3.0);
    if (contact == Contact::kWall) {
      ASSERT_TRUE(t.rig.bus().setWall(1, t.controller().robot.q[0] + 2.0 * kDeg));
    }
    JointWatch watch;
    Vector6d by = Vector6d::Zero();
    by[0] = 10.0;
    const double moved = t.now();
    ASSERT_EQ(t.startMoveBy(by, watch), "Success");
    if (contact == Contact::kStep) {
      t.run(0.2);
      t.pushJoint(1, 32.0);
    }
    ASSERT_TRUE(t.rig.tickUntil(
        [&] {
          const TOLMZorv::ZorvControlTask& task = t.rig.task();
          return task.lastSafetyEvent.code == kCollision && task.lastSafetyEventTime >= moved;
        },
        2.0))
        << "no collision";
    // Taken away during the stop.
    t.pushJoint(1, 0.0);
    t.rig.bus().removeWall(1);
    t.run(3.0);
    const std::vector<RecordedEvent> events = collisions(t);
    ASSERT_FALSE(events.empty()) << codes(safetyEvents(t.recorder));
    std::printf("%s: event 1 on joint %d\n", name.c_str(), events.front().sub + 1);
    EXPECT_EQ(t.reset(), 92);
    ASSERT_TRUE(t.holding());
    t.recorder.settle();
    t.recorder.clear();
    t.run(0.5);
    const double shown = shownOver(t, 2.0);
    std::printf("%s: after the reset the estimate shown to clients is %.3f N*m at most (0.5 to 2.5 s)\n", name.c_str(),
                shown);
    EXPECT_LE(shown, 1.0);
    moveGoes(t, 5.0, name + ", after the reset");
    t.endCase();
  }
  for (const double lean : {12.0, 20.0}) {
    const std::string name = "a lean of " + std::to_string(static_cast<int>(lean)) + " N*m on joint 2";
    SCOPED_TRACE(name);
    t.pushJoint(1, lean);
    t.run(3.0);
    moveGoes(t, 5.0, name + ", carried 3 s");
    t.pushJoint(1, 0.0);
    t.run(1.0);
    t.endCase();
  }
}

struct CarriedRow {
  const char* name;
  std::function<void(ContactTask&)> put;  ///< what changes on the arm
  double wait;                            ///< s in the hold before the move
};

// Thresholds of 1 N·m on every joint, what a tuning run gives. A part of
// 2 kg gripped 0.1 m off the flange's axis (`zorv_simctl payload 2 0.1 0
// 0`, not in the tool entry), 3 s, a 5° move of joint 1: it goes; the part
// let go 2 s before the next move: it goes; the same with a hand leaning on
// the shoulder with 12 N·m. (Event 1 on joint 4 at the move's start with
// the part gripped, joint 1 moved 0.02°; on joint 5 with the part let go;
// on joint 2 with the lean.)
TEST(ControlTaskCollisionCount, APartOrALeanCarriedInTheHoldIsNoCollisionAtTunedThresholds) {
  ContactTask t;
  ASSERT_EQ(t.setThresholds(1.0), "Success Success");
  const CarriedRow rows[] = {
      {"a part of 2 kg gripped", [](ContactTask& c) { c.rig.bus().setPayload(2.0, Eigen::Vector3d(0.1, 0.0, 0.0)); },
       3.0},
      {"the part let go", [](ContactTask& c) { c.rig.bus().setPayload(0.0, Eigen::Vector3d::Zero()); }, 2.0},
      {"a lean of 12 N*m on joint 2", [](ContactTask& c) { c.pushJoint(1, 12.0); }, 3.0},
      {"the lean taken away", [](ContactTask& c) { c.pushJoint(1, 0.0); }, 2.0},
  };
  double direction = 1.0;
  for (const CarriedRow& row : rows) {
    SCOPED_TRACE(row.name);
    row.put(t);
    t.run(row.wait);
    if (!moveGoes(t, 5.0 * direction, std::string(row.name) + ", " + std::to_string(row.wait).substr(0, 3) + " s"))
      t.endCase();
    direction = -direction;
  }
}

/// The drives' inertia and the joints' friction of the simulated arm, times
/// what the controller's model has.
struct Plant {
  double scale;
};
constexpr Plant kPlants[] = {{0.5}, {1.0}, {1.5}};

void setPlant(ContactTask& t, const Plant& p) {
  ZorvSimulation::ArmSimulator& arm = t.rig.bus().arm();
  Vector6d d;
  for (int j = 0; j < 6; ++j) d[j] = p.scale * ZorvSimulation::ArmSimulator::kDriveInertia[j];
  ASSERT_TRUE(arm.setDriveInertia(d));
  arm.setStandardFriction();
  arm.coulombFriction *= p.scale;
  arm.viscousFriction *= p.scale;
}

enum class Detection { kControlMoves, kWall, kStep, kFastRamp, kSlowRamp };

struct DetectionRow {
  const char* name;
  Detection kind;
};

/// How soon after contact a wall is reported, and a step of 30 N·m, ms.
constexpr double kWallReported = 6.0, kStepReported = 25.0;
/// A ramp is reported within this long of the estimate reaching the
/// threshold (ms), the estimate reaching it with half the torque applied
/// within this share.
constexpr double kRampReported = 25.0, kRampShare = 0.2;

// The controls: what detection did before and still does, at thresholds of
// 5 N·m (1 N·m for the control moves), with the simulated arm's drives and
// friction at 0.5, 1 and 1.5 times the model's (one of them per row under
// the sanitizers): joint 1 meeting a wall 2° into a 10° move is reported
// within a few milliseconds of contact; a step of 30 N·m on joint 2 during
// a move within about 20 ms; ramps on joint 2 of 0 to 30 N·m over 2 s and
// 0 to 20 N·m over 9 s once the estimate (half what came) reaches the
// threshold; moves of joints 1 to 3 out and back raise nothing at 1 N·m.
TEST(ControlTaskCollisionCount, AContactDuringAMoveIsReportedAsFastAsBefore) {
  ContactTask t;
  const DetectionRow rows[] = {
      {"control moves at 1 N*m", Detection::kControlMoves},
      {"a wall met by joint 1", Detection::kWall},
      {"a step of 30 N*m on joint 2", Detection::kStep},
      {"a ramp of 0 to 30 N*m over 2 s on joint 2", Detection::kFastRamp},
      {"a ramp of 0 to 20 N*m over 9 s on joint 2", Detection::kSlowRamp},
  };
  constexpr double kThreshold = 5.0;
  for (size_t r = 0; r < std::size(rows); ++r) {
    const DetectionRow& row = rows[r];
    for (const Plant& plant : ZorvTesting::variantsOfRow(kPlants, r)) {
      char title[160];
      std::snprintf(title, sizeof title, "%s, drives and friction x%.1f", row.name, plant.scale);
      SCOPED_TRACE(title);
      setPlant(t, plant);
      if (::testing::Test::HasFatalFailure()) return;
      if (row.kind == Detection::kControlMoves) {
        ASSERT_EQ(t.setThresholds(1.0), "Success Success");
        moveGoes(t, 20.0, std::string(title) + ", out");
        moveGoes(t, -20.0, std::string(title) + ", back");
        for (const double sign : {1.0, -1.0}) {
          JointWatch watch;
          Vector6d by = Vector6d::Zero();
          by << 0.0, 10.0 * sign, -15.0 * sign, 0.0, 0.0, 0.0;
          ASSERT_EQ(t.startMoveBy(by, watch), "Success");
          EXPECT_TRUE(t.finishMove(watch));
          t.run(0.2);
        }
        EXPECT_EQ(codes(safetyEvents(t.recorder)), "none") << "joints 2 and 3 out and back";
        t.endCase();
        continue;
      }
      ASSERT_EQ(t.setThresholds(kThreshold), "Success Success");
      const bool slow = row.kind == Detection::kSlowRamp;
      Json::Value level;
      level["velLevel"] = slow ? 1 : 3;
      level["accLevel"] = slow ? 1 : 3;
      ASSERT_EQ(t.say("setJointBoundaryLevel", level), "Success");
      if (row.kind == Detection::kWall) {
        ASSERT_TRUE(t.rig.bus().setWall(1, t.controller().robot.q[0] + 2.0 * kDeg));
      }
      JointWatch watch;
      Vector6d by = Vector6d::Zero();
      by[0] = row.kind == Detection::kSlowRamp   ? 120.0
              : row.kind == Detection::kFastRamp ? 60.0
              : row.kind == Detection::kWall     ? 10.0
                                                 : 30.0;
      ASSERT_EQ(t.startMoveBy(by, watch), "Success");
      t.run(0.2);
      ASSERT_TRUE(t.controller().moving.load());
      ASSERT_EQ(codes(safetyEvents(t.recorder)), "none");
      // Tick by tick: the contact (the wall met, the push put on), the
      // estimate reaching the threshold, the collision found.
      const double begun = t.now();
      double contact = row.kind == Detection::kWall ? -1.0 : begun, reached = -1.0, appliedAtReach = 0.0;
      const double full = row.kind == Detection::kSlowRamp ? 20.0 : 30.0;
      const double rise = row.kind == Detection::kStep ? 0.0 : row.kind == Detection::kSlowRamp ? 9.0 : 2.0;
      double applied = 0.0;
      const bool found = t.rig.tickUntil(
          [&] {
            if (row.kind != Detection::kWall) {
              applied = rise > 0.0 ? full * std::min(1.0, (t.now() - begun) / rise) : full;
              t.pushJoint(1, applied);
            } else if (contact < 0.0 && t.atWall(0)) {
              contact = t.now();
            }
            const int j = row.kind == Detection::kWall ? 0 : 1;
            if (reached < 0.0 && std::fabs(t.controller().carried.collisionEstimate[j]) >= kThreshold) {
              reached = t.now();
              appliedAtReach = applied;
            }
            const TOLMZorv::ZorvControlTask& task = t.rig.task();
            return task.lastSafetyEvent.code == kCollision && task.lastSafetyEventTime >= begun;
          },
          rise + 2.0);
      const double at = t.now();
      t.pushJoint(1, 0.0);
      t.rig.bus().removeWall(1);
      const bool moving = t.controller().moving.load();
      t.run(0.5);
      const std::vector<RecordedEvent> events = collisions(t);
      std::printf(
          "%s: %s; contact at %.4f s into the watch, the estimate at %.0f N*m at %.4f s (%.2f N*m applied), "
          "reported at %.4f s on joint %d\n",
          title, found ? "found" : "NOT FOUND", contact - begun, kThreshold, reached < 0.0 ? -1.0 : reached - begun,
          appliedAtReach, at - begun, events.empty() ? 0 : events.front().sub + 1);
      EXPECT_TRUE(found) << "the move " << (moving ? "went on" : "ended") << " without a collision";
      ASSERT_FALSE(events.empty()) << codes(safetyEvents(t.recorder));
      EXPECT_EQ(events.front().sub, row.kind == Detection::kWall ? 0 : 1);
      const double after = (at - contact) * 1e3;
      switch (row.kind) {
        case Detection::kWall: EXPECT_LE(after, kWallReported) << "ms after contact"; break;
        case Detection::kStep: EXPECT_LE(after, kStepReported) << "ms after the step"; break;
        default:
          EXPECT_GE(reached, 0.0) << "the estimate never reached the threshold";
          EXPECT_LE((at - reached) * 1e3, kRampReported) << "ms after the estimate reached the threshold";
          EXPECT_NEAR(appliedAtReach, 2.0 * kThreshold, kRampShare * 2.0 * kThreshold)
              << "the estimate is half of what came";
          break;
      }
      if (slow) {
        level["velLevel"] = 3;
        level["accLevel"] = 3;
        EXPECT_EQ(t.say("setJointBoundaryLevel", level), "Success");
      }
      t.endCase();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  setPlant(t, kPlants[1]);
}

}  // namespace
