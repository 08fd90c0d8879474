// What the drives hold, as an operator meets it on the running system: the
// control task in lock-step on the simulated bus, a load put on the
// simulated arm as `zorv_simctl torque` and `payload` put it, tool entries
// from a pendant written from the wire format, the console watched as the
// host prints it.
//
// A load beyond what a joint's drive holds stops the arm on its brakes
// before the joint moves 1° or reaches 15°/s, with safety event 5 naming
// the joint and the torque it lacked, and a console line. Every tool the
// tool bound accepts, mounted and entered, is held at the start pose and at
// the poses where gravity asks most of joints 2 and 3 (found with KDL): at
// most 0.5°, 10°/s, no event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "KdlArm.h"
#include "control_task/tests/task/ContactTask.h"
#include "controller/ParameterBounds.h"
#include "foundation/model/Zorv7Limits.h"

namespace {

using ZorvSimulation::RecordedEvent;
using ZorvTesting::codes;
using ZorvTesting::ContactTask;
using ZorvTesting::JointWatch;
using ZorvTesting::kDeg;
using ZorvTesting::safetyEvents;
using ZorvTesting::Vector6d;

/// A load beyond a drive: the most the joint moves before the brakes hold
/// it, and how fast, deg and deg/s.
constexpr double kOverloadMoved = 1.0, kOverloadSpeed = 15.0;
/// A tool within the bound: the most a joint moves, and how fast.
constexpr double kToolHeld = 0.5, kToolSpeed = 10.0;

struct OverloadRow {
  const char* name;
  double carried;  ///< share of the drive's peak torque carried first (0: none)
  double rise;     ///< s over which the load beyond the drive comes (0: at once)
};

// Joint 3 at the start pose: an external torque of 1.1 times its drive's
// peak torque (ZORV_DRIVE_PEAK_TORQUE), the way gravity pulls, set down over
// 0.5 s, and at once on top of a load the drive carries at 90 % of its
// peak: the arm is stopped on its brakes before the joint has moved 1° or
// reached 15°/s (nor has any other joint), safety event 5 names joint 3 with the torque it lacked, and
// the console says "ZorvControlTask : joint 3 lacked ...". (With drives
// that gave 35 N·m, a load beyond joint 3's fell 5.0° at 69°/s set down,
// at 100°/s at once, into the tracking error's stop, event 7.)
TEST(ControlTaskDriveBound, ALoadBeyondWhatADriveHoldsStopsTheArmOnItsBrakes) {
  ContactTask t;
  const int j = 2;
  const double peak = TOLMZorv::ZORV_DRIVE_PEAK_TORQUE[j];
  // What gravity asks of the joint here (KDL, holding) and the way it
  // pulls.
  Vector6d q;
  for (int i = 0; i < 6; ++i) q[i] = t.controller().robot.q[i];
  const double holding =
      ZorvTesting::KdlArm().inverseDynamics(q, Vector6d::Zero(), Vector6d::Zero(), Eigen::Vector3d(0.0, 0.0, -9.81))[j];
  const double down = holding >= 0.0 ? -1.0 : 1.0;
  const double gravity = std::fabs(holding);
  std::printf("joint 3: its drive gives %.1f N*m; gravity asks %.2f N*m of it at the start pose\n", peak, gravity);
  const OverloadRow rows[] = {
      {"1.1 times the peak set down over 0.5 s", 0.0, 0.5},
      {"1.1 times the peak at once on top of 90 % carried", 0.9, 0.0},
  };
  for (const OverloadRow& row : rows) {
    SCOPED_TRACE(row.name);
    double from = 0.0;
    if (row.carried > 0.0) {
      from = down * (row.carried * peak - gravity);
      for (double s = 0.0; s < 0.5; s += ZorvTesting::kTick) {
        t.pushJoint(j, from * s / 0.5);
        t.rig.tick(1);
      }
      t.pushJoint(j, from);
      t.run(1.0);
      ASSERT_TRUE(t.holding()) << "stopped before the load went beyond the drive: " << codes(safetyEvents(t.recorder));
      ASSERT_EQ(codes(safetyEvents(t.recorder)), "none");
    }
    const double load = down * 1.1 * peak;
    const uint64_t passes = t.rig.task().supervisionPasses.load();
    ::testing::internal::CaptureStdout();
    JointWatch watch;
    watch.begin(t.q());
    const double put = t.now();
    const bool braked = t.rig.tickUntil(
        [&] {
          const double s = row.rise > 0.0 ? std::min(1.0, (t.now() - put) / row.rise) : 1.0;
          t.pushJoint(j, from + (load - from) * s);
          watch.see(t.arm());
          return t.rig.allServos(0);
        },
        row.rise + 2.0);
    const double stopped = t.now();
    t.run(0.5, watch);
    // The system thread's next passes print the line.
    t.rig.tickUntilWall([&] { return t.rig.task().supervisionPasses.load() >= passes + 3; }, 30.0);
    std::fflush(stdout);
    const std::string console = ::testing::internal::GetCapturedStdout();
    const std::vector<RecordedEvent> events = safetyEvents(t.recorder);
    std::printf("%s: %s %.0f ms after the load began; joint 3 moved %.3f deg at up to %.2f deg/s; events %s\n",
                row.name, braked ? "braked" : "NOT BRAKED", (stopped - put) * 1e3, watch.moved[j], watch.speed[j],
                codes(events).c_str());
    EXPECT_TRUE(braked);
    EXPECT_EQ(t.controller().robot.brake[j].load(), 1) << "the brake holds";
    watch.print(std::string(row.name) + ", to 0.5 s after the brakes");
    EXPECT_LT(watch.most(), kOverloadMoved);
    EXPECT_LT(watch.fastest(), kOverloadSpeed);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().code, TOLMZorv::ZorvControlTask::kTorqueLimit) << codes(events);
    EXPECT_EQ(events.front().sub, j) << codes(events);
    EXPECT_GT(events.front().value, 0) << "the torque it lacked";
    const size_t line = console.find("ZorvControlTask : joint 3 lacked");
    EXPECT_NE(line, std::string::npos) << console;
    if (line != std::string::npos) std::printf("%s\n", console.substr(line, console.find('\n', line) - line).c_str());
    t.pushJoint(j, 0.0);
    t.run(0.5);
    t.endCase();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

/// The pose (deg, joints 1 and 4 and 6 at 0) within the joints' ranges at
/// which gravity asks most of joint `j` with `tool` kg at the tool entry's
/// origin: joints 2, 3 and 5 searched over the range (joint 2 kept at 0 for
/// joint 3, whose torque depends on the forearm's angle alone), on a coarse
/// grid and then around its best.
Vector6d worstPose(int j, double tool) {
  const ZorvTesting::KdlArm kdl(tool);
  const Eigen::Vector3d g(0.0, 0.0, -9.81);
  const double range = 170.0;
  Vector6d best = Vector6d::Zero();
  double most = -1.0;
  const auto look = [&](double q2, double q3, double q5) {
    Vector6d q;
    q << 0.0, q2 * kDeg, q3 * kDeg, 0.0, q5 * kDeg, 0.0;
    const double tau = std::fabs(kdl.inverseDynamics(q, Vector6d::Zero(), Vector6d::Zero(), g)[j]);
    if (tau > most) {
      most = tau;
      best << 0.0, q2, q3, 0.0, q5, 0.0;
    }
  };
  const double span2 = j == 1 ? range : 0.0;
  for (double q2 = -span2; q2 <= span2; q2 += 10.0)
    for (double q3 = -range; q3 <= range; q3 += 10.0)
      for (double q5 = -range; q5 <= range; q5 += 10.0) look(q2, q3, q5);
  const Vector6d coarse = best;
  const auto around = [&](double c, double span) {
    return std::pair<double, double>(std::max(-range, c - span), std::min(range, c + span));
  };
  const auto r2 = around(coarse[1], j == 1 ? 10.0 : 0.0), r3 = around(coarse[2], 10.0), r5 = around(coarse[4], 10.0);
  for (double q2 = r2.first; q2 <= r2.second; q2 += 1.0)
    for (double q3 = r3.first; q3 <= r3.second; q3 += 1.0)
      for (double q5 = r5.first; q5 <= r5.second; q5 += 1.0) look(q2, q3, q5);
  std::printf("gravity asks most of joint %d, %.1f N*m with %.4f kg, at (%.0f, %.0f, %.0f, %.0f, %.0f, %.0f) deg\n",
              j + 1, most, tool, best[0], best[1], best[2], best[3], best[4], best[5]);
  return best;
}

// The heaviest tool the bound takes at the tool entry's origin (5.664 kg),
// mounted on the simulated arm (`zorv_simctl payload 5.664 0 0 0`) and
// entered (`setToolProperties {"mass": 5.664, "com": [0, 0, 0]}`, answered
// "Success"), at the start pose and at the poses where gravity asks most of
// joints 2 and 3: held, at most 0.5° and 10°/s, no event; taken off and
// taken out of the entry, the same. (At the start pose joint 3 fell 5.0° at
// 37°/s into event 7: its drive gave 35 N·m, the arm's weight took 20.8 of
// them; at joint 2's worst pose joint 4 fell 5.0° at 75°/s, at joint 3's
// joint 3 5.0° at 67°/s, into the same stop.)
TEST(ControlTaskDriveBound, AToolTheBoundAcceptsIsHeldAtTheWorstPoses) {
  const double com[3] = {0.0, 0.0, 0.0};
  const double mass = std::min(5.664, std::floor(TOLMZorv::ParameterBounds::toolMassLimit(com) * 1e4) / 1e4);
  std::printf("the tool bound takes %.4f kg at the tool entry's origin\n", mass);
  ContactTask t;
  const Vector6d start = Eigen::Map<const Vector6d>(t.start);
  struct Pose {
    const char* name;
    Vector6d q;
  };
  const Pose poses[] = {
      {"the start pose", start},
      {"joint 2's worst pose", worstPose(1, mass)},
      {"joint 3's worst pose", worstPose(2, mass)},
  };
  for (const Pose& pose : poses) {
    SCOPED_TRACE(pose.name);
    t.moveTo(pose.q.data());
    if (::testing::Test::HasFatalFailure()) return;
    JointWatch watch;
    watch.begin(t.q());
    t.rig.bus().setPayload(mass, Eigen::Vector3d::Zero());
    Json::Value tool;
    tool["mass"] = mass;
    tool["com"] = ZorvTesting::numbers({0.0, 0.0, 0.0});
    EXPECT_EQ(t.say("setToolProperties", tool, watch), "Success");
    t.run(3.0, watch);
    watch.print(std::string(pose.name) + ", the tool mounted and entered, 3 s");
    EXPECT_LE(watch.most(), kToolHeld);
    EXPECT_LE(watch.fastest(), kToolSpeed);
    EXPECT_TRUE(t.holding());
    EXPECT_EQ(codes(safetyEvents(t.recorder)), "none");

    JointWatch off;
    off.begin(t.q());
    t.rig.bus().setPayload(0.0, Eigen::Vector3d::Zero());
    tool["mass"] = 0.0;
    EXPECT_EQ(t.say("setToolProperties", tool, off), "Success");
    t.run(2.0, off);
    off.print(std::string(pose.name) + ", the tool taken off and out of the entry, 2 s");
    EXPECT_LE(off.most(), kToolHeld);
    EXPECT_LE(off.fastest(), kToolSpeed);
    EXPECT_EQ(codes(safetyEvents(t.recorder)), "none");
    t.endCase();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
