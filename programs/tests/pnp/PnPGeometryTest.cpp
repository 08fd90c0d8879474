// Pick-and-place points and pallet geometry on the real arm model, against
// the arm rebuilt in KDL from its own tables.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <map>
#include <vector>

#include "PnPTestSupport.h"
#include "TestRandom.h"
#include "programs/Pallet.h"
#include "programs/ProgramCommands.h"
#include "programs/ProgramUtils.h"

namespace {

using namespace PnPTesting;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using RP::Pallet;
using RP::PnPBase;
using RP::PnPPoint;
using RP::Point;
using RP::ProgramUtils;
using RP::ToolMoveInfo;

// Checks point parsing, strokes, settings, free points and pallets against tables of expected
// values and against poses worked out separately in KDL. The plain tests need no arm; the fixtures
// add the controller and a KDL arm, and the pallet fixture adds three taught corners with the axes
// they span. A typical case builds joints for a wanted pose, sets TCP and strokes, calls
// ProgramUtils, and compares the written poses with KDL and the solved joints with those poses.
// Many cases end by checking that the shared kinematics is back at the zero TCP, after failures
// too.
constexpr double kPose = 1e-9;     // computed poses against KDL
constexpr double kReached = 2e-4;  // a solution's pose against its target (solver tolerance)

class PnPGeometryTest : public ::testing::Test {
 protected:
  // A reference to an object the fixture does not own, so a TCP left bound in it could carry over
  // into whatever uses it next.
  TOLMZorv::ZorvController& c = controller();
  ZorvTesting::KdlArm kdl;

  Eigen::Matrix4d tcpPose(const Vector6d& q, const double* tcp) const { return kdlTcp(kdl, q, tcp); }
  Vector3d positionAt(const Vector6d& q, const double* tcp) const { return tcpPose(q, tcp).topRightCorner<3, 1>(); }
  Matrix3d rotationAt(const Vector6d& q, const double* tcp) const { return tcpPose(q, tcp).topLeftCorner<3, 3>(); }

