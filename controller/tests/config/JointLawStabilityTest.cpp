// The joint law's stability criterion (foundation/model/RobotSpecBounds.h)
// against the closed loop it describes: the controller's cycle on the
// simulated arm without friction, the torque command reaching the arm a
// cycle late as the bus delivers it. Where the criterion's loop (no margin)
// puts the edge, the rig holds a little inside it and runs away a little
// beyond, for the tool, kv and invL2sqr of joint 6 with its link alone (a
// drive file of zeros, model and arm without the drives' inertia), where
// every edge lies within the bounds (with the drives as built they lie far
// beyond); and the criterion reads its inputs from where the cycle has
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "ClosedLoop.h"
#include "controller/ParameterBounds.h"
#include "platform/Settings.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using RobotSpecBounds::JointLaw;
using ZorvSimulation::Vector6d;

constexpr int kWrist = 5;  // joint 6
constexpr double kDeg = 0.017453292519943295;

/// The controller holding the frictionless arm of links alone (no drives'
/// inertia in the arm or its model), the torque command a cycle late;
/// gravity off on both sides, so that a tool entry the arm does not carry
/// changes the loop and nothing else.
class LateTorqueArm {
 public:
  explicit LateTorqueArm(const Vector6d& q0) : h(q0) {
    h.arm.coulombFriction.setZero();
    h.arm.viscousFriction.setZero();
    h.arm.gravity.setZero();
    h.arm.setDriveInertia(Vector6d::Zero());
    c().robot.armature.setZero();
    // (The holding tick before was under gravity: its command is not this
    // arm's.)
    c().gravity = LieGroup::Vector3D(0.0, 0.0, 0.0);
    late.setZero();
  }
  ZorvController& c() { return *h.controller; }
  Vector6d command() const { return Eigen::Map<const Vector6d>(&h.controller->robot.tau[0]); }
  void tick() {
    h.loop.sense();
    c().reflectJointState();
    ++h.loop.ticks;
    c().update(static_cast<double>(h.loop.ticks) * c().period);
    h.arm.step(late, c().period);
    late = command();
  }
  /// The largest joint-6 speed (rad/s) over `seconds`; stops early past
  /// 1000 rad/s.
  double peakSpeed(double seconds) {
    double peak = 0.0;
    const long n = static_cast<long>(seconds / c().period + 0.5);
    for (long k = 0; k < n && peak < 1000.0; ++k) {
      tick();
      const double v = std::fabs(h.arm.qdot[kWrist]);
      peak = std::isfinite(v) ? std::max(peak, v) : 1e300;
    }
    return peak;
  }

  ZorvSimulation::HoldingArm h;
  Vector6d late;
};

Vector6d somePose() {
  Vector6d q;
  q << 0.3, -0.4, -1.3, 0.5, 0.9, 0.2;
  return q;
}

/// The law of joint 6 as the controller runs it in the joint modes, on the
/// link alone.
JointLaw wristLaw(double kp, double kv, double invL2sqr) {
  static const JointFriction friction;
  ParameterBounds::LawContext context;
  context.friction = &friction;
  context.observerGain = ParameterBounds::shippedObserverGains();
  return ParameterBounds::jointLaw(ParameterBounds::LawSet::kJoint, kWrist, kp, kv, invL2sqr, context);
}

/// The value of p where `radius(p)` crosses 1, between `low` (inside) and
/// `high` (beyond).
double edgeOf(const std::function<double(double)>& radius, double low, double high) {
  EXPECT_LT(radius(low), 1.0);
  EXPECT_GT(radius(high), 1.0);
  for (int k = 0; k < 60; ++k) {
    const double mid = 0.5 * (low + high);
    (radius(mid) < 1.0 ? low : high) = mid;
  }
  return low;
}

