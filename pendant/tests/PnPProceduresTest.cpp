// Pick-and-place, pallet and constant-velocity check procedures called by a
// wire-format pendant over TCP. Poses are checked against the arm built a
// second time in KDL; the constant-velocity answers against the controller's
// own check run on a controller of the test's.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "PnPTestSupport.h"
#include "ProcedureTestSupport.h"

using namespace PendantTest;
using PnPTesting::Vector6d;
using TOLMZorv::ZorvController;

namespace {

constexpr double kDeg = 57.29577951308232;
const double kTcp[6] = {0.01, -0.02, 0.1, 0.05, -0.05, 0.2};  // m, rad

Json::Value degrees(const double* v, int n, int firstAngle) {
  Json::Value a(Json::arrayValue);
  for (int i = 0; i < n; ++i) a.append(i >= firstAngle ? v[i] * kDeg : v[i]);
  return a;
}

Json::Value pointJson(const Vector6d& q) {
  Json::Value p;
  p["q"] = degrees(q.data(), 6, 0);
  p["p"] = numbers({0, 0, 0, 0, 0, 0});
  return p;
}

Json::Value stroke(int direction, double distance) {
  Json::Value s;
  s["direction"] = direction;
  s["distance"] = distance;
  return s;
}

/// The pose answer's joints, through KDL with the TCP, give its "p" (within
/// the inverse kinematics' tolerance for the solved approach and retract).
constexpr double kReached = 2e-4;
void expectPoseAgreesWithKdl(const Json::Value& pose, const char* what) {
  static const ZorvTesting::KdlArm kdl;
  ASSERT_EQ(pose["q"].size(), 6u) << what;
  ASSERT_EQ(pose["p"].size(), 6u) << what;
  Vector6d q;
  for (int i = 0; i < 6; ++i) q[i] = pose["q"][i].asDouble() / kDeg;
  const Eigen::Matrix4d T = PnPTesting::kdlTcp(kdl, q, kTcp);
  const Eigen::Vector3d p(pose["p"][0].asDouble(), pose["p"][1].asDouble(), pose["p"][2].asDouble());
  const Eigen::Matrix3d R =
      PnPTesting::zyx(pose["p"][5].asDouble() / kDeg, pose["p"][4].asDouble() / kDeg, pose["p"][3].asDouble() / kDeg);
  EXPECT_LT((p - T.topRightCorner<3, 1>()).norm(), kReached) << what;
  EXPECT_LT((R - T.topLeftCorner<3, 3>()).norm(), kReached) << what;
}

struct PnPTest : ProcedureTest {
  Json::Value request(const Vector6d& q, double approach, double retract) {
    Json::Value p;
    p["target"]["tcp"] = degrees(kTcp, 6, 3);
    p["target"]["point"] = pointJson(q);
    p["approach"] = stroke(1, approach);
    p["retract"] = stroke(0, retract);
    return p;
  }

  /// Pallet corners with the tool pointing down, edges of 0.1 m along x
  /// (corner 1) and y (corner 2); swapped, the pallet faces the other way.
  Json::Value pallet(bool swapped, const Json::Value& size, int order) {
    const Eigen::Matrix3d R = PnPTesting::zyx(0.3, 0, 0) * Eigen::Vector3d(1, -1, -1).asDiagonal();
    const Vector6d q0 = PnPTesting::downPosture();
    static const ZorvTesting::KdlArm kdl;
    const Eigen::Vector3d P = PnPTesting::kdlTcp(kdl, q0, kTcp).topRightCorner<3, 1>();
    Eigen::Vector3d along1(0.1, 0, 0), along2(0, 0.1, 0);
    if (swapped) std::swap(along1, along2);
    const Eigen::Vector3d at[3] = {P, P + along1, P + along2};
    Json::Value pallet;
    for (const Eigen::Vector3d& corner : at)
      pallet["points"].append(pointJson(PnPTesting::postureFor(kTcp, q0, R, corner)));
    pallet["size"] = size;
    pallet["palletizingOrder"] = order;
    return pallet;
  }
};

}  // namespace