  /// The point's joints reach the point's own task pose (checked in KDL).
  void expectReaches(const Point& point, const double* tcp, const char* what) const {
    const Eigen::Matrix4d T = tcpPose(jointsOf(point), tcp);
    EXPECT_LT((T.topRightCorner<3, 1>() - positionOf(point)).norm(), kReached) << what;
    // The norm runs over all nine matrix entries and is about 1.41 times the angle between the
    // rotations, so 2e-4 allows roughly 1.4e-4 rad.
    EXPECT_LT((T.topLeftCorner<3, 3>() - rotationOf(point)).norm(), kReached) << what;
  }
};

// --- value types -------------------------------------------------------------

TEST(PnPPointTest, ReadsJsonInDegreesOrRadians) {
  // Missing entries read as zero, as does a null, and a seventh joint is ignored. Without the
  // radians flag the joints and the last three entries of p are converted, but never the position:
  // 180 becomes pi while 0.1 stays 0.1.
  struct Case {
    const char* json;
    bool radians;
    double q[6];
    double p[6];
  } cases[] = {
      {R"({"q": [90, 0, 0, 0, 0, 0]})", false, {1.5707963267948966, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {R"({"q": [90, -45], "p": [0.1, 0.2, 0.3, 180, 90, -90]})",
       false,
       {1.5707963267948966, -0.7853981633974483, 0, 0, 0, 0},
       {0.1, 0.2, 0.3, 3.141592653589793, 1.5707963267948966, -1.5707963267948966}},
      {R"({"q": [1, 2, 3, 4, 5, 6, 7], "p": [0.1, 0.2, 0.3, 1, 2, 3]})",
       true,
       {1, 2, 3, 4, 5, 6},
       {0.1, 0.2, 0.3, 1, 2, 3}},
      {R"({"p": [0.5, null, 0.25]})", false, {0, 0, 0, 0, 0, 0}, {0.5, 0, 0.25, 0, 0, 0}},
      {R"({})", false, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(k.json, v)) << k.json;
    const Point point(v, k.radians);
    for (int i = 0; i < 6; ++i) {
      EXPECT_DOUBLE_EQ(point.q[i], k.q[i]) << k.json << " q" << i;
      EXPECT_DOUBLE_EQ(point.p[i], k.p[i]) << k.json << " p" << i;
    }
  }
}

TEST(PnPPointTest, MalformedJsonThrowsTheLibrarysError) {
  for (const char* text : {R"({"q": "abc"})", R"({"q": [1, "x"]})", R"({"p": {"a": 1}})", R"([1, 2])", "7"}) {
    Json::Value v;
    // Each text is valid JSON and must parse, so the exception expected below can only come from
    // building the Point out of values of the wrong kind.
    ASSERT_TRUE(Json::Reader().parse(text, v)) << text;
    EXPECT_THROW(Point(v, false), Json::Exception) << text;
  }
}

TEST(PnPPointTest, TaskPointTakesTheZyxAnglesOfTheRotation) {
  const Matrix3d R = zyx(2.5, -0.4, 1.1);
  Point point;
  point.setTaskPoint(TaskPosition(R, Vector3d(0.1, -0.2, 0.3)));
  // Rotations are compared instead of angles because z, y, x and z + pi, pi - y, x + pi describe
  // the same one. The range checked below settles which of the two is stored.
  EXPECT_TRUE(rotationOf(point).isApprox(R, 1e-14));
  EXPECT_DOUBLE_EQ(point.p[0], 0.1);
  EXPECT_DOUBLE_EQ(point.p[2], 0.3);
  EXPECT_GE(point.p[5], 0.0);
  EXPECT_LE(point.p[5], M_PI);
}

TEST(PnPStrokeTest, DirectionTable) {
  // Even codes point along the positive axis and odd ones along the negative. A code outside 0 to
  // 5 gives a zero vector, yet its pallet axis is still z, so the two lookups answer differently
  // for 6, -1 and 1000.
  struct Case {
    int direction;
    int axis[3];
    ToolMoveInfo::Axis palletAxis;
  } cases[] = {
      {0, {0, 0, 1}, ToolMoveInfo::AXIS_Z},    {1, {0, 0, -1}, ToolMoveInfo::AXIS_Z},
      {2, {1, 0, 0}, ToolMoveInfo::AXIS_X},    {3, {-1, 0, 0}, ToolMoveInfo::AXIS_X},
      {4, {0, 1, 0}, ToolMoveInfo::AXIS_Y},    {5, {0, -1, 0}, ToolMoveInfo::AXIS_Y},
      {6, {0, 0, 0}, ToolMoveInfo::AXIS_Z},    {-1, {0, 0, 0}, ToolMoveInfo::AXIS_Z},
      {1000, {0, 0, 0}, ToolMoveInfo::AXIS_Z},
  };
  for (const Case& k : cases) {
    const ToolMoveInfo stroke(k.direction, 0.05, 3, 4, 0, nullptr, nullptr);
    // Starts at 9, a value no row expects, so an entry the getter leaves unwritten fails, even for
    // unknown codes where zeros are due.
    int axis[3] = {9, 9, 9};
    double offset[3] = {9, 9, 9};
    stroke.getDirectionArr(axis);
    stroke.getMoveOffset(offset);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(axis[i], k.axis[i]) << k.direction;
      EXPECT_EQ(offset[i], 0.05 * k.axis[i]) << k.direction;
    }
    EXPECT_EQ(ToolMoveInfo::axisOf(k.direction), k.palletAxis) << k.direction;
  }
}

// The wait kind must match its command; on a mismatch the stroke destroys
// both commands it was given, since no object results that could own them.
TEST(PnPStrokeTest, WaitKindMustMatchItsCommand) {
  // Static because the member functions of a local struct cannot use the enclosing function's
  // automatic variables; it is therefore reset for each case.
  static int destroyed = 0;
  struct CountedWait : RP::Wait {
    CountedWait() : Wait(-1, 1.0) {}
    ~CountedWait() override { ++destroyed; }
  };
  struct CountedWaitFor : RP::WaitFor {
    CountedWaitFor() : WaitFor(-1, 0.1, 0, RP::Operand(), RP::Operand()) {}
    ~CountedWaitFor() override { ++destroyed; }
  };
  struct CountedWaitForDIs : RP::WaitForDIs {
    CountedWaitForDIs() : WaitForDIs(-1, 0.1) {}
    ~CountedWaitForDIs() override { ++destroyed; }
  };
  enum Given { NONE, FOR, FOR_DIS };
  // Kind 1 takes a WaitFor and kind 2 a WaitForDIs; a missing or different command throws. Kind 0
  // accepts a command but destroys it at once, and other kinds, such as 7 and -1, keep whatever
  // they are given.
  struct Case {
    int kind;
    Given given;
    bool throws;
    bool keepsCommand;
  } cases[] = {
      {1, FOR, false, true},     {2, FOR_DIS, false, true}, {1, FOR_DIS, true, false}, {2, FOR, true, false},
      {1, NONE, true, false},    {2, NONE, true, false},    {0, FOR, false, false},    {0, NONE, false, false},
      {7, FOR_DIS, false, true}, {-1, FOR, false, true},
  };
  for (const Case& k : cases) {
    destroyed = 0;
    // The casts give the branches a common type, which two pointers to different derived structs
    // do not have by themselves.
    RP::Command* command = k.given == FOR       ? static_cast<RP::Command*>(new CountedWaitFor)
                           : k.given == FOR_DIS ? static_cast<RP::Command*>(new CountedWaitForDIs)
                                                : nullptr;
    const int given = (command ? 1 : 0) + 1;
    // Only one capture may be open at a time, so both the throwing path and the normal one must
    // fetch the output before the next case begins.
    testing::internal::CaptureStdout();
    if (k.throws) {
      try {
        ToolMoveInfo stroke(0, 0.05, 3, 3, k.kind, command, new CountedWait);
        ADD_FAILURE() << "no throw for kind " << k.kind;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Wait for type error!");
      }
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "ToolMoveInfo Struct : Wait for type error!");
      EXPECT_EQ(destroyed, given) << k.kind;
      continue;
    }
    {
      ToolMoveInfo stroke(0, 0.05, 3, 3, k.kind, command, new CountedWait);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(stroke.waitCommand != nullptr, k.keepsCommand) << k.kind;
      EXPECT_NE(stroke.wait, nullptr);
      EXPECT_EQ(destroyed, command && !k.keepsCommand ? 1 : 0) << k.kind;
    }
    // The block has closed, so the stroke has destroyed what it kept. For kind 0 with a command,
    // the constructor destroyed one object and the destructor the wait, which makes the two that
    // were given.
    EXPECT_EQ(destroyed, given) << k.kind;
  }
}

TEST(PnPSettingsTest, SetConfigTable) {
  const double tcp[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const double points[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  const double tref[6] = {-1, -2, -3, -4, -5, -6};
  // Kind 1 needs tref, and any other nonzero kind needs points. Without its source the kind falls
  // back to 0, and a source the kind does not use is left zeroed: kind 1 with points but no tref
  // stores kind 0 and neither of them.
  struct Case {
    const double* tcp;
    int kind;
    const double (*points)[3];
    const double* tref;
    int wantKind;
    bool wantPoints, wantTref;
  } cases[] = {
      {tcp, 1, points, tref, 1, false, true},     {tcp, 1, points, nullptr, 0, false, false},
      {nullptr, 2, points, tref, 2, true, false}, {tcp, 2, nullptr, tref, 0, false, false},
      {tcp, 5, points, nullptr, 5, true, false},  {tcp, 0, points, tref, 0, false, false},
      {tcp, -3, points, tref, -3, true, false},
  };
  for (const Case& k : cases) {
    PnPBase base;
    base.setConfig(tcp, 1, nullptr, tref, 1, 1);  // stale values that every call must replace
    base.setConfig(k.tcp, k.kind, k.points, k.tref, 7, 2);
    EXPECT_EQ(base.refFrameType, k.wantKind) << k.kind;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(base.tcp[i], k.tcp ? tcp[i] : 0.0);
      EXPECT_EQ(base.refFrameTref[i], k.wantTref ? tref[i] : 0.0) << k.kind;
    }
    // The points hold 1 to 9 row by row, so i = 5 is row 1, column 2 and must be 6.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(base.refFramePoints[i / 3][i % 3], k.wantPoints ? i + 1.0 : 0.0) << k.kind;
    EXPECT_EQ(base.velLevel, 7);
    EXPECT_EQ(base.accLevel, 2);
  }
  const PnPBase fresh;
  EXPECT_EQ(fresh.velLevel, 5);
  EXPECT_EQ(fresh.accLevel, 5);
  EXPECT_EQ(fresh.approach, nullptr);
  EXPECT_EQ(fresh.retract, nullptr);
}

// --- free points -------------------------------------------------------------

// Target from the taught joints; approach and retract offset in the target's
// tool frame and solved from the taught joints.
TEST_F(PnPGeometryTest, FreePointOffsetsInTheToolFrameMatchKdl) {
  ZorvTesting::TestRandom rnd(20260315, "PnPGeometryTest.FreePoint");
  struct Case {
    double tcp[6];
    int approachDir;
    double approachDist;
    int retractDir;
    double retractDist;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0}, 0, 0.05, 1, 0.05},
      {{0.02, -0.01, 0.12, 0.3, -0.2, 0.5}, 2, 0.03, 5, 0.08},
      {{0, 0.05, 0.1, 0, 0.4, 0}, 3, 0.1, 4, 0.02},
      {{-0.03, 0, 0.2, 0.6, 0, -0.3}, 1, 0.04, 0, 0.06},
  };
  for (const Case& k : cases) {
    const Vector6d q = basePosture() + rnd.vector<6>(-0.3, 0.3);
    PnPBase base;
    setStrokes(base, k.tcp, k.approachDir, k.approachDist, k.retractDir, k.retractDist);
    PnPPoint out;
    ASSERT_TRUE(ProgramUtils::calcPnPPoint(c, pointAt(q), &base, out, nullptr)) << k.approachDir;

    const Matrix3d R = rotationAt(q, k.tcp);
    const Vector3d p = positionAt(q, k.tcp);
    // Exact equality holds because the target keeps the taught joints and is not solved again.
    EXPECT_EQ(jointsOf(out.target), q);
    EXPECT_LT((positionOf(out.target) - p).norm(), kPose);
    EXPECT_LT((rotationOf(out.target) - R).norm(), kPose);

    // The axes come from the strokes themselves, so a wrong direction code would not show here;
    // the direction table test covers that.
    int a[3], r[3];
    base.approach->getDirectionArr(a);
    base.retract->getDirectionArr(r);
    // The approach offset is subtracted and the retract offset added. In the second row, code 2
    // puts the approach at p minus 0.03 along tool x, and code 5 puts the retract at p minus 0.08
    // along tool y.
    const Vector3d approachAt = p - R * (k.approachDist * Vector3d(a[0], a[1], a[2]));
    const Vector3d retractAt = p + R * (k.retractDist * Vector3d(r[0], r[1], r[2]));
    EXPECT_LT((positionOf(out.approach) - approachAt).norm(), kPose) << k.approachDir;
    EXPECT_LT((positionOf(out.retract) - retractAt).norm(), kPose) << k.retractDir;
    EXPECT_LT((rotationOf(out.approach) - R).norm(), kPose);
    EXPECT_LT((rotationOf(out.retract) - R).norm(), kPose);
    expectReaches(out.approach, k.tcp, "approach");
    expectReaches(out.retract, k.tcp, "retract");
    EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
  }
}