// Each row moves one value of joint 6's law across the edge of the loop the
// criterion builds (its roots on the unit circle, no margin), the others as
// given: the tool entry's inertia about the joint at the shipped gains, kv
// with the heaviest tool the criterion accepts there, invL2sqr with no tool.
// The rig, held a tenth of a second and tapped on the wrist (0.02 N·m for a
// millisecond), dies out at 4 % inside the edge; at 4 % beyond it invL2sqr
// rings on. The tool's and kv's edges in the rig lie further out, between
// 1.5 and 2 times the criterion's and between 1.04 and 1.5 times (the
// tool's coupling of the wrist joints in the model, which the criterion
// leaves out, and the carried torque's rate, which the criterion takes at
// its worse, taking up or letting go): there they run away.
// Each row prints the joint's peak speed just after the tap and 0.45 s later.
TEST(JointLawCriterion, TheRigRunsAwayWhereTheCriterionsLoopDoes) {
  std::filesystem::remove_all(TOLMPlatform::Settings::robotSpecDir());
  const double arm = RobotSpecBounds::kSmallestJointInertia[kWrist];
  const double boundTool = RobotSpecBounds::maxToolInertia(kWrist, wristLaw(100, 20, 1));
  struct Row {
    const char* name;
    double low, high;                                       // a bracket of the edge
    double beyond;                                          // the share of the edge that rings on in the rig
    std::function<void(double, JointLaw&, double&)> apply;  // p into the law and the tool inertia
  } rows[] = {
      {"tool inertia at the shipped gains (kg m^2)", 0.001, 0.1, 2.0,
       [](double p, JointLaw& law, double& tool) {
         law = wristLaw(100, 20, 1);
         tool = p;
       }},
      {"kv with the heaviest tool the criterion accepts (1/s)", 20.0, 200.0, 1.5,
       [&](double p, JointLaw& law, double& tool) {
         law = wristLaw(100, p, 1);
         tool = boundTool;
       }},
      {"invL2sqr with no tool (N m s/rad)", 1.0, 4.0, 1.04,
       [](double p, JointLaw& law, double& tool) {
         law = wristLaw(100, 20, p);
         tool = 0.0;
       }},
  };
  const double com[3] = {0.1, 0.0, 0.0};
  const double lever = RobotSpecBounds::toolLever(kWrist, com);
  for (const Row& row : rows) {
    const double edge = edgeOf(
        [&](double p) {
          JointLaw law;
          double tool = 0.0;
          row.apply(p, law, tool);
          return RobotSpecBounds::jointLawRadius(law, arm + tool, arm);
        },
        row.low, row.high);
    for (const double share : {0.96, row.beyond}) {
      JointLaw law;
      double tool = 0.0;
      row.apply(share * edge, law, tool);
      LateTorqueArm rig(somePose());
      ZorvController& c = rig.c();
      c.jointGainKp[kWrist] = law.kp;
      c.jointGainKv[kWrist] = law.kv;
      c.jointGainInvL2sqr[kWrist] = law.invL2sqr;
      if (tool > 0.0) c.robot.installToolSetting(c.robot.toolSetting(tool / (lever * lever), {com[0], com[1], com[2]}));
      rig.peakSpeed(0.1);
      rig.h.arm.externalTorque[kWrist] = 0.02;
      rig.peakSpeed(0.001);
      rig.h.arm.externalTorque[kWrist] = 0.0;
      const double early = rig.peakSpeed(0.05);
      rig.peakSpeed(0.4);
      const double late = rig.peakSpeed(0.05);
      std::printf("%s: edge %.6g; at %.2f of it: %.4g deg/s after the tap, %.4g deg/s 0.45 s later\n", row.name, edge,
                  share, early / kDeg, late / kDeg);
      if (share < 1.0)
        EXPECT_LT(late, 0.2 * early) << row.name << " inside the edge";
      else
        EXPECT_GT(late, 0.5 * early) << row.name << " beyond the edge";
    }
  }
}

// The criterion reads the law as the cycle runs it: the shipped constants it
// states the tool's bound at are the controller's gains, observer and
// friction compensation, and the slope it takes from the compensation is
// the compensation's own (whatever its form, as long as it is odd and
// steepest at rest).
TEST(JointLawCriterion, ItsInputsAreTheCyclesOwn) {
  std::filesystem::remove_all(TOLMPlatform::Settings::robotSpecDir());
  ZorvSimulation::HoldingArm h(somePose());
  ZorvController& c = *h.controller;
  const JointFriction& friction = c.jointFriction;
  for (int j = 0; j < 6; ++j) {
    SCOPED_TRACE("joint " + std::to_string(j + 1));
    const double K = RobotSpecBounds::kLawObserverGain[j];
    EXPECT_DOUBLE_EQ(c.momentumObserver.gain[j], K / (1.0 + K * RobotSpecBounds::kLawPeriod));
    EXPECT_EQ(c.jointGainKp[j], RobotSpecBounds::kLawKp);
    EXPECT_EQ(c.jointGainKv[j], RobotSpecBounds::kLawKv);
    EXPECT_EQ(c.jointGainInvL2sqr[j], RobotSpecBounds::kLawInvL2sqr);
    for (const double kv : {10.0, 20.0, 300.0}) {
      const double slope = RobotSpecBounds::kLawFrictionStiffness[j] / kv;
      ParameterBounds::LawContext context;
      context.friction = &friction;
      context.observerGain = c.momentumObserver.gain.data();
      const JointLaw law = ParameterBounds::jointLaw(ParameterBounds::LawSet::kJoint, j, 100, kv, 1, context);
      EXPECT_NEAR(law.frictionSlope, slope, 1e-9 * slope) << "kv " << kv;
      // Its steepest: a step further in is no steeper.
      const double step = 1e-3 * kv * 1e-5;
      EXPECT_LE(friction.torque(j, step, 0.0, kv) / step, law.frictionSlope * (1.0 + 1e-9));
      EXPECT_EQ(law.observerGain, c.momentumObserver.gain[j]);
      // What the law carries: its estimator as the cycle runs it.
      EXPECT_DOUBLE_EQ(law.carryEstimatorGain, c.carried.estimator().gain[j]);
      EXPECT_EQ(ParameterBounds::jointLaw(ParameterBounds::LawSet::kTaskJoint, j, 100, kv, 1, context).observerGain,
                0.0);
    }
  }
  EXPECT_EQ(c.period, RobotSpecBounds::kLawPeriod);
  // Without a drive file the model has the drives as built, which the
  // controller's checks hand the criterion.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(c.robot.armature[j], RobotSpecBounds::kDriveInertia[j]);
  ParameterBounds::LawContext context;
  context.driveInertia = c.robot.armature.data();
  EXPECT_EQ(ParameterBounds::jointLaw(ParameterBounds::LawSet::kJoint, kWrist, 100, 20, 1, context).driveInertia,
            RobotSpecBounds::kDriveInertia[kWrist]);
}

}  // namespace
}  // namespace ZorvTesting