TEST_F(PnPTest, PickAndPlacePointAgreesWithKdl) {
  const Vector6d q = PnPTesting::basePosture();
  Json::Value r = call("getPnPPoint", request(q, 0.05, 0.04));
  ASSERT_EQ(r["message"].asString(), "Success") << r;
  const Json::Value& point = r["pnpPoint"];
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(point["target"]["q"][i].asDouble(), q[i] * kDeg, 1e-9);
  expectPoseAgreesWithKdl(point["target"], "target");
  expectPoseAgreesWithKdl(point["approach"], "approach");
  expectPoseAgreesWithKdl(point["retract"], "retract");
  // Direction 1 is -z of the tool: the approach point lies 5 cm along +z of
  // the target's tool frame (it comes in along -z); the retract 4 cm along +z.
  const Eigen::Matrix3d Rt =
      PnPTesting::zyx(point["target"]["p"][5].asDouble() / kDeg, point["target"]["p"][4].asDouble() / kDeg,
                      point["target"]["p"][3].asDouble() / kDeg);
  auto position = [](const Json::Value& pose) {
    return Eigen::Vector3d(pose["p"][0].asDouble(), pose["p"][1].asDouble(), pose["p"][2].asDouble());
  };
  const Eigen::Vector3d toApproach = Rt.transpose() * (position(point["approach"]) - position(point["target"]));
  const Eigen::Vector3d toRetract = Rt.transpose() * (position(point["retract"]) - position(point["target"]));
  EXPECT_LT((toApproach - Eigen::Vector3d(0, 0, 0.05)).norm(), 1e-6) << toApproach.transpose();
  EXPECT_LT((toRetract - Eigen::Vector3d(0, 0, 0.04)).norm(), 1e-6) << toRetract.transpose();

  // A direct frame without its pose is a zero frame: the same answer.
  Json::Value noPose = request(q, 0.05, 0.04);
  noPose["target"]["refFrame"]["type"] = 1;
  EXPECT_EQ(call("getPnPPoint", noPose)["pnpPoint"], point);

  // Strokes without a positive distance: "method" and the message alone.
  for (const auto& d : {std::pair<double, double>{0.0, 0.04}, {0.05, 0.0}, {-0.1, 0.04}}) {
    r = call("getPnPPoint", request(q, d.first, d.second));
    EXPECT_EQ(r["message"].asString(), "Parsing Target Failed. Please Check Pick/Place Parameters.");
    EXPECT_EQ(r.size(), 2u);
  }
  // A stroke the arm cannot reach.
  r = call("getPnPPoint", request(q, 3.0, 0.04));
  EXPECT_EQ(r["message"].asString(), "Target point calculation error! Singular pose or other error.");
  EXPECT_FALSE(r.isMember("pnpPoint"));
  Json::Value custom = request(q, 3.0, 0.04);
  custom["target"]["palletPoints"] = pallet(false, numbers({2, 2}), 0)["points"];
  EXPECT_EQ(call("getPnPPoint", custom)["message"].asString(),
            "The custom point calculation error! Singular pose or other error.");
  // Values of the wrong JSON type: an error answer, and the link stays.
  Json::Value wrong = request(q, 0.05, 0.04);
  wrong["target"]["point"]["q"][2] = "ninety";
  EXPECT_TRUE(call("getPnPPoint", wrong).isMember("error"));
  wrong = request(q, 0.05, 0.04);
  wrong["approach"]["distance"] = "far";
  EXPECT_TRUE(call("getPnPPoint", wrong).isMember("error"));
  EXPECT_EQ(call("getPnPPoint", request(q, 0.05, 0.04))["message"].asString(), "Success");
}