// Tool z pointing down, approach +z and retract −z by 0.05: both 0.05 m above.
TEST_F(PnPGeometryTest, ToolPointingDownApproachesAndLeavesFromAbove) {
  const double tcp[6] = {0, 0, 0.1, 0, 0, 0};
  const Vector3d above = positionAt(downPosture(), tcp);
  const Matrix3d down = Vector3d(1, -1, -1).asDiagonal();
  const Vector6d q = postureFor(tcp, downPosture(), down, above);
  PnPBase base;
  setStrokes(base, tcp, 0, 0.05, 1, 0.05);
  PnPPoint out;
  ASSERT_TRUE(ProgramUtils::calcPnPPoint(c, pointAt(q), &base, out, nullptr));
  const Vector3d target = positionOf(out.target);
  // Looser than kPose because the taught joints come from a solve, so the tool is vertical only to
  // the solver's precision. A tilt of 2e-5 rad already moves the end of a 0.05 stroke by 1e-6.
  EXPECT_LT((positionOf(out.approach) - (target + Vector3d(0, 0, 0.05))).norm(), 1e-6);
  EXPECT_LT((positionOf(out.retract) - (target + Vector3d(0, 0, 0.05))).norm(), 1e-6);
}

// An unknown direction code moves nothing: approach and retract are the
// target, solved from its own joints.
TEST_F(PnPGeometryTest, UnknownDirectionKeepsTheTarget) {
  const double tcp[6] = {0.01, 0.02, 0.15, 0, 0, 0.3};
  PnPBase base;
  setStrokes(base, tcp, 7, 0.05, -2, 0.05);
  PnPPoint out;
  ASSERT_TRUE(ProgramUtils::calcPnPPoint(c, pointAt(basePosture()), &base, out, nullptr));
  for (const Point* point : {&out.approach, &out.retract}) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(point->p[i], out.target.p[i]);
    // The solve starts at joints that already reach the pose, so it must stay there and not wander
    // to another solution.
    EXPECT_LT((jointsOf(*point) - basePosture()).cwiseAbs().maxCoeff(), 1e-9);
  }
}

