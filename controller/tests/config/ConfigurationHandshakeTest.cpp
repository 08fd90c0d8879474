// TCP and reference-frame reservations applied by the real-time cycle between
// moves, the frame constructions against independent computations, and the
// refusals with their texts and events.
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "ControllerFixture.h"
#include "controller/PoseBounds.h"

namespace ZorvTesting {
namespace {

using namespace TOLMZorv;
using LieGroup::Displacement;
using LieGroup::HTransform;
using ZorvSimulation::RecordedEvent;

// Builds an expected event so that whole lists compare with ==. For a frame refusal, value holds
// the frame type asked for and third the reason; applied events leave third at 0.
RecordedEvent config(int code, int subject, int value, int third = 0) {
  return {EVT_TYPE_ROBOT_STATUS, code, subject, value, third, 0.0};
}

// These tests tick the cycle by hand: a reserve call stores a request, applyConfiguration releases
// it, and a later tick on the same thread puts it into effect. Checks placed between those steps
// therefore see a fixed state.
class HandshakeTest : public ControllerTest {
 protected:
  // Must run before the base class's TearDown, because the resets still need the controller and a
  // loop that ticks.
  void TearDown() override {
    // Every test leaves the base frame and no TCP behind.
    ZorvController& c = *controller;
    // Reservations are refused while a move runs, so a test that ended early with one under way
    // would otherwise lose the two resets below.
    runUntilIdle(3.0);
    c.reserveResetTCP();
    c.reserveResetReferenceFrame();
    c.applyConfiguration();
    // The resets are only requests until a cycle takes them up.
    loop->tick();
    ControllerTest::TearDown();
  }

  // Returns the applied and refused events in recorded order, leaving out moves and everything
  // else. Nothing is cleared here, so the expected lists have to cover the test from its start.
  std::vector<RecordedEvent> configEvents() {
    recorder->settle();
    std::vector<RecordedEvent> out;
    for (const auto& e : recorder->events())
      if (e.code == EVT_CONFIG_APPLIED || e.code == EVT_CONFIG_REFUSED) out.push_back(e);
    return out;
  }

  // The move lasts 0.2 s: long enough to be still running after the 0.05 s a test lets pass, and
  // well within the 3 s allowed for becoming idle.
  void startShortMove() {
    Vector6d target = startPose();
    target[0] += 0.05;
    startTimedJointMove(target, 0.2);
  }

