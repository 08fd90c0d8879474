// A pendant previewing pick-and-place points on one thread while a program
// with a pallet item is built, or a pallet computed, with another TCP on a
// second: each gets exactly the points it gets alone, and conversions running
// beside them keep the zero TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <json/json.h>

#include <memory>
#include <string>

#include "PnPTestSupport.h"
#include "programs/PnPCommands.h"
#include "programs/Program.h"
#include "programs/ProgramManager.h"
#include "programs/ProgramUtils.h"

namespace {

using namespace PnPTesting;
using RP::Pallet;
using RP::PnPBase;
using RP::PnPPoint;
using RP::ProgramUtils;

// Computes baselines on a single thread, then repeats the same calls on two threads that share one
// controller and counts the results that differ. One thread computes and checks a pallet and
// builds a program from JSON, while the other computes a free point, a point aligned with the
// pallet and a plain joint conversion. An atomic flag releases both threads together, and the
// count is read after both are joined. Coordinates are compared with plain equality, since the
// same inputs must give the same numbers whatever runs beside them.
bool samePoints(const PnPPoint& x, const PnPPoint& y) {
  for (int i = 0; i < 6; ++i) {
    if (x.target.q[i] != y.target.q[i] || x.target.p[i] != y.target.p[i]) return false;
    if (x.approach.q[i] != y.approach.q[i] || x.approach.p[i] != y.approach.p[i]) return false;
    if (x.retract.q[i] != y.retract.q[i] || x.retract.p[i] != y.retract.p[i]) return false;
  }
  return true;
}

bool sameLists(const std::vector<PnPPoint>& x, const std::vector<PnPPoint>& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!samePoints(x[i], y[i])) return false;
  }
  return true;
}