// A failed solve is reported; every point is still written.
TEST_F(PnPGeometryTest, UnreachableStrokeIsReported) {
  const double tcp[6] = {0, 0, 0.1, 0, 0, 0};
  // One stroke of 3.0 puts its end out of reach while the other stays short, so a failure is tried
  // once in the approach and once in the retract.
  struct Case {
    double approach, retract;
  } cases[] = {{3.0, 0.05}, {0.05, 3.0}};
  for (const Case& k : cases) {
    PnPBase base;
    setStrokes(base, tcp, 0, k.approach, 0, k.retract);
    PnPPoint out;
    // Overwrites the fresh point's values, so the poses compared below must have been written by
    // the failing call.
    for (double& v : out.approach.p) v = 99.0;
    for (double& v : out.retract.p) v = 99.0;
    bindSharedKinematics(c, tcp);
    EXPECT_FALSE(ProgramUtils::calcPnPPoint(c, pointAt(basePosture()), &base, out, nullptr));
    const Matrix3d R = rotationAt(basePosture(), tcp);
    const Vector3d p = positionAt(basePosture(), tcp);
    EXPECT_LT((positionOf(out.approach) - (p - R * Vector3d(0, 0, k.approach))).norm(), kPose);
    EXPECT_LT((positionOf(out.retract) - (p + R * Vector3d(0, 0, k.retract))).norm(), kPose);
    EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
  }
}

TEST_F(PnPGeometryTest, MissingStrokesAreRefused) {
  PnPBase base;
  PnPPoint out;
  // A fresh base has null strokes, and a null base is refused in the same way. The pallet calls
  // below must refuse before needing usable corners, as this pallet has none taught.
  EXPECT_FALSE(ProgramUtils::calcPnPPoint(c, pointAt(basePosture()), &base, out, nullptr));
  EXPECT_FALSE(ProgramUtils::calcPnPPoint(c, pointAt(basePosture()), nullptr, out, nullptr));
  Pallet pallet;
  std::vector<PnPPoint> list;
  EXPECT_FALSE(ProgramUtils::checkPalletPoints(c, pallet, &base));
  EXPECT_EQ(ProgramUtils::calcPalletPoints(c, pallet, &base, {}, list, nullptr), ProgramUtils::PALLET_NOT_COMPUTED);
}

