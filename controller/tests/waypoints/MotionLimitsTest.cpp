// Motion limits, levels, default blend radii and waypoint times: the stored
// values and clamps, and the configuration event of every setter.
#include <cmath>
#include <limits>

#include "ControllerFixture.h"
#include "controller/MotionLimits.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using ZorvSimulation::RecordedEvent;

// Fixture for the limit setters: each test calls them on the controller and then compares both the
// stored values and the events they published.
class MotionLimitsTest : public ControllerTest {
 protected:
  void TearDown() override {
    // Puts back the levels, radii and times that LevelThreeIsTheStartUpTable expects, while the
    // base class has not yet torn down.
    controller->setBoundaryCondLevel(3, 3);
    controller->setDefaultJointBlendRadius(0.08726646259971647);
    controller->setDefaultTaskBlendRadius(0.05);
    controller->setJointWaypointTime(3.0);
    controller->setTaskWaypointTime(3.0);
    ControllerTest::TearDown();
  }
  /// The configuration events published so far (type 2), in order.
  std::vector<RecordedEvent> configEvents() {
    // Events of this type pass through a bus queue to a handler thread, so reading the record
    // without settling could miss the latest ones.
    recorder->settle();
    auto applied = recorder->events();
    std::vector<RecordedEvent> out;
    for (const auto& e : applied)
      if (e.type == EVT_TYPE_ROBOT_STATUS) out.push_back(e);
    return out;
  }
};

TEST_F(MotionLimitsTest, LevelThreeIsTheStartUpTable) {
  const ZorvController& c = *controller;
  // Level 3 lies two of the eight steps from level 1 to level 9, a quarter of the way up; each
  // acceleration here is twice the velocity of the same joint.
  const double vel[6] = {0.7744898555724837, 0.7744898555724837, 0.7535459045485517,
                         0.9042987186895619, 0.9042987186895619, 0.9042987186895619};
  const double acc[6] = {1.5489797111449675, 1.5489797111449675, 1.5070918090971035,
                         1.8085974373791238, 1.8085974373791238, 1.8085974373791238};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(c.jointVelLimits[i], vel[i], 1e-15) << i;
    EXPECT_NEAR(c.jointAccLimits[i], acc[i], 1e-15) << i;
  }
  // 0.1 + 0.1·2 is 0.30000000000000004 in double.
  EXPECT_NEAR(c.taskVelLimit, 0.3, 1e-15);
  EXPECT_NEAR(c.taskAngVelLimit, 0.7853981633974483, 1e-15);
  EXPECT_NEAR(c.taskAccLimit, 0.6, 1e-15);
  EXPECT_NEAR(c.taskAngAccLimit, 1.5707963267948966, 1e-15);
  EXPECT_EQ(c.jointVelLevel, 3);
  EXPECT_EQ(c.taskAccLevel, 3);
  EXPECT_DOUBLE_EQ(c.defaultJointBlendRadius, 0.08726646259971647);
  EXPECT_DOUBLE_EQ(c.defaultTaskBlendRadius, 0.05);
  EXPECT_DOUBLE_EQ(c.defaultJointWaypointTime, 3.0);
}