TEST_F(PnPTest, PalletPointsSizesOrdersAndDirections) {
  Json::Value p = request(PnPTesting::basePosture(), 0.05, 0.05);
  p["approach"] = stroke(0, 0.05);
  p["retract"] = stroke(0, 0.05);
  p["target"]["pallet"] = pallet(false, numbers({3.9, 2.2}), 1);
  Json::Value r = call("getPalletPoints", p);
  ASSERT_EQ(r["message"].asString(), "Success") << r;
  ASSERT_EQ(r["pnpPoints"].size(), 6u) << "3.9 x 2.2 is a 3 x 2 pallet";
  ASSERT_EQ(r["palletTref"].size(), 6u);
  for (const Json::Value& point : r["pnpPoints"])
    for (const char* which : {"approach", "target", "retract"}) expectPoseAgreesWithKdl(point[which], which);
  // The first position is corner 0.
  const Json::Value& corner = p["target"]["pallet"]["points"][0];
  for (int i = 0; i < 6; ++i)
    EXPECT_NEAR(r["pnpPoints"][0]["target"]["q"][i].asDouble(), corner["q"][i].asDouble(), 1e-3);

  // checkPalletPoints reads the pallet and answers "method" alone.
  EXPECT_EQ(call("checkPalletPoints", p), parse("{\"method\":\"checkPalletPoints\"}"));
  Json::Value noStroke = p;
  noStroke["retract"]["distance"] = 0;
  EXPECT_EQ(call("checkPalletPoints", noStroke)["message"].asString(),
            "Parsing Target Failed. Please Check Palletizing Parameters.");
  EXPECT_EQ(call("getPalletPoints", noStroke)["message"].asString(),
            "Parsing Target Failed. Please Check Palletizing Parameters.");

  const struct {
    const char* size;
    int order;
    const char* message;
  } refusals[] = {{"[0,0]", 0, "The size of the pallet is invalid (too small or too large)."},
                  {"[1,5]", 0, "The size of the pallet is invalid (too small or too large)."},
                  {"[1e9,1e9]", 0, "The size of the pallet is invalid (too small or too large)."},
                  {"[-3,4]", 0, "The size of the pallet is invalid (too small or too large)."},
                  {"[3,2]", 4, "The order of the pallet is invalid."},
                  {"[3,2]", -1, "The order of the pallet is invalid."}};
  for (const auto& k : refusals) {
    Json::Value q = p;
    q["target"]["pallet"]["size"] = parse(k.size);
    q["target"]["pallet"]["palletizingOrder"] = k.order;
    r = call("getPalletPoints", q);
    EXPECT_EQ(r["message"].asString(), k.message) << k.size << " " << k.order;
    EXPECT_FALSE(r.isMember("pnpPoints"));
  }
  // The tool's z does not face a pallet laid out the other way.
  Json::Value mirrored = p;
  mirrored["target"]["pallet"] = pallet(true, numbers({2, 2}), 0);
  EXPECT_EQ(call("getPalletPoints", mirrored)["message"].asString(),
            "The Pallet Setting has invalid Approach and/or Retract Directions!");
  // An approach no position can reach fails at the first one (index 1).
  Json::Value far = p;
  far["approach"]["distance"] = 3.0;
  EXPECT_EQ(call("getPalletPoints", far)["message"].asString(),
            "The pose of approach point index #1 of the pallet is Singular Position!");
  Json::Value farRetract = p;
  farRetract["retract"]["distance"] = 3.0;
  EXPECT_EQ(call("getPalletPoints", farRetract)["message"].asString(),
            "The pose of retract point index #1 of the pallet is Singular Position!");
  Json::Value wrong = p;
  wrong["target"]["pallet"]["size"][0u] = "three";
  EXPECT_TRUE(call("getPalletPoints", wrong).isMember("error"));
  EXPECT_TRUE(call("checkPalletPoints", wrong).isMember("error"));
}