// --- pallets -----------------------------------------------------------------

/// Three corners with the tool pointing down, turned by theta[i] about the
/// vertical: corner 0 at P, corner 2 at P + edge2, corner 1 at P + edge1.
class PalletTest : public PnPGeometryTest {
 protected:
  const double tcp[6] = {0.01, -0.02, 0.1, 0.05, -0.05, 0.2};
  // Filled by makePallet and read by the axis helpers below, so a test must make its pallet before
  // asking for an axis.
  Vector3d d[3];  // corner positions from KDL

  // Takes the edge to corner 2 before the edge to corner 1, the reverse of the order in which the
  // corners are stored.
  Pallet makePallet(const double* theta, const Vector3d& edge2, const Vector3d& edge1, int size0, int size1,
                    int order) {
    const Vector3d P = positionAt(downPosture(), tcp);
    const Vector3d at[3] = {P, P + edge1, P + edge2};
    Pallet pallet;
    pallet.id = 1;
    pallet.size[0] = size0;
    pallet.size[1] = size1;
    pallet.palletizingOrder = order;
    for (int i = 0; i < 3; ++i) {
      const Matrix3d R = zyx(theta[i], 0, 0) * Vector3d(1, -1, -1).asDiagonal();
      const Vector6d q = postureFor(tcp, downPosture(), R, at[i]);
      pallet.points[i] = pointAt(q);
      // Taken from the solved joints and not from the requested spot, because the solve has a
      // tolerance; otherwise the 1e-9 comparisons would measure the solver's error.
      d[i] = positionAt(q, tcp);
    }
    return pallet;
  }
  Pallet standardPallet(int size0, int size1, int order) {
    const double theta[3] = {0.3, 0.3, 0.3};
    return makePallet(theta, Vector3d(0, 0.1, 0), Vector3d(0.1, 0, 0), size0, size1, order);
  }
  Vector3d axisA() const { return (d[2] - d[0]).normalized(); }
  Vector3d axisB() const { return (d[1] - d[0]).normalized(); }
  // For the standard pallet â is +y and b̂ is +x, so the normal is y × x = -z, the way the tool
  // points.
  Vector3d normal() const { return (d[2] - d[0]).cross(d[1] - d[0]).normalized(); }
};

// The approach code's axis is laid along the matching pallet axis; the tool's
// z (x and y codes) or x axis (z codes) projected across it fixes the turn;
// offsets go along the pallet axes; every solve reaches its pose.
TEST_F(PalletTest, CustomPointIsAlignedWithThePallet) {
  const Pallet pallet = standardPallet(3, 4, 0);
  // Turned, tilted and lifted 0.01 off the corner plane, so aligning it really changes the
  // rotation while the position must stay.
  const Vector6d taught =
      postureFor(tcp, jointsOf(pallet.points[0]), zyx(0.5, 0.1, -0.05) * Vector3d(1, -1, -1).asDiagonal(),
                 d[0] + Vector3d(0.04, 0.03, 0.01));
  const Matrix3d Rt = rotationAt(taught, tcp);
  const Vector3d pt = positionAt(taught, tcp);
  // The column depends on the axis of the approach code and not its sign: codes 2 and 3 both lay
  // tool x along +â. The unknown code 7 counts as z.
  struct Case {
    int approachDir;
    int column;  // the tool axis laid along the pallet
    int retractDir;
  } cases[] = {{2, 0, 0}, {3, 0, 4}, {5, 1, 1}, {4, 1, 2}, {0, 2, 3}, {1, 2, 5}, {7, 2, 0}};
  for (const Case& k : cases) {
    PnPBase base;
    setStrokes(base, tcp, k.approachDir, 0.04, k.retractDir, 0.06);
    PnPPoint out;
    ASSERT_TRUE(ProgramUtils::calcPnPPoint(c, pointAt(taught), &base, out, pallet.points)) << k.approachDir;
    const Matrix3d Rn = rotationOf(out.target);
    const Vector3d along[3] = {axisA(), axisB(), normal()};
    EXPECT_LT((Vector3d(Rn.col(k.column)) - along[k.column]).norm(), 1e-9) << k.approachDir;
    // Orthonormal columns with a positive determinant make a proper rotation; a mirrored frame
    // would pass the first check alone.
    EXPECT_LT((Rn.transpose() * Rn - Matrix3d::Identity()).norm(), 1e-9);
    EXPECT_GT(Rn.determinant(), 0.0);
    // The fixing axis: the tool's z for x and y codes, its x for z codes.
    const int fixing = k.column == 2 ? 0 : 2;
    const Vector3d pallet = along[k.column];
    // Removes the part along the pallet axis, so that the fixing axis is perpendicular to it
    // before being scaled to unit length.
    const Vector3d projected = Vector3d(Rt.col(fixing)) - Rt.col(fixing).dot(pallet) * pallet;
    EXPECT_LT((Vector3d(Rn.col(fixing)) - projected.normalized()).norm(), 1e-9) << k.approachDir;

    int a[3], r[3];
    base.approach->getDirectionArr(a);
    base.retract->getDirectionArr(r);
    // Strokes follow the pallet axes here, not the tool's: approach code 5 gives offA = -0.04 b̂,
    // so the approach lies at pt + 0.04 b̂.
    const Vector3d offA = 0.04 * (a[0] * axisA() + a[1] * axisB() + a[2] * normal());
    const Vector3d offR = 0.06 * (r[0] * axisA() + r[1] * axisB() + r[2] * normal());
    EXPECT_LT((positionOf(out.target) - pt).norm(), kPose);
    EXPECT_LT((positionOf(out.approach) - (pt - offA)).norm(), kPose) << k.approachDir;
    EXPECT_LT((positionOf(out.retract) - (pt + offR)).norm(), kPose) << k.retractDir;
    for (const Point* point : {&out.target, &out.approach, &out.retract}) {
      EXPECT_LT((rotationOf(*point) - Rn).norm(), 1e-12);
      expectReaches(*point, tcp, "pallet custom point");
    }
  }
  EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
}

