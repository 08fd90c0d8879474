// Refusals of the waypoint moves: each returns its code, publishes its
// refusal event and changes nothing else.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ControllerFixture.h"
#include "WaypointSupport.h"
#include "controller/PoseBounds.h"
#include "controller/SettingRanges.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using TOLMMotion::Waypoint;
using TOLMMotion::WaypointOffset;
using TOLMMotion::WaypointRequest;
using ZorvSimulation::RecordedEvent;

// One row of the refusal table. The loop below runs arrange, notes the mode, runs command, then
// compares the return value and the published event with the row, so a further refusal needs a row
// and no new test code.
struct RefusalCase {
  const char* name;
  std::function<void(ZorvController&)> arrange;  // puts the controller into the refusing state
  std::function<int(ZorvController&)> command;
  // Checked twice: as the command's return value and as the value in the event.
  // CMD_INVALID_WAYPOINT also changes the expected waypoint count from 77 to 0.
  int result;
  int code;   // event code
  // The rows expect the control mode at the moment of refusal here, except the
  // CMD_INVALID_WAYPOINT rows, which expect 0.
  int third;  // third argument of the refusal event
};

// Asks for a target 0.01 rad from where the arm stands, so that a refusal comes from the arranged
// state or from the field a row spoils, not from the distance.
WaypointRequest nearJoint(const ZorvController& c, int type = Waypoint::ABSOLUTE) {
  Vector6 q = Eigen::Map<const Vector6>(c.qMeasured);
  // Other types count as steps, so the measured position must go: a joint standing at 1.0 rad
  // would otherwise be asked to travel 1.0 rad further.
  if (type != Waypoint::ABSOLUTE) q.setZero();
  q[0] += 0.01;
  return request({jointWaypoint(q, type)}, 0.2);
}

WaypointRequest nearTask(const ZorvController& c, int type = Waypoint::TASK_RELATIVE, int tBase = 0) {
  Vector6 d = Vector6::Zero();
  // The third component is z in metres, so the step is 5 mm; rotation stays zero.
  d[2] = 0.005;
  (void)c;
  return request({taskWaypoint(d, type, tBase)}, 0.2);
}