  // Ends the capture, so each call needs its own CaptureStdout before it. The flush brings in text
  // still held in the stdio buffer.
  static std::string captured() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

// Follows configStatus through one request: 1 once reserved, 2 once the apply is asked for, and
// back to 0 after the cycle has applied it.
TEST_F(HandshakeTest, TcpIsAppliedByTheNextIdleCycle) {
  ZorvController& c = *controller;
  const double tcp[6] = {0, 0, 0.1, 0, 0, 0};
  ASSERT_TRUE(c.reserveSetDefaultTCP(tcp, false));
  EXPECT_EQ(c.configStatus, 1);
  EXPECT_EQ(c.configTypes, 1);
  // Without waiting, the call only marks the request and returns false, since no tick has come yet
  // to apply it.
  EXPECT_FALSE(c.applyConfiguration(false));
  EXPECT_EQ(c.configStatus, 2);
  EXPECT_FALSE(c.isConfigurationApplied());
  loop->tick();
  EXPECT_TRUE(c.isConfigurationApplied());
  EXPECT_EQ(c.configTypes, 0);
  // The transform holds the reserved 0.1 m plus a fixed 0.061 m along z, which is there even with
  // a zero TCP. getCurrentTCP includes that offset, getDefaultTCP gives back the bare 0.1.
  EXPECT_NEAR(c.robot.tcpTransform(2, 3), 0.161, 1e-15);
  double current[6];
  ASSERT_TRUE(c.getCurrentTCP(current));
  EXPECT_NEAR(current[2], 0.161, 1e-15);
  double def[6];
  ASSERT_TRUE(c.getDefaultTCP(def));
  EXPECT_EQ(def[2], 0.1);
  EXPECT_EQ(configEvents(), (std::vector<RecordedEvent>{config(EVT_CONFIG_APPLIED, CFG_TCP, 0),
                                                        config(EVT_CONFIG_APPLIED, CFG_COLLISION, 0)}));

  // Nothing reserved: returns at once, applied.
  EXPECT_TRUE(c.applyConfiguration(true, 1.0));

  // Compensation applied, then revoked before the apply: uncompensated.
  const double comp[6] = {0.01, 0.02, 0.03, 0, 0, 0.1};
  ASSERT_TRUE(c.reserveApplyTCPCompensation(comp));
  c.applyConfiguration();
  loop->tick();
  double got[6];
  EXPECT_TRUE(c.getTCPCompensation(got));
  EXPECT_EQ(got[5], 0.1);
  // Offset, default TCP and compensation add up along z: 0.061 + 0.1 + 0.03 = 0.191.
  EXPECT_NEAR(c.robot.tcpTransform(2, 3), 0.191, 1e-15);
  ASSERT_TRUE(c.reserveApplyTCPCompensation(nullptr));
  ASSERT_TRUE(c.reserveRevokeTCPCompensation());
  c.applyConfiguration();
  loop->tick();
  EXPECT_FALSE(c.getTCPCompensation(got));
  // The array still held the earlier compensation, so this shows that the getter writes zeros even
  // when it returns false.
  for (double v : got) EXPECT_EQ(v, 0.0);
  EXPECT_NEAR(c.robot.tcpTransform(2, 3), 0.161, 1e-15);

  // The tool transform: rotation Rz(w)·Ry(v)·Rx(u), read back as u, v, w.
  const double turned[6] = {0.01, -0.02, 0.05, 0.3, -0.4, 1.2};
  ASSERT_TRUE(c.reserveSetDefaultTCP(turned, true));
  c.applyConfiguration();
  loop->tick();
  // Built with Eigen alone, so that an error in the controller's own angle conversion cannot
  // cancel itself out.
  const Eigen::Matrix3d R =
      (Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitY()) *
       Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  EXPECT_LT((c.robot.tcpTransform.R() - R).cwiseAbs().maxCoeff(), 1e-14);
  ASSERT_TRUE(c.getCurrentTCP(current));
  // Only the angles are compared, as the position carries the fixed offset. With v = -0.4 inside a
  // quarter turn, and u and w within a half turn, the three angles have a single solution and must
  // come back unchanged.
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(current[i], turned[i], 1e-12);
}

TEST_F(HandshakeTest, ApplyWaitsForTheMoveToEnd) {
  ZorvController& c = *controller;
  const double tcp[6] = {0, 0, 0.2, 0, 0, 0};
  // Both reservations are made while idle; the same calls are refused once the move runs.
  ASSERT_TRUE(c.reserveSetDefaultTCP(tcp, false));
  const Displacement p1(0.1, 0, 0), p2(0.4, 0, 0), p3(0.1, 0.5, 0);
  ASSERT_TRUE(c.reserveSetReferenceFramePlanar(p1, p2, p3));
  // The types add up as bits: 1 for the TCP and 2 for the frame, so both pending give 3.
  EXPECT_EQ(c.configTypes, 3);

  // A move accepted but not yet taken up already counts as running.
  startShortMove();
  c.applyConfiguration(false);
  loop->tick();
  // Still 2 after a tick: the request stays pending and is not dropped because of the move.
  EXPECT_EQ(c.configStatus, 2);
  EXPECT_EQ(c.cmode, CMODE_JOINT_TIMED);
  loop->run(0.05);
  ASSERT_TRUE(c.moving);

  // Reservations are refused during the move; a getter does not wait for it.
  ::testing::internal::CaptureStdout();
  // This refusal prints its line but adds no configuration event; the planar one below does both,
  // as the event list at the end shows.
  EXPECT_FALSE(c.reserveResetTCP());
  EXPECT_FALSE(c.reserveSetReferenceFramePlanar(p1, p2, p3));
  // The waiting form blocks this thread, which is also the one that ticks, so it can only run into
  // its 0.01 s limit. The timeout does not cancel the request: the status is still 2 afterwards.
  EXPECT_FALSE(c.applyConfiguration(true, 0.01));
  EXPECT_EQ(captured(),
            "ZorvController : Reset TCP failed. The robot is already moving!\n"
            "ZorvController : Change Reference Frame Planar failed. The robot is already moving!\n"
            "ZorvController: Timeout for Applying Configuration! [status=2, types=3]\n");
  double def[6];
  ASSERT_TRUE(c.getDefaultTCP(def));
  EXPECT_EQ(def[2], 0.0);  // still the applied one
  EXPECT_EQ(c.configStatus, 2);
  EXPECT_NEAR(c.robot.tcpTransform(2, 3), 0.061, 1e-15);

  ASSERT_TRUE(runUntilIdle(3.0));
  // One tick after the robot is idle is enough for the pending request to be applied without
  // asking again.
  loop->tick();
  EXPECT_TRUE(c.isConfigurationApplied());
  // 0.2 reserved plus the fixed 0.061.
  EXPECT_NEAR(c.robot.tcpTransform(2, 3), 0.261, 1e-15);
  EXPECT_EQ(c.refFrameSetting.type, 2);
  // TCP first, then the frame, in one cycle; the refusal event of the moving
  // planar reservation before them.
  EXPECT_EQ(configEvents(), (std::vector<RecordedEvent>{config(EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 2, 1),
                                                        config(EVT_CONFIG_APPLIED, CFG_TCP, 0),
                                                        config(EVT_CONFIG_APPLIED, CFG_REFERENCE_FRAME, 2)}));
  // Two events with the finish as the last: the waiting configuration neither broke off the move
  // nor started another.
  const auto moves = recorder->events(EVT_TYPE_CONTROL, EVT_JOINT_MOVE);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].sub, PHASE_FINISHED);
}

TEST_F(HandshakeTest, AppliedFrameChangesTheTaskPoseAsTheTransformSays) {
  ZorvController& c = *controller;
  // Brings the task pose up to date while the base frame still applies; it is the reference for
  // the comparison below.
  loop->tick();
  const Eigen::Matrix3d R0 = c.taskCurrentPose.R;
  const Eigen::Vector3d p0 = c.taskCurrentPose.p;
  const double frame[6] = {0.2, -0.1, 0.3, 0.4, -0.3, 2.0};
  const double points[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // Type 1 takes the frame from the six numbers. The points are passed along only to show that the
  // raw record keeps them while the applied setting does not.
  ASSERT_TRUE(c.reserveSetReferenceFrame(1, points, frame));
  c.applyConfiguration();
  loop->tick();
  const Eigen::Matrix3d Rf =
      (Eigen::AngleAxisd(2.0, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitY()) *
       Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  const Eigen::Vector3d tf(0.2, -0.1, 0.3);
  // A second tick, so that the pose compared is computed with the new frame already in place,
  // whatever the order of steps within one cycle.
  loop->tick();
  // A point p0 of the base frame reads Rf^T (p0 - tf) in the new one. The tolerance is wider than
  // for pure arithmetic because the two poses come from different ticks of the simulated arm.
  EXPECT_LT((c.taskCurrentPose.p - Rf.transpose() * (p0 - tf)).cwiseAbs().maxCoeff(), 2e-6);
  EXPECT_LT((c.taskCurrentPose.R - Rf.transpose() * R0).cwiseAbs().maxCoeff(), 2e-6);

  int type;
  double gotPoints[3][3], gotFrame[6];
  ASSERT_TRUE(c.getReferenceFrame(type, gotPoints, gotFrame));
  EXPECT_EQ(type, 1);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(gotFrame[i], frame[i], 1e-12) << i;
  EXPECT_EQ(gotPoints[2][2], 0.0);   // a direct frame has no teaching points
  EXPECT_EQ(c.refFrameRaw.type, 1);  // the request as given
  EXPECT_EQ(c.refFrameRaw.points[2][2], 9.0);
  EXPECT_EQ(c.refFrameRaw.frame[5], 2.0);

  // Refused requests leave the raw request alone.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(c.reserveSetReferenceFrame(1, points, nullptr));
  EXPECT_FALSE(c.reserveSetReferenceFrame(2, nullptr, frame));
  // An unknown type prints its line but records no event: five refusals here, four refused events
  // in the list below.
  EXPECT_FALSE(c.reserveSetReferenceFrame(4, points, frame));
  const double line[3][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  // The same collinear points fail for both the circle and the plane; the texts differ, the reason
  // code in the events is 2 for both.
  EXPECT_FALSE(c.reserveSetReferenceFrame(3, line, nullptr));
  EXPECT_FALSE(c.reserveSetReferenceFrame(2, line, nullptr));
  EXPECT_EQ(captured(),
            "ZorvController : setReferenceFrame(direct) failed. Parameter error called.\n"
            "ZorvController : setReferenceFrame(planar) failed. Parameter error called.\n"
            "ZorvController : setReferenceFrame Type Error (4)!\n"
            "ZorvController : Change Reference Frame failed. The three points cannot decide a circle!\n"
            "ZorvController : Change Reference Frame failed. The three points are on one straight line!\n");
  // No refused call left a reservation behind, so a later apply has nothing to take up.
  EXPECT_EQ(c.configStatus, 0);
  EXPECT_EQ(c.refFrameRawReserved.type, 1);
  EXPECT_EQ(c.refFrameRawReserved.frame[0], 0.2);
  // The last number is the reason: 3 for a missing array, 2 for points that define no frame. The
  // planar refusal during a move, in the test above, carries 1.
  EXPECT_EQ(configEvents(), (std::vector<RecordedEvent>{config(EVT_CONFIG_APPLIED, CFG_REFERENCE_FRAME, 1),
                                                        config(EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 1, 3),
                                                        config(EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 2, 3),
                                                        config(EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 3, 2),
                                                        config(EVT_CONFIG_REFUSED, CFG_REFERENCE_FRAME, 2, 2)}));

  // Nine zero coordinates mean the base frame.
  const double zeros[3][3] = {};
  // Three coincident points span no plane, yet this is not refused as degenerate; the setting is
  // stored as type 0 although type 2 was asked for.
  ASSERT_TRUE(c.reserveSetReferenceFrame(2, zeros, nullptr));
  c.applyConfiguration();
  loop->tick();
  EXPECT_EQ(c.refFrameSetting.type, 0);
  EXPECT_TRUE(c.robot.refFrameTransform.isIdentity(0.0));
}

TEST_F(HandshakeTest, PlanarAndCircularFramesMatchIndependentConstructions) {
  ZorvController& c = *controller;
  // Filled with nines so that the zeros expected below must have been written by the call.
  double frame[6] = {9, 9, 9, 9, 9, 9};
  const double unit[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  ASSERT_TRUE(c.checkReferenceFrame(2, unit, frame));
  for (double v : frame) EXPECT_NEAR(v, 0.0, 1e-15);
  double untouched[6] = {7, 7, 7, 7, 7, 7};
  // Type 1 has nothing to compute from points: the call returns false and leaves the array alone.
  // Type 0 needs no points and writes the zero frame.
  EXPECT_FALSE(c.checkReferenceFrame(1, unit, untouched));
  EXPECT_EQ(untouched[0], 7.0);
  EXPECT_TRUE(c.checkReferenceFrame(0, nullptr, untouched));
  EXPECT_EQ(untouched[0], 0.0);

  // The fixed seed gives the same points on each run, so a failing trial can be repeated.
  std::mt19937 rng(20261214);
  std::printf("seed 20261214\n");
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 50; ++trial) {
    double pts[3][3];
    for (auto& row : pts)
      for (double& v : row) v = u(rng);
    const Eigen::Vector3d a(pts[0][0], pts[0][1], pts[0][2]), b(pts[1][0], pts[1][1], pts[1][2]),
        d(pts[2][0], pts[2][1], pts[2][2]);
    const Eigen::Vector3d n = (b - a).cross(d - a);
    // The norm is twice the triangle's area. Nearly collinear points are skipped because their
    // plane and circle centre are badly conditioned and would swamp the tolerances.
    if (n.norm() < 1e-3) continue;

    // Planar: origin at the first point, x towards the second, the third on
    // the positive-y side of the plane z = 0.
    double planar[6];
    ASSERT_TRUE(c.checkReferenceFrame(2, pts, planar));
    Eigen::Matrix3d R = (Eigen::AngleAxisd(planar[5], Eigen::Vector3d::UnitZ()) *
                         Eigen::AngleAxisd(planar[4], Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(planar[3], Eigen::Vector3d::UnitX()))
                            .toRotationMatrix();
    Eigen::Vector3d origin(planar[0], planar[1], planar[2]);
    EXPECT_LT((origin - a).norm(), 1e-12);
    EXPECT_LT((R.col(0) - (b - a).normalized()).norm(), 1e-9);
    const Eigen::Vector3d local3 = R.transpose() * (d - a);
    EXPECT_NEAR(local3.z(), 0.0, 1e-9);
    EXPECT_GT(local3.y(), 0.0);
    // The angle about z is kept within [0, pi], although x may point towards negative y. The other
    // solution of the same rotation serves then: for an x axis along (0, -1, 0), w = pi/2 with v =
    // pi replaces w = -pi/2 with v = 0.
    EXPECT_GE(planar[5], 0.0);
    EXPECT_LE(planar[5], M_PI);

    // Circular: the centre solves |c−a| = |c−b| = |c−d| in the plane of the
    // points; x towards the first point, the second at a positive angle.
    Eigen::Matrix3d A;
    // Squaring |c-a| = |c-b| cancels |c|^2 and leaves 2(b-a).c = |b|^2 - |a|^2, and likewise for
    // d; the third row keeps c in the plane. For a = (1,0,0), b = (0,1,0), d = (-1,0,0) the right
    // side is all zero and the centre is the origin.
    A.row(0) = 2.0 * (b - a).transpose();
    A.row(1) = 2.0 * (d - a).transpose();
    A.row(2) = n.transpose();
    const Eigen::Vector3d rhs(b.squaredNorm() - a.squaredNorm(), d.squaredNorm() - a.squaredNorm(), n.dot(a));
    const Eigen::Vector3d centre = A.inverse() * rhs;
    double circular[6];
    ASSERT_TRUE(c.checkReferenceFrame(3, pts, circular));
    R = (Eigen::AngleAxisd(circular[5], Eigen::Vector3d::UnitZ()) *
         Eigen::AngleAxisd(circular[4], Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(circular[3], Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    origin = Eigen::Vector3d(circular[0], circular[1], circular[2]);
    // Thin triangles put the centre far away, where rounding errors grow with it: a centre 50 m
    // off is allowed 5e-7 m instead of 1e-8.
    const double scale = std::max(1.0, centre.norm());
    EXPECT_LT((origin - centre).norm(), 1e-8 * scale) << trial;
    EXPECT_LT((R.col(0) - (a - centre).normalized()).norm(), 1e-8 * scale);
    const Eigen::Vector3d local2 = R.transpose() * (b - centre);
    EXPECT_NEAR(local2.z(), 0.0, 1e-8 * scale);
    EXPECT_GT(local2.y(), 0.0);

    // Reserving it and applying gives the same frame.
    const Displacement P1(a), P2(b), P3(d);
    // Goes through the reserve, apply and tick path as well, so that the frame the cycle uses is
    // compared with the same independent centre.
    ASSERT_TRUE(c.reserveSetReferenceFrameCircular(P1, P2, P3));
    c.applyConfiguration();
    loop->tick();
    int type;
    Displacement q1, q2, q3;
    HTransform applied;
    ASSERT_TRUE(c.getReferenceFrame(type, q1, q2, q3, applied));
    EXPECT_EQ(type, 3);
    // Compared exactly: the teaching points come back as given, not recomputed from the frame.
    EXPECT_EQ(q2, P2);
    EXPECT_LT((applied.p() - centre).norm(), 1e-8 * scale);
    EXPECT_LT((applied.R() - R).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(c.refFrameRaw.type, 3);
    EXPECT_EQ(c.refFrameRaw.points[1][0], b.x());
  }
  const Displacement o(0, 0, 0), x(1, 0, 0), xx(2, 0, 0);
  EXPECT_FALSE(c.reserveSetReferenceFramePlanar(o, x, xx));
  EXPECT_EQ(c.configStatus, 0);
}

TEST_F(HandshakeTest, DirectFrameMustBeARotation) {
  ZorvController& c = *controller;
  HTransform skew = HTransform(Eigen::Matrix4d::Identity());
  // The second column becomes (0.5, 1, 0), neither of unit length nor at right angles to the
  // first, so the matrix is no rotation.
  skew(0, 1) = 0.5;
  EXPECT_FALSE(c.reserveSetReferenceFrameDirect(skew));
  EXPECT_TRUE(c.reserveSetReferenceFrameDirect(HTransform(Eigen::Matrix4d::Zero())));  // all zero: base
  EXPECT_EQ(c.refFrameSettingReserved.type, 0);
  HTransform shifted = HTransform(Eigen::Matrix4d::Identity());
  shifted(1, 3) = 0.25;
  // Replaces the base-frame reservation just made; no apply came in between, so only this one
  // takes effect.
  ASSERT_TRUE(c.reserveSetReferenceFrameDirect(shifted));
  c.applyConfiguration();
  loop->tick();
  int type;
  Displacement pts[3];
  HTransform applied;
  ASSERT_TRUE(c.getReferenceFrame(type, pts, applied));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(applied(1, 3), 0.25);
  EXPECT_EQ(c.refFrameRaw.frame[1], 0.25);  // the raw record describes it
}

// Every pose the handshake keeps is checked against the bounds of
// PoseBounds.h before anything is reserved: a refusal changes nothing and its
// line names the value and the bound. Values just inside the bounds are taken.
TEST_F(HandshakeTest, PosesOutsideTheirBoundsAreRefusedAndNamed) {
  ZorvController& c = *controller;
  const double kTurn = 2.0 * M_PI;
  // Still a finite number, so it has to be caught by the bound and not by the check for finite
  // values.
  const double big = 1e308;
  struct Row {
    const char* what;
    std::function<bool()> reserve;
    // Rows that are taken carry a null text; the loop must leave them before it searches the
    // output.
    bool taken;
    const char* named;  ///< in the refusal line
  };
  const double frameFar[6] = {-1e6, 0, 0, 0, 0, 0};
  // The position is well inside the workspace, so only the angle can cause the refusal.
  const double frameTurned[6] = {0.1, 0, 0.2, 0, 0, 1e6};
  // Together with the refused 6 m and 7 m rows this brackets the workspace bound. A full turn is
  // still accepted as an angle.
  const double frameInside[6] = {4.99, -4.99, 0.3, 0, 0, kTurn};
  const double pointsFar[3][3] = {{0, 0, 0}, {6, 0, 0}, {0, 1, 0}};
  // Nearly on one line: the circle through them is centred about 1e4 m away.
  const double pointsThin[3][3] = {{0, 0, 0}, {1, 0, 0}, {2, 1e-4, 0}};
  const Row rows[] = {
      {"TCP far along y",
       [&] {
         const double t[6] = {0, big, 0, 0, 0, 0};
         return c.reserveSetDefaultTCP(t, true);
       },
       false, "y = 1e+308 m lies outside the tool bound"},
      {"TCP turned by 1e6 rad",
       [&] {
         const double t[6] = {0, 0, 0, 1e6, 0, 0};
         return c.reserveSetDefaultTCP(t, true);
       },
       false, "u = 1e+06 rad lies outside the angle bound"},
      {"TCP just beyond 2 m",
       [&] {
         const double t[6] = {0, 0, 2.001, 0, 0, 0};
         return c.reserveSetDefaultTCP(t, true);
       },
       false, "tool bound of +-2 m"},
      {"TCP just inside",
       [&] {
         // Exactly 2 m and exactly one full turn are taken: both bounds include their end values.
         const double t[6] = {2, -2, 2, kTurn, -kTurn, 0};
         return c.reserveSetDefaultTCP(t, true);
       },
       true, nullptr},
      {"TCP as the handshake's own example",
       [&] {
         const double t[6] = {0, 0, 0.1, 0, 0, 0};
         return c.reserveSetDefaultTCP(t, true);
       },
       true, nullptr},
      {"compensation far",
       [&] {
         const double t[6] = {0, 0, -3, 0, 0, 0};
         return c.reserveApplyTCPCompensation(t);
       },
       false, "z = -3 m lies outside the tool bound"},
      {"compensation not a number",
       [&] {
         // Comparisons with NaN are false, so a plain test for being beyond a bound would let it
         // through; the refusal has its own wording.
         const double t[6] = {0, 0, 0, 0, std::nan(""), 0};
         return c.reserveApplyTCPCompensation(t);
       },
       false, "v = nan is not a finite number"},
      {"frame a million metres away", [&] { return c.reserveSetReferenceFrame(1, nullptr, frameFar); }, false,
       "x = -1e+06 m lies outside the workspace bound"},
      {"frame turned by 1e6 rad", [&] { return c.reserveSetReferenceFrame(1, nullptr, frameTurned); }, false,
       "w = 1e+06 rad lies outside the angle bound"},
      {"frame just inside", [&] { return c.reserveSetReferenceFrame(1, nullptr, frameInside); }, true, nullptr},
      {"frame transform far away",
       [&] {
         HTransform T = HTransform(Eigen::Matrix4d::Identity());
         T(2, 3) = 7.0;
         return c.reserveSetReferenceFrameDirect(T);
       },
       false, "z = 7 m lies outside the workspace bound"},
      {"teaching point far away", [&] { return c.reserveSetReferenceFrame(2, pointsFar, nullptr); }, false,
       "teaching point's x = 6 m lies outside the workspace bound"},
      {"circle through nearly collinear points", [&] { return c.reserveSetReferenceFrame(3, pointsThin, nullptr); },
       false, "circle centre's"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Copied afresh for each row, because an accepted row changes the reservation and leaves it
    // pending. A refused row is measured against whatever the rows before it left, not against an
    // empty state.
    const ZorvController::TCPSetting tcp = c.tcpSettingReserved;
    const auto frame = c.refFrameSettingReserved.frame;
    const int status = c.configStatus;
    ::testing::internal::CaptureStdout();
    const bool taken = row.reserve();
    const std::string out = captured();
    EXPECT_EQ(taken, row.taken) << out;
    if (row.taken) continue;
    EXPECT_NE(out.find(row.named), std::string::npos) << out;
    EXPECT_EQ(c.configStatus, status);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(c.tcpSettingReserved.defaultTcp[i], tcp.defaultTcp[i]);
      EXPECT_EQ(c.tcpSettingReserved.compensation[i], tcp.compensation[i]);
    }
    EXPECT_EQ(c.refFrameSettingReserved.frame, frame);
  }
  // The kept TCP angles are wrapped into (-pi, pi]: the same rotation.
  const double turned[6] = {0, 0, 0.1, 3.5, -3.5, kTurn};
  // 3.5 lies beyond pi and is kept as 3.5 - 2 pi, about -2.783; -3.5 becomes about 2.783, and the
  // full turn becomes 0.
  ASSERT_TRUE(c.reserveSetDefaultTCP(turned, true));
  EXPECT_NEAR(c.tcpSettingReserved.defaultTcp[3], 3.5 - kTurn, 1e-12);
  EXPECT_NEAR(c.tcpSettingReserved.defaultTcp[4], kTurn - 3.5, 1e-12);
  EXPECT_NEAR(c.tcpSettingReserved.defaultTcp[5], 0.0, 1e-12);
  // The interval is open at -pi, so both half turns map to +pi and one orientation has one stored
  // value.
  EXPECT_EQ(PoseBounds::wrapAngle(M_PI), M_PI);
  EXPECT_EQ(PoseBounds::wrapAngle(-M_PI), M_PI);
}

}  // namespace
}  // namespace ZorvTesting
