// Direct teaching switched by a wire-format pendant, on the controller the
// test ticks against the simulated arm with the joint friction of the arm as
// built (that of the simulated drives): an arm nobody touches stays where it
// is, at the rig's pose, at home and at a seeded pose; a push by hand moves
// it, and once let go it comes to rest and stays where it was left.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "PendantClient.h"
#include "PendantRig.h"
#include "controller/ControllerTypes.h"
#include "controller/ZorvController.h"

using namespace PendantTest;
using ZorvSimulation::Vector6d;

namespace {

constexpr double kDeg = 0.017453292519943295;
/// How far an untouched joint may go in direct teaching.
constexpr double kStill = 0.5 * kDeg;

struct DirectTeachingProceduresTest : ::testing::Test {
  void SetUp() override {
    arm().setStandardFriction();
    ASSERT_TRUE(client.connect(rig.port));
  }

  TOLMZorv::ZorvController& c() { return rig.controller(); }
  ZorvSimulation::ArmSimulator& arm() { return rig.arm->arm; }
  ZorvSimulation::ClosedLoop& loop() { return rig.arm->loop; }
  /// Switches direct teaching; leaving it, the cycles go on until the arm
  /// holds.
  std::string teaching(bool enable) {
    Json::Value p;
    p["enable"] = enable;
    const std::string answer = client.call("switchDirectTeachingMode", p)["message"].asString();
    if (!enable) loop().runUntil([&] { return !c().moving.load(); }, 1.0);
    return answer;
  }
  /// Runs `seconds` of cycles; the largest distance (rad) of any joint from
  /// where it was at the start.
  double largestDrift(double seconds) {
    const Vector6d from = arm().q;
    double worst = 0.0;
    loop().runUntil(
        [&] {
          worst = std::max(worst, (arm().q - from).cwiseAbs().maxCoeff());
          return false;
        },
        seconds);
    return std::max(worst, (arm().q - from).cwiseAbs().maxCoeff());
  }

  ServerRig rig;
  Client client;
};

TEST_F(DirectTeachingProceduresTest, AnUntouchedArmStaysAndAPushedOneStaysWhereItIsLeft) {
  const unsigned seed = 20260518;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  Vector6d seeded;
  const double range[6] = {150.0, 80.0, 140.0, 150.0, 120.0, 180.0};
  for (int j = 0; j < 6; ++j) seeded[j] = std::uniform_real_distribution<double>(-range[j], range[j])(rng) * kDeg;

  for (const char* where : {"the rig's pose", "home", "a seeded pose"}) {
    SCOPED_TRACE(where);
    if (std::string(where) != "the rig's pose") {
      Json::Value target;
      for (int j = 0; j < 6; ++j) target["qdes"].append(seeded[j] / kDeg);
      const bool home = std::string(where) == "home";
      ASSERT_EQ(client.call(home ? "moveJointHome" : "moveJointAbs", target)["message"].asString(), "Success");
      ASSERT_TRUE(loop().runUntil([&] { return !c().moving.load() && c().cmode.load() == 0; }, 10.0));
    }
    loop().run(0.1);
    ASSERT_EQ(teaching(true), "Success");
    EXPECT_LT(largestDrift(10.0), kStill);
    ASSERT_EQ(teaching(false), "Success");
  }

  // A hand pushes joints 1 and 4 (10 and 2 N·m) for 0.3 s and lets go:
  // they move under the hand, and come to rest within a second.
  ASSERT_EQ(teaching(true), "Success");
  const Vector6d start = arm().q;
  arm().externalTorque[0] = 10.0;
  arm().externalTorque[3] = 2.0;
  loop().run(0.3);
  arm().externalTorque.setZero();
  EXPECT_TRUE(loop().runUntil([&] { return arm().qdot.cwiseAbs().maxCoeff() < 0.05 * kDeg; }, 1.0));
  const Vector6d left = arm().q;
  std::printf("pushed by %.2f° and %.2f°\n", (left[0] - start[0]) / kDeg, (left[3] - start[3]) / kDeg);
  EXPECT_GT(std::fabs(left[0] - start[0]), 1.0 * kDeg);
  EXPECT_GT(std::fabs(left[3] - start[3]), 1.0 * kDeg);
  EXPECT_LT(largestDrift(2.0), 0.01 * kDeg);
  ASSERT_EQ(teaching(false), "Success");
  EXPECT_LT(largestDrift(0.5), 0.1 * kDeg);
}

}  // namespace