TEST_F(PalletTest, CornerCheckTakesTheApproachAxisOnly) {
  const double agree[3] = {0.3, 0.3, 0.3};
  // Turning corner 1 by -0.3 makes its tool x (cos 0.3, -sin 0.3, 0), whose product with â = +y is
  // about -0.296. Its tool y gives the same against b̂ = +x, while tool z is unaffected by the
  // turn.
  const double corner1Turned[3] = {0.3, -0.3, 0.3};
  const Vector3d alongY(0, 0.1, 0), alongX(0.1, 0, 0);
  struct Case {
    const double* theta;
    Vector3d edge2, edge1;
    // The retract code must not influence the result: corner1Turned with approach 0 and retract 2
    // passes, although tool x disagrees at corner 1.
    int approachDir, retractDir;
    bool ok;
  } cases[] = {
      // n = y × x = −z: the tool z (down) agrees.
      {agree, alongY, alongX, 0, 2, true},
      {agree, alongY, alongX, 1, 7, true},
      // tool x = (cos 0.3, sin 0.3, 0) · â = +y: positive; tool y · b̂ = +x: positive.
      {agree, alongY, alongX, 2, 0, true},
      {agree, alongY, alongX, 3, 5, true},
      {agree, alongY, alongX, 4, 1, true},
      // Corner 1 turned the other way: its tool x and y disagree.
      {corner1Turned, alongY, alongX, 2, 0, false},
      {corner1Turned, alongY, alongX, 5, 0, false},
      {corner1Turned, alongY, alongX, 0, 2, true},
      // Mirrored layout: n = +z, the tool z points away.
      {agree, alongX, alongY, 0, 0, false},
  };
  for (const Case& k : cases) {
    const Pallet pallet = makePallet(k.theta, k.edge2, k.edge1, 2, 2, 0);
    PnPBase base;
    setStrokes(base, tcp, k.approachDir, 0.05, k.retractDir, 0.05);
    bindSharedKinematics(c, tcp);
    EXPECT_EQ(ProgramUtils::checkPalletPoints(c, pallet, &base), k.ok) << k.approachDir << " " << k.theta[1];
    EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
  }
}

TEST_F(PalletTest, SizeAndOrderChecksLeaveEverythingAsItWas) {
  Pallet pallet = standardPallet(2, 2, 0);
  // Both sizes must be at least 2 and their product at most 10000: 100 x 100 and 5000 x 2 pass,
  // while 100 x 101 = 10100 does not. Sizes are checked before the order, hence code 2 before code
  // 3. The product 2147483647 x 2 does not fit in a 32-bit int and must still be refused.
  struct Case {
    int size0, size1, order, code;
  } cases[] = {
      {1, 5, 0, 2},
      {5, 1, 0, 2},
      {0, 0, 0, 2},
      {-3, -4, 0, 2},
      {400, 250, 0, 2},
      {400, 249, 0, 2},  // the largest pallet the geometry once took
      {100, 101, 0, 2},  // one more than a pallet has
      {99999, 2, 0, 2},
      {2, 50000, 1, 2},
      {2147483647, 2, 0, 2},
      // Sizes accepted (the order check is reached).
      {100, 100, 4, 3},
      {5000, 2, 4, 3},
      {2, 2, -1, 3},
      {3, 3, 7, 3},
  };
  for (const Case& k : cases) {
    pallet.size[0] = k.size0;
    pallet.size[1] = k.size1;
    pallet.palletizingOrder = k.order;
    PnPBase base;
    setStrokes(base, tcp, 0, 0.05, 0, 0.05);
    // A marked entry and a frame of sevens show whether a refused call wrote anything; even
    // clearing the list would count.
    std::vector<PnPPoint> list(1);
    list[0].target.p[0] = 42.0;
    double frame[6] = {7, 7, 7, 7, 7, 7};
    bindSharedKinematics(c, tcp);
    EXPECT_EQ(ProgramUtils::calcPalletPoints(c, pallet, &base, {}, list, frame), k.code)
        << k.size0 << " x " << k.size1 << " order " << k.order;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].target.p[0], 42.0);
    for (double v : frame) EXPECT_EQ(v, 7.0);
    EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
  }
}

