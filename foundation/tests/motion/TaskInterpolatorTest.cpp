// Time-based task move and the orientation jog ramp: orientation about the
// start rotation, angular rates against finite differences of the sampled
// rotations (Rodrigues logarithm from Eigen's angle-axis).
#include "foundation/motion/RotationVelocityProfileInterpolator.h"
#include "foundation/motion/TaskMoveInterpolator.h"
#include "foundation/motion/VelocityProfileInterpolator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <vector>

using namespace TOLMFoundation;

namespace {
// Normalises the axis, so callers can pass whole numbers such as {1, 2, 3}.
Eigen::Matrix3d rot(double angle, const Eigen::Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}
// Rotation vector of R: the axis scaled by the angle. It is used here on rotations below half a
// turn, where the result is unique.
Eigen::Vector3d logR(const Eigen::Matrix3d& R) {
  const Eigen::AngleAxisd aa(R);
  return aa.angle() * aa.axis();
}
}  // namespace

TEST(TaskMoveInterpolator, OrientationAndRatesAgreeWithFiniteDifferences) {
  auto tm = std::make_unique<TaskMoveInterpolator>();
  tm->setPeriod(0.001);
  tm->wpCount = 3;
  tm->waypoints[0] = CompositeHTransformTaskPosition(rot(0.3, {1, 2, 3}), Eigen::Vector3d(0.4, 0.0, 0.3));
  // The waypoints turn about different axes, so the rotation vector changes direction and not just
  // length from one segment to the next.
  tm->waypoints[1] = CompositeHTransformTaskPosition(rot(1.2, {0, 1, 1}), Eigen::Vector3d(0.5, 0.1, 0.2));
  tm->waypoints[2] = CompositeHTransformTaskPosition(rot(-0.7, {1, 0, 0}), Eigen::Vector3d(0.3, 0.2, 0.4));
  const double segTimes[2] = {1.5, 1.0};
  // Durations of 1.5 and 1.0 s from t = 1 put the knots at 2.5 and 3.5, so sample 1500 falls on
  // the middle waypoint.
  ASSERT_TRUE(tm->setTraj(1.0, segTimes));
  // One sample per period, in order, as the real-time cycle takes them.
  const double h = 0.001;
  // The last sample is at 3.599, past the end of the move. The loop of comparisons stops earlier,
  // so its differences stay inside the motion.
  const int n = 2600;
  std::vector<CompositeHTransformTaskPosition> P(n);
  std::vector<CompositeHTransformTaskVelocity> V(n), A(n);
  for (int i = 0; i < n; ++i) tm->traj(1.0 + i * h, P[i], V[i], A[i]);
  EXPECT_NEAR((P[0].R - tm->waypoints[0].R).norm(), 0.0, 1e-12);
  EXPECT_NEAR(V[0].w.norm(), 0.0, 1e-12);
  EXPECT_NEAR((P[1500].R - tm->waypoints[1].R).norm(), 0.0, 1e-9);
  for (int i = 1; i + 1 < n && 1.0 + (i + 1) * h < 3.5; ++i) {
    // Averages the steps before and after sample i, which makes the error second order in h. With
    // the transpose on the left the rate is in the moving frame, so V.w must be given in that
    // frame too.
    const Eigen::Vector3d wNum =
        (logR(P[i - 1].R.transpose() * P[i].R) + logR(P[i].R.transpose() * P[i + 1].R)) / (2 * h);
    EXPECT_NEAR((wNum - V[i].w).norm(), 0.0, 2e-5) << i;
    if (i != 1500) {  // the jerk steps at the knot, so the difference quotient is off there
      EXPECT_NEAR(((V[i + 1].w - V[i - 1].w) / (2 * h) - A[i].w).norm(), 0.0, 2e-4) << i;
    }
    EXPECT_NEAR(((P[i + 1].p - P[i - 1].p) / (2 * h) - V[i].v).norm(), 0.0, 2e-5) << i;
  }
  CompositeHTransformTaskPosition pose = P[n - 1];
  CompositeHTransformTaskVelocity vel, acc;
  for (double t = 3.5 - 2 * h; t < 3.6; t += h) tm->traj(t, pose, vel, acc);
  EXPECT_TRUE(tm->done);
  // Reaching the end sets done and clears planned, so a new move needs another setTraj.
  EXPECT_FALSE(tm->planned);
  EXPECT_NEAR((pose.R - tm->waypoints[2].R).norm(), 0.0, 1e-9);
  // A call long after the end leaves the pose at the last waypoint and all rates at exactly zero.
  tm->traj(10.0, pose, vel, acc);
  EXPECT_NEAR((pose.p - tm->waypoints[2].p).norm(), 0.0, 1e-12);
  EXPECT_EQ(vel.w.norm() + vel.v.norm() + acc.w.norm() + acc.v.norm(), 0.0);
}