TEST(PnPConcurrency, PreviewBesidePalletComputation) {
  TOLMZorv::ZorvController& c = controller();
  // The two TCPs differ in all six components, so a TCP leaking from one thread's calculation into
  // the other's shows up in the points.
  const double palletTcp[6] = {0.01, -0.02, 0.1, 0.05, -0.05, 0.2};
  const double previewTcp[6] = {0.05, 0.03, 0.2, 0.4, 0.0, -0.3};

  Pallet pallet;
  pallet.size[0] = 3;
  pallet.size[1] = 3;
  pallet.palletizingOrder = 2;
  const Eigen::Vector3d P = kdlTcp(ZorvTesting::KdlArm(), downPosture(), palletTcp).topRightCorner<3, 1>();
  const Eigen::Matrix3d down = Eigen::Vector3d(1, -1, -1).asDiagonal();
  const Eigen::Vector3d at[3] = {P, P + Eigen::Vector3d(0.1, 0, 0), P + Eigen::Vector3d(0, 0.1, 0)};
  for (int i = 0; i < 3; ++i) pallet.points[i] = pointAt(postureFor(palletTcp, downPosture(), down, at[i]));
  PnPBase palletBase, previewBase;
  setStrokes(palletBase, palletTcp, 1, 0.05, 0, 0.05);
  setStrokes(previewBase, previewTcp, 2, 0.03, 4, 0.04);

  std::vector<PnPPoint> palletAlone;
  double frameAlone[6];
  ASSERT_EQ(ProgramUtils::calcPalletPoints(c, pallet, &palletBase, {}, palletAlone, frameAlone), 0);
  PnPPoint previewAlone, customAlone;
  // A null corner array gives the free point; the custom point below passes the pallet's corners
  // and so takes the aligning path.
  ASSERT_TRUE(ProgramUtils::calcPnPPoint(c, pointAt(basePosture()), &previewBase, previewAlone, nullptr));
  ASSERT_TRUE(ProgramUtils::calcPnPPoint(c, pallet.points[1], &palletBase, customAlone, pallet.points));
  Vector6d conversionAlone;
  c.jointToTaskPos(basePosture(), conversionAlone);

  // The same pallet as a program item.
  TOLMZorv::HRI::ProgramManager::getInstance()->controller = &c;
  Json::Value json;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // Angles in the text are in degrees: 2.8647889756541161 is 0.05 rad and 11.459155902616464 is
  // 0.2 rad, so the item carries the same TCP as palletTcp, with the same strokes as palletBase.
  const std::string text = R"({"program": [
      {"id": 1, "type": 999, "toolInfo": [{"id": 1, "name": "g", "appType": 1, "toolCommand": [
          {"id": 1, "name": "Hold", "commType": 1, "doMap": [{"idx": 0, "value": 1}]},
          {"id": 2, "name": "Release", "commType": 1, "doMap": [{"idx": 0, "value": 0}]}]}],
       "palletInfo": [{"id": 3, "size": [3, 3], "palletizingOrder": 2}]},
      {"id": 2, "type": 201, "toolId": 1, "target": {"type": 1, "tcp": [0.01, -0.02, 0.1, 2.8647889756541161,
          -2.8647889756541161, 11.459155902616464], "pallet": {"palletId": 3}},
       "approach": {"direction": 1, "distance": 0.05}, "retract": {"direction": 0, "distance": 0.05}}]})";
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, nullptr));
  Json::Value& corners = json["program"][0]["palletInfo"][0]["points"];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 6; ++j) corners[i]["q"].append(pallet.points[i].q[j] / RP::kDegToRad);
  }
  /// The targets' joints of every generated group of a build.
  auto buildTargets = [&json](std::vector<double>& out) {
    std::string error;
    std::unique_ptr<RP::Program> program(RP::Program::Builder::createProgram(json, error));
    // The command belongs to the program, which ends with this call, so the joints are copied out
    // as plain doubles. A null program or another command type returns false before out is
    // touched.
    const auto* palletizing = program ? dynamic_cast<const RP::Palletizing*>(program->commands[0]) : nullptr;
    if (!palletizing) return false;
    out.clear();
    for (const RP::Group* group : palletizing->groups)
      for (const RP::Move& move : group->moves)
        for (int i = 0; i < 6; ++i) out.push_back(double(move.waypoints[0].first.q[i]));
    return true;
  };
  std::vector<double> buildAlone;
  ASSERT_TRUE(buildTargets(buildAlone));
  ASSERT_EQ(buildAlone.size(), 9u * 3 * 6);
  // Each position has 18 values, three moves of six joints, and the second move holds the target:
  // position 2, joint 0 is at 2 * 18 + 6 = 42. The tolerance covers the corners' trip through
  // degrees.
  for (int u = 0; u < 9; ++u)
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(buildAlone[u * 18 + 6 + i], palletAlone[u].target.q[i], 1e-9);

  // Holds both threads at their spin loops until both exist; without it the first could finish its
  // rounds before the second starts.
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::thread program([&] {
    while (!go) std::this_thread::yield();
    for (int round = 0; round < 3; ++round) {
      std::vector<PnPPoint> list;
      double frame[6];
      if (ProgramUtils::calcPalletPoints(c, pallet, &palletBase, {}, list, frame) != 0 || !sameLists(list, palletAlone))
        ++wrong;
      if (!ProgramUtils::checkPalletPoints(c, pallet, &palletBase)) ++wrong;
      std::vector<double> built;
      if (!buildTargets(built) || built != buildAlone) ++wrong;
    }
  });
  std::thread pendant([&] {
    while (!go) std::this_thread::yield();
    for (int round = 0; round < 12; ++round) {
      PnPPoint preview, custom;
      if (!ProgramUtils::calcPnPPoint(c, pointAt(basePosture()), &previewBase, preview, nullptr) ||
          !samePoints(preview, previewAlone))
        ++wrong;
      if (!ProgramUtils::calcPnPPoint(c, pallet.points[1], &palletBase, custom, pallet.points) ||
          !samePoints(custom, customAlone))
        ++wrong;
      // This call is given no TCP, so one left in the shared kinematics by either thread would
      // shift the result away from the baseline.
      Vector6d conversion;
      c.jointToTaskPos(basePosture(), conversion);
      if (conversion != conversionAlone) ++wrong;
    }
  });
  go = true;
  program.join();
  pendant.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(sharedKinematicsAtZeroTcp(c));
}

}  // namespace