TEST(PalletOrderTest, VisitingOrders) {
  // Orders 0 and 2 run the first index fastest, 1 and 3 the second; 2 and 3 go back and forth. In
  // a 3 x 2 grid, order 2 visits (2, 1) at k = 3, where order 0 jumps back to (0, 1).
  struct Case {
    int order, size0, size1;
    std::vector<std::pair<int, int>> visits;
  } cases[] = {
      {0, 2, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {1, 2, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {2, 3, 2, {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}},
      {3, 3, 2, {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {2, 0}, {2, 1}}},
      {0, 3, 2, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
      {1, 3, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
      {2, 2, 3, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 2}, {1, 2}}},
      {3, 2, 3, {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {1, 1}, {1, 0}}},
  };
  for (const Case& k : cases) {
    for (size_t i = 0; i < k.visits.size(); ++i) {
      int i0 = -1, i1 = -1;
      ProgramUtils::visitedPosition(k.order, k.size0, k.size1, int(i), i0, i1);
      EXPECT_EQ(std::make_pair(i0, i1), k.visits[i]) << "order " << k.order << " k " << i;
    }
  }
}

// Every position of a grid in each order: position on the grid spanned by
// the corners (KDL), rotation interpolated between the aligned corners,
// strokes along the pallet axes, every solve reaching its pose, the frame.
TEST_F(PalletTest, GridPositionsMatchTheCornersInEveryOrder) {
  for (int order = 0; order < 4; ++order) {
    const Pallet pallet = standardPallet(3, 2, order);
    PnPBase base;
    setStrokes(base, tcp, 1, 0.05, 0, 0.07);
    std::vector<PnPPoint> list;
    double frame[6];
    ASSERT_EQ(ProgramUtils::calcPalletPoints(c, pallet, &base, {}, list, frame), 0) << order;
    ASSERT_EQ(list.size(), 6u);

    // The aligned corner rotations, from the custom-point path.
    Matrix3d aligned[3];
    for (int i = 0; i < 3; ++i) {
      PnPPoint corner;
      ASSERT_TRUE(ProgramUtils::calcPnPPoint(c, pallet.points[i], &base, corner, pallet.points));
      aligned[i] = rotationOf(corner.target);
    }
    for (int k = 0; k < 6; ++k) {
      int i0, i1;
      ProgramUtils::visitedPosition(order, 3, 2, k, i0, i1);
      // Three positions along the first edge make two steps, so i0 = 1 is halfway; two along the
      // second make one whole step.
      const Vector3d want = d[0] + (i0 / 2.0) * (d[2] - d[0]) + double(i1) * (d[1] - d[0]);
      const PnPPoint& point = list[k];
      EXPECT_LT((positionOf(point.target) - want).norm(), kPose) << order << " " << k;
      // Approach code 1 points along -n and is subtracted, so it ends on the same side as the
      // retract, 0.05 against 0.07 along n.
      EXPECT_LT((positionOf(point.approach) - (want + 0.05 * normal())).norm(), kPose);
      EXPECT_LT((positionOf(point.retract) - (want + 0.07 * normal())).norm(), kPose);
      if (i0 == 0 && i1 == 0) {
        EXPECT_LT((rotationOf(point.target) - aligned[0]).norm(), 1e-9);
      }
      if (i0 == 2 && i1 == 0) {
        EXPECT_LT((rotationOf(point.target) - aligned[2]).norm(), 1e-9);
      }
      // Corner 1 sits at the end of the second index and corner 2 at the end of the first. The far
      // corner is not taught, so only its position has a fixed expectation.
      if (i0 == 0 && i1 == 1) {
        EXPECT_LT((rotationOf(point.target) - aligned[1]).norm(), 1e-9);
      }
      if (i0 == 2 && i1 == 1) {
        // The far corner.
        EXPECT_LT((positionOf(point.target) - (d[0] + (d[2] - d[0]) + (d[1] - d[0]))).norm(), kPose);
      }
      for (const Point* p : {&point.target, &point.approach, &point.retract}) expectReaches(*p, tcp, "grid");
    }
    EXPECT_LT((Vector3d(frame[0], frame[1], frame[2]) - d[0]).norm(), kPose);
    const Matrix3d F = zyx(frame[5], frame[4], frame[3]);
    EXPECT_LT((Vector3d(F.col(0)) - axisA()).norm(), 1e-9);
    EXPECT_LT((Vector3d(F.col(2)) - normal()).norm(), 1e-9);
    // The frame's y is n × â and not b̂, which keeps the frame orthogonal even when the edges do
    // not meet at a right angle.
    EXPECT_LT((Vector3d(F.col(1)) - normal().cross(axisA())).norm(), 1e-9);
    EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
  }
}

// Custom points replace the position of their visiting index only; keys that
// are not visited are ignored; the custom rotation is aligned with the pallet.
TEST_F(PalletTest, CustomPointsReplaceTheirVisitingIndex) {
  const Pallet pallet = standardPallet(2, 2, 0);
  PnPBase base;
  setStrokes(base, tcp, 0, 0.05, 0, 0.05);
  std::vector<PnPPoint> plain;
  ASSERT_EQ(ProgramUtils::calcPalletPoints(c, pallet, &base, {}, plain, nullptr), 0);

  const Vector6d q = postureFor(tcp, jointsOf(pallet.points[0]), zyx(0.9, 0.05, 0) * Vector3d(1, -1, -1).asDiagonal(),
                                d[0] + Vector3d(0.03, 0.02, 0.0));
  const Eigen::Matrix4d T = tcpPose(q, tcp);
  Point custom = pointAt(Vector6d::Zero());  // only its task pose counts
  custom.setTaskPoint(TaskPosition(T.topLeftCorner<3, 3>(), T.topRightCorner<3, 1>()));
  // The four positions are visited as 0 to 3, so only key 1 matches. In order 0 it is grid
  // position (1, 0), where corner 2 would otherwise stand.
  std::map<int, Point> customs = {{1, custom}, {4, pointAt(q)}, {-1, pointAt(q)}, {9, pointAt(q)}};
  std::vector<PnPPoint> list;
  ASSERT_EQ(ProgramUtils::calcPalletPoints(c, pallet, &base, customs, list, nullptr), 0);
  ASSERT_EQ(list.size(), 4u);
  for (int k : {0, 2, 3}) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list[k].target.p[i], plain[k].target.p[i]) << k;
  }
  PnPPoint expected;
  // This point carries the real joints, whereas the custom entry had zeros, so equal rotations
  // confirm that the entry's task pose was used.
  ASSERT_TRUE(ProgramUtils::calcPnPPoint(c, pointAt(q), &base, expected, pallet.points));
  EXPECT_LT((positionOf(list[1].target) - T.topRightCorner<3, 1>()).norm(), kPose);
  EXPECT_LT((rotationOf(list[1].target) - rotationOf(expected.target)).norm(), 1e-9);
  expectReaches(list[1].target, tcp, "custom");
}