TEST(TaskMoveInterpolator, ConstantOrientationStaysAtTheStartRotation) {
  auto tm = std::make_unique<TaskMoveInterpolator>();
  tm->setPeriod(0.001);
  tm->wpCount = 2;
  const Eigen::Matrix3d R = rot(0.8, {0.2, -1, 0.5});
  tm->waypoints[0] = CompositeHTransformTaskPosition(R, Eigen::Vector3d(0, 0, 0));
  tm->waypoints[1] = CompositeHTransformTaskPosition(R, Eigen::Vector3d(0.2, 0, 0));
  const double segTimes[1] = {1.0};
  ASSERT_TRUE(tm->setTraj(0.0, segTimes));
  CompositeHTransformTaskPosition pose;
  CompositeHTransformTaskVelocity vel, acc;
  for (double t = 0.0; t < 1.0; t += 0.01) {
    tm->traj(t, pose, vel, acc);
    EXPECT_NEAR((pose.R - R).norm(), 0.0, 1e-12);
    // Exactly zero, not just small: rounding in the product of the two equal rotations must not
    // turn into a slight rotation of its own.
    EXPECT_EQ(vel.w.norm(), 0.0);
    EXPECT_EQ(acc.w.norm(), 0.0);
  }
}

TEST(TaskMoveInterpolator, RotationBeyondHalfATurnTakesTheShorterWay) {
  auto tm = std::make_unique<TaskMoveInterpolator>();
  tm->setPeriod(0.001);
  tm->wpCount = 2;
  tm->waypoints[0] = CompositeHTransformTaskPosition(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
  // 270° about z is the same orientation as -90°.
  tm->waypoints[1] = CompositeHTransformTaskPosition(rot(1.5 * M_PI, {0, 0, 1}), Eigen::Vector3d::Zero());
  const double segTimes[1] = {2.0};
  ASSERT_TRUE(tm->setTraj(0.0, segTimes));
  CompositeHTransformTaskPosition pose;
  CompositeHTransformTaskVelocity vel, acc;
  for (double t = 0.0; t <= 1.0 + 1e-9; t += 0.001) tm->traj(t, pose, vel, acc);
  const Eigen::Vector3d r = logR(pose.R);
  // After 1 s of 2 the symmetric profile is half way: -90° / 2 = -45° = -0.25·π, so the rate about
  // z is negative as well.
  EXPECT_NEAR(r.z(), -0.25 * M_PI, 1e-9);  // half of the quarter turn the other way
  EXPECT_LT(vel.w.z(), 0.0);
}

TEST(TaskMoveInterpolator, RefusesASteppingSegment) {
  auto tm = std::make_unique<TaskMoveInterpolator>();
  tm->wpCount = 2;
  // Waypoint 0 keeps its default, the identity pose. The positions agree and just the orientation
  // differs by 0.1 rad, so the refusal has to come from the rotation.
  tm->waypoints[1] = CompositeHTransformTaskPosition(rot(0.1, {1, 0, 0}), Eigen::Vector3d::Zero());
  const double segTimes[1] = {0.0};
  EXPECT_FALSE(tm->setTraj(0.0, segTimes));
  EXPECT_FALSE(tm->planned);
}

TEST(RotationVelocityProfileInterpolator, RampOnTheRotationVector) {
  RotationVelocityProfileInterpolator<VelocityProfileInterpolator<3>> jog;
  jog.R0 = LieGroup::Rotation(rot(0.4, {1, 1, 0}));
  const double zero[3] = {0, 0, 0}, to[3] = {0, 0, 0};
  // The rotation vector stays zero for the whole ramp. Its angle is then 0, where a formula that
  // divides by the angle would give NaN; the result must be R0 itself.
  jog.ramp.setRamp(0.0, zero, zero, zero, 0.2, to);
  LieGroup::Rotation R;
  LieGroup::Vector3D w, a;
  jog.traj(0.1, R, w, a);
  EXPECT_NEAR((R - jog.R0).norm(), 0.0, 1e-15);
  EXPECT_EQ(w.norm() + a.norm(), 0.0);

  const double start[3] = {0.1, -0.2, 0.3}, rate[3] = {0.5, 0.2, -0.4};
  // The rate is not parallel to the start vector, so the angular velocity differs from the
  // derivative of the rotation vector. A version that passed the ramp's rate straight through
  // would fail below.
  jog.ramp.setRamp(0.0, start, zero, zero, 0.3, rate);
  const double h = 1e-4;
  for (double t = 0.01; t < 0.6; t += 0.05) {
    LieGroup::Rotation Rm, Rp;
    LieGroup::Vector3D wm, wp, am, ap;
    // The times are taken out of order, t - h, t + h, then t, so a sample must depend on its time
    // alone and not on the call before it.
    jog.traj(t - h, Rm, wm, am);
    jog.traj(t + h, Rp, wp, ap);
    jog.traj(t, R, w, a);
    EXPECT_NEAR((logR(Rm.transpose() * Rp) / (2 * h) - w).norm(), 0.0, 1e-6) << t;
    // The slope of the acceleration steps where the ramp ends at 0.3, so a difference quotient
    // across that point would be off.
    if (std::fabs(t - 0.3) > 2 * h) {
      EXPECT_NEAR(((wp - wm) / (2 * h) - a).norm(), 0.0, 1e-5) << t;
    }
  }
}