// Points, TCPs and frames outside the joint range or the pose bounds are
// refused with a text that names them, before any geometry: a TCP of 1e308 m
// once gave points at z = -1e308 m, and a pallet corner of 1e308 degrees a
// pallet. A pallet has at most 10,000 positions.
TEST_F(PnPTest, PointsAndSettingsOutsideTheirRangesAreRefused) {
  Json::Value p = request(PnPTesting::basePosture(), 0.05, 0.05);
  p["approach"] = stroke(0, 0.05);
  p["retract"] = stroke(0, 0.05);
  p["target"]["pallet"] = pallet(false, numbers({2, 2}), 0);
  ASSERT_EQ(call("getPnPPoint", p)["message"].asString(), "Success");
  ASSERT_EQ(call("getPalletPoints", p)["message"].asString(), "Success");
  const std::string range = " lies outside the software range of +-174.5 degrees";
  const struct {
    const char* what;
    std::function<void(Json::Value&)> change;
    std::string message;
    std::vector<const char*> procedures;
  } cases[] = {
      {"TCP",
       [](Json::Value& r) { r["target"]["tcp"][2] = 1e308; },
       "The TCP is invalid: z = 1e+308 m lies outside the tool bound of +-2 m",
       {"getPnPPoint", "getPalletPoints", "checkPalletPoints"}},
      {"frame",
       [](Json::Value& r) { r["target"]["refFrame"] = parse(R"({"type": 1, "tref": [0, 0, 1e308, 0, 0, 0]})"); },
       "The reference frame is invalid: z = 1e+308 m lies outside the workspace bound of +-5 m",
       {"getPnPPoint"}},
      {"point",
       [](Json::Value& r) { r["target"]["point"]["q"][0] = 1e308; },
       "The target point is invalid: joint 1 = 1e+308 degrees" + range,
       {"getPnPPoint"}},
      {"pallet points",
       [](Json::Value& r) {
         r["target"]["palletPoints"] = r["target"]["pallet"]["points"];
         r["target"]["palletPoints"][2]["q"][0] = 400;
       },
       "Corner point 2 of the pallet is invalid: joint 1 = 400 degrees" + range,
       {"getPnPPoint"}},
      {"pallet corner",
       [](Json::Value& r) { r["target"]["pallet"]["points"][1]["q"][0] = 1e308; },
       "Corner point 1 of the pallet is invalid: joint 1 = 1e+308 degrees" + range,
       {"getPalletPoints", "checkPalletPoints"}},
      {"pallet size",
       [](Json::Value& r) { r["target"]["pallet"]["size"] = parse("[100, 101]"); },
       "The size of the pallet is invalid (too small or too large).",
       {"getPalletPoints"}},
  };
  for (const auto& k : cases) {
    Json::Value q = p;
    k.change(q);
    for (const char* procedure : k.procedures) {
      const Json::Value r = call(procedure, q);
      EXPECT_EQ(r["message"].asString(), k.message) << k.what << ": " << procedure;
      EXPECT_FALSE(r.isMember("pnpPoint") || r.isMember("pnpPoints")) << k.what << ": " << procedure;
    }
  }
}

namespace {

/// Waypoints of a corner path in front of the arm (base frame), as the
/// pendant sends them and as the controller takes them.
struct ConstVelMove {
  ConstVelMove(ZorvController& c, double blend) {
    Vector6d q0 = PnPTesting::basePosture();
    ZorvController::TaskPosition start;
    c.jointToTaskPos(q0, start);
    const Eigen::Vector3d offsets[3] = {{0, 0, 0}, {-0.2, 0, 0}, {-0.2, -0.2, 0}};
    const Eigen::Vector3d wvu = Eigen::Matrix3d(start.R).eulerAngles(2, 1, 0);
    for (int i = 0; i < 3; ++i) {
      TOLMMotion::Waypoint w;
      const Eigen::Vector3d p = Eigen::Vector3d(start.p) + offsets[i];
      const double pose[6] = {p.x(), p.y(), p.z(), wvu[2], wvu[1], wvu[0]};
      for (int k = 0; k < 6; ++k) {  // a packed record: member by member
        w.p[k] = pose[k];
        if (i == 0) w.q[k] = q0[k];
      }
      w.blendRadius = i == 1 ? blend : 0.0;
      w.id = i;
      waypoints.push_back(w);
      Json::Value j;
      j["id"] = i;
      j["p"] = degrees(pose, 6, 3);
      if (i == 0) j["q"] = degrees(q0.data(), 6, 0);
      j["blendRadius"] = w.blendRadius;
      json.append(j);
    }
    offset.kind = TOLMMotion::WaypointOffset::REFERENCE_FRAME;
  }
  Json::Value params(int vel, int acc) const {
    Json::Value p;
    p["moveList"][0u]["boundary"]["velLevel"] = vel;
    p["moveList"][0u]["boundary"]["accLevel"] = acc;
    p["wpList"] = json;
    return p;
  }
  /// The answer the procedure is to give, from the controller's own check.
  Json::Value expected(ZorvController& c, int vel, int acc) const {
    const double zero[6] = {0, 0, 0, 0, 0, 0};
    c.resetCheckConstVelParam();
    c.checkConstVelWaypoint(waypoints, offset, zero, zero, vel, acc, false);
    if (c.constVelCheckResult == 3)
      c.checkConstVelWaypoint(waypoints, offset, zero, zero, c.constVelRecommendedVelLevel,
                              c.constVelRecommendedAccLevel, true);
    Json::Value a;
    a["result"] = c.constVelCheckResult;
    auto listOf = [](const std::vector<int>& l) {
      Json::Value v(Json::arrayValue);
      for (int i : l) v.append(i);
      return v;
    };
    Json::Value warnings;
    if (c.constVelCheckResult == 2) {
      if (!c.constVelWarningList.empty()) warnings["wpList"] = listOf(c.constVelWarningList);
    } else {
      if (!c.constVelIntervalList.empty()) warnings["intervalList"] = listOf(c.constVelIntervalList);
      if (!c.constVelBlendList.empty()) warnings["wpList"] = listOf(c.constVelBlendList);
    }
    a["warningList"] = warnings;
    a["boundary"]["velLevel"] = c.constVelRecommendedVelLevel;
    a["boundary"]["accLevel"] = c.constVelRecommendedAccLevel;
    a["method"] = "checkConstVelMode";
    a["message"] = "Success";
    c.resetCheckConstVelParam();
    return a;
  }
  std::vector<TOLMMotion::Waypoint> waypoints;
  TOLMMotion::WaypointOffset offset;
  Json::Value json;
};

}  // namespace

