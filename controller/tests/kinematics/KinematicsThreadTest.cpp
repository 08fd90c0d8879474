// Callers on several threads convert at once with their own tools, as a
// program computing pallet points and the pendant do: each gets the joint
// position for its own TCP, never for another caller's.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "controller/ZorvController.h"

namespace {

using TOLMZorv::Zorv7;
using TOLMZorv::ZorvController;
using Vector6d = Eigen::Matrix<double, 6, 1>;

/// A pallet computation's sequence on the shared scratch binding: bind the
/// tool, then solve for the TCP pose that q gives with that tool, from a start
/// `away` rad off. True when the solution is q again.
bool palletPointRoundTrip(ZorvController& c, const double* tool, const Vector6d& q, double away) {
  Zorv7 model = c.scratchModel();
  c._setTCPSim(tool, model, c.taskKinematicsSim);
  TOLMZorv::TaskKinematics own;
  own.set(6, model.tcpTransform, model.refFrameTransform);
  model.q = q;
  model.update(true);
  ZorvController::TaskPosition target;
  own.kinematics(model, target);
  model.q = q + Vector6d::Constant(away);
  return c._inverse(model, target) && (model.q - q).cwiseAbs().maxCoeff() < 1e-3;
}

TEST(KinematicsThreads, EachCallerKeepsItsOwnTool) {
  auto controller = std::make_unique<ZorvController>();
  ZorvController& c = *controller;
  c.setPeriod(0.00025);
  c.initController();

  const double tools[3][6] = {
      {0.0, 0.0, 0.05, 0.0, 0.0, 0.0}, {0.08, -0.03, 0.2, 0.4, 0.0, 0.2}, {-0.05, 0.06, 0.12, 0.0, -0.5, 1.0}};
  Vector6d q;
  q << 0.4, -0.3, 1.4, -0.5, 1.1, 0.7;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};

  auto caller = [&](int k) {
    while (!go) std::this_thread::yield();
    for (int round = 0; round < 15; ++round) {
      if (!palletPointRoundTrip(c, tools[k], q, 0.01 * (k + 1))) ++wrong;
      // A conversion with the shared binding runs beside them.
      Vector6d pose;
      c.jointToTaskPos(q, pose);
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) threads.emplace_back(caller, k);
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// The pendant's constant-velocity check runs while a program computes pallet
// points with another tool: the program's points are for its tool, and the
// check's outcome is the one it has alone.
TEST(KinematicsThreads, CheckBesidePalletComputation) {
  auto controller = std::make_unique<ZorvController>();
  ZorvController& c = *controller;
  c.setPeriod(0.00025);
  c.initController();
  Vector6d q;
  q << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  ZorvController::TaskPosition s;
  c.jointToTaskPos(q, s);
  const ZorvController::TaskPosition poses[2] = {s,
                                                 ZorvController::TaskPosition(s.R, s.p + Eigen::Vector3d(-0.1, 0, 0))};
  const double radii[2] = {0, 0};
  const double checkTcp[6] = {0.0, 0.0, 0.1, 0.0, 0.0, 0.0};
  auto runCheck = [&] {
    EXPECT_TRUE(c.checkConstVelPoses(poses, radii, 2, q, checkTcp, 3, 9, false));
    return c.constVelSampleSpeeds;
  };
  const std::vector<double> alone = runCheck();
  ASSERT_FALSE(alone.empty());

  std::atomic<bool> checking{true};
  std::atomic<int> wrong{0}, rounds{0};
  std::thread pallet([&] {
    const double tool[6] = {0.05, 0.05, 0.2, 0.5, 0.0, 0.0};
    while (checking || rounds < 3) {
      if (!palletPointRoundTrip(c, tool, q, 0.02)) ++wrong;
      ++rounds;
    }
  });
  std::vector<double> beside;
  std::thread pendant([&] {
    beside = runCheck();
    checking = false;
  });
  pendant.join();
  pallet.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(beside, alone);
}

// The tool, home and mount-angle updates rewrite the scratch model while
// conversions, pallet computations and the constant-velocity check copy it:
// each copy is a whole model (the thread checker sees every access), and the
// kinematics, which a tool's mass and the home do not change, come out the
// same throughout.
TEST(KinematicsThreads, ConversionsBesideToolAndHomeUpdates) {
  auto controller = std::make_unique<ZorvController>();
  ZorvController& c = *controller;
  c.setPeriod(0.00025);
  c.initController();
  Vector6d q;
  q << 0.2, -0.4, 1.6, 0.3, 0.9, -0.2;
  // The shared binding carries the tool the pallet computations bind too.
  const double tool[6] = {0.02, -0.01, 0.15, 0.0, 0.3, 0.0};
  Zorv7 bound = c.scratchModel();
  c._setTCPSim(tool, bound, c.taskKinematicsSim);
  Vector6d pose;
  ASSERT_TRUE(c.jointToTaskPos(q, pose));

  std::atomic<bool> updating{true};
  std::atomic<int> wrong{0}, refused{0}, conversions{0};
  std::thread updates([&] {
    ::testing::internal::CaptureStdout();
    for (int k = 0; k < 8; ++k) {
      if (c.updateToolProperty(0.5 + 0.25 * k, 0.0, 0.01 * k, 0.05) != 1) ++refused;
      Vector6d home = q;
      home[0] += 0.01 * k;
      if (!c.updateJointHome(home)) ++refused;
    }
    ::testing::internal::GetCapturedStdout();
    updating = false;
  });
  auto converter = [&](int k) {
    while (updating || conversions < 4) {
      Vector6d p, back;
      if (!c.jointToTaskPos(q, p) || (p - pose).cwiseAbs().maxCoeff() > 1e-12) ++wrong;
      if (!c.taskToJointPos(q + Vector6d::Constant(0.01 * (k + 1)), pose, back) ||
          (back - q).cwiseAbs().maxCoeff() > 1e-3)
        ++wrong;
      if (!palletPointRoundTrip(c, tool, q, 0.01)) ++wrong;
      ++conversions;
    }
  };
  std::thread a(converter, 0), b(converter, 1);
  updates.join();
  a.join();
  b.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(wrong, 0);
  const Zorv7 model = c.scratchModel();
  EXPECT_EQ(model.toolWeight, 0.5 + 0.25 * 7);
  EXPECT_EQ(model.toolWeight, c.robot.toolWeight);
  EXPECT_NEAR(model.jointHome[0], q[0] + 0.07, 1e-4);
  EXPECT_EQ(model.jointHome, c.robot.jointHome);
}

}  // namespace