// Runs the rows one after another on a freshly set up fixture. Rows that test an argument spoil
// one thing in an otherwise acceptable request, so the expected code can be traced to that one
// thing.
TEST_F(ControllerTest, EveryRefusalReturnsItsCodeAndPublishesItsEvent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RefusalCase cases[] = {
      {"latched joint", [](ZorvController& c) { c.emergencyLatch = true; },
       [](ZorvController& c) { return c.jointMove(nearJoint(c), 0, 0); }, CMD_EMERGENCY_LATCHED, EVT_JOINT_MOVE,
       CMODE_HOLD},
      {"latched task", [](ZorvController& c) { c.emergencyLatch = true; },
       [](ZorvController& c) { return c.taskMove(nearTask(c), 0, WaypointOffset{}, 0); }, CMD_EMERGENCY_LATCHED,
       EVT_TASK_MOVE, CMODE_HOLD},
      {"servo off", [](ZorvController& c) { c.robot.servo[3] = 0; },
       [](ZorvController& c) { return c.jointMove(nearJoint(c), 1, 0); }, CMD_SERVO_OFF, EVT_JOINT_MOVE, CMODE_HOLD},
      {"direct teaching", [](ZorvController& c) { c.switchDirectTeaching(); },
       [](ZorvController& c) { return c.taskMove(nearTask(c), 1, WaypointOffset{}, 0); }, CMD_MOVING, EVT_TASK_MOVE,
       CMODE_DIRECT_TEACHING},
      {"empty", [](ZorvController&) {}, [](ZorvController& c) { return c.jointMove({}, 0, 0); }, CMD_EMPTY_WAYPOINTS,
       EVT_JOINT_MOVE, CMODE_HOLD},
      {"relative task type in a joint move", [](ZorvController&) {},
       [](ZorvController& c) { return c.jointMove(nearJoint(c, Waypoint::TASK_RELATIVE), 0, 0); }, CMD_INVALID_WAYPOINT,
       EVT_JOINT_MOVE, 0},
      {"joint relative type in a task move", [](ZorvController&) {},
       [](ZorvController& c) { return c.taskMove(nearTask(c, Waypoint::JOINT_RELATIVE), 0, WaypointOffset{}, 0); },
       CMD_INVALID_WAYPOINT, EVT_TASK_MOVE, 0},
      {"unknown frame of a relative task waypoint", [](ZorvController&) {},
       [](ZorvController& c) { return c.taskMove(nearTask(c, Waypoint::TASK_RELATIVE, 7), 1, WaypointOffset{}, 0); },
       CMD_INVALID_WAYPOINT, EVT_TASK_MOVE, 0},
      {"invalid type after a valid waypoint", [](ZorvController&) {},
       [](ZorvController& c) {
         WaypointRequest r = nearJoint(c);
         // The first waypoint is valid and the second has type 9: the request must be refused as a
         // whole, without moving to the valid part.
         r.push_back(nearJoint(c, 9)[0]);
         return c.jointMove(r, 1, 0);
       },
       CMD_INVALID_WAYPOINT, EVT_JOINT_MOVE, 0},
      {"more waypoints than the store holds", [](ZorvController&) {},
       [](ZorvController& c) {
         WaypointRequest r;
         // The 500 waypoints are identical and acceptable one by one, so the count alone causes
         // the refusal. The store is expected to keep its old count of 77.
         for (int k = 0; k < 500; ++k) r.push_back(nearJoint(c)[0]);
         return c.jointMove(r, 0, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_JOINT_MOVE, CMODE_HOLD},
      {"joint target not a number", [](ZorvController&) {},
       [nan](ZorvController& c) {
         WaypointRequest r = nearJoint(c);
         r[0].first.q[2] = nan;
         return c.jointMove(r, 1, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_JOINT_MOVE, CMODE_HOLD},
      {"joint target beyond the software range", [](ZorvController&) {},
       [](ZorvController& c) {
         WaypointRequest r = nearJoint(c, Waypoint::ABSOLUTE);
         // The divisor is the number of degrees in a radian, so the target is 175 degrees, about
         // 3.054 rad, on the joint with index 4.
         r[0].first.q[4] = 175.0 / 57.29577951308232;
         return c.jointMove(r, 1, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_JOINT_MOVE, CMODE_HOLD},
      {"joint target of a huge number", [](ZorvController&) {},
       [](ZorvController& c) {
         WaypointRequest r = nearJoint(c, Waypoint::ABSOLUTE);
         // This value is finite, so a check for NaN or infinity would let it pass; the range check
         // has to catch it.
         r[0].first.q[0] = 1.8e19;
         return c.jointMove(r, 0, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_JOINT_MOVE, CMODE_HOLD},
      {"relative joint steps adding up beyond the range", [](ZorvController&) {},
       [](ZorvController& c) {
         WaypointRequest r;
         // Eight steps of 0.5 rad add up to 4 rad on the joint with index 5. A single step is
         // modest, so the refusal depends on summing the steps before the range is checked.
         for (int k = 0; k < 8; ++k) {
           WaypointRequest step = nearJoint(c, Waypoint::JOINT_RELATIVE);
           // Clears the 0.01 rad that nearJoint puts on the first joint, leaving the joint with
           // index 5 as the one that travels.
           for (int j = 0; j < 6; ++j) step[0].first.q[j] = 0.0;
           step[0].first.q[5] = 0.5;
           r.push_back(step[0]);
         }
         return c.jointMove(r, 1, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_JOINT_MOVE, CMODE_HOLD},
      {"segment time not a number", [](ZorvController&) {},
       [nan](ZorvController& c) {
         WaypointRequest r = nearTask(c);
         r[0].second.time = nan;
         return c.taskMove(r, 0, WaypointOffset{}, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_TASK_MOVE, CMODE_HOLD},
      // A finite time whose powers overflow the plan: refused beyond the
      // longest time a setting may store, for every caller alike.
      {"segment time of 1e308 s", [](ZorvController&) {},
       [](ZorvController& c) {
         WaypointRequest r = nearJoint(c);
         r[0].second.time = 1e308;
         return c.jointMove(r, 0, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_JOINT_MOVE, CMODE_HOLD},
      {"segment time of 1e61 s through the shortcut", [](ZorvController&) {},
       [](ZorvController& c) {
         const double dq[6] = {0, 0, 0, 0, 0, 0.01};
         // The shortcut takes the time as a plain argument instead of a request, yet must end in
         // the same code and the same joint move event.
         return c.jointMoveBy(dq, 1e61, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_JOINT_MOVE, CMODE_HOLD},
      {"task segment time beyond the longest stored", [](ZorvController&) {},
       [](ZorvController& c) {
         WaypointRequest r = nearTask(c);
         // Derived from the limit itself, so the row stays beyond it if the limit is changed.
         r[0].second.time = SettingRanges::kMaxStoredWaypointTime * 2;
         return c.taskMove(r, 0, WaypointOffset{}, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_TASK_MOVE, CMODE_HOLD},
      {"offset not a number", [](ZorvController&) {},
       [nan](ZorvController& c) {
         return c.taskMove(nearTask(c), 0, WaypointOffset{0, 0.0, nan, 0.0}, 0);
       },
       CMD_INVALID_ARGUMENT, EVT_TASK_MOVE, CMODE_HOLD},
  };
  // Taken once and used across the repeated SetUp calls, so the fixture has to keep the same
  // controller object.
  ZorvController& c = *controller;
  for (const RefusalCase& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    // The count and the jog target are planted marks: no row sends 77 waypoints, so a refused
    // command that wrote to either field would show.
    c.wpCount = 77;
    c.targetKind = TARGET_JOG;
    k.arrange(c);
    // Arranging a state may publish events of its own. They are dropped here so that the count of
    // one below covers the command alone.
    recorder->settle();
    recorder->clear();
    // Read after arrange, which may itself change the mode, as the direct teaching row does.
    const int mode = c.cmode;
    EXPECT_EQ(k.command(c), k.result);
    EXPECT_EQ(c.cmode, mode);
    EXPECT_EQ(c.targetKind, TARGET_JOG);
    EXPECT_EQ(c.wpCount, k.result == CMD_INVALID_WAYPOINT ? 0 : 77);
    recorder->settle();
    const auto all = recorder->events();
    // Guards the indexing below; a failure here ends the whole test, not just this row.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (RecordedEvent{EVT_TYPE_CONTROL, k.code, PHASE_REFUSED, k.result, 0, 0}));
    EXPECT_EQ(all[0].third, k.third);
    // Compared before the loop runs again, since the controller's time may move on with the cycle.
    EXPECT_DOUBLE_EQ(all[0].time, c.time);
    // The arm stays held where it was.
    loop->run(0.02);
    EXPECT_LT((measuredQ() - startPose()).cwiseAbs().maxCoeff(), 1e-3);
    c.emergencyLatch = false;
    // The same call enters and leaves direct teaching, so without the mode check it would switch
    // teaching on in the other rows.
    if (c.cmode == CMODE_DIRECT_TEACHING) c.switchDirectTeaching();
    TearDown();
  }
}

// Task targets, steps and offsets outside the workspace and angle bounds, and
// targets no joint position reaches, are refused (invalid argument, with the
// refusal event and a line naming the bound) before the move starts; the arm
// stays where it is. A target just within reach goes through planning.
TEST_F(ControllerTest, TaskTargetsOutsideTheBoundsAreRefusedBeforeTheMoveStarts) {
  ZorvController& c = *controller;
  // The TCP where the arm stands (reference frame = base).
  const Eigen::Vector3d here = c.taskCurrentPose.p;
  const Eigen::Vector3d shoulder = PoseBounds::shoulder();
  // The tool's offset lengthens the arm, so its norm is added; the last row aims 0.01 m beyond
  // this sum.
  const double reach = PoseBounds::armReach() + c.robot.tcpTransform.p().norm();
  // Horizontal unit vector from the base axis towards the TCP. It needs the TCP to stand off that
  // axis, where there would be no direction to normalize.
  const Eigen::Vector3d outward = Eigen::Vector3d(here.x(), here.y(), 0.0).normalized();
  auto absoluteAt = [&](const Eigen::Vector3d& p) {
    return request({taskWaypoint(v6(p.x(), p.y(), p.z(), 0, 0, 0), Waypoint::ABSOLUTE)}, 2.0);
  };
  const struct {
    const char* what;
    std::function<int()> command;
    // Every row returns the same code, so this piece of the printed line is what shows that the
    // intended bound refused the move.
    const char* named;
  } rows[] = {
      {"absolute target 1e308 m away",
       [&] { return c.taskMove(absoluteAt(Eigen::Vector3d(1e308, 0, 0.3)), 1, WaypointOffset{}, 0); },
       "x = 1e+308 m lies outside the workspace bound"},
      {"relative step turning by 1e6 rad",
       [&] {
         // The fifth component is the angle v; the translation is zero, so the workspace bound
         // cannot be the cause.
         const double d[6] = {0, 0, 0, 0, 1e6, 0};
         return c.taskMoveBy(d, 1.0, 1, 0);
       },
       "v = 1e+06 rad lies outside the angle bound"},
      {"offset of 6 m",
       [&] {
         return c.taskMove(nearTask(c), 1, WaypointOffset{0, 0.0, 6.0, 0.0}, 0);
       },
       "y = 6 m lies outside the workspace bound"},
      {"absolute target 3 m out, beyond the reach",
       [&] { return c.taskMove(absoluteAt(shoulder + 3.0 * outward), 0, WaypointOffset{}, 0); }, "reach bound"},
      {"relative steps adding up beyond the reach",
       [&] {
         WaypointRequest r;
         // Four steps of 0.5 m lead 2 m outward from the current TCP, so the positions have to be
         // accumulated to find the one out of reach.
         for (int k = 0; k < 4; ++k) {
           const Vector6 step = v6(0.5 * outward.x(), 0.5 * outward.y(), 0, 0, 0, 0);
           r.push_back(request({taskWaypoint(step, Waypoint::TASK_RELATIVE)}, 1.0)[0]);
         }
         return c.taskMove(r, 1, WaypointOffset{}, 0);
       },
       "the TCP would lie"},
      {"a target just beyond the reach",
       [&] { return c.taskMove(absoluteAt(shoulder + (reach + 0.01) * outward), 0, WaypointOffset{}, 0); },
       "reach bound"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    const int mode = c.cmode;
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this call alone, so the text searched below belongs to
    // this row's command.
    const int result = row.command();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, CMD_INVALID_ARGUMENT);
    EXPECT_NE(out.find("ZorvController : Task move refused."), std::string::npos) << out;
    EXPECT_NE(out.find(row.named), std::string::npos) << out;
    EXPECT_EQ(c.cmode, mode);
    recorder->settle();
    const auto all = recorder->events();
    // A row that fails goes on to the next: each row shows its own fault.
    EXPECT_EQ(all.size(), 1u);
    // The size check above does not stop the row, so an empty list must not be indexed.
    if (!all.empty()) {
      EXPECT_EQ(all[0], (RecordedEvent{EVT_TYPE_CONTROL, EVT_TASK_MOVE, PHASE_REFUSED, CMD_INVALID_ARGUMENT, 0, 0}));
    }
    loop->run(0.05);
    EXPECT_LT((measuredQ() - startPose()).cwiseAbs().maxCoeff(), 1e-3);
    // A held position alone would not reveal an infinite or NaN command, so the torques are
    // checked as well.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(c.robot.tau[i]));
  }
  // Within the bounds, a step and its offset are taken.
  SetUp();
  // The counterpart to the refusals: 1 cm in z with 0.1 rad about w must be accepted and run to
  // its end.
  const double step[6] = {0, 0, 0.01, 0, 0, 0.1};
  EXPECT_EQ(c.taskMoveBy(step, 1.0, 1, 0), CMD_ACCEPTED);
  ASSERT_TRUE(runUntilIdle(5.0));
}

TEST_F(ControllerTest, AMoveRunningOrStoppingRefusesTheNextOne) {
  ZorvController& c = *controller;
  Vector6 target = startPose();
  target[5] += 0.1;
  ASSERT_EQ(c.jointMove(request({jointWaypoint(target)}, 0.3), 0, 0), CMD_ACCEPTED);
  // One cycle takes the move up and sets moving; the 0.3 s segment is still far from finished.
  loop->tick();
  ASSERT_TRUE(c.moving);
  EXPECT_EQ(c.taskMove(nearTask(c), 0, WaypointOffset{}, 0), CMD_MOVING);
  EXPECT_EQ(c.cmode, CMODE_JOINT_TIMED);
  // A slow stop that the cycle has not taken up yet is not overtaken either.
  ASSERT_EQ(c.stopSlow(), CMD_ACCEPTED);
  // With moving cleared, the slow stop mode is the remaining sign that the arm is busy, and the
  // refusal has to rest on it.
  c.moving = false;  // as if the stop had been requested right after the move's command
  EXPECT_EQ(c.jointMove(nearJoint(c), 0, 0), CMD_MOVING);
  EXPECT_EQ(c.cmode, CMODE_SLOW_STOP);
  ASSERT_TRUE(runUntilIdle(2.0));
  recorder->settle();
  const auto refusals = recorder->events(EVT_TYPE_CONTROL, EVT_TASK_MOVE);
  ASSERT_EQ(refusals.size(), 1u);
  // The event keeps the mode at the time of the refusal, although the slow stop has changed it
  // since.
  EXPECT_EQ(refusals[0].third, CMODE_JOINT_TIMED);
}

// No cycle runs between the two commands, so the first is accepted but never started, and the
// second takes its place instead of being refused as moving.
TEST_F(ControllerTest, ANewMoveReplacesOneNotYetTakenUp) {
  ZorvController& c = *controller;
  Vector6 first = startPose();
  first[0] += 0.1;
  Vector6 second = startPose();
  // The moves use different joints, so the end position tells them apart: had the first run, joint
  // 0 would be 0.1 rad off, a hundred times the tolerance.
  second[1] += 0.05;
  ASSERT_EQ(c.jointMove(request({jointWaypoint(first)}, 0.3), 0, 0), CMD_ACCEPTED);
  ASSERT_EQ(c.jointMove(request({jointWaypoint(second)}, 0.3), 0, 0), CMD_ACCEPTED);
  ASSERT_TRUE(runUntilIdle(2.0));
  EXPECT_LT((measuredQ() - second).cwiseAbs().maxCoeff(), 1e-3);
  recorder->settle();
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  // One cancellation for the first move, then start and finish of the second; a start of the first
  // would make a fourth event.
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0].sub, PHASE_CANCELLED);
  EXPECT_EQ(moves[0].value, 1);
  EXPECT_EQ(moves[1].sub, PHASE_STARTED);
  EXPECT_EQ(moves[2].sub, PHASE_FINISHED);
}

}  // namespace
}  // namespace ZorvTesting