// A failed solve stops at its position with the code of the failing point;
// the earlier points stay, the frame is written, the shared kinematics ends
// at the zero TCP.
TEST_F(PalletTest, FailuresStopAtTheirPosition) {
  const Pallet pallet = standardPallet(2, 2, 0);
  Point far;
  far.p[0] = 2.5;  // beyond reach
  // The hundred thousands name the solve that failed, 1 for target, 2 for approach and 3 for
  // retract, and the rest is the position: 100002 is the target at index 2, with the points at 0
  // and 1 kept. A position whose approach or retract fails is not kept at all.
  struct Case {
    std::map<int, Point> customs;
    double approach, retract;
    int code;
    size_t kept;
  } cases[] = {
      {{{2, far}}, 0.05, 0.05, 100002, 2},
      {{}, 3.0, 0.05, 200000, 0},
      {{}, 0.05, 3.0, 300000, 0},
  };
  for (const Case& k : cases) {
    PnPBase base;
    setStrokes(base, tcp, 1, k.approach, 0, k.retract);
    std::vector<PnPPoint> list;
    double frame[6] = {7, 7, 7, 7, 7, 7};
    bindSharedKinematics(c, tcp);
    EXPECT_EQ(ProgramUtils::calcPalletPoints(c, pallet, &base, k.customs, list, frame), k.code);
    EXPECT_EQ(list.size(), k.kept);
    EXPECT_LT((Vector3d(frame[0], frame[1], frame[2]) - d[0]).norm(), kPose);
    EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
  }
}

// Corners on one line (corner 1 taught at corner 0): b̂ and n are zero. With
// a z code the aligned rotation is zero and no pose can be solved; with an x
// code the tool still lines up with â and the rows collapse onto one line.
TEST_F(PalletTest, CollinearCornersLeaveItToTheSolves) {
  Pallet pallet = standardPallet(2, 2, 0);
  pallet.points[1] = pallet.points[0];
  struct Case {
    int approachDir;
    int code;
    size_t points;
    bool check;
  } cases[] = {{0, 100000, 0, false}, {2, 0, 4, true}};
  for (const Case& k : cases) {
    PnPBase base;
    setStrokes(base, tcp, k.approachDir, 0.05, 0, 0.05);
    std::vector<PnPPoint> list;
    double frame[6];
    EXPECT_EQ(ProgramUtils::calcPalletPoints(c, pallet, &base, {}, list, frame), k.code) << k.approachDir;
    ASSERT_EQ(list.size(), k.points);
    // The frame must hold finite numbers even though its normal has no length, so nothing may
    // divide by that length unguarded.
    for (double v : frame) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(ProgramUtils::checkPalletPoints(c, pallet, &base), k.check);
    if (k.points == 4) {
      // In order 0, index 2 is grid position (0, 1), one step along the zero edge from index 0, so
      // both share the same target.
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(list[2].target.p[i], list[0].target.p[i], 1e-12);
    }
    EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
  }
}

}  // namespace
