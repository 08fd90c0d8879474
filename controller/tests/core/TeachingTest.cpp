// Direct teaching in the hold's rig: a hand guides the arm, and nothing else
// moves it. On joints 2, 4, 5 and 6, with the arm's drives and friction at
// half, as much and one and a half times what the model has.
//
//   nobody touches it: within 1° in 3 s;
//   a hand pushes and lets go (0.3 s): the joint moves under the hand at
//   least 1°; let go, it goes at most 2° further and is at rest within 1 s;
//   a part of 0.2 to 2 kg put into or taken out of the gripper, nobody
//   touching: no joint more than 5°, none faster than 15°/s, then at rest;
//   teaching switched off after any of these: the hold takes the arm where
//   it is, no joint moving more than 0.1°.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "HoldRig.h"
#include "controller/CarriedTorque.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;

const int kJoints[] = {1, 3, 4, 5};
/// A hand's push on each joint, N·m: on the shoulder, and on the wrist's
/// bend (joint 5) with a fingertip; the forearm's and the flange's turns
/// (joints 4 and 6) with a little more.
double pushOf(int j) { return j == 1 ? 10.0 : j == 4 ? 0.5 : 1.0; }
/// The run's start pose (scripts/run-robot.txt), elbow and wrist bent.
Vector6d runPose() {
  Vector6d q;
  q << 0.0, 0.0, -M_PI / 2, 0.0, -M_PI / 2, 0.0;
  return q;
}

constexpr double kUntouched = 1.0;    // deg in 3 s
constexpr double kUnderHand = 1.0;    // deg at least
constexpr double kLetGo = 2.0;        // deg at most after the hand lets go
constexpr double kPartMoves = 5.0;    // deg
constexpr double kPartSpeed = 15.0;   // deg/s
constexpr double kAtRest = 0.05;      // deg/s
constexpr double kSwitchedOff = 0.1;  // deg

class TeachingTest : public HoldRigTest {
 protected:
  void teachingOn() {
    ASSERT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
    ASSERT_EQ(controller->cmode, CMODE_DIRECT_TEACHING);
  }
  /// Switches teaching off: the hold takes the arm where it is.
  double teachingOff() {
    EXPECT_EQ(controller->switchDirectTeaching(), CMD_ACCEPTED);
    return watch(arm->q, 1.0).moved.maxCoeff();
  }
  double fastest() const { return arm->qdot.cwiseAbs().maxCoeff() / kDeg; }
};

TEST_F(TeachingTest, AHandPushesAndLetsGo) {
  double worstUnder = 1e9, worstAfter = 0.0, worstRest = 0.0, worstUntouched = 0.0, worstOff = 0.0;
  for (size_t k = 0; k < std::size(kScaledPlants); ++k) {
    const Plant& p = kScaledPlants[k];
    for (const int j : kJoints) {
      if (!runsOn(static_cast<size_t>(j), k, std::size(kScaledPlants))) continue;
      SCOPED_TRACE(where(p, j));
      teleport(startPose());
      plant(p);
      loop->run(0.3);
      teachingOn();
      Watch w = watch(arm->q, 3.0);
      EXPECT_LE(w.moved.maxCoeff(), kUntouched) << "untouched";
      worstUntouched = std::max(worstUntouched, w.moved.maxCoeff());
      const Vector6d before = arm->q;
      w = watch(before, 0.3, [&](long) { arm->externalTorque[j] = pushOf(j); });
      const double under = std::fabs(arm->q[j] - before[j]) / kDeg;
      const Vector6d released = arm->q;
      w = watch(released, 1.0, [&](long) { arm->externalTorque[j] = 0.0; });
      const double rest = fastest();
      w = watch(released, 1.0);
      const double after = w.moved[j];
      EXPECT_GE(under, kUnderHand);
      EXPECT_LE(after, kLetGo);
      EXPECT_LE(rest, kAtRest) << "still moving 1 s after the hand let go";
      worstUnder = std::min(worstUnder, under);
      worstAfter = std::max(worstAfter, after);
      worstRest = std::max(worstRest, rest);
      const double off = teachingOff();
      EXPECT_LE(off, kSwitchedOff);
      worstOff = std::max(worstOff, off);
      std::printf("  %s: under the hand %.2f deg, after %.2f deg, %.3f deg/s 1 s after\n", where(p, j).c_str(), under,
                  after, rest);
    }
  }
  std::printf(
      "teaching: untouched %.3f deg; pushed %.2f deg at least, %.2f deg after at most, %.3f deg/s 1 s after; "
      "off %.3f deg\n",
      worstUntouched, worstUnder, worstAfter, worstRest, worstOff);
}

TEST_F(TeachingTest, APartPutInOrTakenOutMovesNoJointFarOrFast) {
  double worstMoved = 0.0, worstSpeed = 0.0, worstRest = 0.0, worstOff = 0.0;
  for (const Plant& p : kScaledPlants) {
    for (const bool atRunPose : {false, true}) {
      for (const double mass : {0.2, 0.5, 2.0}) {
        for (const bool takenOut : {false, true}) {
          char what[128];
          std::snprintf(what, sizeof what, "drives and friction x%.1f, %s, %.1f kg %s", p.drives,
                        atRunPose ? "the run's start pose" : "the rig's start pose", mass,
                        takenOut ? "taken out" : "put in");
          SCOPED_TRACE(what);
          teleport(atRunPose ? runPose() : startPose());
          plant(p);
          if (takenOut) arm->setPayload(mass, Eigen::Vector3d(0.1, 0.0, 0.0));
          loop->run(takenOut ? 3.0 : 0.3);
          teachingOn();
          loop->run(1.0);
          const Vector6d before = arm->q;
          arm->setPayload(takenOut ? 0.0 : mass, Eigen::Vector3d(0.1, 0.0, 0.0));
          Watch w = watch(before, 5.0);
          const double rest = fastest();
          EXPECT_LE(w.moved.maxCoeff(), kPartMoves);
          EXPECT_LE(w.speed.maxCoeff(), kPartSpeed);
          EXPECT_LE(rest, kAtRest);
          worstMoved = std::max(worstMoved, w.moved.maxCoeff());
          worstSpeed = std::max(worstSpeed, w.speed.maxCoeff());
          worstRest = std::max(worstRest, rest);
          const double off = teachingOff();
          EXPECT_LE(off, kSwitchedOff);
          worstOff = std::max(worstOff, off);
          std::printf("  %s: moved %.2f %.2f %.2f %.2f %.2f %.2f max %.2f deg at %.2f deg/s, %.3f deg/s after 5 s\n",
                      what, w.moved[0], w.moved[1], w.moved[2], w.moved[3], w.moved[4], w.moved[5], w.moved.maxCoeff(),
                      w.speed.maxCoeff(), rest);
        }
      }
    }
  }
  std::printf("teaching, parts: moved %.2f deg at most at %.2f deg/s, %.3f deg/s after 5 s; off %.3f deg\n", worstMoved,
              worstSpeed, worstRest, worstOff);
}

}  // namespace
}  // namespace ZorvTesting
