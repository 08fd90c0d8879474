#pragma once
// One controller, one simulated arm and one closed loop for the whole test
// program (the controller holds two 480000-sample players: it is built once).
// Every test starts with the arm as built (its joints' friction) held at rest
// in `kStartPose`, servos on, no emergency latch and no recorded events.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ArmSimulator.h"
#include "ClosedLoop.h"
#include "EventRecorder.h"
#include "controller/ZorvController.h"
#include "foundation/sampled/InterpolationData.h"

namespace ZorvTesting {

using ZorvSimulation::Vector6d;

/// A posture away from singularities, elbow bent (rad).
Vector6d startPose();

/// A rest-to-rest joint trajectory of n rows at `rate` (Hz) from `from` by
/// `delta` (rad), on the cosine profile s(τ) = (1 − cos πτ/T)/2.
std::unique_ptr<TOLMMotion::JointInterpolationData<6>> cosineJointTrajectory(const Vector6d& from,
                                                                             const Vector6d& delta, int n,
                                                                             int rate = 4000);

class ControllerTest : public ::testing::Test {
 protected:
  static constexpr double kPeriod = 0.00025;  // 4 kHz

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  /// Starts a time-based joint move to `target` lasting `seconds`, as a
  /// waypoint command does: plan, reached flags, mode switch last.
  void startTimedJointMove(const Vector6d& target, double seconds);
  /// Puts the arm at rest at q and holds it there.
  void teleport(const Vector6d& q);
  /// Switches the joints off for a tick and on again, as a reset does: the
  /// hold takes up what the arm carries then (a load its model lacks).
  void switchJointsOn();
  /// Blended path moves through `points` (the first is where the arm is), as
  /// the waypoint commands plan them, at the start-up motion levels.
  bool startJointPathMove(const std::vector<Vector6d>& points, double radius);
  bool startTaskPathMove(const std::vector<TOLMFoundation::CompositeHTransformTaskPosition>& poses, double radius,
                         bool constantVelocity);
  /// Runs until the controller is back in mode 0 and not moving.
  bool runUntilIdle(double maxSeconds);
  Vector6d measuredQ() const { return arm->q; }

  static TOLMZorv::ZorvController* controller;
  static ZorvSimulation::ArmSimulator* arm;
  static ZorvSimulation::ClosedLoop* loop;
  static ZorvSimulation::EventRecorder* recorder;
};

}  // namespace ZorvTesting