TEST_F(PnPTest, ConstantVelocityCheckAnswersTheControllersCheckAndClearsIt) {
  // Each full check takes seconds under the sanitizers: few of them here.
  ZorvController& c = rig.controller();
  ZorvController& reference = PnPTesting::controller();
  auto check = [&](const Json::Value& params) { return callLong("checkConstVelMode", params, 600.0); };

  // A tight blend at a fast level: checked again at the recommended levels
  // (3); the same as the controller's own two checks.
  const ConstVelMove tight(c, 0.01);
  Json::Value r = check(tight.params(6, 9));
  EXPECT_EQ(r, tight.expected(reference, 6, 9));
  EXPECT_EQ(r["result"].asInt(), 3);
  EXPECT_EQ(c.constVelCheckResult, 0) << "cleared";
  EXPECT_TRUE(c.constVelIntervalList.empty() && c.constVelBlendList.empty() && c.constVelWarningList.empty());

  // Fits (4): no list, so no warning list; the levels as requested. Only the
  // first move counts, and a blend above 0.2 m is 0.2 m.
  Json::Value wide = ConstVelMove(c, 0.2).params(6, 9);
  r = check(wide);
  EXPECT_EQ(r["result"].asInt(), 4);
  EXPECT_TRUE(r.isMember("warningList"));
  EXPECT_TRUE(r["warningList"].isNull());
  EXPECT_EQ(r["boundary"], parse("{\"velLevel\":6,\"accLevel\":9}"));
  wide["wpList"][1]["blendRadius"] = 0.5;
  wide["moveList"].append(parse("{\"boundary\":{\"velLevel\":1,\"accLevel\":1}}"));
  EXPECT_EQ(check(wide), r);

  // No blend at the inner waypoint (2): its warning list alone; a negative
  // blend is none.
  const Json::Value warned = parse(R"({"boundary":{"accLevel":0,"velLevel":0},"message":"Success",
      "method":"checkConstVelMode","result":2,"warningList":{"wpList":[1]}})");
  EXPECT_EQ(check(ConstVelMove(c, 0.0).params(3, 3)), warned);
  Json::Value negative = ConstVelMove(c, 0.05).params(3, 3);
  negative["wpList"][1]["blendRadius"] = -1.0;
  negative["moveList"][0u]["offset"] = parse("{\"type\":2,\"pos\":[0.5,0.5,0.5]}");
  negative["wpList"][0u]["q"].append(0.0);
  EXPECT_EQ(check(negative), warned);

  // No move: never reaches the check. Wrong types: an error answer, and the
  // results stay cleared.
  Json::Value empty = ConstVelMove(c, 0.1).params(6, 9);
  empty["moveList"] = Json::Value(Json::arrayValue);
  EXPECT_EQ(check(empty)["message"].asString(), "There is no move to check.");
  Json::Value wrong = ConstVelMove(c, 0.1).params(6, 9);
  wrong["moveList"][0u]["boundary"]["velLevel"] = "fast";
  EXPECT_TRUE(check(wrong).isMember("error"));
  wrong = ConstVelMove(c, 0.1).params(6, 9);
  wrong["wpList"][2]["p"][1] = "y";
  EXPECT_TRUE(check(wrong).isMember("error"));
  EXPECT_EQ(c.constVelCheckResult, 0);
}
