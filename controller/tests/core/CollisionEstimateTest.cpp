// The external-torque estimate on the simulated arm, whose plant is the
// controller's own model: with nothing touching the arm it stays near zero
// through whole moves, their starts and ends included; a push shows while it
// acts and leaves nothing behind. The figures of the unobstructed moves at
// every level, with and without the bus's input delay, come from
// bench/ObserverSwingBench.cpp; the bound here is a generous one.
#include <cmath>
#include <cstdio>

#include "ControllerFixture.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

/// Largest |collision estimate| per joint while the loop runs.
struct PeakEstimate {
  Vector6d peak = Vector6d::Zero();
  void take(const ZorvController& c) {
    for (int j = 0; j < 6; ++j) peak[j] = std::max(peak[j], std::fabs(c.carried.collisionEstimate[j]));
  }
};

class CollisionEstimate : public ControllerTest {
 protected:
  /// Ticks until the controller holds again (at most `maxSeconds`), then
  /// `after` seconds more, taking the peak estimate throughout.
  bool runToRest(PeakEstimate& p, double maxSeconds, double after = 0.2) {
    ZorvController& c = *controller;
    const bool idle = loop->runUntil(
        [&] {
          p.take(c);
          return c.cmode == CMODE_HOLD && !c.moving;
        },
        maxSeconds);
    const long n = static_cast<long>(after / kPeriod);
    for (long k = 0; k < n; ++k) {
      loop->tick();
      p.take(c);
    }
    return idle;
  }
};

// Joint and task moves out and back at velocity levels 1, 5 and 9: starts,
// reversals and ends read as no torque.
TEST_F(CollisionEstimate, UnobstructedMovesReadAsNoTorque) {
  ZorvController& c = *controller;
  for (const bool task : {false, true}) {
    for (const int level : {1, 5, 9}) {
      SCOPED_TRACE(std::string(task ? "task" : "joint") + " move at level " + std::to_string(level));
      PeakEstimate p;
      if (task) {
        c.setTaskBoundaryCondLevel(level, level);
        const double out[6] = {0.08, -0.06, 0.05, 0.0, 0.0, 0.2};
        const double back[6] = {-0.08, 0.06, -0.05, 0.0, 0.0, -0.2};
        ASSERT_EQ(c.taskMoveBy(out, 0.0, 1, 0), CMD_ACCEPTED);
        ASSERT_TRUE(runToRest(p, 20.0));
        ASSERT_EQ(c.taskMoveBy(back, 0.0, 1, 0), CMD_ACCEPTED);
        ASSERT_TRUE(runToRest(p, 20.0));
      } else {
        c.setJointBoundaryCondLevel(level, level);
        const Vector6d start = measuredQ();
        Vector6d out = start;
        for (int j = 0; j < 6; ++j) out[j] += (j % 2 ? -0.4 : 0.4);
        ASSERT_EQ(c.jointMoveTo(out.data(), 0.0, 1), CMD_ACCEPTED);
        ASSERT_TRUE(runToRest(p, 20.0));
        ASSERT_EQ(c.jointMoveTo(start.data(), 0.0, 1), CMD_ACCEPTED);
        ASSERT_TRUE(runToRest(p, 20.0));
      }
      std::printf("    %s level %d: peak |estimate| %.3f %.3f %.3f %.3f %.3f %.3f N·m\n", task ? "task " : "joint",
                  level, p.peak[0], p.peak[1], p.peak[2], p.peak[3], p.peak[4], p.peak[5]);
      EXPECT_LT(p.peak.maxCoeff(), 2.0) << p.peak.transpose();
    }
  }
  c.setBoundaryCondLevel(3, 3);
}

// A push held through part of a move is read while it acts (half of it, as
// the thresholds take it), however much of it the law carries meanwhile;
// the end of the move takes the hold position from where the plan ended,
// a step of the reference velocity that no torque made. Such steps once
// read as a blow of over 100 N·m on the pushed joint long after the push
// had gone.
TEST_F(CollisionEstimate, APushLeavesNothingBehindWhenTheMoveEnds) {
  ZorvController& c = *controller;
  c.setJointBoundaryCondLevel(5, 5);
  Vector6d target = measuredQ();
  target[0] += 0.5;
  ASSERT_EQ(c.jointMoveTo(target.data(), 0.0, 1), CMD_ACCEPTED);
  loop->run(0.4);
  arm->externalTorque[1] = 30.0;
  loop->run(0.3);
  EXPECT_NEAR(c.carried.collisionEstimate[1], 15.0, 1.5);
  arm->externalTorque[1] = 0.0;
  loop->run(0.1);  // the estimate falls back (time constant 1/(2·30) s)
  ASSERT_EQ(c.cmode, CMODE_JOINT_PATH);
  PeakEstimate p;
  ASSERT_TRUE(runToRest(p, 10.0));
  EXPECT_LT(p.peak.maxCoeff(), 2.0) << p.peak.transpose();
  c.setBoundaryCondLevel(3, 3);
}

// Direct teaching carries the arm without the law and its observer does not
// run. Leaving it while the arm still swings (a hand flung it), the observer
// takes up the momentum it finds instead of reading it as a blow.
TEST_F(CollisionEstimate, LeavingDirectTeachingWhileTheArmSwings) {
  ZorvController& c = *controller;
  ASSERT_EQ(c.kbCommand(13), CMD_ACCEPTED);
  ASSERT_EQ(c.cmode, CMODE_DIRECT_TEACHING);
  loop->run(0.05);
  Vector6d fling;
  fling << 30.0, -30.0, 20.0, 3.0, -3.0, 3.0;
  arm->externalTorque = fling;
  loop->run(0.08);
  arm->externalTorque.setZero();
  ASSERT_GT(arm->qdot.cwiseAbs().minCoeff(), 0.05);
  ASSERT_EQ(c.kbCommand(4), CMD_ACCEPTED);
  ASSERT_EQ(c.cmode, CMODE_HOLD);
  PeakEstimate p;
  for (int k = 0; k < 400; ++k) {
    loop->tick();
    p.take(c);
  }
  EXPECT_LT(p.peak.maxCoeff(), 2.0) << p.peak.transpose();
}

}  // namespace
}  // namespace ZorvTesting