TEST_F(MotionLimitsTest, JointLevelsAreClampedAndInterpolated) {
  ZorvController& c = *controller;
  // Velocity and acceleration levels are clamped separately: 0 becomes 1 and 12 becomes 9, which
  // select the lowest velocities and the highest accelerations.
  c.setJointBoundaryCondLevel(0, 12);
  EXPECT_EQ(c.jointVelLevel, 1);
  EXPECT_EQ(c.jointAccLevel, 9);
  for (int i = 0; i < 6; ++i) {
    EXPECT_DOUBLE_EQ(c.jointVelLimits[i], ZORV_BOUNDARY_JOINT_VEL_MIN[i]);
    EXPECT_DOUBLE_EQ(c.jointAccLimits[i], ZORV_BOUNDARY_JOINT_ACC_MAX[i]);
  }
  // Level 5 is four of the eight steps up, hence the mean of the two ends.
  c.setJointBoundaryCondLevel(5, 5);  // the middle of the tables
  for (int i = 0; i < 6; ++i)
    EXPECT_NEAR(c.jointVelLimits[i], (ZORV_BOUNDARY_JOINT_VEL_MIN[i] + ZORV_BOUNDARY_JOINT_VEL_MAX[i]) / 2, 1e-15);
  // The first argument sets both joint levels, the second both task levels. Task level 7 gives 0.1
  // + 0.1·6 = 0.7.
  c.setBoundaryCondLevel(2, 7);
  EXPECT_EQ(c.jointVelLevel, 2);
  EXPECT_EQ(c.jointAccLevel, 2);
  EXPECT_EQ(c.taskVelLevel, 7);
  EXPECT_EQ(c.taskAccLevel, 7);
  EXPECT_NEAR(c.taskVelLimit, 0.7, 1e-12);
  const auto events = configEvents();
  // Two joint-level calls, then joint and task limits of the combined setter.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    // RecordedEvent's equality compares type, code, sub and value but not the time, which is why
    // the time has its own check; no tick runs in this test, so c.time has not moved on.
    EXPECT_EQ(e, (RecordedEvent{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, CFG_MOTION_LIMITS, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(e.time, c.time);
  }
}

TEST_F(MotionLimitsTest, JointLimitsAboveTheArmAreClampedAndNonPositiveOnesRefused) {
  ZorvController& c = *controller;
  // Velocities come first, accelerations second. Only the entries above the arm's maximum (10 and
  // 50) are cut; the call still counts as applied.
  c.setJointBoundaryCond({10, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 50});
  EXPECT_DOUBLE_EQ(c.jointVelLimits[0], ZORV_BOUNDARY_JOINT_VEL_MAX[0]);
  EXPECT_DOUBLE_EQ(c.jointVelLimits[1], 1.0);
  EXPECT_DOUBLE_EQ(c.jointAccLimits[5], ZORV_BOUNDARY_JOINT_ACC_MAX[5]);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A single zero, negative or NaN entry refuses the whole call. Joint 0's velocity is valid in
  // all three arrays, so a setter that stored the good entries would write 1.0 there.
  for (const auto& bad : {std::array<double, 6>{1, 1, 0, 1, 1, 1}, std::array<double, 6>{1, 1, 1, -2, 1, 1},
                          std::array<double, 6>{1, nan, 1, 1, 1, 1}}) {
    c.setJointBoundaryCond(bad, {1, 1, 1, 1, 1, 1});
    EXPECT_DOUBLE_EQ(c.jointVelLimits[0], ZORV_BOUNDARY_JOINT_VEL_MAX[0]);  // unchanged
    EXPECT_DOUBLE_EQ(c.jointAccLimits[0], 1.0);
  }
  const auto events = configEvents();
  // One event per call: the clamped one applied, then three refusals carrying the reason in the
  // value field.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].code, EVT_CONFIG_APPLIED);
  for (int k = 1; k < 4; ++k)
    EXPECT_EQ(events[k], (RecordedEvent{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_MOTION_LIMITS,
                                        CMD_INVALID_ARGUMENT, 0, 0}));
}

TEST_F(MotionLimitsTest, TaskLimitsAndLevelsAreClamped) {
  ZorvController& c = *controller;
  // The order is velocity, angular velocity, acceleration, angular acceleration. Values outside
  // the range move to its nearest end: 2.0 to 0.9, 0.1 to 20° in radians, 0.0 to 0.2 and 10.0 to
  // 240° in radians. Zero is therefore raised here, whereas the joint limits refuse it.
  c.setTaskBoundaryCond(2.0, 0.1, 0.0, 10.0);
  EXPECT_DOUBLE_EQ(c.taskVelLimit, 0.9);
  EXPECT_DOUBLE_EQ(c.taskAngVelLimit, 0.3490658503988659);
  EXPECT_DOUBLE_EQ(c.taskAccLimit, 0.2);
  EXPECT_DOUBLE_EQ(c.taskAngAccLimit, 4.1887902047863905);
  c.setTaskBoundaryCondLevel(-3, 99);
  EXPECT_EQ(c.taskVelLevel, 1);
  EXPECT_EQ(c.taskAccLevel, 9);
  EXPECT_DOUBLE_EQ(c.taskVelLimit, ZORV_TASK_VEL_MIN);
  EXPECT_DOUBLE_EQ(c.taskAngVelLimit, ZORV_TASK_ANG_VEL_MIN);
  EXPECT_NEAR(c.taskAccLimit, ZORV_TASK_ACC_MAX, 1e-12);
  EXPECT_NEAR(c.taskAngAccLimit, ZORV_TASK_ANG_ACC_MAX, 1e-12);
  // The mirror of the call before, so that each level is seen at both ends.
  c.setTaskBoundaryCondLevel(9, 1);
  EXPECT_NEAR(c.taskVelLimit, ZORV_TASK_VEL_MAX, 1e-12);
  EXPECT_NEAR(c.taskAngVelLimit, ZORV_TASK_ANG_VEL_MAX, 1e-12);
  EXPECT_DOUBLE_EQ(c.taskAccLimit, ZORV_TASK_ACC_MIN);
  // An infinite value is refused rather than clamped as 10.0 was, and the valid 0.5 beside it is
  // not stored either: the velocity stays where level 9 put it.
  c.setTaskBoundaryCond(0.5, std::numeric_limits<double>::infinity(), 1.0, 1.0);
  EXPECT_NEAR(c.taskVelLimit, ZORV_TASK_VEL_MAX, 1e-12);  // refused: unchanged
  const auto events = configEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].code, EVT_CONFIG_APPLIED);
  EXPECT_EQ(events[3].code, EVT_CONFIG_REFUSED);
  EXPECT_EQ(events[3].sub, CFG_MOTION_LIMITS);
}

TEST_F(MotionLimitsTest, BlendRadiiAndWaypointTimesAreClamped) {
  ZorvController& c = *controller;
  // Zero is kept as zero, but any other value below 0.02, even a negative one, is raised to 0.02.
  // The last entry leaves 0.1 stored, which the NaN check further down relies on.
  const struct { double in, out; } task[] = {{0.0, 0.0}, {0.01, 0.02}, {-0.5, 0.02}, {0.5, 0.2}, {0.1, 0.1}};
  for (const auto& k : task) {
    c.setDefaultTaskBlendRadius(k.in);
    EXPECT_DOUBLE_EQ(c.defaultTaskBlendRadius, k.out) << k.in;
  }
  // The joint radius has no such exception for zero: it is raised to 3° in radians, and 1.0 is cut
  // to 27°.
  const struct { double in, out; } joint[] = {{0.0, 0.05235987755982989}, {1.0, 0.47123889803846897}, {0.2, 0.2}};
  for (const auto& k : joint) {
    c.setDefaultJointBlendRadius(k.in);
    EXPECT_DOUBLE_EQ(c.defaultJointBlendRadius, k.out) << k.in;
  }
  // Waypoint times are held between 0.5 and 60; 7.5 lies inside and is stored as given.
  c.setJointWaypointTime(0.1);
  EXPECT_DOUBLE_EQ(c.defaultJointWaypointTime, 0.5);
  c.setJointWaypointTime(100);
  EXPECT_DOUBLE_EQ(c.defaultJointWaypointTime, 60.0);
  c.setTaskWaypointTime(7.5);
  EXPECT_DOUBLE_EQ(c.defaultTaskWaypointTime, 7.5);
  // NaN is refused, not clamped, so the 7.5 set just before must remain.
  c.setTaskWaypointTime(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(c.defaultTaskWaypointTime, 7.5);
  c.setDefaultTaskBlendRadius(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(c.defaultTaskBlendRadius, 0.1);

  const auto events = configEvents();
  // Five task radii and three joint radii make events 0 to 7, the three accepted times 8 to 10,
  // and the two NaN calls the last two, in the order they were made.
  ASSERT_EQ(events.size(), 13u);
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(events[k], (RecordedEvent{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, CFG_BLEND_RADIUS, 0, 0, 0}));
  for (int k = 8; k < 11; ++k)
    EXPECT_EQ(events[k], (RecordedEvent{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_APPLIED, CFG_WAYPOINT_TIME, 0, 0, 0}));
  EXPECT_EQ(events[11], (RecordedEvent{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_WAYPOINT_TIME, 3, 0, 0}));
  EXPECT_EQ(events[12], (RecordedEvent{EVT_TYPE_ROBOT_STATUS, EVT_CONFIG_REFUSED, CFG_BLEND_RADIUS, 3, 0, 0}));
}

}  // namespace
}  // namespace ZorvTesting
